// The field's datum in the office: the host's named datums (or the five numbers of the Datum
// method), the grid the control computes with them, and the coordinate reference system those
// numbers are in, written so that a GIS reads them back to WGS 84 with the field's own shift.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "geodesy/geodesy.hpp"

namespace kvora::exporting::gis {

struct FieldDatum {
  std::string name;       ///< "SAD69", or the five numbers as given
  std::string ellipsoid;  ///< "GRS 67 (South American 1969)"; empty when given as numbers
  geodesy::DatumParameters parameters{};  ///< translation from WGS 84 (metres), a, f
  /// The control shifts only when a translation component is not zero (WGS 84, SIRGAS 2000).
  bool Shifted() const {
    return geodesy::DatumShiftEnabled(parameters.dx, parameters.dy, parameters.dz);
  }
};

/// --datum's value, with the host's vocabulary: a name of its table or "Dx,Dy,Dz,a,f" (cm, cm,
/// cm, m, 1/f x 1000000). False with one sentence that lists the names.
bool ParseFieldDatum(std::string_view text, FieldDatum& out, std::string& error);

/// The named datums of the table that shift, for matching a grid against them.
std::vector<FieldDatum> ShiftingNamedDatums();

/// A position as the control reports it on `datum` (WGS 84 when null or not shifting):
/// latitude and longitude in degrees, height above that datum's ellipsoid, and its UTM grid.
struct ControlPosition {
  double latDeg = 0, lonDeg = 0, heightM = 0;
  double northingM = 0, eastingM = 0;
  int zone = 0;  ///< of the control's central meridian
  bool south = false;
};
/// From a WGS 84 fix (degrees, metres above the WGS 84 ellipsoid), by the control's own
/// abridged Molodensky shift and UTM series: the field's numbers, to the millimetre.
ControlPosition ControlPositionOf(const FieldDatum* datum, double latDeg, double lonDeg,
                                  double heightM);

/// The UTM zone the control projects a longitude in (its central meridian), 1..60.
int ControlZone(double lonDeg);

/// WKT of the CRS the control's numbers are in on `datum`: its ellipsoid, bound to WGS 84 by the
/// translation the field used (the opposite of its shift), geographic or UTM `zone`.
std::string FieldCrsWkt(const FieldDatum& datum, std::optional<int> zone, bool south);
/// "SAD69 (field shift 57, -1, 41 m)" and "... / UTM zone 23S".
std::string FieldCrsName(const FieldDatum& datum, std::optional<int> zone, bool south);

}  // namespace kvora::exporting::gis
