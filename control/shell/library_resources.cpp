// Reading the resource section from an ELF file: the file header, the section header table, the
// section-name table, then the section itself. Every offset and size read from the file is
// checked against the file's length before it is used.
#include "control/shell/library_resources.hpp"

#include <fstream>

namespace kvora::control::shell {
namespace {

// ELF64 header and section header offsets (System V ABI).
constexpr std::size_t kElfHeaderSize = 64;
constexpr std::size_t kShoffOffset = 0x28;      // section header table, file offset
constexpr std::size_t kShentsizeOffset = 0x3A;  // bytes per section header
constexpr std::size_t kShnumOffset = 0x3C;      // section headers
constexpr std::size_t kShstrndxOffset = 0x3E;   // index of the section-name table
constexpr std::size_t kSectionHeaderSize = 64;
constexpr std::size_t kShNameOffset = 0x00;  // name, offset into the section-name table
constexpr std::size_t kShTypeOffset = 0x04;
constexpr std::size_t kShOffsetOffset = 0x18;  // file offset of the contents
constexpr std::size_t kShSizeOffset = 0x20;
constexpr std::uint32_t kShtNobits = 8;  // occupies no file space
constexpr std::uint8_t kElfClass64 = 2;
constexpr std::uint8_t kElfDataLittle = 1;
/// The section-name table of a real library is a few hundred bytes.
constexpr std::size_t kMaxNameTableBytes = 1 << 20;

std::uint64_t ReadLe(const std::uint8_t* p, int bytes) noexcept {
  std::uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

bool Fail(std::string* error, std::string text) {
  if (error != nullptr) *error = std::move(text);
  return false;
}

class ElfFile {
 public:
  explicit ElfFile(const std::string& path) : in_(path, std::ios::binary) {
    if (in_) {
      in_.seekg(0, std::ios::end);
      const std::streamoff end = in_.tellg();
      size_ = end > 0 ? static_cast<std::uint64_t>(end) : 0;
    }
  }
  bool IsOpen() const { return static_cast<bool>(in_); }

  /// Reads `count` bytes at `offset`; false when they are not all inside the file.
  bool Read(std::uint64_t offset, std::uint64_t count, std::string& out) {
    if (offset > size_ || count > size_ - offset) return false;
    out.resize(count);
    in_.clear();
    in_.seekg(static_cast<std::streamoff>(offset));
    in_.read(out.data(), static_cast<std::streamsize>(count));
    return static_cast<std::uint64_t>(in_.gcount()) == count;
  }

 private:
  std::ifstream in_;
  std::uint64_t size_ = 0;
};

const std::uint8_t* Bytes(const std::string& s) noexcept {
  return reinterpret_cast<const std::uint8_t*>(s.data());
}

}  // namespace

std::optional<std::string> LibraryResources::Find(std::string_view name) const {
  for (const auto& [key, value] : entries) {
    if (key == name) return value;
  }
  return std::nullopt;
}

std::optional<LibraryResources> ParseResourceSection(std::string_view bytes, std::string* error) {
  if (bytes.size() < kResourceMagic.size() + 1 ||
      bytes.substr(0, kResourceMagic.size()) != kResourceMagic ||
      bytes[kResourceMagic.size()] != '\0') {
    Fail(error, "the resource section does not start with " + std::string(kResourceMagic));
    return std::nullopt;
  }
  LibraryResources out;
  std::size_t at = kResourceMagic.size() + 1;
  // Zero bytes after the last entry are padding that a linker or a sanitizer may add.
  while (at < bytes.size() && bytes[at] != '\0') {
    const std::size_t nameEnd = bytes.find('\0', at);
    const std::size_t valueEnd =
        nameEnd == std::string_view::npos ? nameEnd : bytes.find('\0', nameEnd + 1);
    if (valueEnd == std::string_view::npos) {
      Fail(error, "the resource section ends inside an entry");
      return std::nullopt;
    }
    out.entries.emplace_back(std::string(bytes.substr(at, nameEnd - at)),
                             std::string(bytes.substr(nameEnd + 1, valueEnd - nameEnd - 1)));
    at = valueEnd + 1;
  }
  return out;
}

std::optional<LibraryResources> ReadLibraryResources(const std::string& path, std::string* error) {
  ElfFile file(path);
  if (!file.IsOpen()) {
    Fail(error, "cannot read " + path);
    return std::nullopt;
  }
  std::string header;
  if (!file.Read(0, kElfHeaderSize, header) || header.compare(0, 4,
                                                              "\x7F"
                                                              "ELF") != 0) {
    Fail(error, path + " is not an ELF file");
    return std::nullopt;
  }
  const std::uint8_t* h = Bytes(header);
  if (h[4] != kElfClass64 || h[5] != kElfDataLittle) {
    Fail(error, path + " is not a 64-bit little-endian ELF file");
    return std::nullopt;
  }
  const std::uint64_t shoff = ReadLe(h + kShoffOffset, 8);
  const std::uint64_t shentsize = ReadLe(h + kShentsizeOffset, 2);
  const std::uint64_t shnum = ReadLe(h + kShnumOffset, 2);
  const std::uint64_t shstrndx = ReadLe(h + kShstrndxOffset, 2);
  std::string table;
  // Extended numbering (0 sections or an escaped name-table index) is refused with the rest.
  if (shentsize < kSectionHeaderSize || shnum == 0 || shstrndx >= shnum ||
      !file.Read(shoff, shentsize * shnum, table)) {
    Fail(error, path + " has no readable section header table");
    return std::nullopt;
  }
  auto section = [&](std::uint64_t index) { return Bytes(table) + index * shentsize; };

  const std::uint8_t* namesHeader = section(shstrndx);
  std::string names;
  const std::uint64_t namesSize = ReadLe(namesHeader + kShSizeOffset, 8);
  if (namesSize > kMaxNameTableBytes ||
      !file.Read(ReadLe(namesHeader + kShOffsetOffset, 8), namesSize, names)) {
    Fail(error, path + " has no readable section-name table");
    return std::nullopt;
  }
  for (std::uint64_t i = 0; i < shnum; ++i) {
    const std::uint8_t* s = section(i);
    const std::uint64_t nameAt = ReadLe(s + kShNameOffset, 4);
    if (nameAt >= names.size()) continue;
    const std::size_t nameEnd = names.find('\0', nameAt);
    if (nameEnd == std::string::npos) continue;
    if (std::string_view(names).substr(nameAt, nameEnd - nameAt) != kResourceSectionName) {
      continue;
    }
    const std::uint64_t size = ReadLe(s + kShSizeOffset, 8);
    std::string bytes;
    if (ReadLe(s + kShTypeOffset, 4) == kShtNobits || size > kMaxResourceSectionBytes ||
        !file.Read(ReadLe(s + kShOffsetOffset, 8), size, bytes)) {
      Fail(error, path + ": the resource section cannot be read");
      return std::nullopt;
    }
    return ParseResourceSection(bytes, error);
  }
  Fail(error, path + " holds no " + std::string(kResourceSectionName) + " section");
  return std::nullopt;
}

}  // namespace kvora::control::shell
