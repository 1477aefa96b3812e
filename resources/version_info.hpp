// Version block and string table of the ComKVORAax library, as constant data that the library
// serves (version queries, the registrar's project name) and tools print.
#pragma once

#include <cstdint>
#include <string_view>

namespace kvora::resources {

/// A four-part version number, most significant part first.
struct FourPartVersion {
  std::uint16_t major;
  std::uint16_t minor;
  std::uint16_t build;
  std::uint16_t revision;
};

inline constexpr FourPartVersion kFileVersion{1, 0, 0, 1};
inline constexpr FourPartVersion kProductVersion{1, 0, 0, 1};

/// File type of the version block: a dynamic-link library (VFT_DLL).
inline constexpr std::uint32_t kFileTypeDll = 0x2;
inline constexpr std::uint32_t kFileType = kFileTypeDll;

/// Language and code page of the version strings: US English, Unicode (UTF-16).
inline constexpr std::uint16_t kLanguageUsEnglish = 0x0409;
inline constexpr std::uint16_t kCodePageUnicode = 0x04B0;  // 1200
/// The string block's name, language and code page in hex as version blocks spell it.
inline constexpr std::string_view kStringBlockName = "040904B0";

/// One entry of the version block's string table.
struct VersionString {
  std::string_view key;
  std::string_view value;
};

/// The version strings in block order. "OLESelfRegister" is present and empty: it marks the
/// library as one that registers itself.
inline constexpr VersionString kVersionStrings[] = {
    {"FileDescription", "ComKVORAax Module"},
    {"FileVersion", "1.0.0.1"},
    {"InternalName", "COMKVORAAX"},
    {"OriginalFilename", "COMKVORAAX.DLL"},
    {"ProductVersion", "1.0.0.1"},
    {"OLESelfRegister", ""},
};

/// The version string with this key, or null when the block has none (key case matters).
constexpr const VersionString* FindVersionString(std::string_view key) noexcept {
  for (const VersionString& entry : kVersionStrings) {
    if (entry.key == key) return &entry;
  }
  return nullptr;
}

/// Resource identifiers of the library.
inline constexpr std::uint16_t kTypeLibResourceId = 1;           // the type library
inline constexpr std::uint16_t kProjectNameStringId = 100;       // the registrar's project name
inline constexpr std::uint16_t kToolboxBitmapResourceId = 101;   // named by the registry, not held
inline constexpr std::uint16_t kRegistryScriptResourceId = 102;  // ComKVORAc.rgs

/// Locale of the type-library resource: US English.
inline constexpr std::uint16_t kTypeLibLocale = 0x0409;

/// One entry of the string table.
struct StringResource {
  std::uint16_t id;
  std::string_view text;
};

inline constexpr StringResource kStringTable[] = {
    {kProjectNameStringId, "ComKVORAax"},
};

/// The string with this identifier, or an empty view when the table has none.
constexpr std::string_view FindString(std::uint16_t id) noexcept {
  for (const StringResource& entry : kStringTable) {
    if (entry.id == id) return entry.text;
  }
  return {};
}

}  // namespace kvora::resources
