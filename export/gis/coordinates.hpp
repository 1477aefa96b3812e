// Coordinates for the office formats, on PROJ: the recorded WGS 84 positions into the CRS the
// surveyor asks for, with PROJ's own choice of transformation (grids where installed), and the
// UTM CRS of a place. The one file that speaks to PROJ.
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>

#include "export/gis/field_datum.hpp"

namespace kvora::exporting::gis {

struct Xyz {
  double x = 0, y = 0, z = 0;
};

/// The recorded positions: WGS 84 latitude, longitude and height above its ellipsoid.
inline constexpr const char* kWgs84Crs = "EPSG:4326";

class Coordinates {
 public:
  /// From WGS 84 (3D) into `target`: an EPSG code ("EPSG:31983"), a PROJ string or WKT.
  /// Null with one sentence in `error` when PROJ does not know it as a CRS.
  static std::unique_ptr<Coordinates> Create(const std::string& target, std::string& error);
  /// From `source` (a projected CRS such as an echo file's UTM grid) into `target`.
  static std::unique_ptr<Coordinates> Create(const std::string& source, const std::string& target,
                                             std::string& error);
  /// The field's own numbers on `datum`: the control's shift and UTM series (geographic when
  /// `zone` is none), labelled with FieldCrsWkt. Null with one sentence when PROJ does not take
  /// that description.
  static std::unique_ptr<Coordinates> CreateField(const FieldDatum& datum, std::optional<int> zone,
                                                  bool south, std::string& error);
  ~Coordinates();
  Coordinates(const Coordinates&) = delete;
  Coordinates& operator=(const Coordinates&) = delete;

  /// Latitude, longitude (degrees) and ellipsoidal height (or, from a projected source,
  /// easting, northing, height) into x, y, z of the target: longitude and latitude for a
  /// geographic CRS, easting and northing for a projected one. False when PROJ cannot.
  bool Transform(double a, double b, double h, Xyz& out);

  /// The target as the output files take it: "EPSG:31983" or its WKT.
  const std::string& Definition() const { return definition_; }
  /// "SIRGAS 2000 / UTM zone 23S".
  const std::string& Name() const { return name_; }
  bool Geographic() const { return geographic_; }
  /// The target carries heights of its own (a 3D CRS); otherwise heights pass unchanged.
  bool Vertical() const { return vertical_; }
  /// True when no transformation is needed (WGS 84 in, WGS 84 out).
  bool Identity() const { return identity_; }
  /// The field datum whose numbers these are; null for PROJ's transformations.
  const FieldDatum* Field() const { return field_ ? &*field_ : nullptr; }
  /// Metres per unit of the target's easting and northing; 0 for a geographic CRS.
  double LinearUnitM() const { return linearUnitM_; }

  /// Names and accuracies of the operations PROJ used so far, e.g. "Inverse of SIRGAS 2000 to
  /// WGS 84 (1) + UTM zone 23S (accuracy 1 m)".
  const std::set<std::string>& Used() const { return used_; }
  /// A sentence on a more exact transformation PROJ knows for the area of (lonDeg, latDeg) but
  /// cannot use because its grid is not installed; empty when there is none.
  std::string MissingGridNote(double lonDeg, double latDeg) const;

 private:
  Coordinates();
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string definition_, name_;
  bool geographic_ = true, vertical_ = false, identity_ = false, sourceGeographic_ = true;
  double linearUnitM_ = 0;
  std::optional<FieldDatum> field_;
  std::optional<int> fieldZone_;
  std::set<std::string> used_;
};

/// Heights above the EGM96 geoid (EPSG:5773) from WGS 84 ellipsoidal heights, by PROJ's
/// "WGS 84 to EGM96 height (1)" and its grid; never by a transformation that leaves the height
/// as it is.
class GeoidHeights {
 public:
  /// Null with one sentence (which grid is missing and how to install it) when PROJ has no
  /// geoid grid to use.
  static std::unique_ptr<GeoidHeights> Create(std::string& error);
  ~GeoidHeights();
  GeoidHeights(const GeoidHeights&) = delete;
  GeoidHeights& operator=(const GeoidHeights&) = delete;
  /// The geoid's height above the WGS 84 ellipsoid at (latDeg, lonDeg), metres; false where
  /// the grid does not reach.
  bool Undulation(double latDeg, double lonDeg, double& geoidM);
  /// "EGM96 height (EPSG:5773) by PROJ's WGS 84 to EGM96 height (1), grid us_nga_egm96_15.tif".
  const std::string& Description() const { return description_; }

 private:
  GeoidHeights();
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string description_;
};

/// The sentence for a machine without the EGM96 grid: what is missing and how to install it.
std::string MissingGeoidSentence();

/// One datum two ways at a place: the field's shift and PROJ's transformation for the EPSG datum
/// of the same name.
struct DatumDifference {
  std::string datum;             ///< "SAD69"
  std::string fieldShift;        ///< "57, -1, 41 m (abridged Molodensky)"
  std::string projOperation;     ///< "SAD69 to WGS 84 (16) (accuracy 1 m)"
  std::string projCrs;           ///< "EPSG:4618"
  double eastM = 0, northM = 0;  ///< PROJ's position less the field's, metres on the ground
};
/// When `target` lies on a datum of the host's table that shifts (SAD69, Corrego Alegre), or
/// `field` names one that PROJ knows too, the two positions of the WGS 84 point (degrees,
/// metres) on it; none otherwise.
std::optional<DatumDifference> CompareFieldAndProj(const Coordinates& target, double latDeg,
                                                   double lonDeg, double heightM);

/// UTM zone 1..60 of a longitude (the standard 6° zones).
int UtmZone(double lonDeg) noexcept;
/// The UTM CRS of a place: SIRGAS 2000 / UTM where that CRS's area of use covers it, else
/// WGS 84 / UTM ("EPSG:31983", "EPSG:32633").
std::string UtmCrsFor(double latDeg, double lonDeg);
/// "23S" -> "EPSG:32723" (WGS 84 / UTM zone 23S). Empty for a malformed zone.
std::string WgsUtmCrs(const std::string& zone);

}  // namespace kvora::exporting::gis
