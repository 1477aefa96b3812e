#include "dump/json_line.hpp"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

#include "cli/json_text.hpp"

namespace kvora::dump {

namespace {

// Bytes that go out as they are: printable ASCII but the two that JSON escapes.
constexpr bool Plain(unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; }

// The length of the well-formed UTF-8 sequence at `s[i]` (a byte from 0x80), or 0 and in
// `taken` the bytes of its longest ill-formed start, which one U+FFFD stands for.
std::size_t Sequence(std::string_view s, std::size_t i, std::size_t& taken) {
  const auto lead = static_cast<unsigned char>(s[i]);
  std::size_t need = 0;
  unsigned char low = 0x80, high = 0xBF;  // the second byte's range
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    if (lead == 0xE0) low = 0xA0;   // no overlong form
    if (lead == 0xED) high = 0x9F;  // no surrogate
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;  // nothing past U+10FFFF
  }
  std::size_t j = i + 1;
  for (std::size_t k = 0; k < need && j < s.size(); ++k, ++j) {
    const auto c = static_cast<unsigned char>(s[j]);
    if (c < (k == 0 ? low : 0x80) || c > (k == 0 ? high : 0xBF)) break;
  }
  if (need != 0 && j - i == need + 1) return j - i;
  taken = j - i;
  return 0;
}

}  // namespace

void JsonLine::Grow(std::size_t n) {
  const std::size_t capacity = std::max({capacity_ * 2, used_ + n, std::size_t{4096}});
  auto bigger = std::make_unique<char[]>(capacity);
  if (used_ != 0) std::memcpy(bigger.get(), buffer_.get(), used_);
  buffer_ = std::move(bigger);
  capacity_ = capacity;
}

void JsonLine::Value(std::string_view text) {
  static constexpr char kDigits[] = "0123456789abcdef";
  // Six characters at most for one byte (\u00xx), quotes and comma besides.
  char* p = Room(6 * text.size() + 3);
  if (comma_) *p++ = ',';
  *p++ = '"';
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (Plain(c)) {
      *p++ = static_cast<char>(c);
      ++i;
      continue;
    }
    if (c >= 0x80) {
      std::size_t taken = 0;
      if (const std::size_t n = Sequence(text, i, taken); n != 0) {
        std::memcpy(p, text.data() + i, n);
        p += n;
        i += n;
      } else {
        std::memcpy(p, "\xEF\xBF\xBD", 3);
        p += 3;
        i += taken;
      }
      continue;
    }
    *p++ = '\\';
    switch (c) {
      case '"':
      case '\\':
        *p++ = static_cast<char>(c);
        break;
      case '\b':
        *p++ = 'b';
        break;
      case '\t':
        *p++ = 't';
        break;
      case '\n':
        *p++ = 'n';
        break;
      case '\f':
        *p++ = 'f';
        break;
      case '\r':
        *p++ = 'r';
        break;
      default:
        std::memcpy(p, "u00", 3);
        p[3] = kDigits[c >> 4];
        p[4] = kDigits[c & 0xF];
        p += 5;
    }
    ++i;
  }
  *p++ = '"';
  Done(p, true);
}

void JsonLine::Double(double v) {
  if (!std::isfinite(v)) {
    Raw("null");
    return;
  }
  char* p = Room(cli::kJsonDoubleRoom + 1);
  if (comma_) *p++ = ',';
  Done(cli::JsonDoubleDigits(p, v), true);
}

void JsonLine::Hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  char* p = Room(2 * bytes.size() + 3);
  if (comma_) *p++ = ',';
  *p++ = '"';
  for (const std::uint8_t b : bytes) {
    *p++ = kDigits[b >> 4];
    *p++ = kDigits[b & 0xF];
  }
  *p++ = '"';
  Done(p, true);
}

}  // namespace kvora::dump
