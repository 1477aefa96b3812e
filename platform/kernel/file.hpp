// Files the control writes: created for writing, replacing an existing file, and held
// exclusively while open; appends of whole records, which a full disk never cuts; and the data
// folder under which the raw-stream file lives.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/kernel/handle_table.hpp"
#include "platform/kernel/io.hpp"
#include "platform/kernel/posix_calls.hpp"

namespace kvora::platform {

class File {
 public:
  virtual ~File() = default;
  /// Appends all the bytes or none, carrying on after partial writes and interruptions. A write
  /// that stops short (ENOSPC, say) is undone: the file ends where the last whole append ended,
  /// and the next append starts there. `count` is `count` or 0; `error` says why it is 0.
  virtual IoResult Append(const void* bytes, std::size_t count) = 0;
  /// Forces what was appended onto the disk (its data and its length). Returns 0 or an errno
  /// value.
  virtual int Sync() = 0;
  /// Releases the file and its lock. Returns 0 or an errno value; a second close reports EBADF.
  virtual int Close() = 0;
};

enum class ParentFolders : std::uint8_t {
  kMustExist,  ///< a missing folder fails the creation (ENOENT)
  kCreate,     ///< missing folders are made (mode 0755)
};

/// The error of a creation whose path names something that is not a regular file (a FIFO, a
/// device, a socket, a folder).
inline constexpr int kNotARegularFile = EINVAL;

class FileSystem {
 public:
  virtual ~FileSystem() = default;
  /// Creates or replaces a file for writing (a UTF-8 path), held exclusively: a file that
  /// another writer holds fails (EWOULDBLOCK) and keeps its contents. Only regular files are
  /// taken, and the call never blocks: anything else fails with kNotARegularFile.
  virtual Opened<File> CreateForWriting(std::string_view path, ParentFolders parents) = 0;
  /// As CreateForWriting, but an existing non-empty file that this caller may replace is first
  /// renamed to a name beside it that carries its modification time (UTC), e.g.
  /// "teste-20261220T174312Z.pgl", so that a new recording never destroys the one before.
  /// `keptAs` (when given) receives that name, or stays empty. File systems that cannot rename
  /// simply replace.
  virtual Opened<File> CreateKeepingEarlier(std::string_view path, ParentFolders parents,
                                            std::string* keptAs) {
    if (keptAs != nullptr) keptAs->clear();
    return CreateForWriting(path, parents);
  }
};

/// open(O_WRONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0644), then, for a regular file
/// only, flock(LOCK_EX | LOCK_NB) and only then truncation, so that a refused creation leaves the
/// holder's bytes alone.
class PosixFileSystem final : public FileSystem {
 public:
  explicit PosixFileSystem(PosixCalls& calls = SystemPosixCalls()) : calls_(calls) {}
  Opened<File> CreateForWriting(std::string_view path, ParentFolders parents) override;
  Opened<File> CreateKeepingEarlier(std::string_view path, ParentFolders parents,
                                    std::string* keptAs) override;

 private:
  PosixCalls& calls_;
};

/// The name under which an earlier file is kept: "dir/base-YYYYMMDDTHHMMSSZ.ext", with "-2",
/// "-3", ... after the time when `attempt` is above 1.
std::string KeptFileName(std::string_view path, std::int64_t unixSeconds, int attempt);

/// Room for a control's survey data, raw-stream and echo files with one to spare.
inline constexpr std::size_t kFileTableCapacity = 4;
using FileTable = HandleTable<File, kFileTableCapacity>;

/// Appends through a handle; a handle that names no file (0, closed) takes 0 bytes (EBADF).
IoResult AppendFile(const FileTable& files, Handle file, const void* bytes, std::size_t count);

/// Syncs through a handle; 0 or an errno value (EBADF for a handle that names no file).
int SyncFile(const FileTable& files, Handle file);

enum class FileSync : std::uint8_t { kNo, kYes };

/// Closes through a handle, syncing first when asked; EBADF for a handle that names no file.
/// The file is closed even when the sync fails; the first error is returned.
int CloseFile(FileTable& files, Handle file, FileSync sync = FileSync::kNo);

/// The data folder: $KVORA_DATA_DIR, else $XDG_DATA_HOME/kvora, else $HOME/.local/share/kvora
/// (empty and, for XDG_DATA_HOME, relative values count as unset). Empty when even HOME is
/// unknown.
std::string DataDirectory();
/// The same rule over given values (null for unset), for callers and tests that bring their own.
std::string DataDirectoryFrom(const char* kvoraDataDir, const char* xdgDataHome, const char* home);

}  // namespace kvora::platform
