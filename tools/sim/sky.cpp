// Circular-orbit constellation and the sky it makes over the receiver. Orbits are Keplerian
// circles in an inertial frame turned into ECEF by the Earth's rotation; no perturbations, no
// light time: the simulator needs plausible and self-consistent geometry, not ephemerides.
#include "tools/sim/sky.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace kvora::sim {

namespace {

constexpr double kPi = std::numbers::pi;
constexpr double kDeg = kPi / 180.0;
constexpr double kOrbitRadiusM = 26559700.0;        // GPS semi-major axis
constexpr double kEarthGm = 3.986005e14;            // WGS 84 GM, m^3/s^2
constexpr double kEarthRotation = 7.2921151467e-5;  // WGS 84, rad/s
constexpr double kInclination = 55.0 * kDeg;
constexpr int kPlanes = 6;
constexpr int kPerPlane = kConstellationSize / kPlanes;

// PRNs by slot, plane after plane; 4 and 30 are not in orbit.
constexpr std::array<int, kConstellationSize> kPrns = {2,  13, 25, 16, 5,  7,  19, 1,  28, 22,
                                                       11, 3,  29, 17, 24, 6,  21, 14, 32, 9,
                                                       15, 27, 8,  20, 12, 10, 26, 18, 31, 23};

double MeanMotion() noexcept {
  return std::sqrt(kEarthGm / (kOrbitRadiusM * kOrbitRadiusM * kOrbitRadiusM));
}

// Inverts the symmetric 4x4 matrix m in place by Gauss-Jordan; false when singular.
bool Invert4(std::array<std::array<double, 4>, 4>& m) noexcept {
  std::array<std::array<double, 8>, 4> a{};
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 4; ++c) a[r][c] = m[r][c];
    a[r][4 + r] = 1.0;
  }
  for (int c = 0; c < 4; ++c) {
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
      const double f = a[r][c];
      for (int k = 0; k < 8; ++k) a[r][k] -= f * a[c][k];
    }
  }
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 4; ++c) m[r][c] = a[r][4 + c];
  }
  return true;
}

}  // namespace

int SatellitePrn(int slot) noexcept { return kPrns[static_cast<std::size_t>(slot)]; }

Ecef SatellitePosition(int slot, double gpsSeconds) noexcept {
  const int plane = slot / kPerPlane;
  const int index = slot % kPerPlane;
  const double raan = (plane * 60.0 + 17.0) * kDeg;
  const double phase = (index * 72.0 + plane * 12.0) * kDeg;
  const double u = std::fmod(phase + MeanMotion() * gpsSeconds, 2.0 * kPi);
  // Longitude of the node in the Earth-fixed frame drifts back with the Earth's rotation.
  const double node = std::fmod(raan - kEarthRotation * gpsSeconds, 2.0 * kPi);
  const double cu = std::cos(u), su = std::sin(u);
  const double cn = std::cos(node), sn = std::sin(node);
  const double ci = std::cos(kInclination), si = std::sin(kInclination);
  return Ecef{kOrbitRadiusM * (cu * cn - su * ci * sn), kOrbitRadiusM * (cu * sn + su * ci * cn),
              kOrbitRadiusM * su * si};
}

Sky ComputeSky(const Geodetic& at, const Ecef& position, const Ecef& velocity, double gpsSeconds,
               double trackMaskDeg, double navMaskDeg) noexcept {
  const double sl = std::sin(at.latRad), cl = std::cos(at.latRad);
  const double so = std::sin(at.lonRad), co = std::cos(at.lonRad);

  std::array<SatelliteView, kConstellationSize> above{};
  std::array<std::array<double, 3>, kConstellationSize> lineOfSight{};  // unit ENU
  int count = 0;
  for (int slot = 0; slot < kConstellationSize; ++slot) {
    const Ecef s = SatellitePosition(slot, gpsSeconds);
    const double dx = s.xM - position.xM, dy = s.yM - position.yM, dz = s.zM - position.zM;
    const double range = std::sqrt(dx * dx + dy * dy + dz * dz);
    const double e = -so * dx + co * dy;
    const double n = -sl * co * dx - sl * so * dy + cl * dz;
    const double u = cl * co * dx + cl * so * dy + sl * dz;
    const double elevation = std::asin(u / range) / kDeg;
    if (elevation < trackMaskDeg) continue;
    double azimuth = std::atan2(e, n) / kDeg;
    if (azimuth < 0.0) azimuth += 360.0;

    // Range rate from the satellite's motion over one second and the receiver's velocity.
    const Ecef s1 = SatellitePosition(slot, gpsSeconds + 0.5);
    const Ecef s0 = SatellitePosition(slot, gpsSeconds - 0.5);
    const double rvx = (s1.xM - s0.xM) - velocity.xM;
    const double rvy = (s1.yM - s0.yM) - velocity.yM;
    const double rvz = (s1.zM - s0.zM) - velocity.zM;

    SatelliteView& v = above[static_cast<std::size_t>(count)];
    v.prn = SatellitePrn(slot);
    v.azimuthDeg = azimuth;
    v.elevationDeg = elevation;
    v.rangeM = range;
    v.rangeRateMps = (rvx * dx + rvy * dy + rvz * dz) / range;
    v.position = s;
    v.cn0DbHz = 30.0 + 18.0 * std::sin(elevation * kDeg);
    lineOfSight[static_cast<std::size_t>(count)] = {e / range, n / range, u / range};
    ++count;
  }

  std::array<int, kConstellationSize> order{};
  for (int i = 0; i < count; ++i) order[static_cast<std::size_t>(i)] = i;
  std::sort(order.begin(), order.begin() + count, [&](int a, int b) {
    return above[static_cast<std::size_t>(a)].elevationDeg >
           above[static_cast<std::size_t>(b)].elevationDeg;
  });

  Sky sky;
  sky.trackedCount = std::min(count, kMaxChannels);
  std::array<std::array<double, 4>, 4> normal{};
  for (int i = 0; i < sky.trackedCount; ++i) {
    const auto k = static_cast<std::size_t>(order[static_cast<std::size_t>(i)]);
    sky.tracked[static_cast<std::size_t>(i)] = above[k];
    if (above[k].elevationDeg < navMaskDeg) continue;
    ++sky.usedCount;
    const std::array<double, 4> g = {-lineOfSight[k][0], -lineOfSight[k][1], -lineOfSight[k][2],
                                     1.0};
    for (int r = 0; r < 4; ++r) {
      for (int c = 0; c < 4; ++c) normal[r][c] += g[r] * g[c];
    }
  }
  if (sky.usedCount >= 4 && Invert4(normal)) {
    sky.hdop = std::sqrt(normal[0][0] + normal[1][1]);
    sky.vdop = std::sqrt(normal[2][2]);
    sky.pdop = std::sqrt(normal[0][0] + normal[1][1] + normal[2][2]);
  }
  return sky;
}

}  // namespace kvora::sim
