// Receiver clock and measurements. The clock runs fast by 80 ns/s and is steered back by
// whole milliseconds, as SiRF and Garmin receivers do, so its bias stays within [0, 1 ms).
#include "tools/sim/receiver.hpp"

#include <cmath>

namespace kvora::sim {

namespace {

constexpr double kInitialBiasS = 2.0e-4;
constexpr double kDriftSps = 8.0e-8;
constexpr double kSteerStepS = 1.0e-3;

}  // namespace

Epoch Receiver::At(std::int64_t gpsMs, double navMaskDeg) noexcept {
  Epoch e;
  e.gpsMs = gpsMs;
  e.week = static_cast<int>(gpsMs / kMsPerWeek);
  e.towMs = gpsMs % kMsPerWeek;
  const double elapsedS = static_cast<double>(gpsMs - startGpsMs_) / 1000.0;
  e.where = PositionAt(trajectory_, elapsedS);
  const double gpsSeconds = static_cast<double>(gpsMs) / 1000.0;
  e.sky = ComputeSky(e.where.geodetic, e.where.position, e.where.velocity, gpsSeconds,
                     kTrackMaskDeg, navMaskDeg);
  e.clockBiasS = std::fmod(kInitialBiasS + kDriftSps * elapsedS, kSteerStepS);
  e.clockDriftSps = kDriftSps;

  std::array<bool, kPrnSlots> seen{};
  for (int i = 0; i < e.sky.trackedCount; ++i) {
    const SatelliteView& v = e.sky.tracked[static_cast<std::size_t>(i)];
    const auto prn = static_cast<std::size_t>(v.prn);
    if (prn >= kPrnSlots) continue;
    seen[prn] = true;
    Measurement& m = e.measurements[static_cast<std::size_t>(i)];
    m.pseudorangeM = v.rangeM + kSpeedOfLightMps * e.clockBiasS;
    m.dopplerMps = v.rangeRateMps + kSpeedOfLightMps * e.clockDriftSps;
    if (trackStartMs_[prn] < 0) {
      // A new track starts its carrier count near zero: whole cycles of the first range drop.
      trackStartMs_[prn] = gpsMs;
      phaseOffsetM_[prn] = std::floor(m.pseudorangeM / kL1WavelengthM) * kL1WavelengthM;
    }
    m.carrierPhaseM = m.pseudorangeM - phaseOffsetM_[prn];
    m.carrierCycles = m.carrierPhaseM / kL1WavelengthM;
    const std::int64_t inTrack = gpsMs - trackStartMs_[prn];
    m.timeInTrackMs = static_cast<std::uint32_t>(inTrack > 0xFFFFFFFF ? 0xFFFFFFFF : inTrack);
  }
  for (std::size_t prn = 0; prn < kPrnSlots; ++prn) {
    if (!seen[prn]) trackStartMs_[prn] = -1;
  }
  return e;
}

}  // namespace kvora::sim
