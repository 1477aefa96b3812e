// The Datum argument conversion and the abridged Molodensky shift, checked against a full
// geocentric translation computed with GeographicLib.
#include <gtest/gtest.h>

#include <Geocentric.hpp>
#include <Geodesic.hpp>
#include <algorithm>
#include <cmath>

#include "geodesy/geodesy.hpp"

namespace kvora::geodesy {
namespace {

// Corrego Alegre: International 1924, translation from WGS 84 (+206, -172, +6) m.
constexpr std::int32_t kCorregoDxCm = 20600;
constexpr std::int32_t kCorregoDyCm = -17200;
constexpr std::int32_t kCorregoDzCm = 600;
constexpr std::int32_t kIntl1924A = 6378388;
constexpr std::int32_t kIntl1924InvF = 297000000;  // 297 * 10^6
constexpr std::int32_t kWgs84InvF = 298257224;     // 298.257223563 * 10^6, rounded

TEST(DatumFromArguments, ConvertsUnits) {
  const DatumParameters d = DatumFromArguments(6000, 200, 4100, kIntl1924A, kIntl1924InvF);
  EXPECT_EQ(d.dx, 60.0);
  EXPECT_EQ(d.dy, 2.0);
  EXPECT_EQ(d.dz, 41.0);
  EXPECT_EQ(d.a, 6378388.0);
  EXPECT_DOUBLE_EQ(d.f, 1.0 / 297.0);
  const DatumParameters odd = DatumFromArguments(-1, 12345, -99999, -5, 1);
  EXPECT_EQ(odd.dx, -0.01);
  EXPECT_EQ(odd.dy, 123.45);
  EXPECT_EQ(odd.dz, -999.99);
  EXPECT_EQ(odd.a, -5.0);
  EXPECT_EQ(odd.f, 1000000.0);
}

TEST(DatumFromArguments, ZeroInverseFlatteningGivesSphere) {
  EXPECT_EQ(DatumFromArguments(1, 0, 0, 6371000, 0).f, 0.0);
}

TEST(DatumShiftEnabled, AnyNonZeroTranslation) {
  const DatumParameters cancelling = DatumFromArguments(100, -100, 0, kIntl1924A, kIntl1924InvF);
  EXPECT_TRUE(DatumShiftEnabled(cancelling.dx, cancelling.dy, cancelling.dz));
  EXPECT_TRUE(DatumShiftEnabled(0.0, 0.0, -0.01));
  // A change of ellipsoid alone is not applied.
  const DatumParameters none = DatumFromArguments(0, 0, 0, kIntl1924A, kIntl1924InvF);
  EXPECT_FALSE(DatumShiftEnabled(none.dx, none.dy, none.dz));
}

TEST(ShiftDatum, PureXTranslationOnWgs84) {
  const DatumParameters d = DatumFromArguments(10000, 0, 0, 6378137, kWgs84InvF);
  double lat = 0.0, lon = 0.0, h = 0.0;
  ShiftDatum(d, lat, lon, h);
  EXPECT_EQ(lat, 0.0);
  EXPECT_EQ(lon, 0.0);
  EXPECT_EQ(h, 100.0);

  const double lon90 = DegToRad(90.0);
  lat = 0.0, lon = lon90, h = 0.0;
  ShiftDatum(d, lat, lon, h);
  EXPECT_EQ(lat, 0.0);
  EXPECT_NEAR(h, 0.0, 1e-7);
  EXPECT_LT(lon, lon90);
  EXPECT_NEAR(lon, lon90 - 100.0 / kWgs84A, 1e-12);  // 100 m along the equator
}

TEST(ShiftDatum, NegatedTranslationMovesBack) {
  const DatumParameters plus = DatumFromArguments(4000, -2500, 1200, 6378137, kWgs84InvF);
  const DatumParameters minus = DatumFromArguments(-4000, 2500, -1200, 6378137, kWgs84InvF);
  const double lat0 = DegToRad(-23.5), lon0 = DegToRad(-46.6), h0 = 760.0;
  double lat1 = lat0, lon1 = lon0, h1 = h0;
  double lat2 = lat0, lon2 = lon0, h2 = h0;
  ShiftDatum(plus, lat1, lon1, h1);
  ShiftDatum(minus, lat2, lon2, h2);
  // Only the rounding of 1/f to millionths leaves a residue, well under a millimetre.
  EXPECT_NEAR((lat1 - lat0) + (lat2 - lat0), 0.0, 1e-10);
  EXPECT_NEAR((lon1 - lon0) + (lon2 - lon0), 0.0, 1e-13);
  EXPECT_NEAR((h1 - h0) + (h2 - h0), 0.0, 1e-4);
  EXPECT_GT(std::fabs(h1 - h0), 1.0);
}

TEST(ShiftDatum, CorregoAlegreOverBrazilMatchesGeocentricTranslation) {
  const DatumParameters d =
      DatumFromArguments(kCorregoDxCm, kCorregoDyCm, kCorregoDzCm, kIntl1924A, kIntl1924InvF);
  const GeographicLib::Geocentric& wgs = GeographicLib::Geocentric::WGS84();
  const GeographicLib::Geocentric host(d.a, d.f);
  const GeographicLib::Geodesic hostGeod(d.a, d.f);
  double worstHorizontal = 0.0, worstHeight = 0.0;
  for (const double h : {0.0, 1000.0, 3000.0}) {
    for (double lat = -34.0; lat <= 5.0001; lat += 1.0) {
      for (double lon = -74.0; lon <= -34.0001; lon += 1.0) {
        double x = 0.0, y = 0.0, z = 0.0;
        wgs.Forward(lat, lon, h, x, y, z);
        double refLat = 0.0, refLon = 0.0, refH = 0.0;
        host.Reverse(x + d.dx, y + d.dy, z + d.dz, refLat, refLon, refH);

        double phi = DegToRad(lat), lambda = DegToRad(lon), height = h;
        ShiftDatum(d, phi, lambda, height);
        double s12 = 0.0;
        hostGeod.Inverse(refLat, refLon, RadToDeg(phi), RadToDeg(lambda), s12);
        worstHorizontal = std::max(worstHorizontal, s12);
        worstHeight = std::max(worstHeight, std::fabs(height - refH));
      }
    }
  }
  EXPECT_LT(worstHorizontal, 0.25);
  EXPECT_LT(worstHeight, 0.1);
  RecordProperty("worst_horizontal_m", std::to_string(worstHorizontal));
  RecordProperty("worst_height_m", std::to_string(worstHeight));
}

}  // namespace
}  // namespace kvora::geodesy
