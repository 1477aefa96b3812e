// Where the simulated receiver is and what time it is: a straight run from a start point at a
// constant speed and heading over the WGS 84 ellipsoid, or a stop-and-go survey (occupations of
// set lengths at points, walks between), and GPS time with its calendar.
// Independent of the project's geodesy on purpose: the simulator is the decoders' oracle.
#pragma once

#include <cstdint>
#include <vector>

namespace kvora::sim {

/// Earth-centred, Earth-fixed coordinates or vector, metres (or metres per second).
struct Ecef {
  double xM = 0.0;
  double yM = 0.0;
  double zM = 0.0;
};

/// Latitude and longitude in radians, height above the WGS 84 ellipsoid in metres.
struct Geodetic {
  double latRad = 0.0;
  double lonRad = 0.0;
  double heightM = 0.0;
};

/// WGS 84 geodetic to ECEF (closed form).
Ecef GeodeticToEcef(const Geodetic& g) noexcept;

/// A local east/north/up vector at (latRad, lonRad) turned into ECEF axes.
Ecef EnuToEcef(double latRad, double lonRad, double east, double north, double up) noexcept;

/// A Geodetic point moved by a local east/north/up offset in metres (the radii of curvature at
/// the point; ample for offsets of kilometres).
Geodetic OffsetEnu(const Geodetic& g, double east, double north, double up) noexcept;

/// One occupation of a stop-and-go survey: a point east and north of the start, metres, and how
/// long the receiver stays there, seconds.
struct Stop {
  double eastM = 0.0;
  double northM = 0.0;
  double durationS = 0.0;
};

/// The simulated run: start point (degrees, degrees, metres), speed (m/s), heading (degrees
/// clockwise from north). The default lies in Guanabara Bay, a survey launch at 1.5 m/s.
/// With stops, the receiver walks at the speed from the start to each stop in turn and stays
/// there for its duration (the heading is not used); after the last one it stays there.
struct Trajectory {
  double startLatDeg = -22.87;
  double startLonDeg = -43.16;
  double startHeightM = 3.0;
  double speedMps = 1.5;
  double headingDeg = 60.0;
  std::vector<Stop> stops;
};

/// The receiver at one instant.
struct TrajectoryPoint {
  Geodetic geodetic;
  Ecef position;  ///< metres
  Ecef velocity;  ///< metres per second, ECEF axes
  double eastMps = 0.0;
  double northMps = 0.0;
  double upMps = 0.0;
};

/// The receiver `seconds` after the start: the run is laid out on the start point's tangent
/// plane with the ellipsoid's radii of curvature there (ample for runs of tens of kilometres).
TrajectoryPoint PositionAt(const Trajectory& t, double seconds) noexcept;

/// GPS time runs ahead of UTC by the leap seconds since 1980: 18 since 2017-01-01.
inline constexpr int kGpsLeapSeconds = 18;
inline constexpr std::int64_t kMsPerWeek = 604800000;

/// Days from 1970-01-01 to the civil date (proleptic Gregorian), negative before.
constexpr std::int64_t DaysFromCivil(std::int64_t y, int m, int d) noexcept {
  y -= m <= 2 ? 1 : 0;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

/// Days from 1970-01-01 to the GPS epoch, 1980-01-06.
inline constexpr std::int64_t kGpsEpochDays = DaysFromCivil(1980, 1, 6);

/// Milliseconds of GPS time since the GPS epoch at the given UTC instant.
constexpr std::int64_t GpsMsFromUtc(int year, int month, int day, int hour, int minute,
                                    int second) noexcept {
  return ((DaysFromCivil(year, month, day) - kGpsEpochDays) * 86400 + hour * 3600 + minute * 60 +
          second + kGpsLeapSeconds) *
         1000;
}

/// Milliseconds of GPS time since the GPS epoch at a Unix time in milliseconds.
constexpr std::int64_t GpsMsFromUnixMs(std::int64_t unixMs) noexcept {
  return unixMs - kGpsEpochDays * 86400000 + kGpsLeapSeconds * 1000;
}

/// Where model time 0 falls when nothing else is said: 2024-05-15 12:00:00 UTC.
inline constexpr std::int64_t kDefaultStartGpsMs = GpsMsFromUtc(2024, 5, 15, 12, 0, 0);

/// UTC calendar fields of a GPS instant.
struct CivilTime {
  int year = 0;
  int month = 0;
  int day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
  int millisecond = 0;
};
CivilTime UtcFromGpsMs(std::int64_t gpsMs) noexcept;

}  // namespace kvora::sim
