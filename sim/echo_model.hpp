// An NMEA echo sounder: "$SDDBT" depth-below-transducer sentences with checksums, at a set
// rate, over a depth profile that slopes up and down with a slow swell on it.
#pragma once

#include <cstdint>

#include "sim/device_model.hpp"

namespace kvora::sim {

struct EchoSettings {
  double rateHz = 1.0;  ///< sentences per second, (0, kEchoMaxRateHz]
  /// Least digits of the metres' whole part, zero-padded: 1 gives "5.20" (as most sounders
  /// send), 2 gives "05.20", 4 gives "0005.20".
  int metresIntegerDigits = 1;
  double baseDepthM = 5.0;       ///< shallowest point of the slope
  double slopeDepthM = 15.0;     ///< the slope adds up to this much depth...
  double slopePeriodS = 1200.0;  ///< ...and comes back within this period
  double swellAmplitudeM = 1.5;
  double swellPeriodS = 60.0;
  FaultPlan faults;
  std::uint64_t seed = 1;
};

inline constexpr double kEchoMaxRateHz = 50.0;

class EchoSounderModel final : public DeviceModel {
 public:
  explicit EchoSounderModel(const EchoSettings& settings);

  /// The control opens the sounder's port at 9600 baud.
  int BaudRate() const override { return 9600; }

  /// Depth below the transducer `seconds` after the start, metres (never below 0.3 m).
  double DepthAt(double seconds) const noexcept;

  /// Sentences sent so far.
  std::int64_t SentencesSent() const noexcept { return nextIndex_; }

 protected:
  void Advance(std::int64_t nowMs) override;
  void Accept(std::span<const std::uint8_t> /*fromHost*/, std::int64_t /*nowMs*/) override {}

 private:
  void EmitSentence(std::int64_t index);
  std::int64_t DueMs(std::int64_t index) const noexcept;

  EchoSettings settings_;
  std::int64_t nextIndex_ = 0;
};

}  // namespace kvora::sim
