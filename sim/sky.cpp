// Circular-orbit constellation and the sky it makes over the receiver. Orbits are Keplerian
// circles in an inertial frame turned into ECEF by the Earth's rotation, computed the way a
// post-processor evaluates a broadcast ephemeris, so that the navigation file written from them
// reproduces the simulated ranges to the millimetre.
#include "sim/sky.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace kvora::sim {

namespace {

constexpr double kPi = std::numbers::pi;
constexpr double kDeg = kPi / 180.0;
constexpr double kInclination = 55.0 * kDeg;
constexpr int kPlanes = 6;
constexpr int kPerPlane = kConstellationSize / kPlanes;

// PRNs by slot, plane after plane; 4 and 30 are not in orbit.
constexpr std::array<int, kConstellationSize> kPrns = {2,  13, 25, 16, 5,  7,  19, 1,  28, 22,
                                                       11, 3,  29, 17, 24, 6,  21, 14, 32, 9,
                                                       15, 27, 8,  20, 12, 10, 26, 18, 31, 23};

// Kepler's third law for a circle, in radians per second. One radius serves the whole
// constellation, so every slot shares this rate.
double MeanMotion() noexcept {
  return std::sqrt(kEarthGm / (kOrbitRadiusM * kOrbitRadiusM * kOrbitRadiusM));
}

}  // namespace

// Gauss-Jordan elimination on the matrix with an identity appended; once the left half has become
// the identity, the right half holds the inverse. The result is copied back only at the end, so a
// false return leaves m as it was.
bool InvertNormal4(std::array<std::array<double, 4>, 4>& m) noexcept {
  std::array<std::array<double, 8>, 4> a{};
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 4; ++c) a[r][c] = m[r][c];
    a[r][4 + r] = 1.0;
  }
  for (int c = 0; c < 4; ++c) {
    // Taking the largest remaining entry of the column as pivot limits rounding error and gets
    // past a zero on the diagonal. If even that one is below 1e-12, the matrix counts as singular.
    int pivot = c;
    for (int r = c + 1; r < 4; ++r) {
      if (std::fabs(a[r][c]) > std::fabs(a[pivot][c])) pivot = r;
    }
    if (std::fabs(a[pivot][c]) < 1e-12) return false;
    std::swap(a[c], a[pivot]);
    const double inv = 1.0 / a[c][c];
    for (double& v : a[c]) v *= inv;
    for (int r = 0; r < 4; ++r) {
      if (r == c) continue;
      // The factor is saved first because the inner loop overwrites a[r][c] when k reaches c.
      const double f = a[r][c];
      for (int k = 0; k < 8; ++k) a[r][k] -= f * a[c][k];
    }
  }
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 4; ++c) m[r][c] = a[r][4 + c];
  }
  return true;
}

namespace {

// The slot must lie in 0 to kConstellationSize - 1, since it indexes the table directly.
int SatellitePrnOf(int slot) noexcept { return kPrns[static_cast<std::size_t>(slot)]; }

// Integer division picks the plane. With five slots to a plane, slot 7 is in plane 1, so its node
// is at 77 degrees and its phase at 2 * 72 + 12 = 156 degrees.
double Raan(int slot) noexcept { return ((slot / kPerPlane) * 60.0 + 17.0) * kDeg; }
double Phase(int slot) noexcept {
  return ((slot % kPerPlane) * 72.0 + (slot / kPerPlane) * 12.0) * kDeg;
}
// fmod keeps the sign of its argument, so a negative remainder is lifted by a full turn: -90
// degrees becomes 270.
double Wrap(double a) noexcept {
  a = std::fmod(a, 2.0 * kPi);
  return a < 0 ? a + 2.0 * kPi : a;
}

}  // namespace

int SatellitePrn(int slot) noexcept { return SatellitePrnOf(slot); }

// omega0 is the node's Earth-fixed longitude at the start of the week and does not depend on toe,
// while m0 is carried forward to toe. Both angles depend on the absolute week number, so all
// callers must count weeks the same way.
Orbit SatelliteOrbit(int slot, int week, double toe) noexcept {
  const double weekStart = static_cast<double>(week) * kSecondsPerWeek;
  Orbit o;
  o.sqrtA = std::sqrt(kOrbitRadiusM);
  o.inclination = kInclination;
  o.omega0 = Wrap(Raan(slot) - std::fmod(kEarthRotation * weekStart, 2.0 * kPi));
  o.m0 = Wrap(Phase(slot) + std::fmod(MeanMotion() * weekStart, 2.0 * kPi) + MeanMotion() * toe);
  return o;
}

// The angles are linear in tow, so a tow slightly below zero or past the week's end simply
// continues the orbit and needs no change of week.
Ecef SatellitePosition(int slot, int week, double tow) noexcept {
  // As a receiver evaluates an ephemeris whose reference time is the start of the week.
  const Orbit o = SatelliteOrbit(slot, week, 0.0);
  const double u = o.m0 + MeanMotion() * tow;
  const double node = o.omega0 - kEarthRotation * tow;
  const double cu = std::cos(u), su = std::sin(u);
  const double cn = std::cos(node), sn = std::sin(node);
  const double ci = std::cos(o.inclination), si = std::sin(o.inclination);
  return Ecef{kOrbitRadiusM * (cu * cn - su * ci * sn), kOrbitRadiusM * (cu * sn + su * ci * cn),
              kOrbitRadiusM * su * si};
}

// Solves for the light travel time by iteration: each round places the satellite where it was one
// flight time before reception at tow, and the new range gives the next flight time.
double TransmitRange(int slot, int week, double tow, const Ecef& r) noexcept {
  double flight = 0.075;  // seconds; three rounds settle it far below a millimetre
  double range = 0.0;
  for (int i = 0; i < 4; ++i) {
    const Ecef s = SatellitePosition(slot, week, tow - flight);
    // The position is in the Earth-fixed frame of the transmit moment. Turning it by the Earth's
    // rotation during the flight brings it into the frame of reception; without this, ranges would
    // be off by up to tens of metres.
    const double turn = kEarthRotation * flight;
    const double x = std::cos(turn) * s.xM + std::sin(turn) * s.yM;
    const double y = -std::sin(turn) * s.xM + std::cos(turn) * s.yM;
    const double dx = x - r.xM, dy = y - r.yM, dz = s.zM - r.zM;
    range = std::sqrt(dx * dx + dy * dy + dz * dz);
    flight = range / kSpeedOfLightMps;
  }
  return range;
}

Sky ComputeSky(const Geodetic& at, const Ecef& position, const Ecef& velocity, int week, double tow,
               double trackMaskDeg, double navMaskDeg) noexcept {
  const double sl = std::sin(at.latRad), cl = std::cos(at.latRad);
  const double so = std::sin(at.lonRad), co = std::cos(at.lonRad);

  std::array<SatelliteView, kConstellationSize> above{};
  std::array<std::array<double, 3>, kConstellationSize> lineOfSight{};  // unit ENU
  int count = 0;
  for (int slot = 0; slot < kConstellationSize; ++slot) {
    // Look angles, dilution figures and the reported position use the satellite at tow itself;
    // only rangeM and the rate account for light travel time.
    const Ecef s = SatellitePosition(slot, week, tow);
    const double dx = s.xM - position.xM, dy = s.yM - position.yM, dz = s.zM - position.zM;
    const double geometric = std::sqrt(dx * dx + dy * dy + dz * dz);
    const double e = -so * dx + co * dy;
    const double n = -sl * co * dx - sl * so * dy + cl * dz;
    const double u = cl * co * dx + cl * so * dy + sl * dz;
    const double elevation = std::asin(u / geometric) / kDeg;
    if (elevation < trackMaskDeg) continue;
    // East comes first so that the angle runs clockwise from north: due east gives 90, due west
    // gives -90 and then 270.
    double azimuth = std::atan2(e, n) / kDeg;
    if (azimuth < 0.0) azimuth += 360.0;

    // Range rate from the light travel distances half a second either side, the receiver
    // moving on with its velocity.
    auto at = [&](double dt) {
      return Ecef{position.xM + velocity.xM * dt, position.yM + velocity.yM * dt,
                  position.zM + velocity.zM * dt};
    };
    const double range = TransmitRange(slot, week, tow, position);
    // The two ranges lie exactly one second apart, so their difference is already in metres per
    // second, positive when receding. Another step would need a division.
    const double rate = TransmitRange(slot, week, tow + 0.5, at(0.5)) -
                        TransmitRange(slot, week, tow - 0.5, at(-0.5));

    SatelliteView& v = above[static_cast<std::size_t>(count)];
    v.prn = SatellitePrn(slot);
    v.azimuthDeg = azimuth;
    v.elevationDeg = elevation;
    v.rangeM = range;
    v.rangeRateMps = rate;
    v.position = s;
    // Gives 30 dB-Hz at the horizon, 39 at 30 degrees and 48 at the zenith.
    v.cn0DbHz = 30.0 + 18.0 * std::sin(elevation * kDeg);
    lineOfSight[static_cast<std::size_t>(count)] = {e / geometric, n / geometric, u / geometric};
    ++count;
  }

  // Indices are sorted instead of the views so that above and lineOfSight stay paired.
  std::array<int, kConstellationSize> order{};
  for (int i = 0; i < count; ++i) order[static_cast<std::size_t>(i)] = i;
  std::sort(order.begin(), order.begin() + count, [&](int a, int b) {
    return above[static_cast<std::size_t>(a)].elevationDeg >
           above[static_cast<std::size_t>(b)].elevationDeg;
  });

  Sky sky;
  // Highest satellites come first, so when channels run out the lowest are dropped.
  sky.trackedCount = std::min(count, kMaxChannels);
  std::array<std::array<double, 4>, 4> normal{};
  for (int i = 0; i < sky.trackedCount; ++i) {
    const auto k = static_cast<std::size_t>(order[static_cast<std::size_t>(i)]);
    sky.tracked[static_cast<std::size_t>(i)] = above[k];
    // A satellite below the navigation mask stays tracked but adds nothing to the solution.
    // Because of the descending order, the used satellites are the first usedCount entries of
    // tracked.
    if (above[k].elevationDeg < navMaskDeg) continue;
    ++sky.usedCount;
    // One row of the position and clock equations: the negated unit vector in east, north, up,
    // then 1 for the receiver clock. The sum of their outer products is the normal matrix.
    const std::array<double, 4> g = {-lineOfSight[k][0], -lineOfSight[k][1], -lineOfSight[k][2],
                                     1.0};
    for (int r = 0; r < 4; ++r) {
      for (int c = 0; c < 4; ++c) normal[r][c] += g[r] * g[c];
    }
  }
  // Four unknowns need at least four satellites. With fewer, or with singular geometry, the
  // dilution figures keep their initial values. After the inversion the diagonal holds the east,
  // north, up and clock variances; the clock term is left out of all three figures.
  if (sky.usedCount >= 4 && InvertNormal4(normal)) {
    sky.hdop = std::sqrt(normal[0][0] + normal[1][1]);
    sky.vdop = std::sqrt(normal[2][2]);
    sky.pdop = std::sqrt(normal[0][0] + normal[1][1] + normal[2][2]);
  }
  return sky;
}

}  // namespace kvora::sim
