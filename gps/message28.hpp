// SiRF message 28, navigation library measurement data: its fields as numbers, and the word
// order of its three doubles. GSW2 receivers send the doubles big-endian, some software with the
// two 32-bit words exchanged, and the control exchanges them again when recording for a receiver
// reporting 231.000.000. A recording does not name its receiver, so a file shows its order: the
// one under which more of its messages 28 are plausible against the message 7 closing their
// block.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace kvora::gps {

/// Message 28 up to its last C/N0 value, and up to its phase error count; from the id byte.
inline constexpr std::size_t kMessage28FieldsLength = 48;
inline constexpr std::size_t kMessage28Length = 56;

struct Message28 {
  std::uint8_t channel = 0;
  std::uint32_t timeTagMs = 0;
  std::uint8_t satellite = 0;
  double softwareTimeS = 0;  ///< GPS software time
  double pseudorangeM = 0;
  float carrierFrequencyMps = 0;
  double dopplerHz = 0;  ///< from the carrier frequency: positive when the satellite approaches
  double carrierPhaseM = 0;
  std::uint16_t timeInTrackMs = 0;
  std::uint8_t syncFlags = 0;
  std::array<std::uint8_t, 10> cn0{};       ///< dB-Hz
  std::optional<std::uint8_t> phaseErrors;  ///< absent from a message cut before it
};

/// The fields of a message 28 payload (id byte first) read in the given word order; nothing for
/// another message or one shorter than kMessage28FieldsLength.
std::optional<Message28> ReadMessage28(std::span<const std::uint8_t> payload, bool halvesExchanged);

/// Tallies, SiRF message by message, how many messages 28 are plausible in each word order:
/// software time and pseudorange finite and near the time, bias and range of the message 7
/// that closes their block.
class Message28WordOrderVote {
 public:
  /// One SiRF message whose checksum holds, payload from its id byte, in the order received.
  void Add(std::span<const std::uint8_t> payload);
  /// Messages 28 plausible in one order.
  std::size_t Plausible(bool halvesExchanged) const noexcept {
    return plausible_[halvesExchanged ? 1 : 0];
  }
  /// More plausible with the halves exchanged than as sent (a tie, none at all: as sent).
  bool HalvesExchanged() const noexcept { return plausible_[1] > plausible_[0]; }

 private:
  std::vector<std::array<std::uint8_t, kMessage28Length>> pending_;
  std::array<std::size_t, 2> plausible_{};
};

/// The vote over a whole run of SiRF messages: whether their doubles have their halves
/// exchanged.
bool VoteMessage28WordOrder(std::span<const std::span<const std::uint8_t>> payloads);

}  // namespace kvora::gps
