// 128-bit identifiers of classes, interfaces and type libraries, written in braces as
// "{4204051D-0231-44E4-91E2-B2C4F5DA8299}".
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kvora::com {

struct Guid {
  std::uint32_t data1 = 0;
  std::uint16_t data2 = 0;
  std::uint16_t data3 = 0;
  std::array<std::uint8_t, 8> data4{};

  friend constexpr bool operator==(const Guid&, const Guid&) = default;
  friend constexpr auto operator<=>(const Guid&, const Guid&) = default;
};

using IID = Guid;
using CLSID = Guid;

inline constexpr Guid kNullGuid{};
inline constexpr IID IID_NULL{};

constexpr bool IsNullGuid(const Guid& g) noexcept { return g == kNullGuid; }

/// Parses the braced form, hex digits in either case: "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}".
/// Anything else (no braces, a missing dash, a stray character, surrounding blanks) gives nothing.
std::optional<Guid> ParseGuid(std::string_view text) noexcept;

/// Same as ParseGuid for a UTF-16 string.
std::optional<Guid> ParseGuid(std::u16string_view text) noexcept;

/// The braced form with upper-case hex digits, 38 characters.
std::string FormatGuid(const Guid& g);

/// The braced form as UTF-16, for the places that need a COM string.
std::u16string FormatGuidUtf16(const Guid& g);

}  // namespace kvora::com
