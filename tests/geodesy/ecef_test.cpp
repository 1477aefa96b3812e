// Bowring's one-shot ECEF to geodetic conversion: exact cases and a sweep against GeographicLib.
#include <gtest/gtest.h>

#include <Geocentric.hpp>
#include <Geodesic.hpp>
#include <algorithm>
#include <cmath>

#include "geodesy/geodesy.hpp"

namespace kvora::geodesy {
namespace {

struct Geodetic {
  double latDeg = 0.0;
  double lonDeg = 0.0;
  double heightM = 0.0;
};

Geodetic Convert(double x, double y, double z) {
  Geodetic g;
  EcefToGeodetic(x, y, z, g.latDeg, g.lonDeg, g.heightM);
  return g;
}

TEST(EcefToGeodetic, EquatorOnXAxisAndHundredMetresOut) {
  const Geodetic onEllipsoid = Convert(kWgs84A, 0.0, 0.0);
  EXPECT_EQ(onEllipsoid.latDeg, 0.0);
  EXPECT_EQ(onEllipsoid.lonDeg, 0.0);
  EXPECT_EQ(onEllipsoid.heightM, 0.0);
  const Geodetic raised = Convert(kWgs84A + 100.0, 0.0, 0.0);
  EXPECT_EQ(raised.latDeg, 0.0);
  EXPECT_EQ(raised.lonDeg, 0.0);
  EXPECT_EQ(raised.heightM, 100.0);
}

TEST(EcefToGeodetic, LongitudeIsFullCircleAngle) {
  const double r = kWgs84A / std::sqrt(2.0);
  const Geodetic east = Convert(-r, r, 0.0);  // 135° E
  EXPECT_NEAR(east.lonDeg, 135.0, 1e-9);
  const Geodetic west = Convert(-r, -r, 0.0);  // 135° W
  EXPECT_NEAR(west.lonDeg, -135.0, 1e-9);
  EXPECT_NEAR(east.heightM, 0.0, 1e-7);
}

// Fixed: with X exactly 0 the latitude and longitude were left as the caller preset them, so a
// point on the 90° E/W meridian plane came out at (0°, 0°) with a height off by kilometres.
TEST(EcefToGeodetic, MendedComputesPositionOnXZeroPlane) {
  const GeographicLib::Geocentric& wgs = GeographicLib::Geocentric::WGS84();
  for (const double lon : {90.0, -90.0}) {
    for (const double lat : {0.0, 30.0, -45.0, 60.0}) {
      double x = 0.0, y = 0.0, z = 0.0;
      wgs.Forward(lat, lon, 250.0, x, y, z);
      x = 0.0;     // exactly on the plane, as a receiver's integer X = 0 gives
      Geodetic g;  // preset to 0, as the decoders do
      EcefToGeodetic(x, y, z, g.latDeg, g.lonDeg, g.heightM);
      EXPECT_NEAR(g.latDeg, lat, 1e-9) << lat << " " << lon;
      EXPECT_NEAR(g.lonDeg, lon, 1e-9) << lat << " " << lon;
      EXPECT_NEAR(g.heightM, 250.0, 1e-6) << lat << " " << lon;
    }
  }
}

// Fixed with the previous one: on the polar axis p / cos φ is meaningless; the height is the
// distance from the pole and the longitude 0. The origin (no position) keeps latitude 0, -a.
TEST(EcefToGeodetic, MendedPolarAxisGivesPoleAndSoundHeight) {
  const double f = wgs84Flattening;
  const double b = kWgs84A * std::sqrt(1.0 - (2.0 * f - f * f));
  const Geodetic north = Convert(0.0, 0.0, b + 120.0);
  EXPECT_EQ(north.latDeg, 90.0);
  EXPECT_EQ(north.lonDeg, 0.0);
  EXPECT_NEAR(north.heightM, 120.0, 1e-7);
  const Geodetic south = Convert(0.0, 0.0, -b + 30.0);
  EXPECT_EQ(south.latDeg, -90.0);
  EXPECT_EQ(south.lonDeg, 0.0);
  EXPECT_NEAR(south.heightM, -30.0, 1e-7);
  const Geodetic origin = Convert(0.0, 0.0, 0.0);
  EXPECT_EQ(origin.latDeg, 0.0);
  EXPECT_EQ(origin.lonDeg, 0.0);
  EXPECT_EQ(origin.heightM, -kWgs84A);
}

TEST(EcefToGeodetic, WithinOneMillimetreOfGeographicLib) {
  const GeographicLib::Geocentric& wgs = GeographicLib::Geocentric::WGS84();
  const GeographicLib::Geodesic& geod = GeographicLib::Geodesic::WGS84();
  double worstPosition = 0.0;
  double worstHeight = 0.0;
  for (const double h : {-100.0, 0.0, 500.0, 3000.0, 10000.0}) {
    for (double lat = -89.9; lat <= 89.9001; lat += 0.7) {
      for (double lon = -180.0; lon <= 180.0; lon += 7.5) {  // includes ±90 and ±180
        double x = 0.0, y = 0.0, z = 0.0;
        wgs.Forward(lat, lon, h, x, y, z);
        if (lon == 90.0 || lon == -90.0) x = 0.0;
        double refLat = 0.0, refLon = 0.0, refH = 0.0;
        wgs.Reverse(x, y, z, refLat, refLon, refH);
        const Geodetic g = Convert(x, y, z);
        double s12 = 0.0;
        geod.Inverse(refLat, refLon, g.latDeg, g.lonDeg, s12);
        worstPosition = std::max(worstPosition, s12);
        worstHeight = std::max(worstHeight, std::fabs(g.heightM - refH));
        ASSERT_LT(s12, 1e-3) << lat << " " << lon << " " << h;
        ASSERT_LT(std::fabs(g.heightM - refH), 1e-3) << lat << " " << lon << " " << h;
      }
    }
  }
  RecordProperty("worst_position_m", std::to_string(worstPosition));
  RecordProperty("worst_height_m", std::to_string(worstHeight));
}

}  // namespace
}  // namespace kvora::geodesy
