// The mapping is read-only and shared: its pages are the page cache's, so giving them back
// (MADV_DONTNEED) costs a page fault if the reading comes back to them, never the data.
#include "export/files/mapped_input.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace kvora::exporting::files {

namespace {

// Pages are given back this far behind the reading, a mebibyte at a time.
constexpr std::size_t kBehindBytes = std::size_t{1} << 20;

}  // namespace

MappedInput::~MappedInput() {
  if (map_ != nullptr) ::munmap(map_, mapped_);
}

bool MappedInput::Open(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return false;
  }
  if (S_ISREG(st.st_mode) && st.st_size > 0) {
    const auto size = static_cast<std::size_t>(st.st_size);
    void* p = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    if (p != MAP_FAILED) {
      ::close(fd);
      ::madvise(p, size, MADV_SEQUENTIAL);
      map_ = p;
      mapped_ = size;
      bytes_ = std::span(static_cast<const std::uint8_t*>(p), size);
      return true;
    }
  }
  // Not mappable: read whole.
  std::uint8_t chunk[65536];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n > 0) {
      whole_.insert(whole_.end(), chunk, chunk + n);
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      ::close(fd);
      return false;
    }
  }
  ::close(fd);
  bytes_ = whole_;
  return true;
}

bool MappedInput::Open(const std::string& path, const InputRules& rules, std::string& error) {
  struct stat st {};
  if (path != "-" && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && Open(path)) {
    std::string why;
    if (rules.looksRight && bytes_.size() >= rules.firstBytes &&
        !rules.looksRight(bytes_.first(rules.firstBytes), why)) {
      error = path + " is no " + rules.what + ": " + why;
      return false;
    }
    return true;
  }
  // ReadInput says why a file cannot be opened, or refuses what is no file.
  if (!ReadInput(path, rules, whole_, error)) return false;
  bytes_ = whole_;
  return true;
}

void MappedInput::Passed(std::size_t offset) {
  if (map_ == nullptr) return;
  if (offset < given_) given_ = 0;
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  if (offset < kBehindBytes) return;
  const std::size_t to = (offset - kBehindBytes) / page * page;
  if (to <= given_) return;
  ::madvise(static_cast<std::uint8_t*>(map_) + given_, to - given_, MADV_DONTNEED);
  given_ = to;
}

void MappedInput::GiveBack() {
  if (map_ == nullptr) return;
  ::madvise(map_, mapped_, MADV_DONTNEED);
  given_ = 0;
}

}  // namespace kvora::exporting::files
