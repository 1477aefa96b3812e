// The live view as kvora-host holds it: the session document gathered on the host's thread,
// the board and command queue it shares with the server, and the server. The host calls it
// from its loop only: events and calls as they happen, Publish and DrainCommands between ticks.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "host/events.hpp"
#include "host/script.hpp"
#include "live/board.hpp"
#include "live/http_server.hpp"
#include "live/live_state.hpp"

namespace kvora::live {

class HostLive {
 public:
  HostLive(std::int32_t coordType, bool echo);
  ~HostLive();
  HostLive(const HostLive&) = delete;
  HostLive& operator=(const HostLive&) = delete;

  /// "[ADDRESS:]PORT" as --http takes it. An address other than loopback needs `publicBind`,
  /// and then every request needs the token. False with a sentence when it cannot serve.
  bool Start(std::string_view listen, bool publicBind, std::string& error);
  /// The address to open, with the token in its fragment: "http://127.0.0.1:8080/#token=...".
  std::string Url() const;
  const std::string& Token() const { return token_; }
  int Port() const { return server_.Port(); }

  void OnEvent(const host::HostEvent& e, double nowS) { state_.OnEvent(e, nowS); }
  void OnCall(std::string_view member, std::span<const std::string> args, double nowS) {
    state_.OnCall(member, args, nowS);
  }

  /// Hands the server what changed since the last time (cheap when nothing did).
  void Publish(double nowS);

  /// Runs the page's waiting commands as statements of the host (GravaFeicao, GravaAtrib) and
  /// answers each; `run` returns whether the control took the call.
  using Runner = std::function<bool(const host::ScriptStatement&)>;
  void DrainCommands(const Runner& run);
  /// Readable while the page's commands wait for DrainCommands.
  int CommandDescriptor() const noexcept { return commands_.WakeDescriptor(); }

  /// Tells the streams the session is over and stops the server.
  void Stop(double nowS);

 private:
  CommandResult Execute(const Command& c, const Runner& run);

  LiveState state_;
  Board board_;
  CommandQueue commands_;
  HttpServer server_;
  std::string address_, token_;
};

}  // namespace kvora::live
