// Degree/radian conversions with the twelve-decimal pi and the single-precision radii.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "geodesy/geodesy.hpp"

namespace kvora::geodesy {
namespace {

TEST(Wgs84, FlatteningIsOneOverInverseFlattening) {
  EXPECT_EQ(wgs84Flattening, 1.0 / 298.257223563);
}

TEST(Angles, UseTwelveDecimalPiNotFullPrecision) {
  EXPECT_DOUBLE_EQ(DegToRad(180.0), 3.14159265359);
  EXPECT_NE(DegToRad(180.0), std::numbers::pi);
  EXPECT_NEAR(DegToRad(180.0) - std::numbers::pi, 2.07e-13, 1e-15);
  EXPECT_NEAR(RadToDeg(3.14159265359), 180.0, 1e-13);
  EXPECT_EQ(DegToRad(0.0), 0.0);
}

TEST(Angles, RoundTripIsCloseButNotAlwaysExact) {
  int inexact = 0;
  for (int i = -3600; i <= 3600; ++i) {
    const double deg = i * 0.05;
    const double back = RadToDeg(DegToRad(deg));
    const double ulp = std::nextafter(std::fabs(deg), INFINITY) - std::fabs(deg);
    EXPECT_LE(std::fabs(back - deg), 2.0 * ulp) << deg;
    if (back != deg) ++inexact;
  }
  // Multiplying before dividing does not make every round trip exact: some lose a last bit.
  EXPECT_GT(inexact, 0);
}

TEST(Radii, PrimeVerticalAtEquatorIsSemiMajorAxis) {
  EXPECT_EQ(PrimeVerticalRadius(kWgs84A, wgs84Flattening, 0.0), kWgs84A);
  EXPECT_EQ(PrimeVerticalRadius(6378388.0, 1.0 / 297.0, 0.0), 6378388.0);
}

TEST(Radii, MeridianAtEquatorUsesSinglePrecisionSecondEccentricity) {
  const float e2 = static_cast<float>(wgs84Flattening * (2.0 - wgs84Flattening));
  const float ep2 = e2 / (1.0f - e2);
  const double m = MeridianRadius(kWgs84A, wgs84Flattening, 0.0);
  EXPECT_EQ(m, kWgs84A / (1.0 + static_cast<double>(ep2)));
  // Rounding e² and e′² to float moves M off the double-precision a(1 - e²), by under a millimetre.
  const double e2Double = 2.0 * wgs84Flattening - wgs84Flattening * wgs84Flattening;
  const double gap = std::fabs(m - kWgs84A * (1.0 - e2Double));
  EXPECT_GT(gap, 1e-5);
  EXPECT_LT(gap, 1e-3);
}

TEST(Radii, EqualAtPolesAndEvenInLatitude) {
  for (const double deg : {90.0, -90.0}) {
    const double lat = DegToRad(deg);
    EXPECT_EQ(MeridianRadius(kWgs84A, wgs84Flattening, lat),
              PrimeVerticalRadius(kWgs84A, wgs84Flattening, lat));
  }
  for (const double deg : {1.0, 23.5, 45.0, 67.25, 89.0}) {
    const double lat = DegToRad(deg);
    EXPECT_EQ(PrimeVerticalRadius(kWgs84A, wgs84Flattening, lat),
              PrimeVerticalRadius(kWgs84A, wgs84Flattening, -lat));
    EXPECT_EQ(MeridianRadius(kWgs84A, wgs84Flattening, lat),
              MeridianRadius(kWgs84A, wgs84Flattening, -lat));
  }
}

TEST(Radii, WithinFewMillimetresOfDoublePrecisionForms) {
  const double f = wgs84Flattening;
  const double e2 = 2.0 * f - f * f;
  for (int deg = -90; deg <= 90; deg += 5) {
    const double lat = deg * std::numbers::pi / 180.0;
    const double w = 1.0 - e2 * std::sin(lat) * std::sin(lat);
    const double n = kWgs84A / std::sqrt(w);
    const double m = kWgs84A * (1.0 - e2) / (w * std::sqrt(w));
    EXPECT_NEAR(PrimeVerticalRadius(kWgs84A, f, lat), n, 3e-3) << deg;
    EXPECT_NEAR(MeridianRadius(kWgs84A, f, lat), m, 3e-3) << deg;
  }
}

}  // namespace
}  // namespace kvora::geodesy
