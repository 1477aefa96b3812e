// A SiRF receiver as the control meets it: NMEA at 4800 baud from power-up, SiRF binary after
// the $PSRF100 sentence, the software-version poll answered, the message-rate configuration
// honoured, and once a second the navigation, clock, visible-list and measurement messages of
// a receiver moving along its trajectory.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "sim/device_model.hpp"
#include "sim/nmea.hpp"
#include "sim/receiver.hpp"

namespace kvora::sim {

/// How the three 8-byte floats of message 28 are laid out on the wire.
enum class DoubleWordOrder {
  kFollowVersion,    ///< halves exchanged for "231.000.000", big-endian otherwise
  kBigEndian,        ///< plain big-endian IEEE 754
  kHalvesExchanged,  ///< big-endian 4-byte halves, low half first
};

struct SirfSettings {
  Trajectory trajectory;
  std::int64_t startGpsMs = kDefaultStartGpsMs;  ///< GPS time at model time 0
  /// Answer to the version poll: up to 20 characters, zero-padded in message 6.
  std::string version = "231.000.000";
  DoubleWordOrder doubleOrder = DoubleWordOrder::kFollowVersion;
  ClockModel clock = SirfClock();
  double codeNoiseM = 0.0;  ///< pseudorange noise, metres (standard deviation)
  SessionErrors session;    ///< errors the broadcast message does not describe
  FaultPlan faults;
  std::uint64_t seed = 1;
};

/// Largest payload the model builds (message 4, 188 bytes) with room to spare.
inline constexpr std::size_t kSirfMaxPayload = 256;
/// Largest host payload taken; the host's commands are at most 24 bytes, longer frames are
/// dropped unread.
inline constexpr std::size_t kSirfMaxHostPayload = 64;

class SirfReceiverModel final : public DeviceModel {
 public:
  explicit SirfReceiverModel(const SirfSettings& settings);

  int BaudRate() const override { return baudRate_; }

  /// True once the receiver talks SiRF binary.
  bool Binary() const noexcept { return binary_; }
  /// Seconds between two messages `id`; 0 when the message is off.
  int MessageRate(std::uint8_t id) const noexcept { return rates_[id]; }
  /// Navigation elevation mask, tenths of a degree (message 139 sets it; 50 at power-up).
  int NavigationMaskTenths() const noexcept { return navMaskTenths_; }
  /// True when message 28 carries its 8-byte floats with the 4-byte halves exchanged.
  bool HalvesExchanged() const noexcept { return halvesExchanged_; }
  /// Version polls answered so far.
  int PollsAnswered() const noexcept { return pollsAnswered_; }

 protected:
  void Advance(std::int64_t nowMs) override;
  void Accept(std::span<const std::uint8_t> fromHost, std::int64_t nowMs) override;

 private:
  enum class FrameState {
    kIdle,
    kSawA0,
    kLengthHigh,
    kLengthLow,
    kPayload,
    kChecksumHigh,
    kChecksumLow,
    kEndB0,
    kEndB3
  };

  void EmitEpoch(std::int64_t gpsMs);
  void EmitNmeaEpoch(const Epoch& e, std::int64_t nowMs);
  void EmitFrame(const std::uint8_t* payload, std::size_t length, std::int64_t nowMs,
                 bool periodic);
  void EmitSentence(char* buffer, std::size_t length, std::int64_t nowMs);

  void AcceptNmeaByte(char c);
  void HandleNmeaLine();
  void AcceptBinaryByte(std::uint8_t b, std::int64_t nowMs);
  void HandleHostMessage(std::int64_t nowMs);

  void Message2(const Epoch& e, std::int64_t nowMs);
  void Message4(const Epoch& e, std::int64_t nowMs);
  void Message7(const Epoch& e, std::int64_t nowMs);
  void Message9(std::int64_t nowMs);
  void Message13(const Epoch& e, std::int64_t nowMs);
  void Message28(const Epoch& e, int channel, std::int64_t nowMs);
  void Message41(const Epoch& e, std::int64_t nowMs);
  void PutDouble(std::uint8_t* p, double v) const noexcept;
  std::uint8_t Cn0Sample(double cn0DbHz) noexcept;

  Receiver receiver_;
  std::string version_;
  bool halvesExchanged_;
  Rng noise_;  // measurement noise, apart from the fault dice so faults leave values alone

  bool binary_ = false;
  int baudRate_ = 4800;
  std::array<std::uint8_t, 256> rates_{};
  int navMaskTenths_ = 50;
  int pollsAnswered_ = 0;
  std::int64_t nextEpochGpsMs_;

  // NMEA input line being collected.
  std::array<char, kNmeaMaxSentence> line_{};
  std::size_t lineLength_ = 0;
  bool inSentence_ = false;

  // Binary input frame being collected.
  FrameState frameState_ = FrameState::kIdle;
  std::array<std::uint8_t, kSirfMaxHostPayload> hostPayload_{};
  std::size_t hostLength_ = 0;
  std::size_t hostStored_ = 0;
  std::uint32_t hostChecksum_ = 0;
  bool hostOversize_ = false;
};

}  // namespace kvora::sim
