// What both simulated GPS receivers measure at one epoch: where they are, what time it is,
// the sky, the receiver clock and the per-satellite measurements that follow from them.
#pragma once

#include <array>
#include <cstdint>

#include "sim/device_model.hpp"
#include "sim/session_errors.hpp"
#include "sim/sky.hpp"
#include "sim/trajectory.hpp"

namespace kvora::sim {

/// Elevation above which a satellite is tracked, degrees.
inline constexpr double kTrackMaskDeg = 5.0;

/// Height of the geoid above the ellipsoid where the receivers run, metres (about that of
/// the Brazilian coast); mean-sea-level heights are the ellipsoid height minus this.
inline constexpr double kGeoidSeparationM = -5.0;

/// The receiver's clock: it starts `initialBiasS` ahead of GPS time, runs fast by `driftSps`,
/// and is stepped back by `stepS` whenever its bias reaches `limitS`, as receivers keep theirs
/// within a window.
struct ClockModel {
  double initialBiasS = 2.0e-4;
  double driftSps = 8.0e-8;
  double limitS = 1.0e-3;
  double stepS = 1.0e-3;

  /// The bias `elapsedS` after model time 0.
  double BiasAt(double elapsedS) const noexcept;
};

/// SiRF receivers: a free-running oscillator some 57 ppm fast (about 90 kHz at L1); the bias
/// runs up to 150 ms and is stepped back by 100 ms.
ClockModel SirfClock() noexcept;
/// Garmin receivers: a small drift, the bias steered back by whole milliseconds.
ClockModel GarminClock() noexcept;

/// What shapes the measurements besides the geometry.
struct Physics {
  ClockModel clock;
  double codeNoiseM = 0.0;  ///< standard deviation of the pseudorange noise, metres
  std::uint64_t seed = 1;
  SessionErrors session;  ///< what the broadcast message does not describe
};

/// One satellite's measurements at an epoch.
struct Measurement {
  /// Light travel distance plus c times the clock bias, the session's errors and noise.
  double pseudorangeM = 0.0;
  double carrierPhaseM = 0.0;  ///< accumulated carrier range since the start of tracking
  double carrierCycles = 0.0;  ///< the same in L1 cycles
  double dopplerMps = 0.0;     ///< pseudorange rate
  std::uint32_t timeInTrackMs = 0;
};

/// One whole-second epoch of the receiver.
struct Epoch {
  std::int64_t gpsMs = 0;  ///< GPS time since the GPS epoch, milliseconds
  int week = 0;            ///< full GPS week (not folded to 10 bits)
  std::int64_t towMs = 0;  ///< time of week, milliseconds
  TrajectoryPoint where;
  /// Where the receiver's own fix puts it: `where`, moved by what the session's errors do to a
  /// least-squares fix over the satellites used that applies the broadcast ionosphere.
  TrajectoryPoint fix;
  Sky sky;
  double clockBiasS = 0.0;                               ///< receiver clock ahead of GPS time
  double clockDriftSps = 0.0;                            ///< its rate, seconds per second
  std::array<Measurement, kMaxChannels> measurements{};  ///< by tracked index
};

/// The receiver along its trajectory. It remembers when each satellite came into track, so
/// epochs must be asked for in increasing time.
class Receiver {
 public:
  Receiver(const Trajectory& trajectory, std::int64_t startGpsMs,
           const Physics& physics = {}) noexcept
      : trajectory_(trajectory), startGpsMs_(startGpsMs), physics_(physics), noise_(physics.seed) {
    trackStartMs_.fill(-1);
  }

  /// The epoch at GPS time `gpsMs`, satellites above `navMaskDeg` used in the fix.
  Epoch At(std::int64_t gpsMs, double navMaskDeg) noexcept;

  std::int64_t StartGpsMs() const noexcept { return startGpsMs_; }
  const Trajectory& Path() const noexcept { return trajectory_; }
  const Physics& Model() const noexcept { return physics_; }

 private:
  static constexpr int kPrnSlots = 33;  // PRN 1..32, index by PRN

  double Gaussian() noexcept;

  Trajectory trajectory_;
  std::int64_t startGpsMs_;
  Physics physics_;
  Rng noise_;
  std::array<std::int64_t, kPrnSlots> trackStartMs_{};
  std::array<double, kPrnSlots> phaseOffsetM_{};
};

}  // namespace kvora::sim
