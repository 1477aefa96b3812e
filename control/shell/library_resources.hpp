// The library's resources (version block, string table, registration script) as a section of
// the shared object, ".kvora.resources", which tools read from the file without loading it, as
// resources are read from a library opened as a data file. Only the four COM entry points are
// exported, so the resources cannot be served by a function.
//
// Section layout: the magic "KVORA-RESOURCES-1" and a 0 byte, then entries, each a name and a
// value, both UTF-8 and ended by a 0 byte, up to the end of the section:
//   string/<id>           the string table ("string/100" = "ComKVORAax")
//   version/FILEVERSION   the fixed file version, "1.0.0.1"; likewise version/PRODUCTVERSION
//   version/FILETYPE      "VFT_DLL"
//   version/Translation   language and code page of the strings, "040904B0"
//   version/<key>         each version string (FileDescription, ..., OLESelfRegister = "")
//   registry/<id>         a registration script ("registry/102")
// Zero bytes may follow the last entry.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "resources/version_info.hpp"

namespace kvora::control::shell {

inline constexpr std::string_view kResourceSectionName = ".kvora.resources";
inline constexpr std::string_view kResourceMagic = "KVORA-RESOURCES-1";
/// A section larger than this is no resource section of ours; keeps a damaged file in bounds.
inline constexpr std::size_t kMaxResourceSectionBytes = 1 << 20;

struct ResourceEntry {
  std::string_view name;
  std::string_view value;
};

/// The library's entries, in section order; `registrationScript` is resource 102.
constexpr auto LibraryResourceEntries(std::string_view registrationScript) {
  namespace r = resources;
  constexpr std::size_t kFixed = 4;
  std::array<ResourceEntry, 1 + kFixed + std::size(r::kVersionStrings) + 1> entries{};
  std::size_t n = 0;
  entries[n++] = {"string/100", r::FindString(r::kProjectNameStringId)};
  entries[n++] = {"version/FILEVERSION", r::FindVersionString("FileVersion")->value};
  entries[n++] = {"version/PRODUCTVERSION", r::FindVersionString("ProductVersion")->value};
  entries[n++] = {"version/FILETYPE", r::kFileType == r::kFileTypeDll ? "VFT_DLL" : "VFT_APP"};
  entries[n++] = {"version/Translation", r::kStringBlockName};
  // The version strings' keys, prefixed: kept as literals so the section can be built
  // at compile time.
  constexpr std::string_view kVersionKeys[] = {
      "version/FileDescription",  "version/FileVersion",    "version/InternalName",
      "version/OriginalFilename", "version/ProductVersion", "version/OLESelfRegister"};
  static_assert(std::size(kVersionKeys) == std::size(r::kVersionStrings));
  for (std::size_t i = 0; i < std::size(r::kVersionStrings); ++i) {
    entries[n++] = {kVersionKeys[i], r::kVersionStrings[i].value};
  }
  entries[n++] = {"registry/102", registrationScript};
  return entries;
}

/// Bytes of the section holding `entries`.
template <std::size_t N>
constexpr std::size_t ResourceSectionSize(const std::array<ResourceEntry, N>& entries) {
  std::size_t size = kResourceMagic.size() + 1;
  for (const ResourceEntry& e : entries) size += e.name.size() + 1 + e.value.size() + 1;
  return size;
}

/// The section's bytes. `Size` must be ResourceSectionSize(entries).
template <std::size_t Size, std::size_t N>
constexpr std::array<char, Size> BuildResourceSection(const std::array<ResourceEntry, N>& entries) {
  std::array<char, Size> out{};
  std::size_t at = 0;
  auto put = [&](std::string_view text) {
    for (const char c : text) out[at++] = c;
    out[at++] = '\0';
  };
  put(kResourceMagic);
  for (const ResourceEntry& e : entries) {
    put(e.name);
    put(e.value);
  }
  return out;
}

/// The entries read back from a library file.
class LibraryResources {
 public:
  std::vector<std::pair<std::string, std::string>> entries;

  /// The value of the entry, or nothing when the library has none of that name.
  std::optional<std::string> Find(std::string_view name) const;
};

/// Reads the resource section of a 64-bit little-endian ELF file. Nothing, with the reason in
/// `*error` (may be null), for an unreadable file, one that is not such an ELF file, one without
/// the section, or a section that is damaged or larger than kMaxResourceSectionBytes.
std::optional<LibraryResources> ReadLibraryResources(const std::string& path, std::string* error);

/// The same over the section's bytes.
std::optional<LibraryResources> ParseResourceSection(std::string_view bytes, std::string* error);

}  // namespace kvora::control::shell
