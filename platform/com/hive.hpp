// The registry's classes root, in memory and in a file in the .reg text format, written
// atomically under an exclusive lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kvora::com {

/// Limits that keep a damaged or hostile hive file from taking the machine: the registry's own
/// limits for names and depth, and a file size far above any real hive.
inline constexpr std::size_t kMaxKeyNameBytes = 255;
inline constexpr std::size_t kMaxKeyDepth = 512;
inline constexpr std::size_t kMaxHiveFileBytes = 16 * 1024 * 1024;

/// The name of the root key in files, and the one root this hive keeps.
inline constexpr std::string_view kClassesRootName = "HKEY_CLASSES_ROOT";

struct RegistryValue {
  enum class Type : std::uint8_t { kString, kDword };
  Type type = Type::kString;
  std::string text;          ///< kString: UTF-8, no 0 character
  std::uint32_t number = 0;  ///< kDword

  static RegistryValue String(std::string text) { return {Type::kString, std::move(text), 0}; }
  static RegistryValue Dword(std::uint32_t n) { return {Type::kDword, {}, n}; }
  friend bool operator==(const RegistryValue&, const RegistryValue&) = default;
};

/// A key name: 1 to kMaxKeyNameBytes bytes, no backslash, no control character.
bool IsValidKeyName(std::string_view name) noexcept;

/// Compares names as the registry does: ASCII letters without regard to case.
struct RegistryNameLess {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const noexcept;
};
bool RegistryNameEquals(std::string_view a, std::string_view b) noexcept;

/// The classes root in memory. Its file text:
///
///   [HKEY_CLASSES_ROOT\CLSID\{4204051D-0231-44E4-91E2-B2C4F5DA8299}]
///   @="ComKVORAc Class"
///   "name"="C:\\path with \"quotes\""
///   "count"=dword:0000000a
///
/// Key and value names compare case-insensitively (ASCII letters) and keep the case they were
/// created with. In quoted text \\, \", \n and \r stand for a backslash, a quote, a line feed
/// and a carriage return.
///
/// Paths are relative to the root, parts separated by '\' ("CLSID\{...}"); the empty path is
/// the root itself. A key name is 1 to kMaxKeyNameBytes bytes with no '\'
/// and no control character. Value names ("" is the default value) and texts may hold anything
/// but the 0 character. Operations given an invalid path or name do nothing and return false.
class RegistryHive {
 public:
  RegistryHive();
  RegistryHive(const RegistryHive& other);
  RegistryHive& operator=(const RegistryHive& other);
  RegistryHive(RegistryHive&&) noexcept;
  RegistryHive& operator=(RegistryHive&&) noexcept;
  ~RegistryHive();

  /// Creates the key and any missing parents; true when it exists afterwards.
  bool CreateKey(std::string_view path);
  bool KeyExists(std::string_view path) const;
  /// Deletes the key with all its subkeys and values; false when it does not exist or is the root.
  bool DeleteKey(std::string_view path);

  /// Sets a value, creating the key and its parents.
  bool SetValue(std::string_view path, std::string_view name, const RegistryValue& value);
  bool SetString(std::string_view path, std::string_view name, std::string_view text);
  std::optional<RegistryValue> GetValue(std::string_view path, std::string_view name) const;
  /// A string value; nothing for a missing value or one of another type.
  std::optional<std::string> GetString(std::string_view path, std::string_view name) const;
  bool DeleteValue(std::string_view path, std::string_view name);

  /// Names of the subkeys, in case-insensitive order.
  std::vector<std::string> SubKeys(std::string_view path) const;
  /// Values of the key, the default value ("") first, then by name.
  std::vector<std::pair<std::string, RegistryValue>> Values(std::string_view path) const;

  bool Empty() const noexcept;

  /// The file text: a comment line, then one section per key in depth-first order, each key
  /// after its parent, siblings in case-insensitive order.
  std::string ToText() const;
  /// Reads a file text. Accepts "Windows Registry Editor Version 5.00" or "REGEDIT4" as a first
  /// line, and ';' comment lines. On failure returns false with "line N: what" in `error`, and
  /// leaves `out` alone.
  static bool FromText(std::string_view text, RegistryHive& out, std::string& error);

  /// Same keys with the same names, values and types (names compared with their case).
  friend bool operator==(const RegistryHive& a, const RegistryHive& b);

 private:
  struct Node;
  Node* Find(std::string_view path) const;
  Node* Make(std::string_view path);
  std::unique_ptr<Node> root_;
};

/// The hive path setting: $KVORA_REGISTRY when set and not empty, else
/// $XDG_CONFIG_HOME/kvora/classes.reg (an absolute XDG_CONFIG_HOME only), else
/// ~/.config/kvora/classes.reg.
std::string DefaultRegistryPath();

/// Reads a hive file. A file that does not exist gives an empty hive. Failures (unreadable,
/// larger than kMaxHiveFileBytes, malformed) return false with a message naming the path.
bool LoadHiveFile(const std::string& path, RegistryHive& hive, std::string& error);

/// Writes a hive file atomically: a temporary file in the same folder, flushed to disk, then
/// renamed over the old one. Creates the folder when missing. Readers see the old file or the
/// new one, never a part. Take a HiveLock around load-change-save sequences.
bool SaveHiveFile(const std::string& path, const RegistryHive& hive, std::string& error);

/// The exclusive lock of one hive: flock on the lock file "<hive path>.lock".
class HiveLock {
 public:
  HiveLock() noexcept = default;
  HiveLock(HiveLock&& other) noexcept;
  HiveLock& operator=(HiveLock&& other) noexcept;
  HiveLock(const HiveLock&) = delete;
  HiveLock& operator=(const HiveLock&) = delete;
  ~HiveLock() { Release(); }

  /// Waits for the lock; creates the folder and the lock file when missing.
  bool Acquire(const std::string& hivePath, std::string& error);
  /// As Acquire, but fails at once when another process holds the lock.
  bool TryAcquire(const std::string& hivePath, std::string& error);
  void Release() noexcept;
  bool Held() const noexcept { return fd_ >= 0; }

 private:
  bool Lock(const std::string& hivePath, bool wait, std::string& error);
  int fd_ = -1;
};

/// Lock, load, change, save: runs `edit` on the hive at `path` under its lock and saves the
/// result when `edit` returns true. When it returns false, nothing is written and its message
/// (in the second argument) is the error.
bool UpdateHiveFile(const std::string& path,
                    const std::function<bool(RegistryHive&, std::string&)>& edit,
                    std::string& error);

}  // namespace kvora::com
