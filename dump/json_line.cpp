#include "dump/json_line.hpp"

#include <cmath>
#include <nlohmann/json.hpp>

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

void AppendJsonString(std::string& out, std::string_view text) {
  static constexpr char kDigits[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t run = i;
    while (run < text.size() && Plain(static_cast<unsigned char>(text[run]))) ++run;
    out.append(text, i, run - i);
    i = run;
    if (i == text.size()) break;
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      std::size_t taken = 0;
      if (const std::size_t n = Sequence(text, i, taken); n != 0) {
        out.append(text, i, n);
        i += n;
      } else {
        out.append("\xEF\xBF\xBD");
        i += taken;
      }
      continue;
    }
    out.push_back('\\');
    switch (c) {
      case '"':
      case '\\':
        out.push_back(static_cast<char>(c));
        break;
      case '\b':
        out.push_back('b');
        break;
      case '\t':
        out.push_back('t');
        break;
      case '\n':
        out.push_back('n');
        break;
      case '\f':
        out.push_back('f');
        break;
      case '\r':
        out.push_back('r');
        break;
      default:
        out.append("u00");
        out.push_back(kDigits[c >> 4]);
        out.push_back(kDigits[c & 0xF]);
    }
    ++i;
  }
  out.push_back('"');
}

void AppendJsonDouble(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out.append("null");
    return;
  }
  // nlohmann-json's own conversion: Grisu2 differs from the shortest digits that read back
  // (std::to_chars) in about one double in a thousand, and saved listings hold its digits.
  char buf[64];
  out.append(buf, nlohmann::detail::to_chars(buf, buf + sizeof buf, value));
}

void JsonLine::Hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  Separate();
  text_.push_back('"');
  for (const std::uint8_t b : bytes) {
    text_.push_back(kDigits[b >> 4]);
    text_.push_back(kDigits[b & 0xF]);
  }
  text_.push_back('"');
  comma_ = true;
}

}  // namespace kvora::dump
