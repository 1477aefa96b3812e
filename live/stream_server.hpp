// A TCP server that streams reports to many clients: the gpsd-protocol port and NMEA over TCP.
// Its own thread accepts clients, reads what they send and writes what could not be written at
// once; the host's thread hands it reports with Broadcast, which never waits: each client has
// a bounded queue, and one that stops reading is dropped when its queue is full, so a client
// can never hold the control's tick.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace kvora::live {

class StreamServer {
 public:
  /// What a protocol does with its clients; called on the server's thread, one call at a time.
  class Handler {
   public:
    virtual ~Handler() = default;
    /// A client connected: the bytes to greet it with; `wants` starts at 0.
    virtual std::string OnConnect(std::uint64_t client, std::uint32_t& wants) = 0;
    /// The client sent `bytes`: the bytes to answer with; `wants` may change.
    virtual std::string OnInput(std::uint64_t client, std::string_view bytes,
                                std::uint32_t& wants) = 0;
    virtual void OnClose(std::uint64_t client) = 0;
  };

  struct Options {
    std::string address = "127.0.0.1";
    int port = 0;  ///< 0: a free one
    /// Clients at once; more are closed on arrival.
    std::size_t maxClients = 64;
    /// Bytes waiting for one client beyond what its socket holds; over that it is dropped.
    std::size_t maxQueuedBytes = 256 * 1024;
    /// The kernel's send buffer for each client, bytes; 0 leaves the system's default.
    int sendBufferBytes = 0;
  };

  explicit StreamServer(Handler& handler);
  ~StreamServer();
  StreamServer(const StreamServer&) = delete;
  StreamServer& operator=(const StreamServer&) = delete;

  /// Binds, listens and starts the thread; false with a sentence when it cannot.
  bool Start(const Options& options, std::string& error);
  int Port() const noexcept { return port_; }
  /// Closes every client and joins the thread.
  void Stop();

  /// Any thread: queues `bytes` for every client whose wants share a bit with `bits`, writing
  /// at once what its socket takes. Never waits. Returns how many clients it went to.
  std::size_t Broadcast(std::uint32_t bits, std::string_view bytes);

  std::size_t ClientCount() const;
  /// Clients dropped so far because they did not read.
  std::size_t DroppedCount() const;

 private:
  struct Client {
    int fd = -1;
    std::uint32_t wants = 0;
    std::string queue;  ///< bytes the socket did not take yet
    bool watchingOut = false;
  };
  void Run();
  void Accept();
  void Serve(std::uint64_t id, std::uint32_t events);
  // With mutex_ held.
  bool Send(std::uint64_t id, Client& c, std::string_view bytes);
  bool Flush(std::uint64_t id, Client& c);
  void Close(std::uint64_t id);
  void WatchOut(std::uint64_t id, Client& c, bool on);

  Handler& handler_;
  Options options_;
  int listenFd_ = -1, epollFd_ = -1, stopFd_ = -1;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::map<std::uint64_t, Client> clients_;
  std::uint64_t nextId_ = 1;
  std::size_t dropped_ = 0;
};

}  // namespace kvora::live
