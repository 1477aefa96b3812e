// The session itself. One thread: the control's timer and the host's waiting share the message
// loop; signals arrive through a signalfd that the waits poll, so no work happens in a handler.
#include "host/host.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>
#include <utility>

#include "control/health.hpp"
#include "control/shell/interfaces.hpp"
#include "host/checks.hpp"
#include "host/control_calls.hpp"
#include "host/control_client.hpp"
#include "host/events.hpp"
#include "host/line_editor.hpp"
#include "host/session_options.hpp"
#include "host/session_stats.hpp"
#include "platform/com/activation.hpp"
#include "platform/com/hive.hpp"
#include "platform/kernel/calendar.hpp"
#include "platform/kernel/clock.hpp"
#include "platform/kernel/file.hpp"
#include "platform/kernel/own_path.hpp"
#include "platform/ui/device_context.hpp"
#include "platform/ui/message_loop.hpp"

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
/// The status line is redrawn at most this often, on the wake-ups the receiver's events make...
constexpr std::int64_t kStatusRefreshMs = 250;
/// ...and about this often when no event comes (the beat, below), the one wake-up of the host's
/// own; the device node of a real port is looked for on the same beat.
constexpr std::int64_t kStatusIdleRefreshMs = 1000;
/// The beat is taken up to this early on a wake-up that an event made, and waited for up to
/// this late, so that a receiver reporting once a second wakes the host once a second, not once
/// more for the beat.
constexpr std::int64_t kBeatEarlyMs = 500;
constexpr std::int64_t kBeatLateMs = 250;
/// After AcertaHora the clock is within this of the fix's time (3 s, in 100-ns units).
constexpr std::int64_t kClockToleranceFileTime = 30'000'000;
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

std::int64_t FileSize(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<std::int64_t>(st.st_size) : -1;
}

std::size_t TerminalWidth(int fd) {
  winsize ws{};
  if (::ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return 100;
}

std::size_t TerminalHeight(int fd) {
  winsize ws{};
  if (::ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_row > 0) return ws.ws_row;
  return 24;
}

// What a port sends in 1.2 s at one speed, after `send`; empty when it cannot be opened.
std::string ListenOnPort(const std::string& path, speed_t baud, const std::string& send) {
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return {};
  termios t{};
  if (::tcgetattr(fd, &t) == 0) {
    ::cfmakeraw(&t);
    ::cfsetispeed(&t, baud);
    ::cfsetospeed(&t, baud);
    ::tcsetattr(fd, TCSANOW, &t);
  }
  ::tcflush(fd, TCIFLUSH);
  if (!send.empty()) (void)!::write(fd, send.data(), send.size());
  std::string got;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(1200);
  while (std::chrono::steady_clock::now() < end && got.size() < 8192) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    char buf[512];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) got.append(buf, static_cast<std::size_t>(n));
    if (n == 0 || (n < 0 && errno != EAGAIN)) {
      ::usleep(50000);  // a pseudo-terminal without its other side hangs up: not an answer
    }
  }
  ::close(fd);
  return got;
}

// The first bytes of what a port sent, printable as text or else as hex, for -v.
std::string Sample(const std::string& bytes) {
  if (bytes.empty()) return {};
  std::string out = ": ";
  for (std::size_t i = 0; i < bytes.size() && i < 48; ++i) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    char buf[8];
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      std::snprintf(buf, sizeof buf, "<%02X>", c);
      out += buf;
    }
  }
  return out + (bytes.size() > 48 ? "..." : "");
}

/// Event lines kept for the screen's log.
constexpr std::size_t kScreenLogLines = 64;
constexpr const char* kPrompt = "command (help)> ";

/// The typed commands of earlier sessions, beside the raw-stream file's folder; empty when
/// there is no data folder.
std::string HistoryPath() {
  const std::string data = platform::DataDirectory();
  return data.empty() ? std::string() : data + "/command-history";
}

class Host {
 public:
  explicit Host(const HostConfig& config)
      : config_(config),
        out_(config.out),
        err_(config.err),
        clock_(platform::SystemClock()),
        startMs_(clock_.MonotonicMs()) {
    context_.coordType = config.coordType;
    context_.showDepth = config.showDepth;
    commands_ = config.commands ? config.commands : std::make_shared<CommandQueue>();
    // The status screen on a terminal; the event lines join it when they go to the same one.
    eventsOnScreen_ = config.statusLine && ::isatty(::fileno(config.out)) == 1;
    stdinTty_ = ::isatty(STDIN_FILENO) == 1;
    prompt_ = config.statusLine && stdinTty_;
    stdinOpen_ = config.readStandardInput;
  }
  ~Host() {
    if (logFile_ != nullptr) std::fclose(logFile_);
    if (wakeFd_ >= 0) ::close(wakeFd_);
    if (signalFd_ >= 0) ::close(signalFd_);
  }
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  int Run();

 private:
  double Elapsed() const { return (clock_.MonotonicMs() - startMs_) / 1000.0; }

  // ---- output ----
  // The screen lives on the terminal's alternate screen, so leaving it gives the terminal back
  // as it was; what was said meanwhile is said again then.
  void ClearStatus() {
    // The editor gives the terminal back before the screen goes.
    editor_.reset();
    if (statusShown_) {
      if (outHeld_) FlushOut();
      std::fputs("\033[?1049l", err_);
      std::fflush(err_);
      statusShown_ = false;
      for (const std::string& e : heldErrors_) std::fprintf(err_, "kvora-host: %s\n", e.c_str());
      heldErrors_.clear();
      std::fflush(err_);
    }
  }
  void DrawStatus() {
    if (!config_.statusLine) return;
    if (outHeld_) FlushOut();
    const std::size_t height = TerminalHeight(::fileno(err_));
    const std::vector<std::string> lines =
        stats_.StatusScreen(Elapsed(), context_, TerminalWidth(::fileno(err_)) - 1,
                            prompt_ ? height - 1 : height, {log_.begin(), log_.end()});
    std::string frame = statusShown_ ? "\033[H" : "\033[?1049h\033[H";
    for (const std::string& l : lines) frame += l + "\033[K\r\n";
    frame += "\033[J";
    // The command line at the foot: the editor's, with what is being typed, once the screen is
    // up and standard input is the terminal's.
    if (prompt_ && stdinOpen_ && !editor_) {
      editor_ = std::make_unique<LineEditor>(stdin, err_, kPrompt, HistoryPath());
    }
    if (prompt_) frame += "\033[" + std::to_string(height) + ";1H\033[K";
    if (prompt_ && !editor_) frame += kPrompt;
    std::fwrite(frame.data(), 1, frame.size(), err_);
    std::fflush(err_);
    if (editor_) {
      editor_->Redisplay();
      std::fflush(err_);
    }
    statusShown_ = true;
    statusStale_ = false;
    lastStatusMs_ = clock_.MonotonicMs();
  }
  /// A line into --log's file. A file that stops taking lines is said once and left: the
  /// recording goes on.
  void Log(const std::string& line) {
    if (logFile_ == nullptr) return;
    if (std::fprintf(logFile_, "%s\n", line.c_str()) < 0 || std::fflush(logFile_) != 0) {
      const std::string why = std::strerror(errno);
      std::fclose(logFile_);
      logFile_ = nullptr;
      Error("the log " + config_.logPath + " cannot be written (" + why +
            "); no more lines go there");
    }
  }
  /// A line of the output. `held`: an event's, flushed with the tick's other lines when the
  /// tick is over (FlushOut), one write for them all; any other line goes at once, and with it
  /// those held.
  void Out(const std::string& line, bool held = false) {
    Log(line);
    if (eventsOnScreen_ && statusShown_) {
      log_.push_back(line);
      if (log_.size() > kScreenLogLines) log_.pop_front();
      return;
    }
    if (eventsOnScreen_) ClearStatus();
    std::fwrite(line.data(), 1, line.size(), out_);
    std::fputc('\n', out_);
    if (held) {
      outHeld_ = true;
      return;
    }
    FlushOut();
  }
  void FlushOut() {
    outHeld_ = false;
    // Whoever read the output has gone (a pipe into head, say): the session ends cleanly.
    if (std::fflush(out_) != 0 && errno == EPIPE && !stop_) {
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
  /// A remark on the event stream: a line, or {"t": ..., "note": ...} with --json.
  void Note(const std::string& sentence) {
    if (config_.json) {
      json j;
      j["t"] = std::round(Elapsed() * 1000.0) / 1000.0;
      j["note"] = sentence;
      Out(j.dump());
    } else {
      Say(sentence);
    }
  }
  void Error(const std::string& sentence) {
    if (outHeld_) FlushOut();  // what came before it is read before it
    if (!config_.json) Log("kvora-host: " + sentence);
    if (statusShown_) {
      // Shown on the screen now, and on the terminal when the screen goes.
      log_.push_back("kvora-host: " + sentence);
      if (log_.size() > kScreenLogLines) log_.pop_front();
      heldErrors_.push_back(sentence);
    } else {
      std::fprintf(err_, "kvora-host: %s\n", sentence.c_str());
      std::fflush(err_);
    }
    // A program reading --json output learns of the failure in its own terms too.
    if (config_.json) {
      json j;
      j["t"] = std::round(Elapsed() * 1000.0) / 1000.0;
      j["error"] = sentence;
      Out(j.dump());
    }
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
  bool StartObservers();

  // ---- the session ----
  /// Checks made before anything runs: files that would be replaced, the data folder.
  int CheckBeforeRunning();
  /// `woken`: the loop's wait ended on the wake descriptor (or nothing says it did not), so
  /// the signalfd may hold a signal; otherwise only the deadline is looked at.
  bool PollStop(bool woken = true);
  /// The session stops for the signal; SIGTERM and SIGHUP make the exit status say so.
  void StopBySignal(int signal);
  /// Reads how the control's files take what it writes, and says at once what changed: a file
  /// that stops taking records (an event line, an error, the screen's and the live view's
  /// alert) and one that takes them again, with the time lost.
  void CheckFiles();
  /// Sets (or, with an empty sentence, clears) an alert of the screen and the observers.
  void SetAlert(const std::string& key, const std::string& sentence);
  /// The built-in simulator stands for the receiver or the sounder: nothing is measured.
  bool Simulated() const { return config_.gpsSimulator || config_.echoSimulator; }
  /// "SIMULATED receiver", "SIMULATED receiver and echo sounder", "SIMULATED echo sounder".
  std::string SimulatedWhat() const;
  /// A recording that was on has ended (TerminaArq, Termina): a simulated one says so.
  void RecordingEnded();
  std::string FilePath(std::uint32_t file) const;
  std::string SessionTime(std::int64_t monotonicMs) const;
  /// "12.3 s lost (from 20.1 s to 32.4 s), 14 records (2345 bytes) not written".
  std::string LostText(std::uint32_t file, const control::FileWriteStatus& st) const;
  /// While it lives, a thread reads the signals in the main thread's place: the first asks the
  /// session to stop when the call returns, the second ends the program at once (the files keep
  /// what was written to them).
  class CallWatch {
   public:
    explicit CallWatch(Host& host);
    ~CallWatch();
    CallWatch(const CallWatch&) = delete;
    CallWatch& operator=(const CallWatch&) = delete;

   private:
    Host& host_;
    std::atomic<bool> done_{false};
    std::thread thread_;
  };
  std::atomic<int> signalsDuringCall_{0};
  std::atomic<int> lastSignal_{0};
  /// Takes what was typed on standard input into the command queue, without waiting.
  void ReadStandardInput();
  /// Runs the queued command lines, between two ticks.
  void RunCommands();
  void RunCommand(const std::string& line);
  /// A receiver unplugged and plugged back: its device node goes and comes again. The host sets
  /// it up again with the same calls; the files stay open and go on.
  void WatchHotPlug();
  /// The same for the echo sounder: announced, opened again with the same IniciaEcho, the
  /// echo file going on.
  void WatchSounderPlug(std::int64_t now);
  /// Reads when the sounder last gave a depth; says when the depth goes stale and when depths
  /// come again.
  void CheckSounder();
  void Acknowledge(const std::string& line, const std::string& what);
  /// Runs the session for `seconds` (negative: until stopped), or until the first fix.
  void Wait(double seconds, bool untilFix = false);
  /// The descriptor the loop's waits end on (see wakeFd_).
  int WakeDescriptor();
  void UnwatchStandardInput();
  bool WatchingPlug() const;
  bool RunStatement(const ScriptStatement& st);
  bool Expand(const ScriptStatement& st, std::vector<CallArgument>& args,
              std::vector<std::string>& texts);
  void OnEvent(com::DISPID id, const com::DISPPARAMS& params);
  void Finish();
  void HandBackInNmea();
  void PrintSummary(int status);

  std::optional<std::string> Variable(std::string_view name) const {
    if (name == kGpsPortVariable) return gpsPort_;
    if (name == kEchoPortVariable) return echoPort_;
    if (const char* v = std::getenv(std::string(name).c_str())) return std::string(v);
    return std::nullopt;
  }

  const HostConfig& config_;
  std::FILE* const out_;
  std::FILE* const err_;
  platform::Clock& clock_;
  const std::int64_t startMs_;
  FormatContext context_;
  SessionStats stats_;

  int signalFd_ = -1;
  int stopSignal_ = 0;  ///< the signal that stopped the session; 0: none
  /// What the loop's waits end on: the signalfd, or with the live view an epoll set of the
  /// signalfd and the page's command queue.
  int wakeFd_ = -1;
  bool stop_ = false;
  std::string stopReason_;
  bool outHeld_ = false;  ///< event lines written but not yet flushed (Out)
  std::int64_t deadlineMs_ = std::numeric_limits<std::int64_t>::max();
  bool deadlineFromSerial_ = false;
  bool statusShown_ = false;
  bool eventsOnScreen_ = false;
  bool prompt_ = false;
  std::deque<std::string> log_;   ///< the screen's event lines
  std::FILE* logFile_ = nullptr;  ///< --log
  std::vector<std::string> heldErrors_;
  std::int64_t lastStatusMs_ = 0;
  bool statusStale_ = false;    ///< an event came too soon after a redraw to be drawn at once
  bool waitingForFix_ = false;  ///< a WaitFix runs: the first fix ends it

  std::shared_ptr<CommandQueue> commands_;
  LineSplitter stdinLines_;
  std::unique_ptr<LineEditor> editor_;  ///< the command line on the status screen
  bool stdinOpen_ = true;
  bool stdinTty_ = false;      // looked at once: what standard input is does not change
  bool stdinWatched_ = false;  // standard input is in the wake set
  FeatureState feature_;
  std::optional<UtmZone> lastZone_;

  std::string gpsPort_, echoPort_;
  // The port and family of the receiver the control last set up, for --restore-nmea.
  std::string setUpPort_;
  std::int32_t setUpSensor_ = 0;
  bool handBackFailed_ = false;
  std::string recordPath_, echoFilePath_;
  bool acquiring_ = false;
  bool callsSinceTermina_ = false;
  bool clockSet_ = false;
  bool clockNotSet_ = false;
  std::int32_t sensorType_ = 1;                           ///< what Inicia was given
  std::optional<ScriptStatement> lastSerial_, lastEcho_;  ///< as run, strings expanded
  std::string serialPort_;                                ///< IniciaSerial's port
  bool outage_ = false;
  bool sounderOn_ = false;  ///< IniciaEcho opened the sounder's port (and no Termina since)
  double sounderStartS_ = 0;
  std::string echoPortPath_;
  bool sounderOutage_ = false;
  std::int64_t sounderBackSinceMs_ = -1;
  std::optional<double> lastSoundingS_;
  bool depthStale_ = false;
  std::int64_t nextPlugCheckMs_ = 0;
  bool heardSinceBeat_ = false;  ///< an event with the receiver's data came since the last beat
  std::int64_t backSinceMs_ = -1;

  // Declared in this order so that they go in the reverse one: the control before the loop its
  // window lives on, both before the library is unloaded. The simulators are the program's and
  // stop in Finish, after the control has let go of their ports.
  std::unique_ptr<com::Activator> activator_;
  std::unique_ptr<platform::MessageLoop> loop_;
  com::ComPtr<com::IDispatch> control_;
  std::unique_ptr<ControlClient> client_;
  EventConnection events_;
  com::ComPtr<shell::IKvoraHealth> fileStatus_;  ///< null: the control does not say
  std::array<control::FileWriteStatus, control::kWrittenFileCount> seenFiles_{};
  bool writeFailed_ = false;
  std::map<std::string, std::string> alerts_;
  std::size_t observersStarted_ = 0;  ///< how many of the observers have started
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

Host::CallWatch::CallWatch(Host& host) : host_(host) {
  if (host_.signalFd_ < 0) return;
  const int already = host_.stop_ ? 1 : 0;
  thread_ = std::thread([this, already] {
    int seen = already;
    while (!done_.load()) {
      pollfd p{host_.signalFd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      signalfd_siginfo info{};
      if (::read(host_.signalFd_, &info, sizeof info) != sizeof info) continue;
      host_.lastSignal_ = static_cast<int>(info.ssi_signo);
      ++host_.signalsDuringCall_;
      if (++seen >= 2) {
        static const char kSaid[] =
            "\nkvora-host: stopped at once (a second signal while a call of the control "
            "blocked); the files hold what was written to them\n";
        (void)!::write(::fileno(host_.err_), kSaid, sizeof kSaid - 1);
        ::_exit(kExitFailure);
      }
      static const char kFirst[] =
          "\nkvora-host: stopping when the control's call returns; a second Ctrl-C stops at "
          "once\n";
      (void)!::write(::fileno(host_.err_), kFirst, sizeof kFirst - 1);
    }
  });
}

Host::CallWatch::~CallWatch() {
  done_ = true;
  if (thread_.joinable()) thread_.join();
  if (host_.signalsDuringCall_.exchange(0) > 0 && !host_.stop_) {
    host_.stop_ = true;
    host_.StopBySignal(host_.lastSignal_);
  }
}

bool Host::PollStop(bool woken) {
  if (stop_) return true;
  signalfd_siginfo info{};
  if (woken && signalFd_ >= 0 && ::read(signalFd_, &info, sizeof info) == sizeof info) {
    StopBySignal(static_cast<int>(info.ssi_signo));
  } else if (clock_.MonotonicMs() >= deadlineMs_) {
    stop_ = true;
    stopReason_ = "--duration elapsed";
  }
  return stop_;
}

void Host::StopBySignal(int signal) {
  stop_ = true;
  stopSignal_ = signal;
  if (signal == SIGINT) {
    stopReason_ = "interrupted (Ctrl-C)";
  } else if (signal == SIGHUP) {
    stopReason_ = "stopped by SIGHUP (the terminal or the service went away)";
  } else if (signal == SIGTERM) {
    stopReason_ = "stopped by SIGTERM";
  } else {
    stopReason_ = "stopped by signal " + std::to_string(signal);
  }
}

namespace {

struct FileRole {
  const char* key;
  const char* name;
  const char* units;
};
constexpr FileRole kFileRoles[control::kWrittenFileCount] = {
    {"survey", "survey data file", "records"},
    {"raw-stream", "raw-stream file", "chunks of the receiver's bytes"},
    {"echo", "echo file", "lines"},
};

}  // namespace

std::string Host::FilePath(std::uint32_t file) const {
  switch (static_cast<control::WrittenFile>(file)) {
    case control::WrittenFile::kSurveyData:
      return recordPath_;
    case control::WrittenFile::kRawStream:
      return platform::DataDirectory() + "/" +
             control::RawStreamRelativePath(seenFiles_[file].nameNumber);
    case control::WrittenFile::kEcho:
      return echoFilePath_;
  }
  return {};
}

std::string Host::SessionTime(std::int64_t monotonicMs) const {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f s",
                std::max<std::int64_t>(monotonicMs - startMs_, 0) / 1000.0);
  return buf;
}

std::string Host::LostText(std::uint32_t file, const control::FileWriteStatus& st) const {
  const std::int64_t now = clock_.MonotonicMs();
  const std::int64_t lostMs = st.lostMs + (st.error != 0 ? now - st.failingSinceMs : 0);
  const std::int64_t endMs = st.error != 0 ? now : st.lastRecoveryMs;
  char buf[256];
  std::snprintf(buf, sizeof buf, "%.1f s lost (from %s to %s%s), %u %s (%llu bytes) not written",
                lostMs / 1000.0, SessionTime(st.firstFailureMs).c_str(), SessionTime(endMs).c_str(),
                st.error != 0 ? ", still failing" : "", st.failedAppends, kFileRoles[file].units,
                static_cast<unsigned long long>(st.lostBytes));
  return buf;
}

std::string Host::SimulatedWhat() const {
  if (config_.gpsSimulator && config_.echoSimulator) return "SIMULATED receiver and echo sounder";
  return config_.gpsSimulator ? "SIMULATED receiver" : "SIMULATED echo sounder";
}

void Host::RecordingEnded() {
  if (context_.recording.empty()) return;
  context_.recording.clear();
  if (Simulated()) {
    Note("the recording into " + recordPath_ + " has ended; it holds the " + SimulatedWhat() +
         " only, no measurement");
  }
}

void Host::SetAlert(const std::string& key, const std::string& sentence) {
  const auto it = alerts_.find(key);
  if (sentence.empty() ? it == alerts_.end() : it != alerts_.end() && it->second == sentence)
    return;
  if (sentence.empty()) {
    alerts_.erase(it);
  } else {
    alerts_[key] = sentence;
  }
  context_.alerts.clear();
  context_.simulated.clear();
  for (const auto& [k, a] : alerts_) {
    if (k == kAlertSimulated) {
      context_.simulated = a;
    } else {
      context_.alerts.push_back(a);
    }
  }
  statusStale_ = true;
  for (SessionObserver* o : config_.observers) o->OnAlert(key, sentence, Elapsed());
}

void Host::CheckFiles() {
  if (!fileStatus_) return;
  for (std::uint32_t k = 0; k < control::kWrittenFileCount; ++k) {
    control::FileWriteStatus st{};
    if (com::Failed(fileStatus_->GetFileStatus(k, &st))) continue;
    const control::FileWriteStatus seen = seenFiles_[k];
    seenFiles_[k] = st;
    const bool renamed = st.nameNumber > 1 && st.nameNumber != seen.nameNumber && st.open != 0;
    const bool recovered = st.lastRecoveryMs >= 0 && st.lastRecoveryMs != seen.lastRecoveryMs;
    const bool failing = st.error != 0 && st.failingSinceMs != seen.failingSinceMs;
    const bool unsynced = st.syncError != 0 && st.syncError != seen.syncError;
    // Asked after every event: nothing is put together unless something changed.
    if (!renamed && !recovered && !failing && !unsynced) continue;
    const FileRole& role = kFileRoles[k];
    const std::string what = std::string("the ") + role.name + " " + FilePath(k);
    if (renamed) {
      Note("another session holds " + platform::DataDirectory() + "/" +
           std::string(control::kRawStreamRelativePath) + ": this session's raw stream goes to " +
           FilePath(k));
    }
    if (recovered) {
      Note(what + " takes " + role.units + " again: " + LostText(k, st));
      if (st.error == 0) SetAlert(role.key, "");
    }
    if (failing) {
      writeFailed_ = true;
      // A file another program holds (a second session on the same folder) is named as such.
      const std::string why =
          st.error == EWOULDBLOCK
              ? std::string("another program, perhaps another session, holds it")
              : std::strerror(st.error);
      const std::string sentence =
          what +
          (st.open != 0 || st.keptBytes != 0 ? " cannot be written (" : " could not be made (") +
          why + "): what is meant for it is lost from " + SessionTime(st.failingSinceMs) +
          "; writing is tried again at each block";
      if (!config_.json && !eventsOnScreen_) Say("WRITE FAILED: " + sentence);
      Error(sentence);
      SetAlert(role.key, std::string("WRITE FAILED: ") + role.name + " " + FilePath(k) + " (" +
                             why + ") since " + SessionTime(st.failingSinceMs));
    }
    if (unsynced) {
      writeFailed_ = true;
      Error(what + " could not be brought onto the disk (" + std::strerror(st.syncError) +
            "): what it holds may not survive a power cut");
    }
  }
}

bool Host::StartSimulators() {
  gpsPort_ = config_.gpsPort;
  echoPort_ = config_.echoPort == kSimulatedPort ? std::string() : config_.echoPort;
  if ((config_.gpsSimulator || config_.echoSimulator) && !config_.startSimulator) {
    Error("no simulator can be started here: give the receiver's and the sounder's ports");
    return false;
  }
  std::string error;
  if (config_.gpsSimulator) {
    const bool garmin = config_.sensorType == kSensorGarmin;
    if (!config_.startSimulator(garmin ? "garmin" : "sirf", config_.verbose, gpsPort_, error)) {
      Error("cannot start the receiver simulator: " + error);
      return false;
    }
    Say(std::string("simulated ") + (garmin ? "Garmin" : "SiRF") + " receiver on " + gpsPort_);
  }
  if (config_.echoSimulator) {
    if (!config_.startSimulator("echo", false, echoPort_, error)) {
      Error("cannot start the echo sounder simulator: " + error);
      return false;
    }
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
      std::fprintf(err_, "%s", RegistrationHint(hive).c_str());
    } else if (hr == com::CO_E_DLLNOTFOUND || hr == com::CO_E_ERRORINDLL) {
      Error("the control's library cannot be loaded: " + activator_->LastError());
      std::fprintf(err_, "%s", RegistrationHint(hive).c_str());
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
  fileStatus_ = control_.As<shell::IKvoraHealth>();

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

bool Host::StartObservers() {
  for (SessionObserver* o : config_.observers) {
    Announcement said;
    std::string error;
    if (!o->Start(Elapsed(), said, error)) {
      Error(error);
      return false;
    }
    ++observersStarted_;
    if (config_.json && !said.fields.empty()) {
      json j;
      j["t"] = std::round(Elapsed() * 1000.0) / 1000.0;
      for (const auto& [key, value] : said.fields.items()) j[key] = value;
      Out(j.dump());
    } else if (!config_.json && !said.sentence.empty()) {
      Say(said.sentence);
    }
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
  std::optional<HostEvent> e = DecodeEvent(id, params, Elapsed());
  if (e && sounderOn_ && fileStatus_) {
    // The depth an event carries is the latest the sounder gave: its age goes with it.
    CheckSounder();
    e->depthAgeS = lastSoundingS_
                       ? std::optional<double>(std::max(0.0, Elapsed() - *lastSoundingS_))
                       : std::nullopt;
    e->depthStale = !e->depthAgeS || *e->depthAgeS > kDepthStaleS;
  }
  if (!e) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "unknown event: dispatch id %d with %u arguments", id,
                  params.cArgs);
    Say(buf);
    return;
  }
  stats_.Record(*e, context_);
  if (e->Classify() != Report::kNoData) heardSinceBeat_ = true;
  // A new zone changes what the grid values mean: said before the fix that lies in it.
  if (const std::optional<UtmZone> zone = ZoneOfFix(*e, context_)) {
    if (lastZone_ && !(*lastZone_ == *zone)) {
      Note("crossed from UTM zone " + ZoneText(*lastZone_) + " into zone " + ZoneText(*zone));
    }
    lastZone_ = zone;
  }
  // Every line of a simulated session says so, wherever it is read or copied to.
  if (config_.json) {
    json j = EventJson(*e, context_);
    if (Simulated()) j["simulated"] = true;
    Out(j.dump(), true);
  } else {
    Out(FormatEventLine(*e, context_) + (Simulated() ? "  [SIMULATED]" : ""), true);
  }
  for (SessionObserver* o : config_.observers) o->OnTrackedEvent(*e, stats_.Tracker(), Elapsed());
  CheckFiles();
  // What the host does between ticks (the clock setting, a wait for the fix, the status line,
  // the live view's snapshot) waits for the tick to end, not for the next wake-up.
  const bool statusDue =
      config_.statusLine && clock_.MonotonicMs() - lastStatusMs_ >= kStatusRefreshMs;
  const bool clockDue = config_.setClock && !clockSet_ && stats_.HasFix();
  const bool beatDue = clock_.MonotonicMs() >= nextPlugCheckMs_ - kBeatEarlyMs;
  if (config_.statusLine && !statusDue) statusStale_ = true;
  if (!config_.observers.empty() || statusDue || clockDue || beatDue || outHeld_ ||
      (waitingForFix_ && stats_.HasFix()))
    loop_->Interrupt();
}

int Host::WakeDescriptor() {
  if (signalFd_ < 0) return -1;
  if (wakeFd_ >= 0) return wakeFd_;
  // Signals, the page's commands and typed lines end the loop's wait: one epoll set holds them.
  wakeFd_ = ::epoll_create1(EPOLL_CLOEXEC);
  const auto add = [this](int fd) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    return ::epoll_ctl(wakeFd_, EPOLL_CTL_ADD, fd, &ev) == 0;
  };
  bool added = wakeFd_ >= 0 && add(signalFd_);
  for (const SessionObserver* o : config_.observers) {
    added = added && (o->WakeDescriptor() < 0 || add(o->WakeDescriptor()));
  }
  if (!added) {
    if (wakeFd_ >= 0) ::close(wakeFd_);
    wakeFd_ = -1;
    return signalFd_;  // the observers' work then waits for the next event's tick
  }
  // A regular file cannot be watched: it is read on the host's own beat instead.
  stdinWatched_ = stdinOpen_ && add(STDIN_FILENO);
  return wakeFd_;
}

void Host::UnwatchStandardInput() {
  if (!stdinWatched_) return;
  ::epoll_ctl(wakeFd_, EPOLL_CTL_DEL, STDIN_FILENO, nullptr);
  stdinWatched_ = false;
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
  // The wake set (signals, the page's commands, typed lines) is read when the loop's wait
  // ended on it, and once at the start: not a read that finds nothing after every tick.
  bool woken = true;
  while (!PollStop(woken) && !(untilFix && stats_.HasFix())) {
    // Typed commands run between ticks, once the session is set up (not while it waits for
    // the first fix before opening its files).
    if (!untilFix) {
      if (woken || !stdinWatched_) ReadStandardInput();
      RunCommands();
    }
    WatchHotPlug();
    CheckFiles();
    CheckSounder();
    // The observers' turn (the page's commands and the view's snapshot), between ticks.
    for (SessionObserver* o : config_.observers) {
      o->BetweenTicks(Elapsed(), [this](const ScriptStatement& st) { return RunStatement(st); });
    }
    const std::int64_t t = clock_.MonotonicMs();
    if (t >= end && !first) break;
    first = false;
    std::int64_t slice =
        std::min(std::max<std::int64_t>(end - t, 0), std::max<std::int64_t>(deadlineMs_ - t, 0));
    // Events redraw the status line on their own wake-ups, or as soon as the refresh limit
    // allows when they came just after a redraw; only a silent second needs one more, waited
    // for a little late so that the next event, due about then, can make it.
    if (config_.statusLine) {
      const std::int64_t redraw = statusStale_ ? lastStatusMs_ + kStatusRefreshMs
                                               : lastStatusMs_ + kStatusIdleRefreshMs + kBeatLateMs;
      slice = std::min(slice, std::max<std::int64_t>(redraw - t, 0));
    }
    if (WatchingPlug() || (stdinOpen_ && !stdinWatched_ && !untilFix))
      slice = std::min(slice, std::max<std::int64_t>(nextPlugCheckMs_ + kBeatLateMs - t, 0));
    loop_->RunFor(slice);
    woken = loop_->TakeWoken();
    // The tick's event lines, in one write.
    if (outHeld_) FlushOut();
    // AcertaHora after the first fix, between ticks rather than inside the event.
    if (config_.setClock && !clockSet_ && stats_.HasFix()) {
      clockSet_ = true;
      ScriptStatement setClock;
      setClock.name = "AcertaHora";
      RunStatement(setClock);
      // The control says nothing of its outcome: the clock itself tells.
      const std::optional<std::int64_t> fix = stats_.LastFixUtc();
      platform::FileTime now = 0;
      const platform::SystemTime utcNow = clock_.UtcNow();
      const bool set = fix && platform::SystemTimeToFileTime(utcNow, now) &&
                       std::llabs(now - *fix) < kClockToleranceFileTime;
      if (set) {
        Note("the system clock agrees with the fix's time, " + stats_.LastFixUtcText());
      } else {
        clockNotSet_ = true;
        Error("the control did not set the system clock (it is not the fix's time " +
              stats_.LastFixUtcText() + ")");
      }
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
  const CallKind kind = CallKindOf(st.name);
  std::optional<std::string> problem;
  if (kind == CallKind::kIniciaSerial && args.size() == 3 && args[1].isString) {
    problem = CheckPort(text(1), "receiver");
  } else if (kind == CallKind::kIniciaEcho && args.size() == 3 && args[0].isString) {
    problem = CheckPort(text(0), "echo sounder");
  } else if (kind == CallKind::kIniciaArq && !args.empty() && args[0].isString &&
             text(0).size() >= 2) {
    problem = CheckWritableFile(text(0).substr(1));
  } else if (kind == CallKind::kIniciaArqEcho && !args.empty() && args[0].isString) {
    problem = CheckWritableFile(text(0));
  }
  if (problem) {
    Error(Where(st) + *problem);
    return false;
  }
  if (kind == CallKind::kIniciaArq) {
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
  // The file keeps 16 Latin-1 characters of a name: say what it will hold.
  for (const std::string& cut : CutNames(shown)) Note(cut);
  CallOutcome outcome;
  {
    // A method may block for long (a receiver's set-up, a Garmin transfer): the signals are
    // watched meanwhile, so that a second Ctrl-C still ends the program.
    const CallWatch watch(*this);
    outcome = st.kind == StatementKind::kPropertyPut ? client_->Put(st.name, args.front())
                                                     : client_->Call(st.name, args);
  }
  if (!outcome.ok) {
    Error(Where(st) + outcome.error);
    return false;
  }
  callsSinceTermina_ = true;
  const ControlCall call =
      ReadControlCall(outcome.memberName, st.kind == StatementKind::kPropertyPut, texts);
  NoteFeatureCall(call, feature_);
  context_.feature =
      feature_.open ? std::to_string(feature_.counter) + " " + feature_.name : std::string();
  const double t = Elapsed();
  if (call.FeatureStart()) context_.featureSinceS = t;
  for (SessionObserver* o : config_.observers) o->OnCall(call, t);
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
  switch (call.kind) {
    case CallKind::kInicia:
      if (call.sensorType) sensorType_ = *call.sensorType;
      FollowCoordinates(call, context_);
      break;
    case CallKind::kDatum:
    case CallKind::kCoordType:
      FollowCoordinates(call, context_);
      break;
    case CallKind::kIniciaSerial:
      acquiring_ = true;
      lastSerial_ = shown;
      for (ScriptValue& v : lastSerial_->args) {
        if (v.kind == ScriptValue::Kind::kString) v.text = LiteralText(v.text);
      }
      serialPort_ = call.port;
      if (!deadlineFromSerial_ && config_.durationS > 0) {
        deadlineFromSerial_ = true;
        deadlineMs_ = clock_.MonotonicMs() + static_cast<std::int64_t>(config_.durationS * 1000.0);
      }
      if (outcome.value && *outcome.value == 0) {
        if (sensorType_ == kSensorSirf) {
          // The control says only "not accepted": listen on the port ourselves to tell why.
          client_->Call("TerminaSerial", {});
          acquiring_ = false;
          const std::string& port = call.port;
          const std::string binary = ListenOnPort(port, 38400, SirfVersionPollFrame());
          const std::string nmea = ListenOnPort(port, 4800, {});
          if (config_.verbose) {
            Note("set-up check on " + port + ": software-version poll sent at 38400 baud, " +
                 std::to_string(binary.size()) + " bytes back" + Sample(binary) +
                 "; at 4800 baud " + std::to_string(nmea.size()) + " bytes" + Sample(nmea));
          }
          Error(Where(st) + "no receiver answers on " + port + ": " +
                DiagnoseSirfSetUp(binary, nmea, port));
        } else {
          Error(Where(st) + "no receiver answers on " + call.port +
                " (check the cable, the power and that --sensor matches the receiver)");
        }
        return false;
      }
      setUpPort_ = call.port;
      setUpSensor_ = sensorType_;
      break;
    case CallKind::kIniciaEcho:
      context_.showDepth = true;
      if (!sounderOn_) sounderStartS_ = t;
      // Once open, the sounder is watched until TerminaSerial or Termina, through a failed
      // reopening too.
      sounderOn_ = sounderOn_ || (outcome.value && *outcome.value != 0);
      echoPortPath_ = call.port;
      lastEcho_ = shown;
      for (ScriptValue& v : lastEcho_->args) {
        if (v.kind == ScriptValue::Kind::kString) v.text = LiteralText(v.text);
      }
      if (outcome.value && *outcome.value == 0) {
        Error(Where(st) + "the echo sounder's port " + call.port + " could not be opened");
        return false;
      }
      break;
    case CallKind::kIniciaArq:
      if (call.path.empty()) break;
      recordPath_ = call.path;
      context_.recording = recordPath_ + (config_.sensorType == kSensorGarmin || call.continuous
                                              ? ", raw data all the time"
                                              : ", raw data inside features");
      if (Simulated()) {
        // The file has no field that could say so: the session says it for the file.
        Note("recording the " + SimulatedWhat() + " into " + recordPath_ +
             ": nothing in this file is measured");
      }
      break;
    case CallKind::kIniciaArqEcho:
      if (!call.args.empty()) echoFilePath_ = call.path;
      break;
    case CallKind::kTerminaArq:
      RecordingEnded();
      break;
    case CallKind::kTermina:
      sounderOn_ = false;
      RecordingEnded();
      callsSinceTermina_ = false;
      acquiring_ = false;
      break;
    case CallKind::kTerminaSerial:
      acquiring_ = false;
      sounderOn_ = false;
      break;
    case CallKind::kOther:
    case CallKind::kGravaFeicao:
    case CallKind::kGravaAtrib:
      break;
  }
  CheckFiles();
  return true;
}

void Host::ReadStandardInput() {
  if (!stdinOpen_) return;
  // A program in the background that read its terminal would be stopped: wait for the front.
  if (stdinTty_ && ::tcgetpgrp(STDIN_FILENO) != ::getpgrp()) {
    UnwatchStandardInput();  // readable for ever while in the background: looked at on the beat
    return;
  }
  std::vector<std::string> lines;
  if (editor_) {
    if (!editor_->Read(lines)) {
      // Ctrl-D: the end of the commands, not of the session.
      stdinOpen_ = false;
      UnwatchStandardInput();
      editor_.reset();
    }
    for (std::string& line : lines) commands_->Push(std::move(line));
    return;
  }
  for (int reads = 0; reads < 16; ++reads) {
    pollfd p{STDIN_FILENO, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0 || (p.revents & (POLLIN | POLLHUP | POLLERR)) == 0) break;
    char buf[1024];
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) break;
    if (n <= 0) {
      // The end of the commands, not of the session.
      stdinLines_.Finish(lines);
      stdinOpen_ = false;
      UnwatchStandardInput();
      break;
    }
    stdinLines_.Feed(std::string_view(buf, static_cast<std::size_t>(n)), lines);
  }
  for (std::string& line : lines) commands_->Push(std::move(line));
}

void Host::RunCommands() {
  for (const std::string& line : commands_->Take()) {
    if (stop_) break;
    RunCommand(line);
  }
}

void Host::Acknowledge(const std::string& line, const std::string& what) {
  if (config_.json) {
    json j;
    j["t"] = std::round(Elapsed() * 1000.0) / 1000.0;
    j["command"] = line;
    j["result"] = what;
    Out(j.dump());
    return;
  }
  char prefix[32];
  std::snprintf(prefix, sizeof prefix, "%7.1f s  %-10s ", Elapsed(), "command");
  Out(prefix + line + " -> " + what);
}

void Host::RunCommand(const std::string& line) {
  const FieldCommand c = ParseFieldCommand(line, feature_, config_.featureHeightCm);
  switch (c.kind) {
    case FieldCommand::Kind::kNothing:
      return;
    case FieldCommand::Kind::kHelp:
      Acknowledge(line, "help");
      if (config_.json) {
        Note(FieldCommandHelp());
      } else {
        std::istringstream text(FieldCommandHelp());
        for (std::string l; std::getline(text, l);) Out("           " + l);
      }
      return;
    case FieldCommand::Kind::kQuit:
      Acknowledge(line, "ending the session");
      stop_ = true;
      stopReason_ = "quit typed";
      return;
    case FieldCommand::Kind::kError:
      Acknowledge(line, "not done: " + c.error);
      return;
    case FieldCommand::Kind::kCalls:
      break;
  }
  // Refused with the reason, as the live view's forms answer: nothing is said "ok" that would
  // not be kept as it was typed.
  FeatureState feature = feature_;
  for (const ScriptStatement& call : c.calls) {
    std::string error;
    std::vector<bool> isString;
    for (const ScriptValue& v : call.args) isString.push_back(v.kind == ScriptValue::Kind::kString);
    if (!client_->CheckArguments(call.name, call.kind == StatementKind::kPropertyPut, isString,
                                 error)) {
      Acknowledge(line, "not done: " + error);
      return;
    }
    std::vector<CallArgument> args;
    std::vector<std::string> texts;
    if (!Expand(call, args, texts)) {
      Acknowledge(line, "not done");
      return;
    }
    const ControlCall read =
        ReadControlCall(call.name, call.kind == StatementKind::kPropertyPut, texts);
    if (const auto problem = TypedCallProblem(read, feature, !context_.recording.empty())) {
      Acknowledge(line, "not done: " + *problem + "; nothing was stored");
      return;
    }
    NoteFeatureCall(read, feature);
  }
  Acknowledge(line, "ok");
  for (const ScriptStatement& call : c.calls) {
    // A typed call that fails is reported; the session goes on.
    if (!RunStatement(call)) return;
  }
}

void Host::WatchSounderPlug(std::int64_t now) {
  if (!sounderOn_ || echoPortPath_.empty() || config_.echoSimulator || !lastEcho_) return;
  struct stat st {};
  const bool present = ::stat(echoPortPath_.c_str(), &st) == 0;
  if (!sounderOutage_) {
    if (present) return;
    sounderOutage_ = true;
    sounderBackSinceMs_ = -1;
    Note("the echo sounder's port " + echoPortPath_ +
         " has gone (unplugged?); waiting for it to come back, the echo file stays open");
    return;
  }
  if (!present) {
    sounderBackSinceMs_ = -1;
    return;
  }
  if (sounderBackSinceMs_ < 0) sounderBackSinceMs_ = now;
  if (now - sounderBackSinceMs_ < 1000) return;
  Note("the echo sounder's port " + echoPortPath_ + " is back: opening it again");
  const ScriptStatement echo = *lastEcho_;
  if (!RunStatement(echo)) {
    sounderBackSinceMs_ = now + 4000;  // another try in 5 s
    Note("the echo sounder's port did not open; trying again in 5 s");
    return;
  }
  sounderOutage_ = false;
  Note("the echo sounder is open again; soundings go on into the same echo file");
}

void Host::CheckSounder() {
  if (!fileStatus_ || !sounderOn_) return;
  control::SounderStatus st{};
  if (com::Failed(fileStatus_->GetSounderStatus(&st))) return;
  lastSoundingS_ = st.lastSoundingMs >= 0
                       ? std::optional<double>((st.lastSoundingMs - startMs_) / 1000.0)
                       : std::nullopt;
  stats_.NoteSounding(lastSoundingS_);
  const double now = Elapsed();
  const double quietS =
      now - (lastSoundingS_ ? std::max(*lastSoundingS_, sounderStartS_) : sounderStartS_);
  const bool stale = quietS > kDepthStaleS;
  if (stale && !depthStale_) {
    depthStale_ = true;
    char buf[160];
    std::snprintf(buf, sizeof buf, "the echo sounder has given no depth for %.0f s%s", quietS,
                  lastSoundingS_ ? ": the depth shown is stale" : "");
    Note(buf);
    SetAlert("sounder", std::string("DEPTH STALE: ") + buf);
  } else if (!stale && depthStale_) {
    depthStale_ = false;
    Note("the echo sounder gives depths again");
    SetAlert("sounder", "");
  }
}

bool Host::WatchingPlug() const {
  return (acquiring_ || outage_) && !serialPort_.empty() && !config_.gpsSimulator;
}

void Host::WatchHotPlug() {
  const std::int64_t now = clock_.MonotonicMs();
  if (now < nextPlugCheckMs_ - kBeatEarlyMs) return;
  nextPlugCheckMs_ = now + kStatusIdleRefreshMs;
  WatchSounderPlug(now);
  if (!WatchingPlug()) return;
  // A receiver that reported since the last beat is plugged in: its node need not be looked at.
  if (!outage_ && std::exchange(heardSinceBeat_, false)) return;
  struct stat st {};
  const bool present = ::stat(serialPort_.c_str(), &st) == 0;
  if (!outage_) {
    if (present) return;
    outage_ = true;
    backSinceMs_ = -1;
    Note("the receiver's port " + serialPort_ +
         " has gone (unplugged?); waiting for it to come back, the files stay open");
    return;
  }
  if (!present) {
    backSinceMs_ = -1;
    return;
  }
  // A node that has just come back may not be usable yet (permissions, the driver): a moment.
  if (backSinceMs_ < 0) backSinceMs_ = now;
  if (now - backSinceMs_ < 1000) return;
  Note("the receiver's port " + serialPort_ + " is back: setting the receiver up again");
  client_->Call("TerminaSerial", {});
  const ScriptStatement serial = *lastSerial_;
  const std::optional<ScriptStatement> echo = lastEcho_;
  if (!RunStatement(serial)) {
    acquiring_ = false;
    backSinceMs_ = now + 4000;  // another try in 5 s
    Note("the receiver did not take the set-up; trying again in 5 s");
    return;
  }
  if (echo) RunStatement(*echo);
  outage_ = false;
  Note("the receiver is set up again; recording goes on into the same files");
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
    CheckFiles();  // the last blocks and the closing sync
    RecordingEnded();
  }
  for (std::size_t i = 0; i < observersStarted_; ++i) config_.observers[i]->Stop(Elapsed());
  observersStarted_ = 0;
  ClearStatus();
  events_.Disconnect();
  if (control_) {
    if (auto inPlace = control_.As<shell::IOleInPlaceObject>()) inPlace->InPlaceDeactivate();
  }
  fileStatus_.Reset();
  client_.reset();
  control_.Reset();
  HandBackInNmea();
  if (config_.stopSimulators) config_.stopSimulators();
}

void Host::HandBackInNmea() {
  if (!config_.restoreNmea) return;
  const std::string port = std::exchange(setUpPort_, std::string());
  if (port.empty()) {
    Note("--restore-nmea: no receiver was set up, so none is handed back");
    return;
  }
  if (setUpSensor_ != kSensorSirf) {
    Note("--restore-nmea: " + std::string(kGarminStaysBinary));
    return;
  }
  // The control left the receiver in SiRF binary at 38400 baud; message 129 is taken at that
  // speed, and the receiver answers at 4800 from then on.
  const std::string frame = SirfSwitchToNmeaFrame();
  std::string why;
  const int fd = ::open(port.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    why = std::strerror(errno);
  } else {
    termios t{};
    if (::tcgetattr(fd, &t) == 0) {
      ::cfmakeraw(&t);
      ::cfsetispeed(&t, B38400);
      ::cfsetospeed(&t, B38400);
      t.c_cflag |= CLOCAL | CREAD;
      ::tcsetattr(fd, TCSANOW, &t);
    }
    std::size_t sent = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (sent < frame.size() && why.empty()) {
      const ssize_t n = ::write(fd, frame.data() + sent, frame.size() - sent);
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
      } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        why = std::strerror(errno);
      } else if (std::chrono::steady_clock::now() >= end) {
        why = "the port took no more bytes for 2 s";
      } else {
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, 50);
      }
    }
    // Closing must not cut the frame short.
    if (why.empty() && ::tcdrain(fd) != 0) why = std::strerror(errno);
    ::close(fd);
  }
  if (!why.empty()) {
    handBackFailed_ = true;
    Error("the receiver on " + port + " was not handed back in NMEA: " + why);
    return;
  }
  Note("receiver on " + port +
       " handed back in NMEA at 4800 baud (SiRF message 129: GGA, GSA, GSV, RMC each second)");
}

void Host::PrintSummary(int status) {
  const double t = Elapsed();
  // The name this session's raw stream really went to (another session may hold teste.pgl).
  const std::string rawStream =
      FilePath(static_cast<std::uint32_t>(control::WrittenFile::kRawStream));
  if (config_.json) {
    json j;
    j["t"] = std::round(t * 1000.0) / 1000.0;
    json s = stats_.Json(context_);
    s["seconds"] = std::round(t * 10.0) / 10.0;
    s["end"] = stopReason_.empty() ? "script ended" : stopReason_;
    s["exitStatus"] = status;
    if (Simulated()) s["simulated"] = SimulatedWhat();
    if (!recordPath_.empty()) {
      s["surveyDataFile"] = recordPath_;
      s["surveyDataFileBytes"] = FileSize(recordPath_);
      s["rawStreamFile"] = rawStream;
      s["rawStreamFileBytes"] = FileSize(rawStream);
    }
    if (!echoFilePath_.empty()) {
      s["echoFile"] = echoFilePath_;
      s["echoFileBytes"] = FileSize(echoFilePath_);
    }
    json failures = json::array();
    for (std::uint32_t k = 0; k < control::kWrittenFileCount; ++k) {
      const control::FileWriteStatus& st = seenFiles_[k];
      if (st.spells == 0) continue;
      const std::int64_t now = clock_.MonotonicMs();
      const std::int64_t lostMs = st.lostMs + (st.error != 0 ? now - st.failingSinceMs : 0);
      failures.push_back(json{
          {"file", kFileRoles[k].key},
          {"path", FilePath(k)},
          {"error", std::strerror(st.lastError)},
          {"notWritten", st.failedAppends},
          {"bytesNotWritten", st.lostBytes},
          {"lostSeconds", std::round(lostMs / 100.0) / 10.0},
          {"from", std::round((st.firstFailureMs - startMs_) / 100.0) / 10.0},
          {"to", std::round(((st.error != 0 ? now : st.lastRecoveryMs) - startMs_) / 100.0) / 10.0},
          {"stillFailing", st.error != 0}});
    }
    if (!failures.empty()) s["writeFailures"] = failures;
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
  if (Simulated()) Out("  " + SimulatedWhat() + ": nothing of this session was measured");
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
  for (std::uint32_t k = 0; k < control::kWrittenFileCount; ++k) {
    const control::FileWriteStatus& st = seenFiles_[k];
    if (st.spells == 0) continue;
    Out(std::string("  WRITE FAILED: ") + kFileRoles[k].name + " " + FilePath(k) + ": " +
        LostText(k, st) + " (" + std::strerror(st.lastError) + ")");
  }
}

// CAP_SYS_TIME in the effective set, read from /proc: root without it cannot set the clock
// either (a container, a dropped bounding set).
bool MaySetClock() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("CapEff:", 0) == 0) {
      const unsigned long long caps = std::strtoull(line.c_str() + 7, nullptr, 16);
      return (caps >> 25) & 1;  // CAP_SYS_TIME
    }
  }
  return ::geteuid() == 0;
}

int Host::CheckBeforeRunning() {
  if (config_.setClock && !MaySetClock()) {
    Error(
        "--set-clock needs the right to set the system clock: run it as root, or give the "
        "program CAP_SYS_TIME (sudo setcap cap_sys_time+ep kvora-host).");
    return kExitFailure;
  }
  bool records = false;
  for (const ScriptStatement& st : config_.statements) {
    const bool survey = CallKindOf(st.name) == CallKind::kIniciaArq;
    if (!survey && CallKindOf(st.name) != CallKind::kIniciaArqEcho) continue;
    std::vector<CallArgument> args;
    std::vector<std::string> texts;
    if (!Expand(st, args, texts)) return kExitUsage;
    if (args.empty() || !args[0].isString) continue;
    const std::string path = survey ? (texts[0].size() >= 2 ? texts[0].substr(1) : "") : texts[0];
    if (path.empty()) continue;
    records = records || survey;
    const char* what = survey ? "survey data file" : "echo file";
    if (!config_.overwrite && IsFile(path)) {
      Error(Where(st) + "the " + what + " " + path +
            " exists already: name a new file, or give --overwrite to replace it.");
      return kExitUsage;
    }
    if (const auto problem = CheckWritableFile(path)) {
      Error(Where(st) + *problem);
      return kExitFailure;
    }
  }
  if (!records) return kExitOk;
  // The raw-stream file lives in the data folder: a folder that cannot take it would leave
  // the recording without its second copy, silently.
  const std::string data = platform::DataDirectory();
  if (data.empty()) {
    Error("there is no data folder for the raw-stream file: set KVORA_DATA_DIR (or HOME).");
    return kExitFailure;
  }
  const std::string folder = data + "/dados";
  std::error_code made;
  std::filesystem::create_directories(folder, made);
  if (made) {
    Error("the data folder " + folder + " cannot be made: " + made.message() + ".");
    return kExitFailure;
  }
  if (::access(folder.c_str(), W_OK | X_OK) != 0) {
    Error("the data folder " + folder + " cannot be written: " + std::strerror(errno) + ".");
    return kExitFailure;
  }
  if (const auto problem = CheckWritableFile(folder + "/teste.pgl")) {
    Error("the raw-stream file cannot be written: " + *problem + ".");
    return kExitFailure;
  }
  return kExitOk;
}

int Host::Run() {
  if (!BlockSignals()) {
    Error(std::string("cannot set up signal handling: ") + std::strerror(errno));
    return kExitFailure;
  }
  if (config_.durationS > 0) {
    deadlineMs_ = startMs_ + static_cast<std::int64_t>(config_.durationS * 1000.0);
  }
  if (!config_.logPath.empty()) {
    logFile_ = std::fopen(config_.logPath.c_str(), "ae");
    if (logFile_ == nullptr) {
      Error("cannot open the log " + config_.logPath + ": " + std::strerror(errno));
      return kExitFailure;
    }
    // Lines count seconds from the start: the start's date and time head them.
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    char when[64] = "?";
    if (::gmtime_r(&now, &tm) != nullptr)
      std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", &tm);
    if (config_.json) {
      json j;
      j["t"] = 0;
      j["logStarted"] = when;
      Log(j.dump());
    } else {
      Log(std::string("kvora-host session started ") + when);
    }
  }
  // The loop exists before any call: the control's window and timer live on it.
  loop_ = std::make_unique<platform::MessageLoop>(clock_);
  if (!CreateControl()) {
    Finish();
    return kExitFailure;
  }

  // Every name is looked up before anything runs: a misspelt line fails at once.
  for (const ScriptStatement& st : config_.statements) {
    std::string error;
    const bool hosts = st.kind == StatementKind::kWait || st.kind == StatementKind::kWaitFix;
    std::vector<bool> isString;
    for (const ScriptValue& v : st.args) isString.push_back(v.kind == ScriptValue::Kind::kString);
    if (!hosts && !client_->CheckArguments(st.name, st.kind == StatementKind::kPropertyPut,
                                           isString, error)) {
      Error(Where(st) + error);
      Finish();
      return kExitUsage;
    }
  }
  if (const int checked = CheckBeforeRunning(); checked != kExitOk) {
    Finish();
    return checked;
  }
  if (!config_.recordingNote.empty()) Note(config_.recordingNote);
  if (!StartSimulators() || !DrawFace() || !StartObservers()) {
    Finish();
    return kExitFailure;
  }
  if (Simulated()) {
    const bool receiver = config_.gpsSimulator;
    Note(SimulatedWhat() + ": the built-in simulator, not a real device; " +
         (receiver ? "give --port for a real receiver" : "give --echo-port for a real sounder"));
    SetAlert(kAlertSimulated, SimulatedWhat() + " (built in, not a real device)");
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
  const bool callFailed = status != kExitOk;
  Finish();
  if (callFailed) stopReason_ = "a call failed";
  auto fail = [&](const char* why) {
    if (status == kExitOk) status = kExitFailure;
    stopReason_ = stopReason_.empty() ? std::string(why) : stopReason_ + "; " + why;
  };
  if (clockNotSet_) fail("the clock was not set");
  if (writeFailed_) fail("a file did not take all that was written to it");
  if (handBackFailed_) fail("the receiver was not handed back in NMEA");
  // A script or a service manager learns that the session did not end on its own.
  if ((stopSignal_ == SIGTERM || stopSignal_ == SIGHUP) && status == kExitOk) {
    status = kExitSignalBase + stopSignal_;
  }
  // A session that failed before the receiver said anything has nothing to sum up.
  const bool heard =
      stats_.Fixes() + stats_.NoDataReports() + stats_.OverdueReports() + stats_.SatelliteLists() >
      0;
  if (!callFailed || heard) PrintSummary(status);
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
