// The sky over the simulated receivers: a 30-satellite constellation on circular orbits (six
// planes at 55 degrees, 26 560 km from the Earth's centre) that a broadcast ephemeris describes
// exactly, seen from the receiver with the geometric range at the signal's transmit time (light
// time and the Earth's rotation during it), signal strength tied to elevation and the dilutions
// of precision of the satellites used.
#pragma once

#include <array>

#include "sim/trajectory.hpp"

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
  double rangeM = 0.0;        ///< light travel distance, transmit to reception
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

/// Inverts the symmetric 4x4 matrix `m` in place (Gauss-Jordan); false when it is singular.
bool InvertNormal4(std::array<std::array<double, 4>, 4>& m) noexcept;

/// PRN of constellation slot 0..kConstellationSize-1.
int SatellitePrn(int slot) noexcept;

inline constexpr double kOrbitRadiusM = 26559700.0;        // GPS semi-major axis
inline constexpr double kEarthGm = 3.986005e14;            // WGS 84 GM, m^3/s^2
inline constexpr double kEarthRotation = 7.2921151467e-5;  // WGS 84, rad/s
inline constexpr double kSecondsPerWeek = 604800.0;

/// A slot's circular orbit as a broadcast ephemeris gives it at reference time `toe` (seconds
/// of GPS week `week`): eccentricity, perigee, rates and harmonic terms all zero.
struct Orbit {
  double sqrtA = 0.0;        ///< square root of the semi-major axis, sqrt(m)
  double inclination = 0.0;  ///< rad
  double omega0 = 0.0;       ///< longitude of the ascending node at the start of the week, rad
  double m0 = 0.0;           ///< mean anomaly at toe, rad
};
Orbit SatelliteOrbit(int slot, int week, double toe) noexcept;

/// Position of constellation slot `slot` at GPS week `week`, `tow` seconds, ECEF metres.
Ecef SatellitePosition(int slot, int week, double tow) noexcept;

/// Light travel distance from slot `slot` to a receiver at `receiver` that takes the signal at
/// GPS week `week`, `tow` seconds: the satellite at transmit time, turned by the Earth's rotation
/// during the flight into the frame of the reception instant.
double TransmitRange(int slot, int week, double tow, const Ecef& receiver) noexcept;

/// The sky over a receiver at `at` (its ECEF `position`, moving with `velocity`) at GPS week
/// `week`, `tow` seconds. Masks in degrees.
Sky ComputeSky(const Geodetic& at, const Ecef& position, const Ecef& velocity, int week, double tow,
               double trackMaskDeg, double navMaskDeg) noexcept;

}  // namespace kvora::sim
