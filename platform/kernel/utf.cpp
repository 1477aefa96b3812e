#include "platform/kernel/utf.hpp"

#include <cstdint>

namespace kvora::platform {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool IsHighSurrogate(char32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool IsLowSurrogate(char32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// The code point at text[i], with the number of units it spans.
char32_t DecodeUtf16(std::u16string_view text, std::size_t i, std::size_t& units) {
  const char32_t u = text[i];
  units = 1;
  if (IsHighSurrogate(u) && i + 1 < text.size() && IsLowSurrogate(text[i + 1])) {
    units = 2;
    return 0x10000 + ((u - 0xD800) << 10) + (static_cast<char32_t>(text[i + 1]) - 0xDC00);
  }
  return (IsHighSurrogate(u) || IsLowSurrogate(u)) ? kReplacement : u;
}

std::size_t EncodeUtf8(char32_t c, char* out) {
  if (c < 0x80) {
    out[0] = static_cast<char>(c);
    return 1;
  }
  if (c < 0x800) {
    out[0] = static_cast<char>(0xC0 | (c >> 6));
    out[1] = static_cast<char>(0x80 | (c & 0x3F));
    return 2;
  }
  if (c < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (c >> 12));
    out[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (c & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (c >> 18));
  out[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (c & 0x3F));
  return 4;
}

// The code point at text[i], with the number of bytes consumed. A bad sequence yields one
// U+FFFD for its longest well-formed start (at least one byte), as Unicode recommends.
char32_t DecodeUtf8(std::string_view text, std::size_t i, std::size_t& bytes) {
  const auto b0 = static_cast<std::uint8_t>(text[i]);
  bytes = 1;
  if (b0 < 0x80) return b0;
  std::size_t length = 0;
  char32_t c = 0;
  // Range of the second byte: it rules out overlong forms, surrogates and values past U+10FFFF.
  std::uint8_t lo = 0x80;
  std::uint8_t hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2;
    c = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3;
    c = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4;
    c = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return kReplacement;
  }
  for (std::size_t k = 1; k < length; ++k) {
    if (i + k >= text.size()) return kReplacement;
    const auto b = static_cast<std::uint8_t>(text[i + k]);
    if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return kReplacement;
    c = (c << 6) | (b & 0x3F);
    bytes = k + 1;
  }
  return c;
}

}  // namespace

Utf16ToUtf8Progress Utf16ToUtf8(std::u16string_view text, char* out, std::size_t room) noexcept {
  Utf16ToUtf8Progress p{0, 0};
  char bytes[4];
  while (p.unitsRead < text.size()) {
    std::size_t units = 0;
    const std::size_t n = EncodeUtf8(DecodeUtf16(text, p.unitsRead, units), bytes);
    if (room - p.bytesWritten < n) break;
    for (std::size_t k = 0; k < n; ++k) out[p.bytesWritten + k] = bytes[k];
    p.bytesWritten += n;
    p.unitsRead += units;
  }
  return p;
}

std::string Utf16ToUtf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  char bytes[4];
  for (std::size_t i = 0; i < text.size();) {
    std::size_t units = 0;
    const std::size_t n = EncodeUtf8(DecodeUtf16(text, i, units), bytes);
    out.append(bytes, n);
    i += units;
  }
  return out;
}

std::u16string Utf8ToUtf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    std::size_t bytes = 0;
    const char32_t c = DecodeUtf8(text, i, bytes);
    if (c >= 0x10000) {
      out.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(c));
    }
    i += bytes;
  }
  return out;
}

}  // namespace kvora::platform
