// A plausible sky for the simulated receivers: a 30-satellite constellation on circular orbits
// (six planes at 55 degrees, 26 560 km from the Earth's centre), seen from the receiver, with
// azimuths and elevations that drift as the real ones do, signal strength tied to elevation
// and the dilutions of precision of the satellites used.
#pragma once

#include <array>

#include "tools/sim/trajectory.hpp"

namespace kvora::sim {

/// Receiver channels: the SiRF and Garmin receivers modelled track twelve satellites.
inline constexpr int kMaxChannels = 12;
/// Satellites in the simulated constellation.
inline constexpr int kConstellationSize = 30;
inline constexpr double kSpeedOfLightMps = 299792458.0;
/// GPS L1 carrier wavelength, metres (c / 1575.42 MHz).
inline constexpr double kL1WavelengthM = kSpeedOfLightMps / 1575.42e6;

struct SatelliteView {
  int prn = 0;
  double azimuthDeg = 0.0;    ///< [0, 360), clockwise from north
  double elevationDeg = 0.0;  ///< above the local horizon
  double rangeM = 0.0;        ///< geometric distance receiver to satellite
  double rangeRateMps = 0.0;  ///< its rate of change
  Ecef position;              ///< satellite, ECEF metres
  double cn0DbHz = 0.0;       ///< carrier-to-noise density, from the elevation
};

struct Sky {
  /// Satellites above the tracking mask, highest first, at most kMaxChannels.
  std::array<SatelliteView, kMaxChannels> tracked{};
  int trackedCount = 0;
  /// The first `usedCount` tracked satellites (those above the navigation mask) make the fix.
  int usedCount = 0;
  double hdop = 99.9;  ///< 99.9 when fewer than four satellites are used
  double vdop = 99.9;
  double pdop = 99.9;
};

/// PRN of constellation slot 0..kConstellationSize-1.
int SatellitePrn(int slot) noexcept;

/// Position of constellation slot `slot` at `gpsSeconds` since the GPS epoch, ECEF metres.
Ecef SatellitePosition(int slot, double gpsSeconds) noexcept;

/// The sky over a receiver at `at` (its ECEF `position`, moving with `velocity`) at
/// `gpsSeconds`. Masks in degrees.
Sky ComputeSky(const Geodetic& at, const Ecef& position, const Ecef& velocity, double gpsSeconds,
               double trackMaskDeg, double navMaskDeg) noexcept;

}  // namespace kvora::sim
