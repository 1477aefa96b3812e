// The SiRF binary frame: A0 A2, the payload length (15 bits, big-endian), the payload, the
// checksum (the payload's sum modulo 2^15, big-endian), B0 B3. One definition for the decoder,
// the receiver set-up, the survey file's raw-data records and their reader.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

namespace kvora::bytes {

inline constexpr std::uint8_t kSirfStart1 = 0xA0;
inline constexpr std::uint8_t kSirfStart2 = 0xA2;
inline constexpr std::uint8_t kSirfEnd1 = 0xB0;
inline constexpr std::uint8_t kSirfEnd2 = 0xB3;
/// Start, length, checksum and end bytes around the payload.
inline constexpr std::size_t kSirfFrameOverhead = 8;
inline constexpr std::uint16_t kSirfChecksumMask = 0x7FFF;

/// The payload's plain sum; the protocol's checksum is its low 15 bits.
constexpr std::uint32_t SirfSum(std::span<const std::uint8_t> payload) noexcept {
  std::uint32_t sum = 0;
  for (const std::uint8_t b : payload) sum += b;
  return sum;
}

constexpr std::uint16_t SirfChecksum(std::span<const std::uint8_t> payload) noexcept {
  return static_cast<std::uint16_t>(SirfSum(payload) & kSirfChecksumMask);
}

/// A received checksum against the payload's plain sum: the protocol sends the sum modulo 2^15;
/// the plain sum, which some receivers send and the control has always compared, is accepted
/// too, so frames whose sum reaches 2^15 are not lost.
constexpr bool SirfChecksumMatches(std::uint32_t sum, std::uint32_t received) noexcept {
  return sum == received || (sum & kSirfChecksumMask) == received;
}

/// Writes the frame of `payload` with `checksum` into `out`; returns its length, or 0 when the
/// payload is empty, longer than 15 bits can say, or `out` is too short.
constexpr std::size_t WriteSirfFrame(std::span<std::uint8_t> out,
                                     std::span<const std::uint8_t> payload,
                                     std::uint16_t checksum) noexcept {
  const std::size_t n = payload.size();
  if (n == 0 || n > 0x7FFF || out.size() < n + kSirfFrameOverhead) return 0;
  out[0] = kSirfStart1;
  out[1] = kSirfStart2;
  out[2] = static_cast<std::uint8_t>(n >> 8);
  out[3] = static_cast<std::uint8_t>(n);
  std::copy(payload.begin(), payload.end(), out.begin() + 4);
  out[4 + n] = static_cast<std::uint8_t>(checksum >> 8);
  out[5 + n] = static_cast<std::uint8_t>(checksum);
  out[6 + n] = kSirfEnd1;
  out[7 + n] = kSirfEnd2;
  return n + kSirfFrameOverhead;
}

}  // namespace kvora::bytes
