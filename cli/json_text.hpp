// Doubles as nlohmann-json's dump writes them, for JSON text written directly beside its trees:
// its Grisu2 digits differ from the shortest that read back (std::to_chars) in about one double
// in a thousand, and saved outputs and live clients hold its digits. The one place that leans
// on the library's own conversion.
#pragma once

#include <array>
#include <cmath>
#include <nlohmann/json.hpp>
#include <string>

namespace kvora::cli {

/// Room that JsonDoubleDigits needs.
inline constexpr std::size_t kJsonDoubleRoom = 64;

/// The digits of a finite `v` into [first, first + kJsonDoubleRoom); returns their end.
inline char* JsonDoubleDigits(char* first, double v) {
  return nlohmann::detail::to_chars(first, first + kJsonDoubleRoom, v);
}

/// `v` appended to `out`; null when it is not finite, as the library writes NaN and infinities.
inline void AppendJsonDouble(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  std::array<char, kJsonDoubleRoom> buf{};
  out.append(buf.data(), JsonDoubleDigits(buf.data(), v));
}

}  // namespace kvora::cli
