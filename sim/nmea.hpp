// NMEA 0183 sentence helpers shared by the SiRF receiver's NMEA mode and the echo sounder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kvora::sim {

/// Longest sentence the models write or read, with "*hh\r\n" (NMEA allows 82 characters).
inline constexpr std::size_t kNmeaMaxSentence = 96;

/// XOR of the characters between '$' and '*' (or the end) of `sentence`.
std::uint8_t NmeaChecksum(std::string_view sentence) noexcept;

/// Appends "*hh\r\n" to the `length` characters at `buffer` (which start with '$'); returns the
/// new length, or 0 when `capacity` has no room.
std::size_t FinishNmeaSentence(char* buffer, std::size_t capacity, std::size_t length) noexcept;

/// True when `sentence` ("$...*hh", without line end) carries a checksum matching its body.
bool NmeaChecksumValid(std::string_view sentence) noexcept;

/// Writes an angle as NMEA degrees and minutes with four decimals of minutes ("2252.2000",
/// "04309.6000" with `degreeDigits` 3) and its hemisphere letter; returns characters written.
std::size_t FormatNmeaAngle(char* buffer, std::size_t capacity, double degrees, int degreeDigits,
                            char positive, char negative, char& hemisphere) noexcept;

}  // namespace kvora::sim
