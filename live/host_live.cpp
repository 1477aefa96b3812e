// The host's live view: the page's commands become the same statements a script holds, so the
// host prints them, runs them on its thread and keeps its own account of them.
#include "live/host_live.hpp"

#include <unistd.h>

#include "host/field_commands.hpp"
#include "live/requests.hpp"

namespace kvora::live {
namespace {

// Turns commands queued by the web page into script statements, runs them on the session's thread,
// and publishes the session's state to the board the server reads. Between ticks the queue is
// drained first and the state published after, so what a command changed can go out in the same
// pass. The server's threads touch only the board and the queue, never the state itself.
host::ScriptStatement Statement(std::string name, std::vector<host::ScriptValue> args) {
  host::ScriptStatement st;
  st.name = std::move(name);
  st.args = std::move(args);
  return st;
}

}  // namespace

// The server keeps references to the board and the queue, so both are declared before it: they are
// built first and destroyed last.
HostLive::HostLive(std::int32_t coordType, bool echo, std::string listen, bool publicBind)
    : state_(coordType, echo),
      server_(board_, commands_),
      listen_(std::move(listen)),
      publicBind_(publicBind) {}

HostLive::~HostLive() { server_.Stop(); }

bool HostLive::Start(std::string_view listen, bool publicBind, std::string& error) {
  int port = 0;
  if (!ParseListen(listen, address_, port, error)) return false;
  // Checked before a token is made or a port bound, so a refused address never listens.
  if (!IsLoopback(address_) && !publicBind) {
    error = "--http " + std::string(listen) +
            " would serve other machines; add --http-public to mean it (every request then "
            "needs the token)";
    return false;
  }
  token_ = MakeToken();
  if (token_.empty()) {
    error = "cannot read the system's random source for the token";
    return false;
  }
  ServerOptions o;
  o.address = address_;
  o.port = port;
  // Beyond loopback the document and the event stream need the token too; commands need it on
  // either kind of address.
  o.tokenForReads = !IsLoopback(address_);
  o.token = token_;
  return server_.Start(o, error);
}

bool HostLive::Start(double nowS, host::Announcement& said, std::string& error) {
  (void)nowS;
  // The announcement is filled only after this succeeds, because Url needs the bound port and the
  // token.
  if (!Start(listen_, publicBind_, error)) return false;
  said.sentence =
      "live view at " + Url() + " (the token after #token= lets the page mark features)";
  said.fields["live"] = Url();
  said.fields["token"] = Token();
  return true;
}

void HostLive::BetweenTicks(double nowS, const host::StatementRunner& run) {
  DrainCommands(run);
  Publish(nowS);
}

std::string HostLive::Url() const {
  // Bound to every address: the machine's name is what another machine opens.
  std::string host = address_;
  if (host == "0.0.0.0" || host == "::") {
    char name[256] = {};
    // The zeroed buffer and the byte held back keep the name terminated even if it is cut short.
    // On failure the bound address stays in the URL.
    if (::gethostname(name, sizeof name - 1) == 0 && name[0] != '\0') host = name;
  }
  const bool v6 = host.find(':') != std::string::npos;
  return "http://" + (v6 ? "[" + host + "]" : host) + ":" + std::to_string(Port()) +
         "/#token=" + token_;
}

void HostLive::Publish(double nowS) {
  Snapshot s;
  std::vector<StreamEvent> events;
  if (state_.TakeUpdate(nowS, s, events)) board_.Publish(std::move(s), std::move(events));
}

CommandResult HostLive::Execute(const Command& c, const Runner& run) {
  using V = host::ScriptValue;
  if (!state_.Recording()) {
    return {409, "not recording: start the host with --record FILE (nothing would be kept)", 0};
  }
  const std::optional<int> open = state_.OpenFeature();
  switch (c.kind) {
    case Command::Kind::kStartFeature: {
      if (open) {
        return {409, "feature #" + std::to_string(*open) + " is open; end it first", *open};
      }
      const int counter = state_.NextCounter();
      // Feature numbers must fit 16 bits: 65535 is still accepted, 65536 is refused.
      if (counter > 0xFFFF) return {409, "the file has no room for more feature numbers", 0};
      if (!run(Statement("GravaFeicao",
                         {V::Integer(host::kFeatureStart), V::Integer(counter),
                          V::Integer(c.heightCm), V::String(host::LiteralText(c.name))}))) {
        return {500, "the control did not take the call", 0};
      }
      return {200, "feature #" + std::to_string(counter) + " " + c.name + " started", counter};
    }
    case Command::Kind::kEndFeature:
      if (!open) return {409, "no feature is open", 0};
      if (!run(Statement("GravaFeicao", {V::Integer(host::kFeatureEnd), V::Integer(*open),
                                         V::Integer(0), V::String("")}))) {
        return {500, "the control did not take the call", 0};
      }
      return {200, "feature #" + std::to_string(*open) + " ended", *open};
    case Command::Kind::kAttribute: {
      // With no feature open the attribute goes to the latest one, so it can still be added after
      // that feature has ended.
      const std::optional<int> counter = open ? open : state_.LatestFeature();
      if (!counter) return {409, "no feature to add it to: start one first", 0};
      if (!run(Statement("GravaAtrib", {V::Integer(*counter), V::String(host::LiteralText(c.name)),
                                        V::String(host::LiteralText(c.value))}))) {
        return {500, "the control did not take the call", 0};
      }
      return {200, "attribute " + c.name + " added to feature #" + std::to_string(*counter),
              *counter};
    }
  }
  return {400, "unknown command", 0};
}

void HostLive::DrainCommands(const Runner& run) {
  commands_.Drain([&](const Command& c) { return Execute(c, run); });
}

void HostLive::Stop(double nowS) {
  // Published before the stop, since stopping the server closes the board.
  Publish(nowS);
  server_.Stop();
}

}  // namespace kvora::live
