// An in-memory FileSystem for tests: keeps every file's bytes after it is closed, and can fill
// its disk, cut a write short, fail the undoing of a cut write, refuse a creation, hold a file
// for "another writer" or miss a folder. Its files keep the File contract as the POSIX ones do:
// an append that stops short is undone. It must outlive the files it opened.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/kernel/file.hpp"

namespace kvora::platform {

class MemoryFileSystem final : public FileSystem {
 public:
  MemoryFileSystem() = default;
  MemoryFileSystem(const MemoryFileSystem&) = delete;
  MemoryFileSystem& operator=(const MemoryFileSystem&) = delete;

  /// Folders exist unless declared missing; kCreate makes them again.
  Opened<File> CreateForWriting(std::string_view path, ParentFolders parents) override;

  /// The bytes of a file, open or closed; null when it was never created.
  const std::vector<std::uint8_t>* Contents(std::string_view path) const;
  std::string Text(std::string_view path) const;
  bool IsOpen(std::string_view path) const;
  int SyncCount(std::string_view path) const;
  /// Paths in the order of their first creation.
  const std::vector<std::string>& Created() const { return created_; }

  /// The disk holds this many more bytes over all files; an append beyond writes what fits, stops
  /// with ENOSPC and is undone.
  void SetFreeSpace(std::size_t bytes) { freeSpace_ = bytes; }
  std::size_t FreeSpace() const { return freeSpace_; }
  /// The next append stops after `taken` bytes with `error` (a short write), and is undone.
  void InjectShortWrite(std::size_t taken, int error) {
    shortWriteBytes_ = taken;
    shortWriteError_ = error;
  }
  /// While set, undoing a cut append fails: its bytes stay in the file until a later append or
  /// the close undoes them, as the POSIX file does.
  void FailRollBacks(bool fail) { failRollBacks_ = fail; }
  /// Appends that stopped short so far, over all files.
  int ShortAppends() const { return shortAppends_; }
  /// Creating that path fails with the errno value (0 clears it).
  void RefuseCreate(std::string_view path, int error);
  /// Another writer holds the path: creation fails with EWOULDBLOCK.
  void HoldElsewhere(std::string_view path, bool held);
  /// The folder (and everything under it) does not exist.
  void RemoveFolder(std::string_view folder);
  /// Appends to every file fail with the errno value, taking nothing (0 ends it).
  void FailAppends(int error) { appendError_ = error; }

 private:
  friend class MemoryFile;
  struct Node {
    std::vector<std::uint8_t> bytes;
    bool open = false;
    bool heldElsewhere = false;
    int refuseError = 0;
    int syncs = 0;
  };

  Node* Find(std::string_view path) const;
  bool FolderMissing(std::string_view path) const;

  std::map<std::string, std::shared_ptr<Node>, std::less<>> nodes_;
  std::set<std::string, std::less<>> missingFolders_;
  std::vector<std::string> created_;
  std::size_t freeSpace_ = std::numeric_limits<std::size_t>::max();
  int appendError_ = 0;
  std::size_t shortWriteBytes_ = 0;
  int shortWriteError_ = 0;
  bool failRollBacks_ = false;
  int shortAppends_ = 0;
};

}  // namespace kvora::platform
