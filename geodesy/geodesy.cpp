// WGS 84 helpers, Earth-centred to geodetic conversion, UTM and the datum shift.
//
// Methods:
//  - ECEF to geodetic: B. R. Bowring, "Transformation from spatial to geographical coordinates",
//    Survey Review 23(181), 1976; the closed formula is evaluated once, without iterating.
//  - UTM: the classical transverse Mercator series in p = 0.0001 * (longitude difference in
//    arc-seconds), with the terms I..V, A6 and B5 of the US Army / DMA grid manuals
//    (DMA TM 8358.2, 1989).
//  - Datum shift: the abridged Molodensky formulae (M. S. Molodensky, V. F. Eremeev,
//    M. I. Yurkina, 1962) in the form of NIMA TR8350.2.
//
// Where we depart from the textbook forms (kept on purpose, results depend on them):
//  - Angles are converted with the twelve-decimal pi kPi, multiplying before dividing.
//  - The two radius helpers use a single-precision e² (and e′² formed from it in float).
//  - The meridian arc stops after the e⁴ terms (no e⁶, no sin 6φ): about 1 cm at 34° S.
//  - Bowring's height is p / cos φ − N, which loses accuracy close to the poles; on the polar
//    axis itself, where cos φ is zero, the height is |Z| − b.
//  - Between 78° W and 24° W the UTM central meridian comes from a fixed table acting on the
//    longitude converted back to degrees; elsewhere from the standard 6° zone.
#include "geodesy/geodesy.hpp"

#include <cmath>

namespace kvora::geodesy {

const double wgs84Flattening = 1.0 / kWgs84InverseFlattening;

namespace {

constexpr double kUtmScale = 0.9996;
constexpr double kFalseEastingM = 500000.0;
constexpr double kFalseNorthingSouthM = 10000000.0;
// p is the longitude difference in units of 10000 arc-seconds: 3600 / 10000 per degree.
constexpr double kDegreesToP = 0.36;

}  // namespace

// Central meridian, degrees, for a longitude in degrees. The fixed table covers
// -78 <= lon < -24 with its own boundary rule (a boundary goes to the meridian east of it);
// everywhere else the standard 6° zone, held to 1..60 (180°, which comes back from DegToRad a
// hair above 180, is zone 60). Kept in double so that a NaN longitude stays a NaN instead of
// becoming an undefined integer conversion.
double CentralMeridianDeg(double lonDeg) noexcept {
  if (lonDeg < -24.0 && lonDeg >= -78.0) {
    if (lonDeg >= -30.0) return -27.0;
    if (lonDeg >= -36.0) return -33.0;
    if (lonDeg >= -42.0) return -39.0;
    if (lonDeg >= -48.0) return -45.0;
    if (lonDeg >= -54.0) return -51.0;
    if (lonDeg >= -60.0) return -57.0;
    if (lonDeg >= -66.0) return -63.0;
    if (lonDeg >= -72.0) return -69.0;
    return -75.0;
  }
  if (std::isnan(lonDeg)) return lonDeg;
  return -183.0 + 6.0 * UtmZone(lonDeg);
}

int UtmZone(double lonDeg) noexcept {
  if (std::isnan(lonDeg)) return 0;
  double zone = std::floor((lonDeg + 180.0) / 6.0) + 1.0;
  if (zone > 60.0) zone = 60.0;
  if (zone < 1.0) zone = 1.0;
  return static_cast<int>(zone);
}

int ProjectionZone(double lonDeg) noexcept {
  const double meridian = CentralMeridianDeg(lonDeg);
  if (std::isnan(meridian)) return 0;
  return static_cast<int>(std::lround((meridian + 183.0) / 6.0));
}

char UtmLatitudeBand(double latDeg) noexcept {
  if (!(latDeg >= -80.0 && latDeg <= 84.0)) return '\0';
  static constexpr char kBands[] = "CDEFGHJKLMNPQRSTUVWXX";  // X runs from 72 to 84
  const int band = static_cast<int>(std::floor((latDeg + 80.0) / 8.0));
  return kBands[band > 20 ? 20 : band];
}

double DegToRad(double deg) noexcept { return deg * kPi / 180.0; }

double RadToDeg(double rad) noexcept { return rad * 180.0 / kPi; }

double PrimeVerticalRadius(double a, double f, double lat) noexcept {
  const double e2 = static_cast<float>(f * (2.0 - f));
  const double w = 1.0 - (e2 * std::sin(lat)) * std::sin(lat);
  return a / std::pow(w, 0.5);
}

double MeridianRadius(double a, double f, double lat) noexcept {
  const float e2 = static_cast<float>(f * (2.0 - f));
  const float ep2Single = e2 / (1.0f - e2);  // float arithmetic on purpose
  const double ep2 = ep2Single;
  const double n = PrimeVerticalRadius(a, f, lat);
  return n / (1.0 + (ep2 * std::cos(lat)) * std::cos(lat));
}

void EcefToGeodetic(double x, double y, double z, double& latDeg, double& lonDeg,
                    double& heightM) noexcept {
  const double a = kWgs84A;
  const double f = wgs84Flattening;
  const double e2 = 2.0 * f - f * f;
  const double ep2 = e2 / (1.0 - e2);
  const double b = a * std::sqrt(1.0 - e2);

  const double p = std::sqrt(x * x + y * y);
  if (p == 0.0) {
    // On the polar axis the longitude is undefined and cos φ is zero: take 0 for the longitude
    // and the distance from the pole for the height. The origin (no position) keeps the
    // historical result latitude 0, height -a.
    lonDeg = 0.0;
    if (z > 0.0) {
      latDeg = 90.0;
      heightM = z - b;
    } else if (z < 0.0) {
      latDeg = -90.0;
      heightM = -z - b;
    } else {
      latDeg = 0.0;
      heightM = -a;
    }
    return;
  }

  const double theta = std::atan((z * a) / (p * b));
  const double sinTheta = std::sin(theta);
  const double cosTheta = std::cos(theta);
  const double lat = std::atan((z + ep2 * b * sinTheta * sinTheta * sinTheta) /
                               (p - e2 * a * cosTheta * cosTheta * cosTheta));
  latDeg = RadToDeg(lat);
  lonDeg = RadToDeg(std::atan2(y, x));

  const double phi = DegToRad(latDeg);
  const double sinPhi = std::sin(phi);
  const double n = a / std::sqrt(1.0 - e2 * sinPhi * sinPhi);
  heightM = p / std::cos(phi) - n;
}

void GeodeticToUtm(double lat, double lon, double /*heightM*/, double a, double f,
                   double& northingM, double& eastingM) noexcept {
  const double lonDeg = RadToDeg(lon);
  GeodeticToUtmOn(lat, lon, CentralMeridianDeg(lonDeg), lat < 0.0, a, f, northingM,
                  eastingM);  // -0 is north
}

void GeodeticToUtmOn(double lat, double lon, double centralMeridianDeg, bool south, double a,
                     double f, double& northingM, double& eastingM) noexcept {
  const double e2 = 2.0 * f - f * f;
  const double ep2 = e2 / (1.0 - e2);
  const double k0 = kUtmScale;

  // The northing's series is odd in the latitude and the easting's even: one hemisphere's
  // figures, with the sign, serve the other.
  const bool below = lat < 0.0;
  const double phi = std::fabs(lat);

  const double lonDeg = RadToDeg(lon);
  const double p = (lonDeg - centralMeridianDeg) * kDegreesToP;

  const double sPhi = std::sin(phi);
  const double cPhi = std::cos(phi);
  const double t = std::tan(phi);
  const double nu = a / std::sqrt(1.0 - e2 * sPhi * sPhi);

  // Meridian arc, truncated after the e⁴ terms.
  const double e4 = e2 * e2;
  const double aP = 1.0 + 3.0 * e2 / 4.0 + 45.0 * e4 / 64.0;
  const double bP = 3.0 * e2 / 4.0 + 15.0 * e4 / 16.0;
  const double cP = 15.0 * e4 / 64.0;
  const double arc =
      a * (1.0 - e2) *
      (aP * phi - (bP / 2.0) * std::sin(2.0 * phi) + (cP / 4.0) * std::sin(4.0 * phi));

  const double s = std::sin(DegToRad(1.0 / 3600.0));
  const double s2 = s * s;
  const double s3 = s2 * s;
  const double s4 = s2 * s2;
  const double s5 = s4 * s;
  const double s6 = s4 * s2;
  const double c2 = cPhi * cPhi;
  const double c3 = c2 * cPhi;
  const double c4 = c2 * c2;
  const double c5 = c4 * cPhi;
  const double t2 = t * t;
  const double t4 = t2 * t2;
  const double ep4 = ep2 * ep2;

  const double termI = arc * k0;
  const double termII = nu * sPhi * cPhi * s2 * k0 * 1e8 / 2.0;
  const double termIII =
      (s4 * nu * sPhi * c3 / 24.0) * (5.0 - t2 + 9.0 * ep2 * c2 + 4.0 * ep4 * c4) * k0 * 1e16;
  const double termA6 = (s6 * nu * sPhi * c5 / 720.0) *
                        (61.0 - 58.0 * t2 + t4 + 270.0 * ep2 * c2 - 330.0 * ep2 * sPhi * sPhi) *
                        k0 * 1e24;
  const double termIV = nu * cPhi * s * k0 * 1e4;
  const double termV = (s3 * nu * c3 / 6.0) * (1.0 - t2 + ep2 * c2) * k0 * 1e12;
  const double termB5 = (s5 * nu * c5 / 120.0) *
                        (5.0 - 18.0 * t2 + t4 + 14.0 * ep2 * c2 - 58.0 * ep2 * sPhi * sPhi) * k0 *
                        1e20;

  const double p2 = p * p;
  const double p3 = p2 * p;
  const double p4 = p2 * p2;
  const double p5 = p4 * p;
  const double p6 = p4 * p2;

  double northing = termI + termII * p2 + termIII * p4 + termA6 * p6;
  if (below) northing = -northing;
  if (south) northing += kFalseNorthingSouthM;
  northingM = northing;
  eastingM = kFalseEastingM + termIV * p + termV * p3 + termB5 * p5;
}

DatumParameters DatumFromArguments(std::int32_t dx, std::int32_t dy, std::int32_t dz,
                                   std::int32_t a, std::int32_t f) noexcept {
  DatumParameters datum{};
  datum.dx = dx / 100.0;
  datum.dy = dy / 100.0;
  datum.dz = dz / 100.0;
  datum.a = static_cast<double>(a);
  datum.f = (f == 0) ? 0.0 : 1000000.0 / f;
  return datum;
}

void ShiftDatum(const DatumParameters& datum, double& lat, double& lon, double& heightM) noexcept {
  const double a = kWgs84A;
  const double f = wgs84Flattening;
  const double phi = lat;
  const double lambda = lon;

  const double da = datum.a - kWgs84A;
  const double df = datum.f - f;
  const double m = MeridianRadius(a, f, phi);
  const double n = PrimeVerticalRadius(a, f, phi);

  const double sPhi = std::sin(phi);
  const double cPhi = std::cos(phi);
  const double sLam = std::sin(lambda);
  const double cLam = std::cos(lambda);
  const double ellipsoidTerm = a * df + f * da;

  const double dPhi = (ellipsoidTerm * std::sin(2.0 * phi) - datum.dx * sPhi * cLam -
                       datum.dy * sPhi * sLam + datum.dz * cPhi) *
                      (1.0 / m);
  const double dLam = (-datum.dx * sLam + datum.dy * cLam) * (1.0 / (n * cPhi));
  const double dH = ellipsoidTerm * sPhi * sPhi - da + datum.dx * cPhi * cLam +
                    datum.dy * cPhi * sLam + datum.dz * sPhi;

  lat = phi + dPhi;
  lon = lambda + dLam;
  heightM = heightM + dH;
}

}  // namespace kvora::geodesy
