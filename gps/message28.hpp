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
#include <vector>

#include "recording/reader.hpp"

namespace kvora::gps {

/// Offsets from the identifier byte. A receiver sends 56 bytes; the fields up to the last C/N0
/// value (48 bytes) are what the decoder reads.
inline constexpr std::size_t kMessage28Length = 56;
inline constexpr std::size_t kMessage28MinLength = 48;
inline constexpr std::size_t kMessage28Channel = 1;
inline constexpr std::size_t kMessage28TimeTag = 2;  ///< milliseconds
inline constexpr std::size_t kMessage28Satellite = 6;
inline constexpr std::size_t kMessage28SoftwareTime = 7;       ///< 8-byte float, seconds
inline constexpr std::size_t kMessage28Pseudorange = 15;       ///< 8-byte float, metres
inline constexpr std::size_t kMessage28CarrierFrequency = 23;  ///< 4-byte float, m/s
inline constexpr std::size_t kMessage28CarrierPhase = 27;      ///< 8-byte float, metres
inline constexpr std::size_t kMessage28TimeInTrack = 35;       ///< milliseconds
inline constexpr std::size_t kMessage28SyncFlags = 37;
inline constexpr std::size_t kMessage28Cn0 = 38;  ///< ten values, dB-Hz
inline constexpr std::size_t kMessage28Cn0Count = 10;
inline constexpr std::size_t kMessage28PhaseErrors = 54;
/// 50 in the phase error count marks the phase invalid; sync flag bit 1 a valid phase.
inline constexpr std::uint8_t kMessage28PhaseErrorInvalid = 50;
inline constexpr std::uint8_t kMessage28SyncPhaseValid = 0x02;

/// Message 7, clock status: the fields a block of message 28s is judged by.
inline constexpr std::size_t kMessage7Length = 20;

/// Exchanges the two 4-byte halves of an 8-byte field in place, each half keeping its order.
void ExchangeHalves(std::uint8_t* field) noexcept;

/// One 8-byte float of message 28 read in the given word order.
double Message28Double(const std::uint8_t* field, bool halvesExchanged) noexcept;

/// The fields of a message 28 as numbers with their units.
struct Message28 {
  std::uint8_t channel = 0;
  std::uint32_t timeTagMs = 0;
  std::uint8_t satellite = 0;
  double softwareTimeS = 0, pseudorangeM = 0, carrierPhaseM = 0;
  float carrierFrequencyMps = 0;
  double dopplerHz = 0;  ///< from the carrier frequency: positive when the satellite approaches
  std::uint16_t timeInTrackMs = 0;
  std::uint8_t syncFlags = 0;
  std::optional<std::uint8_t> phaseErrors;  ///< nothing in a payload that stops before it
  std::array<std::uint8_t, kMessage28Cn0Count> cn0{};
};

/// Nothing for a payload shorter than `kMessage28MinLength`.
std::optional<Message28> ReadMessage28(std::span<const std::uint8_t> payload,
                                       bool halvesExchanged) noexcept;

/// Message 7's fields that close a block.
struct ClockStatus {
  std::uint16_t week = 0;    ///< extended week
  std::uint32_t tow100 = 0;  ///< time of week x 100, truncated
  std::uint32_t driftHz = 0;
  std::uint32_t biasNs = 0;
};

/// A block: the message 28s a message 7 closes.
struct Message28Block {
  ClockStatus clock;
  std::vector<std::array<std::uint8_t, kMessage28Length>> measurements;
};

/// Gathers blocks from a file's SiRF payloads in file order: message 28s wait for the message 7
/// after them. A receiver has at most 64 channels; more in one block are repeats, counted in
/// `overflow` and left out.
class Message28Blocks {
 public:
  static constexpr std::size_t kMaxPerBlock = 64;
  /// A SiRF payload whose checksum checked out, identifier first. True when it was a message 28
  /// or a message 7 (what else it is is the caller's to read).
  bool Add(std::span<const std::uint8_t> payload);
  std::vector<Message28Block> blocks;
  std::vector<std::array<std::uint8_t, kMessage28Length>> pending;  ///< no message 7 yet
  std::size_t overflow = 0;
};

/// A pseudorange less c times the receiver's clock bias lies between these, metres.
inline constexpr double kMinPlausibleRangeM = 1.5e7;
inline constexpr double kMaxPlausibleRangeM = 3.5e7;

/// A message 28 is plausible for its block when its software time lies near the message 7's time
/// plus bias and its pseudorange, less c times the bias, lies between 15 000 and 35 000 km.
bool PlausibleMessage28(const std::uint8_t* message28, const ClockStatus& clock,
                        bool halvesExchanged) noexcept;

struct WordOrderVote {
  std::size_t bigEndian = 0;        ///< message 28s plausible read big-endian
  std::size_t halvesExchanged = 0;  ///< plausible with the 32-bit words exchanged
  /// The order under which more are plausible (big-endian on a tie).
  bool HalvesExchanged() const noexcept { return halvesExchanged > bigEndian; }
  /// False when no message 28 is plausible in either order.
  bool Any() const noexcept { return bigEndian > 0 || halvesExchanged > 0; }
};

WordOrderVote VoteMessage28WordOrder(std::span<const Message28Block> blocks) noexcept;

/// The vote over a whole file: a survey data file, or with `rawStreamFamily` a raw-stream file of
/// that family (a Garmin one holds no message 28).
WordOrderVote VoteMessage28WordOrder(
    std::span<const std::uint8_t> file,
    std::optional<recording::StreamFamily> rawStreamFamily = std::nullopt);

}  // namespace kvora::gps
