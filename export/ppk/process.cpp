// Working folder and child processes on POSIX. The signal handler may only make
// async-signal-safe calls (kill, unlink, rmdir, sigaction, raise), so the paths it removes live
// in fixed buffers filled before any child runs.
#include "export/ppk/process.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>

// Create makes the folder and arms the signal handlers, Track records the paths to delete, and
// RunChild publishes the process id of the child it waits for. All three write to one static
// record, cleanup, which the handler reads when a signal arrives. That record serves one folder at
// a time, and Track builds on the path Create has set, so Create comes first. The destructor puts
// the earlier handlers back and then deletes the folder with its contents.
extern char** environ;

namespace kvora::exporting::ppk {

namespace {

// A working folder holds the survey's and the base's observations, a few navigation files, the
// options and two solutions.
constexpr std::size_t kMaxTracked = 64;
constexpr std::size_t kMaxPath = 4096;
constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

// Static, so it starts zeroed: a child of 0 means none is running, an empty folder string means
// nothing to remove. Only the first count entries of files are filled, and previous runs parallel
// to kSignals.
struct Cleanup {
  std::array<std::array<char, kMaxPath>, kMaxTracked> files{};
  std::size_t count = 0;
  std::array<char, kMaxPath> folder{};
  volatile pid_t child = 0;
  bool installed = false;
  std::array<struct sigaction, 3> previous{};
};
Cleanup cleanup;

extern "C" void OnStopSignal(int signal) {
  // The files go before the folder because rmdir removes only an empty one; a file never passed to
  // Track keeps the folder in place.
  if (cleanup.child > 0) ::kill(cleanup.child, SIGTERM);
  for (std::size_t i = 0; i < cleanup.count; ++i) ::unlink(cleanup.files[i].data());
  if (cleanup.folder[0] != '\0') ::rmdir(cleanup.folder.data());
  // With the default action restored, the raised signal ends the process, so its parent sees a
  // death by that signal and not an ordinary exit.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(signal, &dfl, nullptr);
  ::raise(signal);
}

bool Copy(std::array<char, kMaxPath>& to, const std::string& from) {
  // One byte is kept for the terminator: 4095 characters fit, 4096 are refused and the buffer
  // stays as it was.
  if (from.size() >= kMaxPath) return false;
  std::memcpy(to.data(), from.c_str(), from.size() + 1);
  return true;
}

}  // namespace

bool WorkFolder::Create(std::string& error) {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/kvora-ppk-XXXXXX";
  // mkdtemp writes the chosen name over the X characters, so it needs a writable, terminated copy.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (::mkdtemp(buffer.data()) == nullptr) {
    error = "cannot make a working folder in " + pattern.substr(0, pattern.rfind('/')) + ": " +
            std::strerror(errno);
    return false;
  }
  path_ = buffer.data();
  // When the path is too long to copy, Create still succeeds, but without cleanup on a signal.
  if (!cleanup.installed && Copy(cleanup.folder, path_)) {
    cleanup.count = 0;
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    for (std::size_t i = 0; i < std::size(kSignals); ++i) {
      ::sigaction(kSignals[i], &action, &cleanup.previous[i]);
    }
    cleanup.installed = true;
  }
  return true;
}

std::string WorkFolder::Track(const std::string& name) {
  const std::string path = path_ + "/" + name;
  if (cleanup.installed && cleanup.count < kMaxTracked &&
      Copy(cleanup.files[cleanup.count], path)) {
    ++cleanup.count;
  }
  return path;
}

WorkFolder::~WorkFolder() {
  if (path_.empty()) return;
  // Only the folder that armed the handlers disarms them.
  if (cleanup.installed && std::strcmp(cleanup.folder.data(), path_.c_str()) == 0) {
    for (std::size_t i = 0; i < std::size(kSignals); ++i) {
      ::sigaction(kSignals[i], &cleanup.previous[i], nullptr);
    }
    cleanup.installed = false;
    cleanup.count = 0;
    cleanup.folder[0] = '\0';
  }
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

ChildResult RunChild(const std::vector<std::string>& argv, const std::string& stdoutPath,
                     const std::function<void(std::string_view)>& onError) {
  ChildResult r;
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
    r.error = std::string("cannot make a pipe: ") + std::strerror(errno);
    return r;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO,
                                   stdoutPath.empty() ? "/dev/null" : stdoutPath.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDERR_FILENO);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawnp returns its error number, hence rc below and not errno.
  const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeFds[1]);
  if (rc != 0) {
    ::close(pipeFds[0]);
    r.notFound = rc == ENOENT;
    r.error = "cannot start " + argv[0] + ": " + std::strerror(rc);
    return r;
  }
  r.started = true;
  cleanup.child = pid;
  std::array<char, 4096> buffer{};
  // Reading ends once every copy of the write end is closed, which is why the parent gave up its
  // own above.
  for (;;) {
    const ssize_t n = ::read(pipeFds[0], buffer.data(), buffer.size());
    if (n > 0) {
      if (onError) onError(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  ::close(pipeFds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  cleanup.child = 0;
  if (WIFEXITED(status)) r.exitStatus = WEXITSTATUS(status);
  return r;
}

}  // namespace kvora::exporting::ppk
