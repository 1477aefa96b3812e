// Receiver clock and measurements. Each epoch is a whole millisecond of GPS time at which the
// receiver measures; its clock then reads GPS time plus the bias, so every range carries c times
// the bias, and the carrier phase follows the noiseless range of the same instant. The session's
// errors delay code and phase alike, except the ionosphere, which advances the phase.
#include "sim/receiver.hpp"

#include <cmath>

namespace kvora::sim {

namespace {
constexpr double kDegToRad = 3.14159265358979323846 / 180.0;
}  // namespace

double ClockModel::BiasAt(double elapsedS) const noexcept {
  const double free = initialBiasS + driftSps * elapsedS;
  if (stepS <= 0.0 || free < limitS) return free;
  // Steps taken so far: each one when the bias reached the limit.
  const double steps = std::floor((free - limitS) / stepS) + 1.0;
  return free - steps * stepS;
}

ClockModel SirfClock() noexcept { return ClockModel{0.095, 5.7e-5, 0.150, 0.100}; }

ClockModel GarminClock() noexcept { return ClockModel{2.0e-4, 8.0e-8, 1.0e-3, 1.0e-3}; }

double Receiver::Gaussian() noexcept {
  // Box-Muller; 1 - Unit() lies in (0, 1], so the logarithm is finite.
  const double u = 1.0 - noise_.Unit();
  const double v = noise_.Unit();
  return std::sqrt(-2.0 * std::log(u)) * std::cos(2.0 * 3.14159265358979323846 * v);
}

Epoch Receiver::At(std::int64_t gpsMs, double navMaskDeg) noexcept {
  Epoch e;
  e.gpsMs = gpsMs;
  e.week = static_cast<int>(gpsMs / kMsPerWeek);
  e.towMs = gpsMs % kMsPerWeek;
  const double elapsedS = static_cast<double>(gpsMs - startGpsMs_) / 1000.0;
  e.where = PositionAt(trajectory_, elapsedS);
  const double tow = static_cast<double>(e.towMs) / 1000.0;
  e.sky = ComputeSky(e.where.geodetic, e.where.position, e.where.velocity, e.week, tow,
                     kTrackMaskDeg, navMaskDeg);
  e.clockBiasS = physics_.clock.BiasAt(elapsedS);
  e.clockDriftSps = physics_.clock.driftSps;

  std::array<bool, kPrnSlots> seen{};
  const double gpsS = static_cast<double>(gpsMs) / 1000.0;
  // The receiver's own fix: least squares over the satellites used, on what the broadcast
  // model leaves of the errors (rows: minus the unit vector to the satellite, east, north, up;
  // then the clock).
  std::array<std::array<double, 4>, 4> normal{};
  std::array<double, 4> rhs{};
  for (int i = 0; i < e.sky.trackedCount; ++i) {
    const SatelliteView& v = e.sky.tracked[static_cast<std::size_t>(i)];
    const auto prn = static_cast<std::size_t>(v.prn);
    if (prn >= kPrnSlots) continue;
    seen[prn] = true;
    const SignalErrors err = ErrorsOf(physics_.session, v.prn, gpsS, e.where.geodetic,
                                      e.where.position, v.position, v.azimuthDeg, v.elevationDeg);
    Measurement& m = e.measurements[static_cast<std::size_t>(i)];
    const double clean = v.rangeM + kSpeedOfLightMps * e.clockBiasS + err.orbitM + err.clockM;
    m.pseudorangeM = clean + err.ionosphereM;
    if (physics_.codeNoiseM > 0.0) m.pseudorangeM += physics_.codeNoiseM * Gaussian();
    m.dopplerMps = v.rangeRateMps + kSpeedOfLightMps * e.clockDriftSps;
    const double carrier = clean - err.ionosphereM;
    if (trackStartMs_[prn] < 0) {
      // A new track starts its carrier count near zero: whole cycles of the first range drop.
      trackStartMs_[prn] = gpsMs;
      phaseOffsetM_[prn] = std::floor(carrier / kL1WavelengthM) * kL1WavelengthM;
    }
    m.carrierPhaseM = carrier - phaseOffsetM_[prn];
    m.carrierCycles = m.carrierPhaseM / kL1WavelengthM;
    const std::int64_t inTrack = gpsMs - trackStartMs_[prn];
    m.timeInTrackMs = static_cast<std::uint32_t>(inTrack > 0xFFFFFFFF ? 0xFFFFFFFF : inTrack);
    if (i < e.sky.usedCount) {
      const double el = v.elevationDeg * kDegToRad, az = v.azimuthDeg * kDegToRad;
      const std::array<double, 4> g = {-std::cos(el) * std::sin(az), -std::cos(el) * std::cos(az),
                                       -std::sin(el), 1.0};
      const double r = err.UnmodelledM();
      for (std::size_t a = 0; a < 4; ++a) {
        rhs[a] += g[a] * r;
        for (std::size_t b = 0; b < 4; ++b) normal[a][b] += g[a] * g[b];
      }
    }
  }
  e.fix = e.where;
  if (physics_.session.Active() && e.sky.usedCount >= 4 && InvertNormal4(normal)) {
    std::array<double, 3> enu{};
    for (std::size_t a = 0; a < 3; ++a) {
      for (std::size_t b = 0; b < 4; ++b) enu[a] += normal[a][b] * rhs[b];
    }
    e.fix.geodetic = OffsetEnu(e.where.geodetic, enu[0], enu[1], enu[2]);
    e.fix.position = GeodeticToEcef(e.fix.geodetic);
  }
  for (std::size_t prn = 0; prn < kPrnSlots; ++prn) {
    if (!seen[prn]) trackStartMs_[prn] = -1;
  }
  return e;
}

}  // namespace kvora::sim
