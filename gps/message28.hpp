// SiRF message 28, navigation library measurement data: its fields, and the word order of its
// three 8-byte floats. GSW2 receivers send those floats big-endian, some firmware with the two
// 32-bit words exchanged, and the control exchanges them again when recording for a receiver
// reporting "231.000.000"; a file does not name the receiver, so its message 28s show the order.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "recording/reader.hpp"

namespace kvora::gps {

/// A receiver sends 56 bytes from the identifier; the fields up to the last C/N0 value (48
/// bytes) are what the decoder reads.
inline constexpr std::size_t kMessage28Length = 56;
inline constexpr std::size_t kMessage28MinLength = 48;
/// Message 7, clock status: the message that closes a block of message 28s.
inline constexpr std::size_t kMessage7Length = 20;

/// The fields of a message 28 as numbers with their units.
struct Message28 {
  std::uint8_t channel = 0;
  std::uint32_t timeTagMs = 0;
  std::uint8_t satellite = 0;
  double softwareTimeS = 0, pseudorangeM = 0, carrierPhaseM = 0;
  float carrierFrequencyMps = 0;
  std::uint16_t timeInTrackMs = 0;
  std::uint8_t syncFlags = 0;
  std::optional<std::uint8_t> phaseErrors;  ///< nothing in a payload that stops before it
  std::array<std::uint8_t, 10> cn0{};
};

/// Nothing for a payload shorter than `kMessage28MinLength`.
std::optional<Message28> ReadMessage28(std::span<const std::uint8_t> payload,
                                       bool halvesExchanged) noexcept;

struct WordOrderVote {
  std::size_t bigEndian = 0;        ///< message 28s plausible read big-endian
  std::size_t halvesExchanged = 0;  ///< plausible with the 32-bit words exchanged
  /// The order under which more are plausible (big-endian on a tie).
  bool HalvesExchanged() const noexcept { return halvesExchanged > bigEndian; }
  /// False when no message 28 is plausible in either order.
  bool Any() const noexcept { return bigEndian > 0 || halvesExchanged > 0; }
};

/// The vote over a whole file: a survey data file, or with `rawStreamFamily` a raw-stream file
/// of that family (a Garmin one holds no message 28). A message 28 is plausible when its
/// software time lies near the time plus bias of the message 7 closing its block and its
/// pseudorange, less c times the bias, lies between 15 000 and 35 000 km.
WordOrderVote VoteMessage28WordOrder(
    std::span<const std::uint8_t> file,
    std::optional<recording::StreamFamily> rawStreamFamily = std::nullopt);

}  // namespace kvora::gps
