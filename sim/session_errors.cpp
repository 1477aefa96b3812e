// Session errors. The broadcast ionosphere is Klobuchar's single-layer model (Klobuchar 1987,
// as IS-GPS-200 gives it, angles in semicircles); the true one is that model scaled up by the
// session's factor plus a wave over the pierce point, so that a receiver applying the model
// keeps metres of it. Orbit and clock errors are slow sines whose amplitudes and phases come
// from the seed, the satellite and the axis alone.
#include "sim/session_errors.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "sim/device_model.hpp"
#include "sim/sky.hpp"

namespace kvora::sim {

namespace {

constexpr double kPi = std::numbers::pi;
constexpr double kDeg = kPi / 180.0;

// A uniform number in [0, 1) fixed by the seed, the satellite and a label.
double Dice(std::uint64_t seed, int prn, std::uint64_t label) noexcept {
  Rng r(seed * 0x9E3779B97F4A7C15ull ^ (static_cast<std::uint64_t>(prn) << 32) ^ label);
  r.Next();
  return r.Unit();
}

struct Pierce {
  double delayS = 0.0;              // broadcast model, seconds
  double obliquity = 1;             // slant over vertical
  double latSc = 0.0, lonSc = 0.0;  // pierce point, semicircles
};

Pierce Klobuchar(const Geodetic& at, double azimuthDeg, double elevationDeg, double towS) noexcept {
  Pierce p;
  const double e = std::max(elevationDeg, 0.0) / 180.0;  // semicircles
  const double a = azimuthDeg * kDeg;
  const double psi = 0.0137 / (e + 0.11) - 0.022;  // Earth angle to the pierce point
  double lat = at.latRad / kPi + psi * std::cos(a);
  lat = std::clamp(lat, -0.416, 0.416);
  const double lon = at.lonRad / kPi + psi * std::sin(a) / std::cos(lat * kPi);
  const double geomagnetic = lat + 0.064 * std::cos((lon - 1.617) * kPi);
  double t = std::fmod(4.32e4 * lon + towS, 86400.0);
  if (t < 0) t += 86400.0;
  p.obliquity = 1.0 + 16.0 * std::pow(0.53 - e, 3);
  double amplitude = 0.0, period = 0.0, power = 1.0;
  for (int n = 0; n < 4; ++n) {
    amplitude += kIonAlpha[static_cast<std::size_t>(n)] * power;
    period += kIonBeta[static_cast<std::size_t>(n)] * power;
    power *= geomagnetic;
  }
  amplitude = std::max(amplitude, 0.0);
  period = std::max(period, 72000.0);
  const double x = 2.0 * kPi * (t - 50400.0) / period;
  p.delayS = p.obliquity *
             (5e-9 + (std::fabs(x) < 1.57 ? amplitude * (1 - x * x / 2 + x * x * x * x / 24) : 0));
  p.latSc = lat;
  p.lonSc = lon;
  return p;
}

}  // namespace

double BroadcastIonosphereM(const Geodetic& at, double azimuthDeg, double elevationDeg,
                            double towS) noexcept {
  return Klobuchar(at, azimuthDeg, elevationDeg, towS).delayS * kSpeedOfLightMps;
}

SignalErrors ErrorsOf(const SessionErrors& session, int prn, double gpsS, const Geodetic& at,
                      const Ecef& position, const Ecef& satellite, double azimuthDeg,
                      double elevationDeg) noexcept {
  SignalErrors out;
  if (!session.Active()) return out;
  const std::uint64_t seed = session.seed;
  const double tow = std::fmod(gpsS, kSecondsPerWeek);

  // Ionosphere: the model scaled by 1.4 to 1.8, and a wave of 0.4 to 1.2 m vertical that
  // crosses the pierce points in an hour or two.
  const Pierce p = Klobuchar(at, azimuthDeg, elevationDeg, tow);
  out.broadcastIonosphereM = p.delayS * kSpeedOfLightMps;
  const double scale = 1.4 + 0.4 * Dice(seed, 0, 1);
  const double waveM = 0.4 + 0.8 * Dice(seed, 0, 2);
  const double phase = 2 * kPi * Dice(seed, 0, 3);
  const double wave =
      waveM *
      (1.0 + std::sin(2 * kPi * gpsS / 5400.0 + 9.0 * p.latSc * kPi + 7.0 * p.lonSc * kPi + phase));
  out.ionosphereM = scale * out.broadcastIonosphereM + p.obliquity * wave;

  // Orbit: each ECEF axis off by 0.5 to 2.5 m, swinging over half a sidereal day.
  double error[3];
  for (int k = 0; k < 3; ++k) {
    const double amplitude = 0.5 + 2.0 * Dice(seed, prn, 10 + static_cast<std::uint64_t>(k));
    const double ph = 2 * kPi * Dice(seed, prn, 20 + static_cast<std::uint64_t>(k));
    error[k] = amplitude * std::sin(2 * kPi * gpsS / 43082.0 + ph);
  }
  const double dx = satellite.xM - position.xM, dy = satellite.yM - position.yM,
               dz = satellite.zM - position.zM;
  const double range = std::sqrt(dx * dx + dy * dy + dz * dz);
  if (range > 0) out.orbitM = (error[0] * dx + error[1] * dy + error[2] * dz) / range;

  // Clock: a bias of up to 4 m either way and a drift of half a metre over two hours.
  out.clockM = 8.0 * (Dice(seed, prn, 30) - 0.5) +
               0.5 * std::sin(2 * kPi * gpsS / 7200.0 + 2 * kPi * Dice(seed, prn, 31));
  return out;
}

}  // namespace kvora::sim
