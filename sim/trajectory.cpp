// Straight-run trajectory and GPS calendar for the simulated receivers.
// Geodetic to ECEF is the closed form (e.g. Hofmann-Wellenhof et al., GNSS, 2008, 5.6.1);
// the calendar is Hinnant's days-from-civil algorithm and its inverse.
#include "sim/trajectory.hpp"

#include <cmath>
#include <numbers>

namespace kvora::sim {

namespace {

constexpr double kA = 6378137.0;            // WGS 84 semi-major axis, metres
constexpr double kF = 1.0 / 298.257223563;  // WGS 84 flattening
constexpr double kE2 = kF * (2.0 - kF);     // first eccentricity squared
constexpr double kDeg = std::numbers::pi / 180.0;

}  // namespace

Ecef GeodeticToEcef(const Geodetic& g) noexcept {
  const double sinLat = std::sin(g.latRad);
  const double cosLat = std::cos(g.latRad);
  const double n = kA / std::sqrt(1.0 - kE2 * sinLat * sinLat);
  return Ecef{(n + g.heightM) * cosLat * std::cos(g.lonRad),
              (n + g.heightM) * cosLat * std::sin(g.lonRad),
              (n * (1.0 - kE2) + g.heightM) * sinLat};
}

Ecef EnuToEcef(double latRad, double lonRad, double east, double north, double up) noexcept {
  const double sl = std::sin(latRad), cl = std::cos(latRad);
  const double so = std::sin(lonRad), co = std::cos(lonRad);
  return Ecef{-so * east - sl * co * north + cl * co * up,
              co * east - sl * so * north + cl * so * up, cl * north + sl * up};
}

Geodetic OffsetEnu(const Geodetic& g, double east, double north, double up) noexcept {
  const double sinLat = std::sin(g.latRad);
  const double w = std::sqrt(1.0 - kE2 * sinLat * sinLat);
  const double primeVertical = kA / w;                     // N
  const double meridian = kA * (1.0 - kE2) / (w * w * w);  // M
  return Geodetic{g.latRad + north / (meridian + g.heightM),
                  g.lonRad + east / ((primeVertical + g.heightM) * std::cos(g.latRad)),
                  g.heightM + up};
}

namespace {

// Where a stop-and-go receiver is `seconds` after the start, metres east and north of the start
// point, and its velocity.
void StopAndGo(const Trajectory& t, double seconds, double& east, double& north, double& eastMps,
               double& northMps) noexcept {
  double e = 0.0, n = 0.0, clock = 0.0;
  eastMps = northMps = 0.0;
  for (const Stop& s : t.stops) {
    const double de = s.eastM - e, dn = s.northM - n;
    const double distance = std::hypot(de, dn);
    const double walkS = t.speedMps > 0.0 ? distance / t.speedMps : 0.0;
    if (seconds < clock + walkS) {
      const double f = (seconds - clock) / walkS;
      east = e + f * de;
      north = n + f * dn;
      eastMps = de / walkS;
      northMps = dn / walkS;
      return;
    }
    clock += walkS;
    e = s.eastM;
    n = s.northM;
    if (seconds < clock + s.durationS) break;
    clock += s.durationS;
  }
  east = e;
  north = n;
}

}  // namespace

TrajectoryPoint PositionAt(const Trajectory& t, double seconds) noexcept {
  const Geodetic start{t.startLatDeg * kDeg, t.startLonDeg * kDeg, t.startHeightM};
  TrajectoryPoint p;
  double eastM = 0.0, northM = 0.0;
  if (t.stops.empty()) {
    const double heading = t.headingDeg * kDeg;
    p.eastMps = t.speedMps * std::sin(heading);
    p.northMps = t.speedMps * std::cos(heading);
    northM = p.northMps * seconds;
    eastM = p.eastMps * seconds;
  } else {
    StopAndGo(t, seconds, eastM, northM, p.eastMps, p.northMps);
  }
  p.upMps = 0.0;
  // The run lies on the start point's tangent plane, with the radii of curvature there.
  p.geodetic = OffsetEnu(start, eastM, northM, 0.0);
  p.geodetic.heightM = t.startHeightM;
  p.position = GeodeticToEcef(p.geodetic);
  p.velocity = EnuToEcef(p.geodetic.latRad, p.geodetic.lonRad, p.eastMps, p.northMps, p.upMps);
  return p;
}

CivilTime UtcFromGpsMs(std::int64_t gpsMs) noexcept {
  const std::int64_t unixMs = gpsMs - kGpsLeapSeconds * 1000 + kGpsEpochDays * 86400000;
  std::int64_t days = unixMs / 86400000;
  std::int64_t msOfDay = unixMs % 86400000;
  if (msOfDay < 0) {
    msOfDay += 86400000;
    --days;
  }
  // Civil from days (Hinnant).
  const std::int64_t z = days + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
  CivilTime c;
  c.year = static_cast<int>(yoe + era * 400 + (m <= 2 ? 1 : 0));
  c.month = static_cast<int>(m);
  c.day = static_cast<int>(d);
  c.hour = static_cast<int>(msOfDay / 3600000);
  c.minute = static_cast<int>(msOfDay / 60000 % 60);
  c.second = static_cast<int>(msOfDay / 1000 % 60);
  c.millisecond = static_cast<int>(msOfDay % 1000);
  return c;
}

}  // namespace kvora::sim
