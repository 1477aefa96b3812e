// Stand-in for xdg-open in the launcher tests: records the arguments it was given, NUL after
// each, into the file named by FAKE_OPENER_RECORD, then behaves as FAKE_OPENER_MODE says:
// "exit" (status FAKE_OPENER_EXIT, default 0), "abort" (dies by a signal) or "linger" (leaves a
// child running, as an opener leaves the application, writes its pid to FAKE_OPENER_PID and
// exits 0; the child ends by itself after two minutes if nobody stops it).
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

bool WriteAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool WriteFileText(const char* path, const std::string& text) {
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const bool ok = WriteAll(fd, text.data(), text.size());
  return ::close(fd) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (const char* record = std::getenv("FAKE_OPENER_RECORD")) {
    std::string text;
    for (int i = 1; i < argc; ++i) {
      text += argv[i];
      text += '\0';
    }
    if (!WriteFileText(record, text)) {
      std::perror("fake_opener: record");
      return 90;
    }
  }

  const char* modeText = std::getenv("FAKE_OPENER_MODE");
  const std::string mode = modeText != nullptr ? modeText : "exit";
  if (mode == "abort") {
    std::abort();
  }
  if (mode == "linger") {
    const pid_t pid = ::fork();
    if (pid < 0) return 91;
    if (pid == 0) {
      ::sleep(120);
      ::_exit(0);
    }
    const char* pidFile = std::getenv("FAKE_OPENER_PID");
    if (pidFile == nullptr || !WriteFileText(pidFile, std::to_string(pid))) return 92;
    return 0;
  }
  const char* exitText = std::getenv("FAKE_OPENER_EXIT");
  return exitText != nullptr ? std::atoi(exitText) : 0;
}
