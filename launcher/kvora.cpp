// kvora: the program-list entry that starts the host application. It opens the file beside it
// that has its name and the extension "vb", through the opener program (KVORA_OPENER, default
// xdg-open), and ends as soon as the opener has answered; the application runs on without it.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "launcher/host_path.hpp"

namespace {

using kvora::launcher::kHostExtension;

// The kernel answers /proc/self/exe with at most PATH_MAX - 1 bytes and refuses longer paths;
// a buffer of PATH_MAX + 1 leaves a byte that tells a truncated answer apart.
constexpr std::size_t kOwnPathCapacity = PATH_MAX + 1;
// The own path with its extension replaced by, or extended with, ".vb", and the 0 byte.
constexpr std::size_t kHostPathCapacity = kOwnPathCapacity + kHostExtension.size();
constexpr const char* kDefaultOpener = "xdg-open";

// Exit statuses: this platform's convention, 0 for success.
constexpr int kExitOpened = 0;         // the opener accepted the file
constexpr int kExitOpenerRefused = 1;  // the opener ran and reported failure
constexpr int kExitNoRequest = 2;      // the request could not be made at all

constexpr const char kUsage[] =
    "Usage: kvora [-h | --help]\n"
    "\n"
    "Starts the host application that lies beside this program: the file with this program's\n"
    "name and the extension \"vb\" (kvora -> kvora.vb, x.exe -> x.vb), opened by the opener\n"
    "program. Arguments other than -h and --help are ignored.\n"
    "\n"
    "Environment:\n"
    "  KVORA_OPENER  the program that opens the file, given the file's path as its one\n"
    "                argument: a name looked up in PATH or a path to a program, with no\n"
    "                arguments of its own (default: xdg-open)\n"
    "\n"
    "Exit status:\n"
    "  0  the opener accepted the file\n"
    "  1  the opener ran but could not open the file\n"
    "  2  nothing was asked: own path unreadable, host file missing, or opener not startable\n";

// Reads this program's own path, 0-terminated, into `buffer`. Returns its length, or -1 with
// errno set (ENAMETOOLONG when the answer did not fit).
ssize_t ReadOwnPath(char* buffer, std::size_t capacity) {
  const ssize_t n = ::readlink("/proc/self/exe", buffer, capacity - 1);
  if (n < 0) return -1;
  if (static_cast<std::size_t>(n) >= capacity - 1) {
    errno = ENAMETOOLONG;
    return -1;
  }
  buffer[n] = '\0';
  return n;
}

// Starts `opener` with `path` as its one argument, no shell in between, and waits for the
// opener (not for the application it starts). Returns the launcher's exit status.
int RunOpener(const char* opener, const char* path) {
  // A close-on-exec pipe: it closes unread when exec succeeds, or carries exec's errno back.
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
    std::fprintf(stderr, "kvora: cannot start the opener '%s': %s\n", opener, std::strerror(errno));
    return kExitNoRequest;
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int error = errno;
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    std::fprintf(stderr, "kvora: cannot start the opener '%s': %s\n", opener, std::strerror(error));
    return kExitNoRequest;
  }
  if (pid == 0) {
    ::close(pipeFds[0]);
    char* const argv[] = {const_cast<char*>(opener), const_cast<char*>(path), nullptr};
    ::execvp(opener, argv);
    const int error = errno;
    if (::write(pipeFds[1], &error, sizeof error) < 0) {
      // Nothing left to tell the parent with; it sees a closed pipe and the status below.
    }
    ::_exit(127);
  }

  ::close(pipeFds[1]);
  int execError = 0;
  ssize_t got;
  do {
    got = ::read(pipeFds[0], &execError, sizeof execError);
  } while (got < 0 && errno == EINTR);
  ::close(pipeFds[0]);

  int status = 0;
  pid_t waited;
  do {
    waited = ::waitpid(pid, &status, 0);
  } while (waited < 0 && errno == EINTR);

  if (got > 0) {  // a failed read leaves the verdict to the exit status
    std::fprintf(
        stderr, "kvora: cannot start the opener '%s': %s\n", opener,
        got == static_cast<ssize_t>(sizeof execError) ? std::strerror(execError) : "exec failed");
    return kExitNoRequest;
  }
  if (waited < 0) {
    std::fprintf(stderr, "kvora: lost the opener '%s': %s\n", opener, std::strerror(errno));
    return kExitOpenerRefused;
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return kExitOpened;
  if (WIFEXITED(status)) {
    std::fprintf(stderr, "kvora: the opener '%s' could not open %s (exit status %d)\n", opener,
                 path, WEXITSTATUS(status));
  } else {
    std::fprintf(stderr, "kvora: the opener '%s' ended by signal %d while opening %s\n", opener,
                 WTERMSIG(status), path);
  }
  return kExitOpenerRefused;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return kExitOpened;
    }
  }

  // An inherited "ignore children" disposition would make the opener's status unobtainable.
  ::signal(SIGCHLD, SIG_DFL);

  char ownPath[kOwnPathCapacity];
  const ssize_t ownLength = ReadOwnPath(ownPath, sizeof ownPath);
  if (ownLength < 0) {
    std::fprintf(stderr, "kvora: cannot find this program's own path: %s\n", std::strerror(errno));
    return kExitNoRequest;
  }

  char hostPath[kHostPathCapacity];
  if (kvora::launcher::DeriveHostPath(
          std::string_view(ownPath, static_cast<std::size_t>(ownLength)), hostPath) == 0) {
    std::fprintf(stderr, "kvora: cannot derive the host application's name from %s\n", ownPath);
    return kExitNoRequest;
  }

  // Checked here so that a missing file gets a clear message rather than the opener's guess.
  struct stat hostStat;
  if (::stat(hostPath, &hostStat) != 0) {
    if (errno == ENOENT) {
      std::fprintf(stderr, "kvora: host application not found: %s\n", hostPath);
    } else {
      std::fprintf(stderr, "kvora: cannot reach the host application %s: %s\n", hostPath,
                   std::strerror(errno));
    }
    return kExitNoRequest;
  }
  if (!S_ISREG(hostStat.st_mode)) {
    std::fprintf(stderr, "kvora: host application is not a file: %s\n", hostPath);
    return kExitNoRequest;
  }

  const char* opener = std::getenv("KVORA_OPENER");
  if (opener == nullptr || *opener == '\0') opener = kDefaultOpener;
  return RunOpener(opener, hostPath);
}
