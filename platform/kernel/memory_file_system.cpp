#include "platform/kernel/memory_file_system.hpp"

#include <algorithm>
#include <cerrno>

namespace kvora::platform {

class MemoryFile final : public File {
 public:
  MemoryFile(MemoryFileSystem& fs, std::shared_ptr<MemoryFileSystem::Node> node)
      : fs_(fs), node_(std::move(node)) {}
  ~MemoryFile() override { Close(); }
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;

  IoResult Append(const void* bytes, std::size_t count) override {
    if (!open_) return IoResult{0, EBADF};
    if (whole_ < node_->bytes.size() && !RollBack()) return IoResult{0, EIO};
    if (fs_.appendError_ != 0) return IoResult{0, fs_.appendError_};
    // How far the write gets before it stops: the disk's room, or an injected short write.
    std::size_t taken = std::min(count, fs_.freeSpace_);
    int error = taken < count ? ENOSPC : 0;
    if (fs_.shortWriteError_ != 0) {
      taken = std::min(taken, fs_.shortWriteBytes_);
      error = fs_.shortWriteError_;
      fs_.shortWriteError_ = 0;
    }
    fs_.freeSpace_ -= taken;
    const auto* p = static_cast<const std::uint8_t*>(bytes);
    node_->bytes.insert(node_->bytes.end(), p, p + taken);
    if (error == 0) {
      whole_ = node_->bytes.size();
      return IoResult{count, 0};
    }
    ++fs_.shortAppends_;
    RollBack();
    return IoResult{0, error};
  }

  int Sync() override {
    if (!open_) return EBADF;
    ++node_->syncs;
    return 0;
  }

  int Close() override {
    if (!open_) return EBADF;
    if (whole_ < node_->bytes.size()) RollBack();
    open_ = false;
    node_->open = false;
    return 0;
  }

 private:
  // Cuts the file back to the end of its last whole append; false while roll-backs fail.
  bool RollBack() {
    if (fs_.failRollBacks_) return false;
    fs_.freeSpace_ += node_->bytes.size() - whole_;
    node_->bytes.resize(whole_);
    return true;
  }

  MemoryFileSystem& fs_;
  std::shared_ptr<MemoryFileSystem::Node> node_;
  std::size_t whole_ = 0;  ///< bytes of the file up to its last whole append
  bool open_ = true;
};

namespace {

std::string_view ParentOf(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

// True when `path` is `folder` or lies under it.
bool IsWithin(std::string_view path, std::string_view folder) {
  return path.size() >= folder.size() && path.substr(0, folder.size()) == folder &&
         (path.size() == folder.size() || path[folder.size()] == '/');
}

}  // namespace

MemoryFileSystem::Node* MemoryFileSystem::Find(std::string_view path) const {
  auto it = nodes_.find(path);
  return it == nodes_.end() ? nullptr : it->second.get();
}

bool MemoryFileSystem::FolderMissing(std::string_view path) const {
  const std::string_view parent = ParentOf(path);
  return std::any_of(missingFolders_.begin(), missingFolders_.end(),
                     [parent](const std::string& m) { return IsWithin(parent, m); });
}

Opened<File> MemoryFileSystem::CreateForWriting(std::string_view path, ParentFolders parents) {
  Opened<File> result;
  if (path.empty() || path.find('\0') != std::string_view::npos) {
    result.error = ENOENT;
    return result;
  }
  if (FolderMissing(path)) {
    if (parents == ParentFolders::kMustExist) {
      result.error = ENOENT;
      return result;
    }
    const std::string_view parent = ParentOf(path);
    std::erase_if(missingFolders_, [parent](const std::string& m) { return IsWithin(parent, m); });
  }
  auto it = nodes_.find(path);
  if (it != nodes_.end()) {
    Node& n = *it->second;
    if (n.refuseError != 0) {
      result.error = n.refuseError;
      return result;
    }
    if (n.open || n.heldElsewhere) {
      result.error = EWOULDBLOCK;
      return result;
    }
    freeSpace_ += std::min(n.bytes.size(), std::numeric_limits<std::size_t>::max() - freeSpace_);
    n.bytes.clear();
  } else {
    it = nodes_.emplace(std::string(path), std::make_shared<Node>()).first;
  }
  if (std::find(created_.begin(), created_.end(), path) == created_.end()) {
    created_.emplace_back(path);
  }
  it->second->open = true;
  result.object = std::make_unique<MemoryFile>(*this, it->second);
  return result;
}

const std::vector<std::uint8_t>* MemoryFileSystem::Contents(std::string_view path) const {
  const Node* n = Find(path);
  // A node made only to refuse or hold a path was never created.
  if (n == nullptr || std::find(created_.begin(), created_.end(), path) == created_.end()) {
    return nullptr;
  }
  return &n->bytes;
}

std::string MemoryFileSystem::Text(std::string_view path) const {
  const std::vector<std::uint8_t>* bytes = Contents(path);
  return bytes == nullptr ? std::string() : std::string(bytes->begin(), bytes->end());
}

bool MemoryFileSystem::IsOpen(std::string_view path) const {
  const Node* n = Find(path);
  return n != nullptr && n->open;
}

int MemoryFileSystem::SyncCount(std::string_view path) const {
  const Node* n = Find(path);
  return n == nullptr ? 0 : n->syncs;
}

void MemoryFileSystem::RefuseCreate(std::string_view path, int error) {
  auto it = nodes_.find(path);
  if (it == nodes_.end()) it = nodes_.emplace(std::string(path), std::make_shared<Node>()).first;
  it->second->refuseError = error;
}

void MemoryFileSystem::HoldElsewhere(std::string_view path, bool held) {
  auto it = nodes_.find(path);
  if (it == nodes_.end()) it = nodes_.emplace(std::string(path), std::make_shared<Node>()).first;
  it->second->heldElsewhere = held;
}

void MemoryFileSystem::RemoveFolder(std::string_view folder) { missingFolders_.emplace(folder); }

}  // namespace kvora::platform
