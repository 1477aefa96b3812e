// NMEA 0183 sentence helpers.
#include "sim/nmea.hpp"

#include <cmath>
#include <cstdio>

namespace kvora::sim {

std::uint8_t NmeaChecksum(std::string_view sentence) noexcept {
  std::uint8_t sum = 0;
  // A leading '$' is skipped only when present, so a bare body gives the same sum as the full
  // sentence.
  std::size_t i = sentence.empty() || sentence[0] != '$' ? 0 : 1;
  for (; i < sentence.size() && sentence[i] != '*'; ++i) {
    sum ^= static_cast<std::uint8_t>(sentence[i]);
  }
  return sum;
}

std::size_t FinishNmeaSentence(char* buffer, std::size_t capacity, std::size_t length) noexcept {
  if (length + 6 > capacity) return 0;  // "*hh\r\n" and a terminating zero
  // Summed before the suffix goes in; the suffix then starts at buffer + length, over any
  // terminating zero there.
  const std::uint8_t sum = NmeaChecksum(std::string_view(buffer, length));
  const int n = std::snprintf(buffer + length, capacity - length, "*%02X\r\n", sum);
  return n == 5 ? length + 5 : 0;
}

// The last star must stand exactly three characters from the end, so "$A*41" passes ('A' is 0x41)
// while "$A*4" and a sentence with its line end fail. Hex digits count in either case.
bool NmeaChecksumValid(std::string_view sentence) noexcept {
  const std::size_t star = sentence.rfind('*');
  if (sentence.empty() || sentence[0] != '$' || star == std::string_view::npos ||
      star + 3 != sentence.size()) {
    return false;
  }
  unsigned value = 0;
  for (std::size_t i = star + 1; i < sentence.size(); ++i) {
    const char c = sentence[i];
    unsigned digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else {
      return false;
    }
    value = value * 16 + digit;
  }
  return value == NmeaChecksum(sentence.substr(0, star));
}

std::size_t FormatNmeaAngle(char* buffer, std::size_t capacity, double degrees, int degreeDigits,
                            char positive, char negative, char& hemisphere) noexcept {
  hemisphere = degrees < 0.0 ? negative : positive;
  // Count in ten-thousandths of a minute so that rounding never shows 60 minutes.
  const long long units = std::llround(std::fabs(degrees) * 600000.0);
  // For 22.87 degrees units is 13722000: 22 whole degrees, then the remaining 522000 gives 52
  // minutes and 2000 ten-thousandths, printed as 2252.2000.
  const long long whole = units / 600000;
  const long long minutes = units % 600000 / 10000;
  const long long fraction = units % 10000;
  const int n = std::snprintf(buffer, capacity, "%0*lld%02lld.%04lld", degreeDigits, whole, minutes,
                              fraction);
  // snprintf returns the length it wanted, so a result of capacity or more means the text was cut
  // off.
  return n < 0 || static_cast<std::size_t>(n) >= capacity ? 0 : static_cast<std::size_t>(n);
}

}  // namespace kvora::sim
