// The live view as an observer of the host session: the session document gathered on the
// session's thread, the board and command queue it shares with the server, and the server. The
// session calls it from its loop only: events and calls as they happen, and between ticks the
// page's commands are run and what changed is published.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "host/control_calls.hpp"
#include "host/events.hpp"
#include "host/observer.hpp"
#include "host/script.hpp"
#include "live/board.hpp"
#include "live/http_server.hpp"
#include "live/live_state.hpp"

namespace kvora::live {

class HostLive final : public host::SessionObserver {
 public:
  /// `coordType` and `echo` as the session starts; `listen` and `publicBind` as --http and
  /// --http-public give them, for the session's Start.
  HostLive(std::int32_t coordType, bool echo, std::string listen = "0", bool publicBind = false);
  ~HostLive() override;
  HostLive(const HostLive&) = delete;
  HostLive& operator=(const HostLive&) = delete;

  /// "[ADDRESS:]PORT" as --http takes it. An address other than loopback needs `publicBind`,
  /// and then every request needs the token. False with a sentence when it cannot serve.
  bool Start(std::string_view listen, bool publicBind, std::string& error);
  /// The address to open, with the token in its fragment: "http://127.0.0.1:8080/#token=...".
  std::string Url() const;
  const std::string& Token() const { return token_; }
  int Port() const { return server_.Port(); }

  // The session's observer: serves at Start and says where; the page's commands and the
  // snapshot between ticks; the server stopped at the end.
  bool Start(double nowS, host::Announcement& said, std::string& error) override;
  void OnEvent(const host::HostEvent& e, double nowS) override { state_.OnEvent(e, nowS); }
  void OnTrackedEvent(const host::HostEvent& e, const host::FixTracker& session,
                      double nowS) override {
    state_.OnEvent(e, nowS, &session);
  }
  void OnCall(const host::ControlCall& call, double nowS) override { state_.OnCall(call, nowS); }
  void OnAlert(const std::string& key, const std::string& sentence, double nowS) override {
    state_.OnAlert(key, sentence, nowS);
  }
  void BetweenTicks(double nowS, const host::StatementRunner& run) override;
  int WakeDescriptor() const override { return CommandDescriptor(); }
  void Stop(double nowS) override;

  /// Hands the server what changed since the last time (cheap when nothing did).
  void Publish(double nowS);

  /// Runs the page's waiting commands as statements of the host (GravaFeicao, GravaAtrib) and
  /// answers each; `run` returns whether the control took the call.
  using Runner = host::StatementRunner;
  void DrainCommands(const Runner& run);
  /// Readable while the page's commands wait for DrainCommands.
  int CommandDescriptor() const noexcept { return commands_.WakeDescriptor(); }

 private:
  CommandResult Execute(const Command& c, const Runner& run);

  LiveState state_;
  Board board_;
  CommandQueue commands_;
  HttpServer server_;
  std::string listen_;
  bool publicBind_ = false;
  std::string address_, token_;
};

}  // namespace kvora::live
