// ASCII case folding for the names people type and programs compare (the control's members,
// commands, formats, datum and header names). Locale-free on purpose: a Turkish locale must not
// decide whether "INICIA" is Inicia.
#pragma once

#include <string>
#include <string_view>

namespace kvora::platform {

constexpr char AsciiLower(char c) noexcept {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

/// `text` with A to Z lowered; every other byte (UTF-8 included) as it is.
inline std::string AsciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = AsciiLower(c);
  return out;
}

/// Equal but for the case of A to Z.
constexpr bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

}  // namespace kvora::platform
