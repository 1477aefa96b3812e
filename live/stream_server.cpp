// The streaming server over epoll. Clients are known by number (the epoll data), never by
// pointer, so a client closed by one thread is simply not found by the other.
#include "live/stream_server.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace kvora::live {
namespace {

/// The listening socket's and the stop descriptor's numbers in the epoll set; clients count
/// from 1 and never reach these.
constexpr std::uint64_t kListenId = ~0ULL;
constexpr std::uint64_t kStopId = ~0ULL - 1;
/// Bytes read from a client at a time; requests are short.
constexpr std::size_t kReadChunk = 4096;

std::string SystemError(const std::string& what) { return what + ": " + std::strerror(errno); }

}  // namespace

// The handler must outlive the server: the destructor stops it, and closing the remaining clients
// calls OnClose.
StreamServer::StreamServer(Handler& handler) : handler_(handler) {}

StreamServer::~StreamServer() { Stop(); }

// Begins with Stop, so a running server can be started again with other options. The thread is
// created last, when the descriptors it uses are all in place.
bool StreamServer::Start(const Options& options, std::string& error) {
  Stop();
  options_ = options;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(options.port);
  if (const int rc = ::getaddrinfo(options.address.c_str(), service.c_str(), &hints, &found);
      rc != 0) {
    error = "cannot use the address " + options.address + ": " + ::gai_strerror(rc);
    return false;
  }
  // Tries the addresses found in turn and keeps the first that can be bound and listened on.
  for (addrinfo* a = found; a != nullptr && listenFd_ < 0; a = a->ai_next) {
    // Non-blocking, because Accept calls accept4 until it fails; a blocking socket would hold the
    // thread there.
    const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) continue;
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, a->ai_addr, a->ai_addrlen) == 0 && ::listen(fd, 16) == 0) {
      listenFd_ = fd;
    } else {
      error = SystemError("cannot listen on " + options.address + " port " + service);
      ::close(fd);
    }
  }
  ::freeaddrinfo(found);
  if (listenFd_ < 0) {
    if (error.empty()) error = "cannot listen on " + options.address + " port " + service;
    return false;
  }
  // Read back from the socket, since with port 0 the system picks the number.
  sockaddr_storage bound{};
  socklen_t length = sizeof bound;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&bound), &length);
  port_ = bound.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                                      : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  epollFd_ = ::epoll_create1(EPOLL_CLOEXEC);
  stopFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kListenId;
  const bool listening = epollFd_ >= 0 && ::epoll_ctl(epollFd_, EPOLL_CTL_ADD, listenFd_, &ev) == 0;
  ev.data.u64 = kStopId;
  if (!listening || stopFd_ < 0 || ::epoll_ctl(epollFd_, EPOLL_CTL_ADD, stopFd_, &ev) != 0) {
    error = SystemError("cannot watch the listening socket");
    Stop();
    return false;
  }
  thread_ = std::thread([this] { Run(); });
  return true;
}

// Joins the thread before closing any descriptor, so Run never waits on a closed one. It also
// cleans up after a Start that failed halfway: there is no thread to join then, and descriptors
// still at -1 are skipped. It must not be called from the handler's callbacks, which run under the
// mutex or on the thread being joined.
void StreamServer::Stop() {
  if (thread_.joinable()) {
    const std::uint64_t one = 1;
    (void)!::write(stopFd_, &one, sizeof one);
    thread_.join();
  }
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    while (!clients_.empty()) Close(clients_.begin()->first);
  }
  for (int* fd : {&listenFd_, &epollFd_, &stopFd_}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

// The server thread: sleeps without a timeout until a socket or the stop descriptor is ready. A
// stop leaves the rest of the batch unserved.
void StreamServer::Run() {
  std::array<epoll_event, 32> events{};
  for (;;) {
    const int n = ::epoll_wait(epollFd_, events.data(), static_cast<int>(events.size()), -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return;
    for (int i = 0; i < n; ++i) {
      const std::uint64_t id = events[static_cast<std::size_t>(i)].data.u64;
      if (id == kStopId) return;
      if (id == kListenId) {
        Accept();
      } else {
        Serve(id, events[static_cast<std::size_t>(i)].events);
      }
    }
  }
}

void StreamServer::Accept() {
  for (;;) {
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return;  // EAGAIN: no more waiting; anything else: try on the next wake-up
    const std::lock_guard<std::mutex> lock(mutex_);
    // Over the limit, a connection is taken and closed at once, so it does not stay in the backlog
    // and wake the thread again.
    if (clients_.size() >= options_.maxClients) {
      ::close(fd);
      continue;
    }
    if (options_.sendBufferBytes > 0) {
      ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &options_.sendBufferBytes,
                   sizeof options_.sendBufferBytes);
    }
    // Numbers are not reused, so an event still in the batch for a closed client cannot reach a
    // newer one, even if the system gives out the same descriptor again.
    const std::uint64_t id = nextId_++;
    Client& c = clients_[id];
    c.fd = fd;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.u64 = id;
    if (::epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
      ::close(fd);
      clients_.erase(id);
      continue;
    }
    // The handler's callbacks run with the mutex held, so they must not call Broadcast or the
    // counters, which lock it again. OnConnect can set `wants`, which Broadcast tests.
    const std::string greeting = handler_.OnConnect(id, c.wants);
    Send(id, c, greeting);
  }
}

void StreamServer::Serve(std::uint64_t id, std::uint32_t events) {
  const std::lock_guard<std::mutex> lock(mutex_);
  auto it = clients_.find(id);
  if (it == clients_.end()) return;
  Client& c = it->second;
  if (events & EPOLLOUT) {
    // On false the client has been erased and `c` refers to nothing.
    if (!Flush(id, c)) return;
  }
  if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
    // One read per wake-up is enough: epoll is level-triggered here and reports the socket again
    // while bytes remain.
    std::array<char, kReadChunk> buf{};
    const ssize_t n = ::recv(c.fd, buf.data(), buf.size(), 0);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
      Close(id);
      return;
    }
    if (n > 0) {
      const std::string reply =
          handler_.OnInput(id, std::string_view(buf.data(), static_cast<std::size_t>(n)), c.wants);
      Send(id, c, reply);
    }
  }
}

// Needs the mutex held. On false the client is closed and erased, so the caller must not touch `c`
// again.
bool StreamServer::Send(std::uint64_t id, Client& c, std::string_view bytes) {
  if (bytes.empty()) return true;
  // Counts what is still waiting plus the new bytes: with a limit of 1000, 900 queued and 200 more
  // drop the client, even if the socket could take them now.
  if (c.queue.size() + bytes.size() > options_.maxQueuedBytes) {
    // It stopped reading: keeping its reports would only grow without end.
    ++dropped_;
    Close(id);
    return false;
  }
  c.queue.append(bytes);
  return Flush(id, c);
}

// Sends from the front of the queue until it is empty or the socket is full. It never blocks, so a
// slow reader does not hold up a Broadcast that has the mutex.
bool StreamServer::Flush(std::uint64_t id, Client& c) {
  while (!c.queue.empty()) {
    const ssize_t n = ::send(c.fd, c.queue.data(), c.queue.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      c.queue.erase(0, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    Close(id);
    return false;
  }
  // Asks for EPOLLOUT only while something is queued; a writable socket with nothing to send would
  // wake the thread without pause.
  WatchOut(id, c, !c.queue.empty());
  return true;
}

void StreamServer::WatchOut(std::uint64_t id, Client& c, bool on) {
  if (c.watchingOut == on) return;
  epoll_event ev{};
  // EPOLL_CTL_MOD replaces the whole mask, so the input events are named again.
  ev.events = EPOLLIN | EPOLLRDHUP | (on ? EPOLLOUT : 0u);
  ev.data.u64 = id;
  ::epoll_ctl(epollFd_, EPOLL_CTL_MOD, c.fd, &ev);
  c.watchingOut = on;
}

// Needs the mutex held. An unknown number does nothing, so closing twice is harmless. The entry is
// gone before OnClose is called.
void StreamServer::Close(std::uint64_t id) {
  auto it = clients_.find(id);
  if (it == clients_.end()) return;
  if (epollFd_ >= 0) ::epoll_ctl(epollFd_, EPOLL_CTL_DEL, it->second.fd, nullptr);
  ::close(it->second.fd);
  clients_.erase(it);
  handler_.OnClose(id);
}

// Sends to the clients whose `wants` shares at least one bit with `bits`: wants 6 and bits 2
// match, wants 4 and bits 2 do not. The count includes clients for which the bytes are only queued
// so far.
std::size_t StreamServer::Broadcast(std::uint32_t bits, std::string_view bytes) {
  const std::lock_guard<std::mutex> lock(mutex_);
  std::size_t sent = 0;
  for (auto it = clients_.begin(); it != clients_.end();) {
    const std::uint64_t id = it->first;
    Client& c = it->second;
    ++it;  // Send may close the client and erase its entry
    if ((c.wants & bits) == 0) continue;
    if (Send(id, c, bytes)) ++sent;
  }
  return sent;
}

std::size_t StreamServer::ClientCount() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return clients_.size();
}

// Counts only clients closed for a full queue, not those that left or failed; Start and Stop do
// not reset it.
std::size_t StreamServer::DroppedCount() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return dropped_;
}

}  // namespace kvora::live
