// UTM by the classical series: table and zone choices, exact cases, and sweeps against
// GeographicLib's exact transverse Mercator.
#include <gtest/gtest.h>

#include <TransverseMercatorExact.hpp>
#include <UTMUPS.hpp>
#include <algorithm>
#include <cmath>
#include <limits>

#include "geodesy/geodesy.hpp"

namespace kvora::geodesy {
namespace {

constexpr double kBoundM = 0.012;
constexpr double kIntl1924A = 6378388.0;
constexpr double kIntl1924F = 1.0 / 297.0;

struct Grid {
  double northingM = 0.0;
  double eastingM = 0.0;
};

// Inputs in degrees passed through DegToRad, as the decoders do.
Grid Utm(double latDeg, double lonDeg, double a = kWgs84A, double f = wgs84Flattening) {
  Grid g;
  GeodeticToUtm(DegToRad(latDeg), DegToRad(lonDeg), 0.0, a, f, g.northingM, g.eastingM);
  return g;
}

Grid ExactUtm(double latDeg, double lonDeg, double lon0Deg, double a = kWgs84A,
              double f = wgs84Flattening) {
  const GeographicLib::TransverseMercatorExact tm(a, f, 0.9996);
  double x = 0.0, y = 0.0;
  tm.Forward(lon0Deg, latDeg, lonDeg, x, y);
  return {y + (latDeg < 0.0 ? 10000000.0 : 0.0), 500000.0 + x};
}

void ExpectNearExact(double latDeg, double lonDeg, double lon0Deg, double a = kWgs84A,
                     double f = wgs84Flattening) {
  const Grid got = Utm(latDeg, lonDeg, a, f);
  const Grid want = ExactUtm(latDeg, lonDeg, lon0Deg, a, f);
  EXPECT_NEAR(got.northingM, want.northingM, kBoundM) << latDeg << " " << lonDeg;
  EXPECT_NEAR(got.eastingM, want.eastingM, kBoundM) << latDeg << " " << lonDeg;
}

TEST(GeodeticToUtm, EquatorOnCentralMeridian) {
  for (const double lat : {0.0, -0.0}) {  // -0 is north
    const Grid g = Utm(lat, -57.0);
    EXPECT_EQ(g.northingM, 0.0);
    EXPECT_NEAR(g.eastingM, 500000.0, 1e-7);
  }
  // -45 comes back from radians a bit west of itself: still its own zone, easting a hair west.
  const Grid g = Utm(0.0, -45.0);
  EXPECT_EQ(g.northingM, 0.0);
  EXPECT_NEAR(g.eastingM, 500000.0, 1e-7);
}

TEST(GeodeticToUtm, SmallestNegativeLatitudeIsSouth) {
  double n = 0.0, e = 0.0;
  GeodeticToUtm(-std::numeric_limits<double>::denorm_min(), DegToRad(-51.0), 0.0, kWgs84A,
                wgs84Flattening, n, e);
  EXPECT_EQ(n, 10000000.0);  // the arc is below the last bit of the false northing
  GeodeticToUtm(-1e-9, DegToRad(-51.0), 0.0, kWgs84A, wgs84Flattening, n, e);
  EXPECT_LT(n, 10000000.0);
  EXPECT_GT(n, 9999999.99);
}

TEST(GeodeticToUtm, TableCellsTakeTheirMeridian) {
  struct Case {
    double lonDeg;
    double lon0Deg;
  };
  const Case cases[] = {{-24.5, -27}, {-29.9, -27}, {-31, -33}, {-40, -39}, {-47, -45},
                        {-50, -51},   {-55, -57},   {-61, -63}, {-70, -69}, {-77.9, -75}};
  for (const Case& c : cases) {
    for (const double lat : {-30.0, -10.0, 5.0}) ExpectNearExact(lat, c.lonDeg, c.lon0Deg);
  }
}

// The converted longitude decides: a boundary that comes back from radians exactly goes east,
// one that comes back a bit below goes west (so DegToRad(-24) takes -27, and -78 exactly stays
// in the table while anything west of it takes zone 17).
TEST(GeodeticToUtm, BoundariesDecideOnConvertedLongitude) {
  int westward = 0;
  for (double b = -24.0; b >= -78.0; b -= 6.0) {
    const double converted = RadToDeg(DegToRad(b));
    const double lon0 = converted >= b ? b + 3.0 : b - 3.0;
    if (converted < b) ++westward;
    for (const double lat : {-20.0, 0.0}) ExpectNearExact(lat, b, lon0);
  }
  EXPECT_LT(RadToDeg(DegToRad(-24.0)), -24.0);
  EXPECT_LT(RadToDeg(DegToRad(-42.0)), -42.0);
  EXPECT_LT(RadToDeg(DegToRad(-48.0)), -48.0);
  EXPECT_GT(westward, 0);

  // -30 and -78 both come back exactly and sit 3° west of their meridian: same easting.
  ASSERT_EQ(RadToDeg(DegToRad(-30.0)), -30.0);
  ASSERT_EQ(RadToDeg(DegToRad(-78.0)), -78.0);
  const Grid at30 = Utm(-15.0, -30.0);
  const Grid at78 = Utm(-15.0, -78.0);
  EXPECT_EQ(at30.eastingM, at78.eastingM);
  EXPECT_EQ(at30.northingM, at78.northingM);
  EXPECT_LT(at30.eastingM, 500000.0 - 300000.0);
}

// Fixed: outside 78° W..24° W the meridian -24 was used, which is no UTM meridian: eastings
// hundreds of kilometres off everywhere else on Earth. Now the standard 6° zone applies.
TEST(GeodeticToUtm, MendedStandardZoneOutsideTable) {
  struct Case {
    double lonDeg;
    double lon0Deg;
  };
  const Case cases[] = {{-23.0, -21}, {-18.5, -21}, {-78.5, -81}, {-100.0, -99}, {0.0, 3},
                        {13.4, 15},   {151.2, 153}, {179.9, 177}, {180.0, 177},  {-180.0, -177}};
  for (const Case& c : cases) ExpectNearExact(-5.0, c.lonDeg, c.lon0Deg);
  const Grid west = Utm(-5.0, -100.0);
  EXPECT_GT(west.eastingM, 100000.0);
  EXPECT_LT(west.eastingM, 900000.0);
}

TEST(UtmZone, StandardZonesAsGeographicLibAndTheProjectionsOwn) {
  // Away from the Norway and Svalbard exceptions GeographicLib's standard zone is the 6° one.
  for (double lon = -179.95; lon < 180.0; lon += 0.7) {
    EXPECT_EQ(UtmZone(lon), GeographicLib::UTMUPS::StandardZone(-20.0, lon)) << lon;
    // The zone GeodeticToUtm projects on is the one of its central meridian.
    EXPECT_EQ(ProjectionZone(lon),
              static_cast<int>(std::lround((CentralMeridianDeg(lon) + 183) / 6)))
        << lon;
  }
  EXPECT_EQ(UtmZone(180.0), 60);  // held to 1..60, never wrapped
  EXPECT_EQ(UtmZone(1e300), 60);
  EXPECT_EQ(UtmZone(-1e300), 1);
  EXPECT_EQ(UtmZone(std::nan("")), 0);
  EXPECT_EQ(ProjectionZone(std::nan("")), 0);
  EXPECT_EQ(UtmLatitudeBand(-80.0), 'C');
  EXPECT_EQ(UtmLatitudeBand(-22.9), 'K');
  EXPECT_EQ(UtmLatitudeBand(84.0), 'X');
  EXPECT_EQ(UtmLatitudeBand(84.1), '\0');
  EXPECT_EQ(UtmLatitudeBand(std::nan("")), '\0');
}

TEST(GeodeticToUtm, NonFiniteOrWildLongitudeIsDefined) {
  double n = 0.0, e = 0.0;
  GeodeticToUtm(DegToRad(-10.0), std::nan(""), 0.0, kWgs84A, wgs84Flattening, n, e);
  EXPECT_TRUE(std::isnan(e));
  GeodeticToUtm(DegToRad(-10.0), 1e300, 0.0, kWgs84A, wgs84Flattening, n, e);
  GeodeticToUtm(DegToRad(-10.0), -1e300, 0.0, kWgs84A, wgs84Flattening, n, e);
  GeodeticToUtm(std::nan(""), DegToRad(-45.0), 0.0, kWgs84A, wgs84Flattening, n, e);
  EXPECT_TRUE(std::isnan(n));
}

TEST(GeodeticToUtm, WithinTolerableErrorOfExactProjectionInTable) {
  for (double lat = -34.0; lat <= 6.0001; lat += 0.25) {
    for (double lon = -77.95; lon < -24.0; lon += 0.1) {
      const int zone = GeographicLib::UTMUPS::StandardZone(lat, lon);
      ExpectNearExact(lat, lon, -183.0 + 6.0 * zone);
      if (HasFailure()) return;
    }
  }
}

TEST(GeodeticToUtm, WithinTolerableErrorOfExactProjectionInStandardZones) {
  for (double lat = -34.0; lat <= 6.0001; lat += 0.5) {
    for (double lon = -179.95; lon < 180.0; lon += 0.2) {
      if (lon > -78.0 && lon < -24.0) continue;
      const int zone = GeographicLib::UTMUPS::StandardZone(lat, lon);
      ExpectNearExact(lat, lon, -183.0 + 6.0 * zone);
      if (HasFailure()) return;
    }
  }
}

// Fixed: with a datum shift the shifted position was projected on WGS 84, tens of metres off
// the host's own grid. The ellipsoid is now an argument.
TEST(GeodeticToUtm, MendedProjectsOnHostEllipsoid) {
  double worstWgs84 = 0.0;
  for (double lat = -34.0; lat <= 6.0001; lat += 1.0) {
    for (double lon = -73.25; lon <= -34.5; lon += 1.5) {
      const int zone = GeographicLib::UTMUPS::StandardZone(lat, lon);
      const double lon0 = -183.0 + 6.0 * zone;
      ExpectNearExact(lat, lon, lon0, kIntl1924A, kIntl1924F);
      const Grid onWgs84 = Utm(lat, lon);
      const Grid want = ExactUtm(lat, lon, lon0, kIntl1924A, kIntl1924F);
      worstWgs84 = std::max(worstWgs84, std::hypot(onWgs84.northingM - want.northingM,
                                                   onWgs84.eastingM - want.eastingM));
    }
  }
  EXPECT_GT(worstWgs84, 20.0);
}

// On a meridian and hemisphere of its own choosing: the point's own give GeodeticToUtm's figures
// to the bit; a point past the zone's edge or across the equator stays where the exact
// projection on that meridian puts it, not a zone's width or 10 000 km away.
TEST(GeodeticToUtmOn, GivenMeridianAndHemisphere) {
  for (const auto& [lat, lon] : {std::pair{-22.87, -43.16}, {48.2, 16.4}, {-0.0, 3.0}}) {
    Grid own, on;
    GeodeticToUtm(DegToRad(lat), DegToRad(lon), 0.0, kWgs84A, wgs84Flattening, own.northingM,
                  own.eastingM);
    GeodeticToUtmOn(DegToRad(lat), DegToRad(lon), CentralMeridianDeg(lon), lat < 0.0, kWgs84A,
                    wgs84Flattening, on.northingM, on.eastingM);
    EXPECT_EQ(on.northingM, own.northingM) << lat << " " << lon;
    EXPECT_EQ(on.eastingM, own.eastingM) << lat << " " << lon;
  }
  struct Case {
    double lat, lon, meridian;
    bool south;
    double boundM;
  };
  const Case cases[] = {
      {-22.87, -41.9, -45.0, true, kBoundM},  // past the edge of zone 23, on its meridian
      {-22.87, -41.0, -45.0, true, 0.1},      // a degree past it
      {0.01, -43.0, -45.0, true, kBoundM},    // north of the equator, on a southern zone
      {-0.01, 10.0, 9.0, false, kBoundM},     // south of it, on a northern zone
  };
  for (const Case& c : cases) {
    Grid got;
    GeodeticToUtmOn(DegToRad(c.lat), DegToRad(c.lon), c.meridian, c.south, kWgs84A, wgs84Flattening,
                    got.northingM, got.eastingM);
    Grid want = ExactUtm(c.lat, c.lon, c.meridian);
    want.northingM += (c.south ? 10000000.0 : 0.0) - (c.lat < 0.0 ? 10000000.0 : 0.0);
    EXPECT_NEAR(got.northingM, want.northingM, c.boundM) << c.lat << " " << c.lon;
    EXPECT_NEAR(got.eastingM, want.eastingM, c.boundM) << c.lat << " " << c.lon;
  }
}

}  // namespace
}  // namespace kvora::geodesy
