// Output files by unnamed files and links. A write that the disk refuses fails here, with its
// reason, before any name exists; the link that gives the name is the last step. Named hidden
// files, where unnamed ones cannot be made, are removed by a signal handler that knows them
// from a fixed table (no allocation in the handler).
#include "export/files/output_files.hpp"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>

namespace kvora::exporting::files {

namespace fs = std::filesystem;

namespace {

// Named stand-ins the handler removes: more than the files of any output (a Shapefile per
// layer of features is five).
constexpr int kMaxNamed = 64;
constexpr std::array<int, 3> kCleanedOnSignals = {SIGINT, SIGTERM, SIGHUP};

char gNamed[kMaxNamed][PATH_MAX];
volatile std::sig_atomic_t gNamedUsed[kMaxNamed];
bool gHandlerInstalled = false;

extern "C" void RemoveNamedFiles(int signal) {
  for (int i = 0; i < kMaxNamed; ++i) {
    if (gNamedUsed[i] != 0) ::unlink(gNamed[i]);
  }
  // SA_RESETHAND restored the default action: the signal ends the program once this returns.
  ::raise(signal);
}

void InstallHandler() {
  if (gHandlerInstalled) return;
  gHandlerInstalled = true;
  for (const int s : kCleanedOnSignals) {
    struct sigaction old {};
    if (::sigaction(s, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;  // nohup
    struct sigaction a {};
    a.sa_handler = RemoveNamedFiles;
    sigemptyset(&a.sa_mask);
    a.sa_flags = SA_RESETHAND;
    ::sigaction(s, &a, nullptr);
  }
}

// The cleaned signals wait while a named file is made, registered, renamed or forgotten, so
// that the handler never sees half of it.
class SignalsHeld {
 public:
  SignalsHeld() {
    sigset_t set;
    sigemptyset(&set);
    for (const int s : kCleanedOnSignals) sigaddset(&set, s);
    ::pthread_sigmask(SIG_BLOCK, &set, &old_);
  }
  ~SignalsHeld() { ::pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
  SignalsHeld(const SignalsHeld&) = delete;
  SignalsHeld& operator=(const SignalsHeld&) = delete;

 private:
  sigset_t old_;
};

int Register(const std::string& path) {
  if (path.size() >= PATH_MAX) return -1;
  for (int i = 0; i < kMaxNamed; ++i) {
    if (gNamedUsed[i] == 0) {
      std::memcpy(gNamed[i], path.c_str(), path.size() + 1);
      gNamedUsed[i] = 1;
      return i;
    }
  }
  return -1;
}

void Forget(int slot) {
  if (slot >= 0) gNamedUsed[slot] = 0;
}

std::string Reason(int error) { return std::strerror(error); }

// Every byte or the reason why not: a write that takes nothing would loop for ever.
int WriteAll(int fd, const std::uint8_t* bytes, std::size_t count) {
  while (count > 0) {
    const ssize_t n = ::write(fd, bytes, count);
    if (n > 0) {
      bytes += n;
      count -= static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return n < 0 ? errno : EIO;
    }
  }
  return 0;
}

int SyncData(int fd) {
  for (;;) {
    if (::fdatasync(fd) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

// Whatever a regular file's file system reports only when the data goes out (network file
// systems, quotas) is asked for; other descriptors have nothing to sync.
int SyncIfRegular(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  const int e = SyncData(fd);
  return e == EINVAL || e == EROFS || e == ENOTSUP ? 0 : e;
}

std::string HiddenName(const std::string& folder, const std::string& name) {
  static constexpr char kLetters[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  static std::mt19937 random{std::random_device{}()};
  std::string suffix(6, 'x');
  for (char& c : suffix) c = kLetters[random() % (sizeof kLetters - 1)];
  return (fs::path(folder) / ("." + name + ".kvora-" + suffix)).string();
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

OutputFiles::~OutputFiles() {
  for (Pending& p : files_) Drop(p);
}

void OutputFiles::Drop(Pending& p) {
  if (p.fd >= 0) {
    ::close(p.fd);
    p.fd = -1;
  }
  if (!p.temp.empty()) {
    const SignalsHeld held;
    ::unlink(p.temp.c_str());
    Forget(p.slot);
    p.slot = -1;
    p.temp.clear();
  }
}

bool OutputFiles::Begin(const std::string& finalPath, bool overwrite, std::string& error,
                        bool& usage) {
  usage = false;
  overwrite_ = overwrite;
  const fs::path target(finalPath);
  std::error_code ec;
  if (target.filename().empty()) {
    error = "the output " + finalPath + " names a folder, not a file";
    usage = true;
    return false;
  }
  if (fs::is_directory(target, ec)) {
    error = "the output " + finalPath + " is a folder";
    usage = true;
    return false;
  }
  if (!overwrite && Exists(finalPath)) {
    error = finalPath + " exists already: add --overwrite to replace it";
    usage = true;
    return false;
  }
  folder_ = target.has_parent_path() ? target.parent_path().string() : ".";
  if (::access(folder_.c_str(), W_OK | X_OK) != 0) {
    error = "cannot write into " + folder_ + ": " + Reason(errno);
    return false;
  }
  return true;
}

bool OutputFiles::Create(Pending& p, std::string& error) {
  int fd = -1;
  if (!named_) {
    fd = ::open(folder_.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
      error = "cannot write " + p.path + ": " + Reason(errno);
      return false;
    }
  }
  if (fd < 0) {
    const SignalsHeld held;
    InstallHandler();
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
      p.temp = HiddenName(folder_, p.name);
      p.slot = Register(p.temp);
      if (p.slot < 0) {
        error = "cannot write " + p.path + ": too many files at once, or too long a name";
        return false;
      }
      fd = ::open(p.temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd < 0) {
        const int e = errno;
        Forget(p.slot);
        p.slot = -1;
        p.temp.clear();
        if (e != EEXIST) {
          error = "cannot write " + p.path + ": " + Reason(e);
          return false;
        }
      }
    }
    if (fd < 0) {
      error = "cannot write " + p.path + ": no free name for a temporary file";
      return false;
    }
  }
  p.fd = fd;
  return true;
}

bool OutputFiles::Whole(Pending& p, std::string& error) {
  int e = SyncData(p.fd);
  if (e == 0 && !p.temp.empty()) {
    // A named stand-in is closed now and renamed later; an unnamed file stays open to be linked.
    const int fd = p.fd;
    p.fd = -1;
    if (::close(fd) != 0) e = errno;
  }
  if (e != 0) {
    error = "cannot write " + p.path + ": " + Reason(e);
    return false;
  }
  p.whole = true;
  return true;
}

bool OutputFiles::Add(const std::string& name, std::span<const std::uint8_t> bytes,
                      std::string& error) {
  Pending p;
  p.name = name;
  p.path = (fs::path(folder_) / name).string();
  p.bytes = bytes.size();
  if (!Create(p, error)) return false;
  const int e = WriteAll(p.fd, bytes.data(), bytes.size());
  if (e != 0) {
    error = "cannot write " + p.path + ": " + Reason(e);
    Drop(p);
    return false;
  }
  if (!Whole(p, error)) {
    Drop(p);
    return false;
  }
  files_.push_back(std::move(p));
  return true;
}

int OutputFiles::AddStream(const std::string& name, std::string& error) {
  Pending p;
  p.name = name;
  p.path = (fs::path(folder_) / name).string();
  if (!Create(p, error)) return -1;
  const int mine = ::fcntl(p.fd, F_DUPFD_CLOEXEC, 0);
  if (mine < 0) {
    error = "cannot write " + p.path + ": " + Reason(errno);
    Drop(p);
    return -1;
  }
  files_.push_back(std::move(p));
  return mine;
}

bool OutputFiles::EndStream(std::string& error) {
  if (files_.empty() || files_.back().fd < 0) {
    error = "no file is being written";
    return false;
  }
  Pending& p = files_.back();
  struct stat st {};
  if (::fstat(p.fd, &st) == 0) p.bytes = static_cast<std::size_t>(st.st_size);
  if (!Whole(p, error)) {
    Drop(p);
    files_.pop_back();
    return false;
  }
  return true;
}

void OutputFiles::Remove(const std::string& name) {
  for (auto it = files_.begin(); it != files_.end(); ++it) {
    if (it->name == name) {
      Drop(*it);
      files_.erase(it);
      return;
    }
  }
}

bool OutputFiles::EndStreams(std::string& error) {
  for (auto it = files_.begin(); it != files_.end(); ++it) {
    if (it->whole) continue;
    struct stat st {};
    if (::fstat(it->fd, &st) == 0) it->bytes = static_cast<std::size_t>(st.st_size);
    if (!Whole(*it, error)) {
      Drop(*it);
      files_.erase(it);
      return false;
    }
  }
  return true;
}

void OutputFiles::SortByName() {
  std::stable_sort(files_.begin(), files_.end(),
                   [](const Pending& a, const Pending& b) { return a.name < b.name; });
}

bool OutputFiles::Link(Pending& p, bool& replaced, std::string& error) {
  replaced = false;
  const SignalsHeld held;
  if (p.temp.empty()) {
    char self[64];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", p.fd);
    int r = ::linkat(AT_FDCWD, self, AT_FDCWD, p.path.c_str(), AT_SYMLINK_FOLLOW);
    if (r != 0 && errno == ENOENT && !Exists(self)) {
      // No /proc: the descriptor itself (a privilege some systems ask for).
      r = ::linkat(p.fd, "", AT_FDCWD, p.path.c_str(), AT_EMPTY_PATH);
    }
    if (r != 0 && errno == EEXIST && overwrite_) {
      // A link cannot replace: link beside, then rename over, with the signals held between.
      const std::string beside = HiddenName(folder_, p.name);
      r = ::linkat(AT_FDCWD, self, AT_FDCWD, beside.c_str(), AT_SYMLINK_FOLLOW);
      if (r == 0) {
        r = ::rename(beside.c_str(), p.path.c_str());
        if (r != 0) {
          const int e = errno;
          ::unlink(beside.c_str());
          errno = e;
        } else {
          replaced = true;
        }
      }
    }
    if (r != 0) {
      error = (errno == EEXIST ? p.path + " exists already: add --overwrite to replace it"
                               : "cannot name " + p.path + ": " + Reason(errno));
      return false;
    }
    ::close(p.fd);
    p.fd = -1;
    return true;
  }
  int r = -1;
  if (!overwrite_) {
    r = ::renameat2(AT_FDCWD, p.temp.c_str(), AT_FDCWD, p.path.c_str(), RENAME_NOREPLACE);
    if (r != 0 && (errno == EINVAL || errno == ENOSYS)) {
      // A file system without the flag: look, then rename.
      if (Exists(p.path)) {
        errno = EEXIST;
      } else {
        r = ::rename(p.temp.c_str(), p.path.c_str());
      }
    }
  } else {
    replaced = Exists(p.path);
    r = ::rename(p.temp.c_str(), p.path.c_str());
  }
  if (r != 0) {
    replaced = false;
    error = (errno == EEXIST ? p.path + " exists already: add --overwrite to replace it"
                             : "cannot name " + p.path + ": " + Reason(errno));
    return false;
  }
  Forget(p.slot);
  p.slot = -1;
  p.temp.clear();
  return true;
}

bool OutputFiles::Commit(std::vector<Written>& written, std::string& error, bool& usage) {
  usage = false;
  // Every name first, so that a refusal leaves nothing named.
  for (const Pending& p : files_) {
    std::error_code ec;
    if (fs::is_directory(p.path, ec)) {
      error = "the output " + p.path + " is a folder";
      usage = true;
      return false;
    }
    if (!overwrite_ && Exists(p.path)) {
      error = p.path + " exists already: add --overwrite to replace it";
      usage = true;
      return false;
    }
  }
  std::vector<std::string> placed;
  for (Pending& p : files_) {
    bool replaced = false;
    if (!Link(p, replaced, error)) {
      usage = error.find("--overwrite") != std::string::npos;
      // The new names are taken back; a replaced file cannot be given back.
      for (const std::string& path : placed) ::unlink(path.c_str());
      return false;
    }
    if (!replaced) placed.push_back(p.path);
    written.push_back(Written{p.path, p.bytes});
  }
  files_.clear();
  // The names themselves reach the disk (some file systems cannot sync a folder: no matter).
  const int dir = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return true;
}

bool WriteStandardOutput(std::string_view text, std::string& error) {
  if (std::fflush(stdout) != 0) {
    error = "cannot write standard output: " + Reason(errno);
    return false;
  }
  int e = WriteAll(STDOUT_FILENO, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  if (e == 0) e = SyncIfRegular(STDOUT_FILENO);
  if (e != 0) {
    error = "cannot write standard output: " + Reason(e);
    return false;
  }
  return true;
}

int FinishStandardOutput(const char* program, int status) {
  errno = 0;
  const bool flushed = std::fflush(stdout) == 0;
  int e = errno;
  const bool failedBefore = std::ferror(stdout) != 0;
  if (flushed && !failedBefore) {
    e = SyncIfRegular(STDOUT_FILENO);
    if (e == 0) return status;
  }
  std::fprintf(stderr, "%s: cannot write standard output: %s\n", program,
               e != 0 ? Reason(e).c_str() : "some of what was printed was lost");
  return status == 0 ? 1 : status;
}

}  // namespace kvora::exporting::files
