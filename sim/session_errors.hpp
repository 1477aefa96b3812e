// What the signals of one simulated session carry that the broadcast message does not describe:
// an ionosphere stronger than the broadcast (Klobuchar) model and moving in a slow wave, and
// errors of each satellite's orbit and clock. They are functions of the session seed, the
// satellite and the time alone, so every receiver simulated with one seed (a base and a rover
// run at once, or one after the other) sees the same errors, as real receivers near each other
// do, and differential processing removes them.
#pragma once

#include <array>
#include <cstdint>

#include "sim/trajectory.hpp"

namespace kvora::sim {

/// The broadcast ionosphere model the navigation file carries (ION ALPHA, seconds and seconds
/// per semicircle to the third; ION BETA, seconds to the same powers): a lively day.
inline constexpr std::array<double, 4> kIonAlpha = {1.118e-8, 2.235e-8, -5.960e-8, -1.192e-7};
inline constexpr std::array<double, 4> kIonBeta = {1.004e5, 1.311e5, -1.311e5, -5.243e5};

struct SessionErrors {
  /// 0: none, the sky exactly as the navigation file describes it (no ionosphere either).
  std::uint64_t seed = 0;
  bool Active() const noexcept { return seed != 0; }
};

/// The errors on one satellite's signal at one receiver and instant, metres.
struct SignalErrors {
  double ionosphereM = 0.0;           ///< L1 delay of the code (the phase is advanced by the same)
  double broadcastIonosphereM = 0.0;  ///< what the broadcast model says of it
  double orbitM = 0.0;                ///< the satellite's orbit error along the line of sight
  double clockM = 0.0;                ///< the satellite clock's error times c
  /// What a receiver that applies the broadcast model is left with on its code.
  double UnmodelledM() const noexcept {
    return ionosphereM - broadcastIonosphereM + orbitM + clockM;
  }
};

/// The broadcast model's L1 delay (Klobuchar), metres, for a receiver at `at` looking at
/// azimuth `azimuthDeg`, elevation `elevationDeg`, at GPS time of week `towS`.
double BroadcastIonosphereM(const Geodetic& at, double azimuthDeg, double elevationDeg,
                            double towS) noexcept;

/// The errors of satellite `prn` seen from `at` (ECEF `position`) in the direction of the
/// satellite at ECEF `satellite`, at `gpsS` seconds since the GPS epoch. All zero when the
/// session has none.
SignalErrors ErrorsOf(const SessionErrors& session, int prn, double gpsS, const Geodetic& at,
                      const Ecef& position, const Ecef& satellite, double azimuthDeg,
                      double elevationDeg) noexcept;

}  // namespace kvora::sim
