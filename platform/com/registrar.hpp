// The registrar: runs registration scripts on the hive, and records type libraries in it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/com/guid.hpp"
#include "platform/com/hive.hpp"
#include "platform/com/hresult.hpp"
#include "platform/com/type_description.hpp"

namespace kvora::com {

/// Deepest nesting a script may have; real scripts are four or five levels deep.
inline constexpr std::size_t kMaxScriptDepth = 64;

/// %NAME% replacements, e.g. {{"MODULE", "/usr/lib/kvora/libComKVORAax.so"}}.
using RegistrarReplacements = std::vector<std::pair<std::string, std::string>>;

enum class RegistrarMode { kRegister, kUnregister };

/// One key entry of a parsed script.
struct RegistrarKey {
  enum class Flag : std::uint8_t { kNone, kNoRemove, kForceRemove, kDelete };
  std::string name;
  Flag flag = Flag::kNone;
  std::optional<RegistryValue> value;                              ///< the key's default value
  std::vector<std::pair<std::string, RegistryValue>> namedValues;  ///< its val entries
  std::vector<RegistrarKey> children;
};

/// A parsed script: the entries below the classes root.
struct RegistrarScript {
  std::vector<RegistrarKey> keys;
};

/// Parses a script with the replacements applied:
///
///   HKCR
///   {
///     NoRemove CLSID
///     {
///       ForceRemove {4204051D-0231-44E4-91E2-B2C4F5DA8299} = s 'ComKVORAc Class'
///       {
///         InprocServer32 = s '%MODULE%'
///         {
///           val ThreadingModel = s 'Apartment'
///         }
///         'MiscStatus' = s '0'
///       }
///     }
///   }
///
/// Tokens are separated by blanks; '{' opens a block unless hex digits and dashes up to a '}'
/// follow it, as in the key name {4204051D-...}. Names are bare words or quoted ('it''s' holds
/// a quote). A key: [NoRemove | ForceRemove | Delete] name [= type value] [{ entries }]. A named
/// value inside a key's block: val name = type value. Types: s (string, quoted) and d (32-bit
/// number, decimal or 0x hex). %NAME% in names and values is replaced from the map (names
/// compared without regard to case); %% gives %. Only the classes root (HKCR or
/// HKEY_CLASSES_ROOT) may stand at the top. On failure returns false with "line N: what" in
/// `error`; no input crashes it.
bool ParseRegistrarScript(std::string_view text, const RegistrarReplacements& replacements,
                          RegistrarScript& script, std::string& error);

/// Applies a parsed script to the hive.
/// Registering: a ForceRemove key is deleted with its subtree first, so it is replaced whole; a
/// Delete key is deleted and nothing below it is written; every other key is created (or kept)
/// and its values set. Unregistering: a key is deleted with its subtree unless marked NoRemove;
/// a NoRemove key stays with its default value, loses the named values the script lists, and
/// its entries are processed in turn; Delete keys are left alone. The root is never removed.
void ApplyRegistrarScript(const RegistrarScript& script, RegistrarMode mode, RegistryHive& hive);

/// Parses and applies. DISP_E_EXCEPTION for a malformed script, with the message in `*error`
/// (which may be null); the hive is then untouched.
HRESULT RunRegistrarScript(std::string_view text, const RegistrarReplacements& replacements,
                           RegistrarMode mode, RegistryHive& hive, std::string* error);

/// The same on the hive file at `hivePath`, under its lock. REGDB_E_WRITEREGDB when the file
/// cannot be read or written; the script is parsed before the file is touched.
HRESULT RunRegistrarScriptOnFile(const std::string& hivePath, std::string_view text,
                                 const RegistrarReplacements& replacements, RegistrarMode mode,
                                 std::string* error);

/// Records a type library:
///   TypeLib\{libid}\<major>.<minor>            = help string
///   TypeLib\{libid}\<major>.<minor>\<lcid>\win32 = path
///   TypeLib\{libid}\<major>.<minor>\FLAGS       = flags (decimal)
///   TypeLib\{libid}\<major>.<minor>\HELPDIR     = help folder
/// Version numbers and the locale are written in hex, as the registry has them ("1.0", "0",
/// "409"). Replaces an earlier record of the same version.
void RegisterTypeLibrary(RegistryHive& hive, const TypeLibDesc& lib, std::string_view path,
                         std::string_view helpDir, LCID lcid = 0, std::uint32_t flags = 0);

/// Removes the version's record, and the library's key when no other version remains.
/// False when the version was not registered.
bool UnregisterTypeLibrary(RegistryHive& hive, const Guid& libid, std::uint16_t major,
                           std::uint16_t minor);

/// The path recorded for a version and locale, or nothing.
std::optional<std::string> LookUpTypeLibrary(const RegistryHive& hive, const Guid& libid,
                                             std::uint16_t major, std::uint16_t minor,
                                             LCID lcid = 0);

}  // namespace kvora::com
