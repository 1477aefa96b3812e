// GUID text form. The text is the usual registry form: data1 to data3 as numbers, data4 as bytes.
#include "platform/com/guid.hpp"

namespace kvora::com {
namespace {

// Converts a Guid to and from its braced text. Both ParseGuid overloads share one template, which
// checks the fixed layout, gathers the hex digits and then assembles the fields from them;
// malformed text comes back as an empty optional. Formatting writes the same layout digit by
// digit, and the UTF-16 form widens that result.
constexpr std::size_t kGuidTextLength = 38;  // {8-4-4-4-12}

int HexValue(char32_t c) noexcept {
  if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
  if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
  if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
  return -1;
}

template <class Char>
std::optional<Guid> ParseGuidText(std::basic_string_view<Char> text) noexcept {
  if (text.size() != kGuidTextLength || text.front() != '{' || text.back() != '}') {
    return std::nullopt;
  }
  // Nibble positions in the text, skipping the dashes at 9, 14, 19 and 24.
  std::uint8_t nibbles[32];
  // The length check leaves 38 - 2 braces - 4 dashes = 32 digits, so n cannot run past the array.
  std::size_t n = 0;
  for (std::size_t i = 1; i + 1 < text.size(); ++i) {
    if (i == 9 || i == 14 || i == 19 || i == 24) {
      if (text[i] != '-') return std::nullopt;
      continue;
    }
    // A negative char becomes a huge char32_t here, so HexValue rejects it.
    const int v = HexValue(static_cast<char32_t>(text[i]));
    if (v < 0) return std::nullopt;
    nibbles[n++] = static_cast<std::uint8_t>(v);
  }
  // Most significant digit first: the digits 0, 2, 3, 1 give 0x0231.
  auto take = [&nibbles](std::size_t first, std::size_t count) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < count; ++i) value = (value << 4) | nibbles[first + i];
    return value;
  };
  Guid g;
  g.data1 = take(0, 8);
  g.data2 = static_cast<std::uint16_t>(take(8, 4));
  g.data3 = static_cast<std::uint16_t>(take(12, 4));
  // data4 takes digits 16 to 31 in pairs; i = 2 reads digits 20 and 21, just past the last dash.
  for (std::size_t i = 0; i < 8; ++i) g.data4[i] = static_cast<std::uint8_t>(take(16 + 2 * i, 2));
  return g;
}

}  // namespace

std::optional<Guid> ParseGuid(std::string_view text) noexcept { return ParseGuidText(text); }

std::optional<Guid> ParseGuid(std::u16string_view text) noexcept { return ParseGuidText(text); }

std::string FormatGuid(const Guid& g) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(kGuidTextLength);
  auto put = [&out](std::uint32_t value, int digits) {
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
      out += kDigits[(value >> shift) & 0xF];
  };
  out += '{';
  put(g.data1, 8);
  out += '-';
  put(g.data2, 4);
  out += '-';
  put(g.data3, 4);
  out += '-';
  put(g.data4[0], 2);
  put(g.data4[1], 2);
  out += '-';
  for (std::size_t i = 2; i < 8; ++i) put(g.data4[i], 2);
  out += '}';
  return out;
}

std::u16string FormatGuidUtf16(const Guid& g) {
  const std::string narrow = FormatGuid(g);
  // Widening char by char is enough because the text is pure ASCII.
  return std::u16string(narrow.begin(), narrow.end());
}

}  // namespace kvora::com
