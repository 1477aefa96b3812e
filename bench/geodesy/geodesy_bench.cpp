// Cost per call of each step of one SiRF fix, and of the whole chain, with GeographicLib's exact
// transverse Mercator and geocentric inverse on the same points for comparison.
#include <benchmark/benchmark.h>

#include <Geocentric.hpp>
#include <TransverseMercator.hpp>
#include <TransverseMercatorExact.hpp>
#include <UTMUPS.hpp>
#include <array>
#include <cmath>
#include <cstddef>

#include "geodesy/geodesy.hpp"
#include "gps/gps_time.hpp"

namespace {

using namespace kvora::geodesy;

// A grid of positions over Brazil, as whole-metre ECEF like a receiver's message 2.
constexpr std::size_t kPoints = 256;

struct Point {
  double x, y, z;         // ECEF, metres
  double latDeg, lonDeg;  // geodetic, degrees
  double lat, lon, h;     // radians, metres
  double lon0Deg;         // central meridian of its zone
};

const std::array<Point, kPoints>& Points() {
  static const std::array<Point, kPoints> points = [] {
    std::array<Point, kPoints> out{};
    const GeographicLib::Geocentric& wgs = GeographicLib::Geocentric::WGS84();
    for (std::size_t i = 0; i < kPoints; ++i) {
      Point& p = out[i];
      p.latDeg = -33.0 + 38.0 * static_cast<double>(i % 16) / 15.0;
      p.lonDeg = -73.0 + 38.0 * static_cast<double>(i / 16) / 15.0;
      p.h = 10.0 * static_cast<double>(i % 7);
      wgs.Forward(p.latDeg, p.lonDeg, p.h, p.x, p.y, p.z);
      p.x = std::round(p.x), p.y = std::round(p.y), p.z = std::round(p.z);
      p.lat = DegToRad(p.latDeg);
      p.lon = DegToRad(p.lonDeg);
      p.lon0Deg = -183.0 + 6.0 * GeographicLib::UTMUPS::StandardZone(p.latDeg, p.lonDeg);
    }
    return out;
  }();
  return points;
}

// Corrego Alegre on International 1924, as the host would set it.
const DatumParameters kDatum = DatumFromArguments(20600, -17200, 600, 6378388, 297000000);

void BM_EcefToGeodetic(benchmark::State& state) {
  const auto& pts = Points();
  std::size_t i = 0;
  for (auto _ : state) {
    const Point& p = pts[i++ % kPoints];
    double lat = 0.0, lon = 0.0, h = 0.0;
    EcefToGeodetic(p.x, p.y, p.z, lat, lon, h);
    benchmark::DoNotOptimize(lat);
    benchmark::DoNotOptimize(lon);
    benchmark::DoNotOptimize(h);
  }
}
BENCHMARK(BM_EcefToGeodetic);

void BM_ShiftDatum(benchmark::State& state) {
  const auto& pts = Points();
  std::size_t i = 0;
  for (auto _ : state) {
    const Point& p = pts[i++ % kPoints];
    double lat = p.lat, lon = p.lon, h = p.h;
    ShiftDatum(kDatum, lat, lon, h);
    benchmark::DoNotOptimize(lat);
    benchmark::DoNotOptimize(lon);
    benchmark::DoNotOptimize(h);
  }
}
BENCHMARK(BM_ShiftDatum);

void BM_GeodeticToUtm(benchmark::State& state) {
  const auto& pts = Points();
  std::size_t i = 0;
  for (auto _ : state) {
    const Point& p = pts[i++ % kPoints];
    double n = 0.0, e = 0.0;
    GeodeticToUtm(p.lat, p.lon, p.h, kWgs84A, wgs84Flattening, n, e);
    benchmark::DoNotOptimize(n);
    benchmark::DoNotOptimize(e);
  }
}
BENCHMARK(BM_GeodeticToUtm);

// ECEF -> geodetic -> radians -> datum shift -> degrees (reported) -> radians -> UTM on the host.
void BM_SirfFixChain(benchmark::State& state) {
  const auto& pts = Points();
  std::size_t i = 0;
  for (auto _ : state) {
    const Point& p = pts[i++ % kPoints];
    double latDeg = 0.0, lonDeg = 0.0, h = 0.0;
    EcefToGeodetic(p.x, p.y, p.z, latDeg, lonDeg, h);
    double lat = DegToRad(latDeg), lon = DegToRad(lonDeg);
    ShiftDatum(kDatum, lat, lon, h);
    latDeg = RadToDeg(lat);
    lonDeg = RadToDeg(lon);
    double n = 0.0, e = 0.0;
    GeodeticToUtm(DegToRad(latDeg), DegToRad(lonDeg), h, kDatum.a, kDatum.f, n, e);
    benchmark::DoNotOptimize(latDeg);
    benchmark::DoNotOptimize(lonDeg);
    benchmark::DoNotOptimize(h);
    benchmark::DoNotOptimize(n);
    benchmark::DoNotOptimize(e);
  }
}
BENCHMARK(BM_SirfFixChain);

void BM_SetGpsTime(benchmark::State& state) {
  kvora::platform::SystemTime t{};
  double hundredths = 1200.0 * 168.0 * 360000.0;  // week 1200
  for (auto _ : state) {
    kvora::gps::SetGpsTime(t, hundredths);
    benchmark::DoNotOptimize(t);
    hundredths += 100.0;
  }
}
BENCHMARK(BM_SetGpsTime);

void BM_GeographicLibTransverseMercatorExactForward(benchmark::State& state) {
  const auto& pts = Points();
  const GeographicLib::TransverseMercatorExact& tm = GeographicLib::TransverseMercatorExact::UTM();
  std::size_t i = 0;
  for (auto _ : state) {
    const Point& p = pts[i++ % kPoints];
    double x = 0.0, y = 0.0;
    tm.Forward(p.lon0Deg, p.latDeg, p.lonDeg, x, y);
    benchmark::DoNotOptimize(x);
    benchmark::DoNotOptimize(y);
  }
}
BENCHMARK(BM_GeographicLibTransverseMercatorExactForward);

// GeographicLib's default (Krüger series, 6th order): for context beside the exact one.
void BM_GeographicLibTransverseMercatorForward(benchmark::State& state) {
  const auto& pts = Points();
  const GeographicLib::TransverseMercator& tm = GeographicLib::TransverseMercator::UTM();
  std::size_t i = 0;
  for (auto _ : state) {
    const Point& p = pts[i++ % kPoints];
    double x = 0.0, y = 0.0;
    tm.Forward(p.lon0Deg, p.latDeg, p.lonDeg, x, y);
    benchmark::DoNotOptimize(x);
    benchmark::DoNotOptimize(y);
  }
}
BENCHMARK(BM_GeographicLibTransverseMercatorForward);

void BM_GeographicLibGeocentricReverse(benchmark::State& state) {
  const auto& pts = Points();
  const GeographicLib::Geocentric& wgs = GeographicLib::Geocentric::WGS84();
  std::size_t i = 0;
  for (auto _ : state) {
    const Point& p = pts[i++ % kPoints];
    double lat = 0.0, lon = 0.0, h = 0.0;
    wgs.Reverse(p.x, p.y, p.z, lat, lon, h);
    benchmark::DoNotOptimize(lat);
    benchmark::DoNotOptimize(lon);
    benchmark::DoNotOptimize(h);
  }
}
BENCHMARK(BM_GeographicLibGeocentricReverse);

}  // namespace

BENCHMARK_MAIN();
