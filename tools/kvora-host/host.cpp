// The session itself. One thread: the control's timer and the host's waiting share the message
// loop; signals arrive through a signalfd that the waits poll, so no work happens in a handler.
#include "tools/kvora-host/host.hpp"

#include <signal.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <optional>

#include "control/shell/interfaces.hpp"
#include "platform/com/activation.hpp"
#include "platform/com/hive.hpp"
#include "platform/kernel/clock.hpp"
#include "platform/kernel/file.hpp"
#include "platform/kernel/own_path.hpp"
#include "platform/ui/device_context.hpp"
#include "platform/ui/message_loop.hpp"
#include "tools/kvora-host/checks.hpp"
#include "tools/kvora-host/control_client.hpp"
#include "tools/kvora-host/events.hpp"
#include "tools/kvora-host/session_options.hpp"
#include "tools/kvora-host/session_stats.hpp"
#include "tools/live/host_live.hpp"
#include "tools/sim/simulator.hpp"

#ifndef KVORA_HOST_LIBRARY_BUILD_PATH
#define KVORA_HOST_LIBRARY_BUILD_PATH ""
#endif
#ifndef KVORA_HOST_REGSVR_BUILD_PATH
#define KVORA_HOST_REGSVR_BUILD_PATH ""
#endif

namespace kvora::host {
namespace {

using json = nlohmann::ordered_json;
namespace shell = control::shell;

constexpr std::string_view kLibraryFileName = "libComKVORAax.so";
/// The status line is redrawn at most this often, on the wake-ups the control's timer makes...
constexpr std::int64_t kStatusRefreshMs = 250;
/// ...and at least this often when no event comes, the one wake-up of the host's own.
constexpr std::int64_t kStatusIdleRefreshMs = 1000;
/// The face is drawn at the control's extent; HIMETRIC (0.01 mm) to pixels at 96 per inch.
constexpr double kPixelsPerHimetric = 96.0 / 2540.0;

bool IsFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string Folder(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

std::string FindBeside(std::initializer_list<std::string> candidates) {
  for (const std::string& c : candidates) {
    if (!c.empty() && IsFile(c)) return std::filesystem::path(c).lexically_normal().string();
  }
  return {};
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool Named(const ScriptStatement& st, std::string_view name) {
  return Lower(st.name) == Lower(name);
}

std::int64_t FileSize(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<std::int64_t>(st.st_size) : -1;
}

std::size_t TerminalWidth() {
  winsize ws{};
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return 100;
}

class Host {
 public:
  explicit Host(const HostConfig& config)
      : config_(config), clock_(platform::SystemClock()), startMs_(clock_.MonotonicMs()) {
    context_.coordType = config.coordType;
    context_.showDepth = config.showDepth;
  }
  ~Host() {
    if (wakeFd_ >= 0) ::close(wakeFd_);
    if (signalFd_ >= 0) ::close(signalFd_);
  }
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  int Run();

 private:
  double Elapsed() const { return (clock_.MonotonicMs() - startMs_) / 1000.0; }

  // ---- output ----
  void ClearStatus() {
    if (statusShown_) {
      std::fputs("\r\033[K", stderr);
      std::fflush(stderr);
      statusShown_ = false;
    }
  }
  void DrawStatus() {
    if (!config_.statusLine) return;
    const std::string line = stats_.StatusLine(Elapsed(), context_, TerminalWidth() - 1);
    std::fprintf(stderr, "\r%s\033[K", line.c_str());
    std::fflush(stderr);
    statusShown_ = true;
    lastStatusMs_ = clock_.MonotonicMs();
  }
  void Out(const std::string& line) {
    ClearStatus();
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    // Whoever read the output has gone (a pipe into head, say): the session ends cleanly.
    if (std::fflush(stdout) != 0 && errno == EPIPE && !stop_) {
      stop_ = true;
      stopReason_ = "the output was closed";
    }
  }
  void Say(const std::string& sentence) {
    if (config_.json) return;
    char prefix[32];
    std::snprintf(prefix, sizeof prefix, "%7.1f s  ", Elapsed());
    Out(prefix + sentence);
  }
  void Error(const std::string& sentence) {
    ClearStatus();
    std::fprintf(stderr, "kvora-host: %s\n", sentence.c_str());
    std::fflush(stderr);
  }
  std::string Where(const ScriptStatement& st) const {
    if (st.line == 0) return {};
    return config_.source + ":" + std::to_string(st.line) + ": ";
  }

  // ---- set-up ----
  bool BlockSignals();
  bool StartSimulators();
  bool CreateControl();
  bool DrawFace();
  bool StartLive();

  // ---- the session ----
  bool PollStop();
  /// Runs the session for `seconds` (negative: until stopped), or until the first fix.
  void Wait(double seconds, bool untilFix = false);
  /// The descriptor the loop's waits end on (see wakeFd_).
  int WakeDescriptor();
  bool RunStatement(const ScriptStatement& st);
  bool Expand(const ScriptStatement& st, std::vector<CallArgument>& args,
              std::vector<std::string>& texts);
  void OnEvent(com::DISPID id, const com::DISPPARAMS& params);
  void Finish();
  void PrintSummary(int status);

  std::optional<std::string> Variable(std::string_view name) const {
    if (name == kGpsPortVariable) return gpsPort_;
    if (name == kEchoPortVariable) return echoPort_;
    if (const char* v = std::getenv(std::string(name).c_str())) return std::string(v);
    return std::nullopt;
  }

  const HostConfig& config_;
  platform::Clock& clock_;
  const std::int64_t startMs_;
  FormatContext context_;
  SessionStats stats_;

  int signalFd_ = -1;
  /// What the loop's waits end on: the signalfd, or with the live view an epoll set of the
  /// signalfd and the page's command queue.
  int wakeFd_ = -1;
  bool stop_ = false;
  std::string stopReason_;
  std::int64_t deadlineMs_ = std::numeric_limits<std::int64_t>::max();
  bool deadlineFromSerial_ = false;
  bool statusShown_ = false;
  std::int64_t lastStatusMs_ = 0;
  bool waitingForFix_ = false;  ///< a WaitFix runs: the first fix ends it

  std::string gpsPort_, echoPort_;
  std::string recordPath_, echoFilePath_;
  bool acquiring_ = false;
  bool callsSinceTermina_ = false;
  bool clockSet_ = false;

  // Declared in this order so that they go in the reverse one: the control before the loop its
  // window lives on, both before the library is unloaded, the simulators last.
  sim::BackgroundSimulator gpsSim_, echoSim_;
  std::unique_ptr<com::Activator> activator_;
  std::unique_ptr<platform::MessageLoop> loop_;
  com::ComPtr<com::IDispatch> control_;
  std::unique_ptr<ControlClient> client_;
  EventConnection events_;
  std::unique_ptr<live::HostLive> live_;
};

bool Host::BlockSignals() {
  // Blocked before any thread starts, so that every thread inherits the mask and the signals
  // wait in the signalfd for the loop to read them.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  if (::pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return false;
  signalFd_ = ::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
  std::signal(SIGPIPE, SIG_IGN);
  return signalFd_ >= 0;
}

bool Host::PollStop() {
  if (stop_) return true;
  signalfd_siginfo info{};
  if (signalFd_ >= 0 && ::read(signalFd_, &info, sizeof info) == sizeof info) {
    stop_ = true;
    stopReason_ = info.ssi_signo == SIGINT ? "interrupted (Ctrl-C)" : "stopped by a signal";
  } else if (clock_.MonotonicMs() >= deadlineMs_) {
    stop_ = true;
    stopReason_ = "--duration elapsed";
  }
  return stop_;
}

bool Host::StartSimulators() {
  gpsPort_ = config_.gpsPort;
  echoPort_ = config_.echoPort == kSimulatedPort ? std::string() : config_.echoPort;
  const auto unixMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  std::string error;
  if (config_.gpsSimulator) {
    sim::SimulatorSettings s;
    s.kind =
        config_.sensorType == kSensorGarmin ? sim::DeviceKind::kGarmin : sim::DeviceKind::kSirf;
    s.startGpsMs = sim::GpsMsFromUnixMs(unixMs);
    sim::RunOptions run;
    run.faults = s.faults;
    if (!gpsSim_.Start(sim::MakeModel(s), run, error)) {
      Error("cannot start the receiver simulator: " + error);
      return false;
    }
    gpsPort_ = gpsSim_.SlaveName();
    Say(std::string("simulated ") + (s.kind == sim::DeviceKind::kGarmin ? "Garmin" : "SiRF") +
        " receiver on " + gpsPort_);
  }
  if (config_.echoSimulator) {
    sim::SimulatorSettings s;
    s.kind = sim::DeviceKind::kEcho;
    sim::RunOptions run;
    if (!echoSim_.Start(sim::MakeModel(s), run, error)) {
      Error("cannot start the echo sounder simulator: " + error);
      return false;
    }
    echoPort_ = echoSim_.SlaveName();
    Say("simulated echo sounder on " + echoPort_);
  }
  return true;
}

bool Host::CreateControl() {
  activator_ = std::make_unique<com::Activator>();
  void* object = nullptr;
  const com::HRESULT hr =
      activator_->CreateInstance(config_.progId, nullptr, com::IID_IDispatch, &object);
  if (com::Failed(hr)) {
    const std::string& hive = activator_->HivePath();
    if (hr == com::REGDB_E_CLASSNOTREG || hr == com::CO_E_CLASSSTRING) {
      Error("the control " + config_.progId + " is not registered in the hive " + hive + ".");
      std::fprintf(stderr, "%s", RegistrationHint(hive).c_str());
    } else if (hr == com::CO_E_DLLNOTFOUND || hr == com::CO_E_ERRORINDLL) {
      Error("the control's library cannot be loaded: " + activator_->LastError());
      std::fprintf(stderr, "%s", RegistrationHint(hive).c_str());
    } else if (hr == com::REGDB_E_READREGDB) {
      Error("the registry hive cannot be read: " + activator_->LastError());
    } else {
      Error("the control " + config_.progId + " could not be created: " + DescribeStatus(hr) +
            (activator_->LastError().empty() ? "" : " (" + activator_->LastError() + ")"));
    }
    return false;
  }
  control_ = com::ComPtr<com::IDispatch>::AdoptVoid(object);
  client_ = std::make_unique<ControlClient>(control_);

  // In-place activation: the control makes its window, and so its timer, on our loop.
  com::ComPtr<shell::IOleObject> ole = control_.As<shell::IOleObject>();
  if (!ole || com::Failed(ole->DoVerb(shell::OLEIVERB_INPLACEACTIVATE, nullptr, loop_.get()))) {
    Error("the control cannot be activated in place; it will make its window when it needs one");
  }

  const com::IID eventsIid = DefaultSourceInterface(control_.Get());
  com::ComPtr<com::IDispatch> sink = EventSink::Create(
      eventsIid, [this](com::DISPID id, const com::DISPPARAMS& p) { OnEvent(id, p); });
  std::string error;
  if (!sink || !events_.Connect(control_.Get(), eventsIid, sink, error)) {
    Error(sink ? error : std::string("cannot make the event sink"));
    return false;
  }
  return true;
}

bool Host::StartLive() {
  if (config_.httpListen.empty()) return true;
  live_ = std::make_unique<live::HostLive>(config_.coordType, config_.showDepth);
  std::string error;
  if (!live_->Start(config_.httpListen, config_.httpPublic, error)) {
    Error(error);
    live_.reset();
    return false;
  }
  if (config_.json) {
    json j;
    j["t"] = std::round(Elapsed() * 1000.0) / 1000.0;
    j["live"] = live_->Url();
    j["token"] = live_->Token();
    Out(j.dump());
  } else {
    Say("live view at " + live_->Url() + " (the token after #token= lets the page mark features)");
  }
  return true;
}

bool Host::DrawFace() {
  if (config_.facePath.empty()) return true;
  com::ComPtr<shell::IViewObject2> view = control_.As<shell::IViewObject2>();
  if (!view) {
    Error("the control has no view object to draw its face with");
    return false;
  }
  shell::SIZEL extent{5080, 5080};
  view->GetExtent(shell::DVASPECT_CONTENT, &extent);
  const auto width = static_cast<std::int32_t>(std::lround(extent.cx * kPixelsPerHimetric));
  const auto height = static_cast<std::int32_t>(std::lround(extent.cy * kPixelsPerHimetric));
  platform::DeviceContext dc;
  const platform::Rect bounds{0, 0, width, height};
  const com::HRESULT hr = view->Draw(shell::DVASPECT_CONTENT, &dc, &bounds);
  if (com::Failed(hr)) {
    Error("the control did not draw its face: " + DescribeStatus(hr));
    return false;
  }
  const std::string svg = platform::RenderSvg(dc, width, height);
  std::ofstream out(config_.facePath, std::ios::binary | std::ios::trunc);
  out << svg;
  out.close();
  if (!out) {
    Error("cannot write " + config_.facePath + ": " + std::strerror(errno));
    return false;
  }
  Say("face drawn into " + config_.facePath + " (" + std::to_string(width) + " x " +
      std::to_string(height) + ")");
  return true;
}

void Host::OnEvent(com::DISPID id, const com::DISPPARAMS& params) {
  const std::optional<HostEvent> e = DecodeEvent(id, params, Elapsed());
  if (!e) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "unknown event: dispatch id %d with %u arguments", id,
                  params.cArgs);
    Say(buf);
    return;
  }
  stats_.Record(*e);
  if (live_) live_->OnEvent(*e, Elapsed());
  if (config_.json) {
    Out(EventJson(*e).dump());
  } else {
    Out(FormatEventLine(*e, context_));
  }
  // What the host does between ticks (the clock setting, a wait for the fix, the status line,
  // the live view's snapshot) waits for the tick to end, not for the next wake-up.
  const bool statusDue =
      config_.statusLine && clock_.MonotonicMs() - lastStatusMs_ >= kStatusRefreshMs;
  const bool clockDue = config_.setClock && !clockSet_ && stats_.HasFix();
  if (live_ || statusDue || clockDue || (waitingForFix_ && stats_.HasFix())) loop_->Interrupt();
}

int Host::WakeDescriptor() {
  if (!live_ || live_->CommandDescriptor() < 0 || signalFd_ < 0) return signalFd_;
  if (wakeFd_ >= 0) return wakeFd_;
  wakeFd_ = ::epoll_create1(EPOLL_CLOEXEC);
  for (const int fd : {signalFd_, live_->CommandDescriptor()}) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    if (wakeFd_ >= 0 && ::epoll_ctl(wakeFd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
      ::close(wakeFd_);
      wakeFd_ = -1;
    }
  }
  // Without the set the page's commands wait for the next event's tick.
  return wakeFd_ >= 0 ? wakeFd_ : signalFd_;
}

void Host::Wait(double seconds, bool untilFix) {
  const std::int64_t now = clock_.MonotonicMs();
  const std::int64_t end = seconds < 0 ? std::numeric_limits<std::int64_t>::max()
                                       : now + static_cast<std::int64_t>(seconds * 1000.0);
  bool first = true;
  // The loop sleeps until its next timer is due and wakes early for a signal (its wake
  // descriptor is the signalfd) or when an event leaves work for the host (OnEvent interrupts
  // it): no wake-up of the host's own but the status line's idle refresh.
  loop_->SetWakeDescriptor(WakeDescriptor());
  waitingForFix_ = untilFix;
  while (!PollStop() && !(untilFix && stats_.HasFix())) {
    // The page's commands and the view's snapshot, between ticks.
    if (live_) {
      live_->DrainCommands([this](const ScriptStatement& st) { return RunStatement(st); });
      live_->Publish(Elapsed());
    }
    const std::int64_t t = clock_.MonotonicMs();
    if (t >= end && !first) break;
    first = false;
    std::int64_t slice =
        std::min(std::max<std::int64_t>(end - t, 0), std::max<std::int64_t>(deadlineMs_ - t, 0));
    // Events redraw the status line on their own wake-ups; only a silent second needs one more.
    if (config_.statusLine)
      slice = std::min(slice, std::max<std::int64_t>(lastStatusMs_ + kStatusIdleRefreshMs - t, 0));
    loop_->RunFor(slice);
    // AcertaHora after the first fix, between ticks rather than inside the event.
    if (config_.setClock && !clockSet_ && stats_.HasFix()) {
      clockSet_ = true;
      ScriptStatement setClock;
      setClock.name = "AcertaHora";
      RunStatement(setClock);
    }
    if (config_.statusLine && clock_.MonotonicMs() - lastStatusMs_ >= kStatusRefreshMs) {
      DrawStatus();
    }
  }
  waitingForFix_ = false;
}

bool Host::Expand(const ScriptStatement& st, std::vector<CallArgument>& args,
                  std::vector<std::string>& texts) {
  args.clear();
  texts.clear();
  for (const ScriptValue& v : st.args) {
    CallArgument a;
    if (v.kind == ScriptValue::Kind::kString) {
      std::string text, error;
      if (!ExpandString(
              v.text, [this](std::string_view n) { return Variable(n); }, text, error)) {
        Error(Where(st) + st.name + ": " + error);
        return false;
      }
      a.isString = true;
      a.text = com::Utf8ToUtf16(text);
      texts.push_back(std::move(text));
    } else {
      a.integer = v.integer;
      texts.push_back(std::to_string(v.integer));
    }
    args.push_back(std::move(a));
  }
  return true;
}

bool Host::RunStatement(const ScriptStatement& st) {
  if (st.kind == StatementKind::kWait) {
    if (st.line != 0) Say(FormatStatement(st));
    Wait(st.waitSeconds);
    return true;
  }
  if (st.kind == StatementKind::kWaitFix) {
    Say(FormatStatement(st));
    Wait(st.waitSeconds, true);
    if (!stats_.HasFix() && !stop_) Say("no fix yet; going on");
    return true;
  }
  std::vector<CallArgument> args;
  std::vector<std::string> texts;
  if (!Expand(st, args, texts)) return false;

  // What the control would only answer with a message box or silence, the host says first.
  auto text = [&](std::size_t i) -> std::string {
    return i < args.size() && args[i].isString ? texts[i] : std::string();
  };
  std::optional<std::string> problem;
  if (Named(st, "IniciaSerial") && args.size() == 3 && args[1].isString) {
    problem = CheckPort(text(1), "receiver");
  } else if (Named(st, "IniciaEcho") && args.size() == 3 && args[0].isString) {
    problem = CheckPort(text(0), "echo sounder");
  } else if (Named(st, "IniciaArq") && !args.empty() && args[0].isString && text(0).size() >= 2) {
    problem = CheckWritableFile(text(0).substr(1));
  } else if (Named(st, "IniciaArqEcho") && !args.empty() && args[0].isString) {
    problem = CheckWritableFile(text(0));
  }
  if (problem) {
    Error(Where(st) + *problem);
    return false;
  }
  if (Named(st, "IniciaArq")) {
    // The raw-stream file is the control's own: the recording goes on without it.
    const std::string rawStream = platform::DataDirectory() + "/dados/teste.pgl";
    if (auto other = CheckNotRegular(rawStream)) {
      Error(Where(st) + "the raw-stream file will not be written: " + *other);
    }
  }

  ScriptStatement shown = st;
  for (std::size_t i = 0; i < shown.args.size(); ++i) {
    if (shown.args[i].kind == ScriptValue::Kind::kString) shown.args[i].text = texts[i];
  }
  CallOutcome outcome;
  ClearStatus();
  outcome = st.kind == StatementKind::kPropertyPut ? client_->Put(st.name, args.front())
                                                   : client_->Call(st.name, args);
  if (!outcome.ok) {
    Error(Where(st) + outcome.error);
    return false;
  }
  callsSinceTermina_ = true;
  const double t = Elapsed();
  if (live_) live_->OnCall(outcome.memberName, texts, t);
  if (config_.json) {
    json j;
    j["t"] = std::round(t * 1000.0) / 1000.0;
    j[st.kind == StatementKind::kPropertyPut ? "put" : "call"] = outcome.memberName;
    json a = json::array();
    for (std::size_t i = 0; i < args.size(); ++i) {
      if (args[i].isString) {
        a.push_back(texts[i]);
      } else {
        a.push_back(args[i].integer);
      }
    }
    j["args"] = a;
    if (outcome.value) j[outcome.valueName.empty() ? "value" : outcome.valueName] = *outcome.value;
    Out(j.dump());
  } else {
    shown.name = outcome.memberName;
    std::string line = FormatStatement(shown);
    if (outcome.value) {
      line += " -> " + (outcome.valueName.empty() ? std::string("value") : outcome.valueName) +
              " = " + std::to_string(*outcome.value);
    }
    char prefix[32];
    std::snprintf(prefix, sizeof prefix, "%7.1f s  %-10s ", t, "call");
    Out(prefix + line);
  }

  // What the host keeps track of, and the failures that end the session.
  const std::string name = Lower(outcome.memberName);
  if (name == "inicia") {
    context_.coordType = 0;  // Inicia resets the coordinate type
  } else if (name == "tipocoordcomando_a" && st.kind == StatementKind::kPropertyPut) {
    context_.coordType = args.front().integer;
  } else if (name == "iniciaserial") {
    acquiring_ = true;
    if (!deadlineFromSerial_ && config_.durationS > 0) {
      deadlineFromSerial_ = true;
      deadlineMs_ = clock_.MonotonicMs() + static_cast<std::int64_t>(config_.durationS * 1000.0);
    }
    if (outcome.value && *outcome.value == 0) {
      Error(Where(st) + "no receiver answers on " + text(1) +
            " (check the cable, the power and that --sensor matches the receiver)");
      return false;
    }
  } else if (name == "iniciaecho") {
    context_.showDepth = true;
    if (outcome.value && *outcome.value == 0) {
      Error(Where(st) + "the echo sounder's port " + text(0) + " could not be opened");
      return false;
    }
  } else if (name == "iniciaarq" && !texts.empty() && texts[0].size() >= 2) {
    recordPath_ = texts[0].substr(1);
  } else if (name == "iniciaarqecho" && !texts.empty()) {
    echoFilePath_ = texts[0];
  } else if (name == "termina" || name == "terminaserial") {
    acquiring_ = false;
    if (name == "termina") callsSinceTermina_ = false;
  }
  return true;
}

void Host::Finish() {
  if (control_ && callsSinceTermina_) {
    ClearStatus();
    CallOutcome outcome = client_->Call("Termina", {});
    if (outcome.ok) {
      Say("call       Termina");
    } else {
      Error(outcome.error);
    }
    callsSinceTermina_ = false;
  }
  if (live_) live_->Stop(Elapsed());
  ClearStatus();
  events_.Disconnect();
  if (control_) {
    if (auto inPlace = control_.As<shell::IOleInPlaceObject>()) inPlace->InPlaceDeactivate();
  }
  client_.reset();
  control_.Reset();
  gpsSim_.Stop();
  echoSim_.Stop();
}

void Host::PrintSummary(int status) {
  const double t = Elapsed();
  const std::string rawStream = platform::DataDirectory() + "/dados/teste.pgl";
  if (config_.json) {
    json j;
    j["t"] = std::round(t * 1000.0) / 1000.0;
    json s = stats_.Json(context_);
    s["seconds"] = std::round(t * 10.0) / 10.0;
    s["end"] = stopReason_.empty() ? "script ended" : stopReason_;
    s["exitStatus"] = status;
    if (!recordPath_.empty()) {
      s["surveyDataFile"] = recordPath_;
      s["surveyDataFileBytes"] = FileSize(recordPath_);
      s["rawStreamFile"] = rawStream;
    }
    if (!echoFilePath_.empty()) {
      s["echoFile"] = echoFilePath_;
      s["echoFileBytes"] = FileSize(echoFilePath_);
    }
    j["summary"] = s;
    Out(j.dump());
    return;
  }
  char buf[512];
  std::snprintf(buf, sizeof buf,
                "Summary: %.1f s (%s); %zu fixes, %zu satellite lists, %zu no-data reports, %zu "
                "overdue fixes",
                t, stopReason_.empty() ? "script ended" : stopReason_.c_str(), stats_.Fixes(),
                stats_.SatelliteLists(), stats_.NoDataReports(), stats_.OverdueReports());
  Out(buf);
  if (stats_.HasFix()) Out("  last position " + stats_.LastPosition(context_));
  if (!recordPath_.empty()) {
    std::snprintf(buf, sizeof buf, "  survey data file %s: %lld bytes (%d bytes of raw data)",
                  recordPath_.c_str(), static_cast<long long>(FileSize(recordPath_)),
                  stats_.RecordedBytes());
    Out(buf);
    std::snprintf(buf, sizeof buf, "  raw-stream file %s: %lld bytes", rawStream.c_str(),
                  static_cast<long long>(FileSize(rawStream)));
    Out(buf);
  }
  if (!echoFilePath_.empty()) {
    std::snprintf(buf, sizeof buf, "  echo file %s: %lld bytes", echoFilePath_.c_str(),
                  static_cast<long long>(FileSize(echoFilePath_)));
    Out(buf);
  }
}

int Host::Run() {
  if (!BlockSignals()) {
    Error(std::string("cannot set up signal handling: ") + std::strerror(errno));
    return kExitFailure;
  }
  if (config_.durationS > 0) {
    deadlineMs_ = startMs_ + static_cast<std::int64_t>(config_.durationS * 1000.0);
  }
  // The loop exists before any call: the control's window and timer live on it.
  loop_ = std::make_unique<platform::MessageLoop>(clock_);
  if (!CreateControl() || !StartSimulators() || !DrawFace() || !StartLive()) {
    Finish();
    return kExitFailure;
  }

  // Every name is looked up before anything runs: a misspelt line fails at once.
  for (const ScriptStatement& st : config_.statements) {
    std::string error;
    const bool hosts = st.kind == StatementKind::kWait || st.kind == StatementKind::kWaitFix;
    if (!hosts && !client_->Resolve(st.name, error)) {
      Error(Where(st) + error);
      Finish();
      return kExitUsage;
    }
  }

  int status = kExitOk;
  for (const ScriptStatement& st : config_.statements) {
    if (PollStop()) break;
    if (!RunStatement(st)) {
      status = kExitFailure;
      break;
    }
  }
  // A script that leaves acquisition running goes on until it is stopped.
  if (status == kExitOk && acquiring_ && !stop_) Wait(-1);
  Finish();
  // A session that failed before the receiver said anything has nothing to sum up.
  const bool heard =
      stats_.Fixes() + stats_.NoDataReports() + stats_.OverdueReports() + stats_.SatelliteLists() >
      0;
  if (status == kExitOk || heard) {
    if (status != kExitOk) stopReason_ = "a call failed";
    PrintSummary(status);
  }
  return status;
}

}  // namespace

std::string RegistrationHint(const std::string& hivePath) {
  const std::string self = platform::OwnExecutablePath();
  const std::string dir = self.empty() ? std::string(".") : Folder(self);
  const std::string lib(kLibraryFileName);
  std::string library = FindBeside({dir + "/" + lib, dir + "/../lib/" + lib,
                                    dir + "/../lib/kvora/" + lib, KVORA_HOST_LIBRARY_BUILD_PATH});
  std::string regsvr = FindBeside(
      {dir + "/kvora-regsvr", dir + "/../kvora-regsvr/kvora-regsvr", KVORA_HOST_REGSVR_BUILD_PATH});
  if (regsvr.empty()) regsvr = "kvora-regsvr";
  const bool defaultHive = std::getenv("KVORA_REGISTRY") == nullptr;
  std::string hint = "Register it with:\n  ";
  if (!defaultHive) hint += "KVORA_REGISTRY=" + hivePath + " ";
  hint += regsvr + " " + (library.empty() ? "/path/to/" + lib : library) + "\n";
  if (library.empty()) hint += "(" + lib + " is built with the project, in its build folder)\n";
  return hint;
}

int RunHost(const HostConfig& config) {
  Host host(config);
  return host.Run();
}

}  // namespace kvora::host
