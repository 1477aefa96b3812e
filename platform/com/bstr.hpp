// COM strings: UTF-16 characters preceded by their length in bytes (32 bits) and followed by a 0
// character. A BSTR points at the first character; the null BSTR is the empty string.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kvora::com {

using OLECHAR = char16_t;
using BSTR = OLECHAR*;

/// Longest string whose byte length fits the 32-bit prefix.
inline constexpr std::uint32_t kMaxBstrLength = 0x7FFFFFFF;

/// Copies a zero-terminated string. Null for a null argument, or when memory runs out.
BSTR SysAllocString(const OLECHAR* text) noexcept;

/// Allocates `length` characters, copied from `text` or zero when `text` is null. Null when
/// memory runs out or `length` exceeds kMaxBstrLength. The result may hold 0 characters inside.
BSTR SysAllocStringLen(const OLECHAR* text, std::uint32_t length) noexcept;

/// Copies a UTF-8 string (ill-formed sequences become U+FFFD). Null when memory runs out.
BSTR SysAllocStringUtf8(std::string_view text) noexcept;

/// Releases a string; a null argument is ignored.
void SysFreeString(BSTR text) noexcept;

/// Characters held, from the prefix (0 for null).
std::uint32_t SysStringLen(BSTR text) noexcept;

/// Bytes held, from the prefix (0 for null).
std::uint32_t SysStringByteLen(BSTR text) noexcept;

/// The characters of a string, from its prefix, embedded 0 characters included.
std::u16string_view BstrView(BSTR text) noexcept;

/// Decides whether an allocation of `bytes` fails; for tests of the out-of-memory paths.
using BstrFailureHook = bool (*)(std::size_t bytes);

/// Installs a failure hook (null removes it) and returns the previous one. The hook belongs to
/// this copy of the library: a shared library that links kvora::com has a hook of its own.
BstrFailureHook SetBstrFailureHook(BstrFailureHook hook) noexcept;

std::u16string Utf8ToUtf16(std::string_view text);
std::string Utf16ToUtf8(std::u16string_view text);

/// Owns one BSTR; move-only.
class Bstr {
 public:
  Bstr() noexcept = default;
  /// Copies the text; Get() is null when memory ran out.
  explicit Bstr(std::u16string_view text) noexcept;
  static Bstr FromUtf8(std::string_view text) noexcept;
  /// Takes ownership of `text`.
  static Bstr Adopt(BSTR text) noexcept;

  Bstr(Bstr&& other) noexcept;
  Bstr& operator=(Bstr&& other) noexcept;
  Bstr(const Bstr&) = delete;
  Bstr& operator=(const Bstr&) = delete;
  ~Bstr();

  BSTR Get() const noexcept { return text_; }
  /// Frees the string held and gives the slot for an out-parameter.
  BSTR* Put() noexcept;
  BSTR Detach() noexcept;
  void Reset() noexcept;

  std::u16string_view View() const noexcept { return BstrView(text_); }
  std::uint32_t Length() const noexcept { return SysStringLen(text_); }
  std::string Utf8() const { return Utf16ToUtf8(View()); }

 private:
  BSTR text_ = nullptr;
};

}  // namespace kvora::com
