// WGS 84 helpers, Earth-centred to geodetic conversion, the UTM projection and the datum shift.
// Pure functions of their arguments. Angles in radians unless a name says degrees; lengths in
// metres.
#pragma once

#include <cstdint>

namespace kvora::geodesy {

/// The twelve-decimal pi that every degree/radian conversion of the system uses (not M_PI).
inline constexpr double kPi = 3.14159265359;
/// WGS 84 semi-major axis, metres (NIMA TR8350.2).
inline constexpr double kWgs84A = 6378137.0;
/// WGS 84 inverse flattening (NIMA TR8350.2).
inline constexpr double kWgs84InverseFlattening = 298.257223563;
/// WGS 84 flattening, 1.0 / 298.257223563, computed once when the library is loaded.
extern const double wgs84Flattening;

/// @param deg angle, degrees. @return radians: deg * kPi, then / 180.
double DegToRad(double deg) noexcept;
/// @param rad angle, radians. @return degrees: rad * 180, then / kPi.
double RadToDeg(double rad) noexcept;

/// Radius of curvature in the prime vertical with a single-precision e².
/// @param a semi-major axis, metres. @param f flattening. @param lat latitude, radians.
double PrimeVerticalRadius(double a, double f, double lat) noexcept;
/// Meridional radius of curvature with single-precision e² and e′²; arguments as above.
double MeridianRadius(double a, double f, double lat) noexcept;

/// WGS 84 ECEF (metres) to geodetic latitude and longitude (degrees) and height above the
/// ellipsoid (metres), by Bowring's formula evaluated once. Off the polar axis the height is
/// p / cos φ − N, which loses accuracy very close to the poles. On the polar axis (p = 0) the
/// latitude is ±90°, the longitude 0 and the height |Z| − b; the origin (no position) gives
/// latitude 0, longitude 0 and height −a.
void EcefToGeodetic(double x, double y, double z, double& latDeg, double& lonDeg,
                    double& heightM) noexcept;

/// Transverse Mercator for the UTM grid by the classical series in p (terms I..V, A6, B5).
/// @param lat latitude, radians. @param lon longitude, radians. @param heightM ignored.
/// @param a, f the ellipsoid (WGS 84 unless a datum shift is enabled).
/// @param northingM, eastingM out, metres; false northing 10 000 km in the south.
/// Between 78° W and 24° W the central meridian comes from the fixed table of 6° zones with its
/// boundary behaviour; elsewhere from the standard zone, -183 + 6 * zone with
/// zone = floor((λ° + 180) / 6) + 1 held to 1..60 (so 180° and beyond is zone 60).
void GeodeticToUtm(double lat, double lon, double heightM, double a, double f, double& northingM,
                   double& eastingM) noexcept;

/// GeodeticToUtm on a given central meridian (degrees) and hemisphere (`south`: the false
/// northing of 10 000 km), for the points of one drawing that run across a zone's edge or the
/// equator. GeodeticToUtm is this with the point's own meridian and hemisphere.
void GeodeticToUtmOn(double lat, double lon, double centralMeridianDeg, bool south, double a,
                     double f, double& northingM, double& eastingM) noexcept;

/// The central meridian GeodeticToUtm uses for a longitude, degrees: -183 + 6 * zone.
double CentralMeridianDeg(double lonDeg) noexcept;

/// The standard 6° UTM zone of a longitude: floor((λ° + 180) / 6) + 1 held to 1..60 (so 180°
/// and beyond is zone 60, -180° and below zone 1); 0 for a NaN.
int UtmZone(double lonDeg) noexcept;

/// The zone of the central meridian GeodeticToUtm projects a longitude on; 0 for a NaN.
int ProjectionZone(double lonDeg) noexcept;

/// The UTM latitude band letter, C to X (X runs from 72° to 84°); '\0' outside 80° S to 84° N.
char UtmLatitudeBand(double latDeg) noexcept;

/// Parameters of the host's datum, as the control keeps them.
struct DatumParameters {
  double dx;  ///< translation from WGS 84, metres
  double dy;
  double dz;
  double a;  ///< semi-major axis of the host ellipsoid, metres
  double f;  ///< flattening of the host ellipsoid (not its inverse)
};

/// The five integers of the `Datum` method to metres and flattening: Dx/100.0 ..., a as double,
/// 1000000.0 / f, or 0.0 when f is 0.
DatumParameters DatumFromArguments(std::int32_t dx, std::int32_t dy, std::int32_t dz,
                                   std::int32_t a, std::int32_t f) noexcept;

/// The shift is enabled exactly when a translation component is non-zero.
constexpr bool DatumShiftEnabled(double dx, double dy, double dz) noexcept {
  return dx != 0.0 || dy != 0.0 || dz != 0.0;
}

/// Abridged Molodensky from WGS 84 to the host datum, in place.
/// @param lat, lon radians. @param heightM metres above the ellipsoid.
void ShiftDatum(const DatumParameters& datum, double& lat, double& lon, double& heightM) noexcept;

}  // namespace kvora::geodesy
