// Files over POSIX descriptors. The truncation waits until the lock is held: truncating on open
// would empty a file that another writer still holds.
#include "platform/kernel/file.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace kvora::platform {
namespace {

class PosixFile final : public File {
 public:
  PosixFile(PosixCalls& calls, int fd) : calls_(calls), fd_(fd) {}
  ~PosixFile() override { Close(); }
  PosixFile(const PosixFile&) = delete;
  PosixFile& operator=(const PosixFile&) = delete;

  IoResult Append(const void* bytes, std::size_t count) override {
    if (fd_ < 0) return IoResult{0, EBADF};
    // A cut record that could not be taken back yet is taken back first: nothing is written
    // after it.
    if (torn_) {
      if (const int e = RollBack(); e != 0) return IoResult{0, e};
    }
    const auto* p = static_cast<const std::uint8_t*>(bytes);
    std::size_t done = 0;
    int error = 0;
    while (done < count) {
      const ssize_t n = calls_.Write(fd_, p + done, count - done);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      // A write that takes nothing without an error would loop for ever.
      error = n < 0 ? errno : EIO;
      break;
    }
    if (error == 0) {
      length_ += static_cast<off_t>(count);
      return IoResult{count, 0};
    }
    if (done > 0) {
      torn_ = true;
      RollBack();  // when it fails, the next append or the close tries again
    }
    return IoResult{0, error};
  }

  int Sync() override {
    if (fd_ < 0) return EBADF;
    for (;;) {
      if (calls_.Fdatasync(fd_) == 0) return 0;
      if (errno != EINTR) return errno;
    }
  }

  int Close() override {
    if (fd_ < 0) return EBADF;
    if (torn_) RollBack();
    const int fd = fd_;
    fd_ = -1;
    return calls_.Close(fd) == 0 ? 0 : errno;
  }

 private:
  // Cuts the file back to its last whole append and writes on from there.
  int RollBack() {
    if (calls_.Ftruncate(fd_, length_) != 0) return errno;
    if (calls_.Lseek(fd_, length_, SEEK_SET) < 0) return errno;
    torn_ = false;
    return 0;
  }

  PosixCalls& calls_;
  int fd_;
  off_t length_ = 0;   ///< where the last whole append ended (the file is emptied on creation)
  bool torn_ = false;  ///< bytes of a failed append may lie beyond length_
};

// mkdir -p of every folder above the file.
int MakeParentFolders(PosixCalls& calls, const std::string& path) {
  for (std::size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    if (path[slash - 1] == '/') continue;
    const std::string folder = path.substr(0, slash);
    if (calls.Mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) return errno;
  }
  return 0;
}

bool IsSet(const char* value) { return value != nullptr && value[0] != '\0'; }

}  // namespace

Opened<File> PosixFileSystem::CreateForWriting(std::string_view path, ParentFolders parents) {
  Opened<File> result;
  if (path.empty() || path.find('\0') != std::string_view::npos) {
    result.error = ENOENT;
    return result;
  }
  const std::string name(path);
  if (parents == ParentFolders::kCreate) {
    if (const int e = MakeParentFolders(calls_, name); e != 0) {
      result.error = e;
      return result;
    }
  }
  // Without blocking: a FIFO would hold a blocking open until a reader came, a terminal until
  // its line was up. On the regular files that are kept the flag changes nothing.
  const int fd =
      calls_.Open(name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0644);
  if (fd < 0) {
    // A FIFO without a reader: not a file either.
    result.error = errno == ENXIO ? kNotARegularFile : errno;
    return result;
  }
  // Only regular files are taken: a FIFO, device or socket is not a place to keep records.
  struct stat st {};
  const bool statted = calls_.Fstat(fd, &st) == 0;
  if (!statted || !S_ISREG(st.st_mode) || calls_.Flock(fd, LOCK_EX | LOCK_NB) != 0 ||
      calls_.Ftruncate(fd, 0) != 0) {
    result.error = statted && !S_ISREG(st.st_mode) ? kNotARegularFile : errno;
    calls_.Close(fd);
    return result;
  }
  result.object = std::make_unique<PosixFile>(calls_, fd);
  return result;
}

std::string KeptFileName(std::string_view path, std::int64_t unixSeconds, int attempt) {
  const std::size_t slash = path.find_last_of('/');
  const std::size_t nameStart = slash == std::string_view::npos ? 0 : slash + 1;
  std::size_t dot = path.find_last_of('.');
  if (dot == std::string_view::npos || dot <= nameStart) dot = path.size();
  const std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm utc{};
  char stamp[80] = "00000000T000000Z";
  if (::gmtime_r(&t, &utc) != nullptr) {
    std::snprintf(stamp, sizeof stamp, "%04d%02d%02dT%02d%02d%02dZ", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
  }
  std::string out(path.substr(0, dot));
  out += "-";
  out += stamp;
  if (attempt > 1) out += "-" + std::to_string(attempt);
  out += path.substr(dot);
  return out;
}

Opened<File> PosixFileSystem::CreateKeepingEarlier(std::string_view path, ParentFolders parents,
                                                   std::string* keptAs) {
  if (keptAs != nullptr) keptAs->clear();
  if (!path.empty() && path.find('\0') == std::string_view::npos) {
    const std::string name(path);
    // Only a file this caller could replace is moved: one that another writer holds stays, and
    // the creation below then fails as it would have.
    const int fd =
        calls_.Open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0);
    if (fd >= 0) {
      struct stat st {};
      if (calls_.Fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
          calls_.Flock(fd, LOCK_EX | LOCK_NB) == 0) {
        for (int attempt = 1; attempt <= 100; ++attempt) {
          const std::string kept = KeptFileName(name, st.st_mtime, attempt);
          struct stat taken {};
          if (::lstat(kept.c_str(), &taken) == 0) continue;
          if (::rename(name.c_str(), kept.c_str()) == 0 && keptAs != nullptr) *keptAs = kept;
          break;
        }
      }
      calls_.Close(fd);
    }
  }
  return CreateForWriting(path, parents);
}

IoResult AppendFile(const FileTable& files, Handle file, const void* bytes, std::size_t count) {
  File* f = files.Find(file);
  if (f == nullptr) return IoResult{0, EBADF};
  return f->Append(bytes, count);
}

int SyncFile(const FileTable& files, Handle file) {
  File* f = files.Find(file);
  return f == nullptr ? EBADF : f->Sync();
}

int CloseFile(FileTable& files, Handle file, FileSync sync) {
  std::unique_ptr<File> f = files.Release(file);
  if (f == nullptr) return EBADF;
  const int synced = sync == FileSync::kYes ? f->Sync() : 0;
  const int closed = f->Close();
  return synced != 0 ? synced : closed;
}

std::string DataDirectoryFrom(const char* kvoraDataDir, const char* xdgDataHome, const char* home) {
  if (IsSet(kvoraDataDir)) return kvoraDataDir;
  if (IsSet(xdgDataHome) && xdgDataHome[0] == '/') return std::string(xdgDataHome) + "/kvora";
  if (IsSet(home)) return std::string(home) + "/.local/share/kvora";
  return std::string();
}

std::string DataDirectory() {
  const char* home = std::getenv("HOME");
  if (!IsSet(home)) {
    const passwd* pw = getpwuid(getuid());
    home = pw != nullptr ? pw->pw_dir : nullptr;
  }
  return DataDirectoryFrom(std::getenv("KVORA_DATA_DIR"), std::getenv("XDG_DATA_HOME"), home);
}

}  // namespace kvora::platform
