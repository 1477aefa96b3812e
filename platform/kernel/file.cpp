// Files over POSIX descriptors. The truncation waits until the lock is held: truncating on open
// would empty a file that another writer still holds.
#include "platform/kernel/file.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace kvora::platform {
namespace {

class PosixFile final : public File {
 public:
  PosixFile(PosixCalls& calls, int fd) : calls_(calls), fd_(fd) {}
  ~PosixFile() override { Close(); }
  PosixFile(const PosixFile&) = delete;
  PosixFile& operator=(const PosixFile&) = delete;

  IoResult Append(const void* bytes, std::size_t count) override {
    IoResult r;
    if (fd_ < 0) return IoResult{0, EBADF};
    const auto* p = static_cast<const std::uint8_t*>(bytes);
    while (r.count < count) {
      const ssize_t n = calls_.Write(fd_, p + r.count, count - r.count);
      if (n > 0) {
        r.count += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      // A write that takes nothing without an error would loop for ever.
      r.error = n < 0 ? errno : EIO;
      break;
    }
    return r;
  }

  int Sync() override {
    if (fd_ < 0) return EBADF;
    for (;;) {
      if (calls_.Fsync(fd_) == 0) return 0;
      if (errno != EINTR) return errno;
    }
  }

  int Close() override {
    if (fd_ < 0) return EBADF;
    const int fd = fd_;
    fd_ = -1;
    return calls_.Close(fd) == 0 ? 0 : errno;
  }

 private:
  PosixCalls& calls_;
  int fd_;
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

IoResult AppendFile(const FileTable& files, Handle file, const void* bytes, std::size_t count) {
  File* f = files.Find(file);
  if (f == nullptr) return IoResult{0, EBADF};
  return f->Append(bytes, count);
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
