// The field datum: parsed with the host's own table and rules, applied with the control's own
// geodesy (so the office gives the numbers the field showed), and described as WKT with the
// translation that undoes the shift, which is what a GIS needs to place those numbers.
#include "export/gis/field_datum.hpp"

#include <cmath>
#include <cstdio>

#include "host/datums.hpp"

namespace kvora::exporting::gis {

namespace {

// Fills in the parameters alone. Name and ellipsoid stay empty, so each caller sets them from the
// table entry or the text it started with.
FieldDatum FromArguments(const host::DatumArguments& a) {
  FieldDatum d;
  d.parameters = geodesy::DatumFromArguments(a.dx, a.dy, a.dz, a.a, a.f);
  return d;
}

std::string Metres(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  std::string s = buf;
  // "57.00" -> "57", "-0.50" -> "-0.5"
  while (!s.empty() && s.back() == '0') s.pop_back();
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s == "-0" ? "0" : s;
}

// digits counts significant digits, not decimals, and %g drops trailing zeros: 6378137 with 12
// digits stays "6378137".
std::string Number(double v, int digits) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%.*g", digits, v);
  return buf;
}

}  // namespace

// On a parse failure out is left as it was, but a failed ellipsoid check comes after out has been
// filled, so a caller must not use out when this returns false.
bool ParseFieldDatum(std::string_view text, FieldDatum& out, std::string& error) {
  host::DatumArguments args;
  const auto& table = host::BuiltInDatums();
  if (!host::ParseDatumOption(text, table, args, error)) return false;
  out = FromArguments(args);
  // Text that parsed but is no table name must be the five numbers. They become the name as typed,
  // and the empty ellipsoid makes FieldCrsWkt derive one from that name.
  if (const host::NamedDatum* named = host::FindDatum(table, text)) {
    out.name = named->name;
    out.ellipsoid = named->ellipsoid;
  } else {
    out.name = std::string(text);
  }
  // The lower bounds are negated comparisons so that a NaN fails them too. A flattening of exactly
  // 0, a sphere, passes; 298000000 stands for 1/298, about 0.00336, well under the 0.01 limit.
  if (!(out.parameters.a > 6e6 && out.parameters.a < 7e6) || !(out.parameters.f >= 0) ||
      out.parameters.f > 0.01) {
    error = "--datum " + std::string(text) +
            ": the ellipsoid is no Earth ellipsoid (a in metres, about 6378000; f as 1/f x "
            "1000000, about 298000000)";
    return false;
  }
  // ControlPositionOf also falls back to WGS 84 when nothing is shifted, so replacing a and f here
  // keeps the WKT in step with the computed coordinates, even if other ellipsoid numbers were
  // typed.
  if (!out.Shifted()) {
    // The control neither shifts nor changes ellipsoid then: its numbers are on WGS 84.
    out.parameters.a = geodesy::kWgs84A;
    out.parameters.f = geodesy::wgs84Flattening;
    out.ellipsoid = "WGS 84";
  }
  return true;
}

// Keeps the table's order. Entries with zero translation are left out because their grid is the
// same as plain WGS 84.
std::vector<FieldDatum> ShiftingNamedDatums() {
  std::vector<FieldDatum> out;
  for (const host::NamedDatum& n : host::BuiltInDatums()) {
    FieldDatum d = FromArguments(host::ToDatumArguments(n));
    d.name = n.name;
    d.ellipsoid = n.ellipsoid;
    if (d.Shifted()) out.push_back(std::move(d));
  }
  return out;
}

// Inverts meridian = -183 + 6 x zone: a central meridian of -45 gives 138 / 6 = 23. Rounding
// absorbs floating-point error, and the clamp holds the result within 1..60.
int ControlZone(double lonDeg) {
  const int zone = static_cast<int>(std::lround((geodesy::CentralMeridianDeg(lonDeg) + 183.0) / 6));
  return zone < 1 ? 1 : zone > 60 ? 60 : zone;
}

ControlPosition ControlPositionOf(const FieldDatum* datum, double latDeg, double lonDeg,
                                  double heightM) {
  // As the SiRF decoder does: degrees to radians with the control's pi, shift, project on the
  // datum's ellipsoid.
  ControlPosition p;
  double lat = geodesy::DegToRad(latDeg);
  double lon = geodesy::DegToRad(lonDeg);
  double h = heightM;
  double a = geodesy::kWgs84A;
  double f = geodesy::wgs84Flattening;
  // The ellipsoid changes together with the shift or not at all. ShiftDatum updates lat, lon and h
  // in place, so everything below works on the field's datum.
  if (datum != nullptr && datum->Shifted()) {
    geodesy::ShiftDatum(datum->parameters, lat, lon, h);
    a = datum->parameters.a;
    f = datum->parameters.f;
  }
  p.latDeg = geodesy::RadToDeg(lat);
  p.lonDeg = geodesy::RadToDeg(lon);
  p.heightM = h;
  // Northing comes before easting in this call, the reverse of the axis order FieldCrsWkt
  // declares.
  geodesy::GeodeticToUtm(lat, lon, h, a, f, p.northingM, p.eastingM);
  // Zone and hemisphere come from the shifted position, the same one that was projected. Near a
  // zone edge or the equator they can differ from those of the WGS 84 fix; a latitude of exactly 0
  // counts as north.
  p.zone = ControlZone(p.lonDeg);
  p.south = lat < 0.0;
  return p;
}

// Shows the shift with the sign the field applied, opposite to the translations in the WKT.
// Without a zone, south has no effect.
std::string FieldCrsName(const FieldDatum& d, std::optional<int> zone, bool south) {
  std::string name = d.name + " (field shift " + Metres(d.parameters.dx) + ", " +
                     Metres(d.parameters.dy) + ", " + Metres(d.parameters.dz) + " m)";
  if (zone) name += " / UTM zone " + std::to_string(*zone) + (south ? "S" : "N");
  return name;
}

// Builds the geographic or projected source CRS first, then wraps either one in the same BOUNDCRS.
// A field dx of 57 is written there as an X-axis translation of -57.
std::string FieldCrsWkt(const FieldDatum& d, std::optional<int> zone, bool south) {
  // Named without a zone, so the geographic CRS and every UTM zone on it share one datum name.
  const std::string base = FieldCrsName(d, std::nullopt, false);
  const std::string ellipsoid = d.ellipsoid.empty() ? d.name + " ellipsoid" : d.ellipsoid;
  // WKT writes a sphere as inverse flattening 0, which also avoids dividing by zero.
  const double inverse = d.parameters.f > 0 ? 1.0 / d.parameters.f : 0.0;  // 0: a sphere
  const std::string degree = "ANGLEUNIT[\"degree\",0.0174532925199433]";
  const std::string metre = "LENGTHUNIT[\"metre\",1]";
  std::string geog = "GEOGCRS[\"" + base + "\",DATUM[\"" + base + "\",ELLIPSOID[\"" + ellipsoid +
                     "\"," + Number(d.parameters.a, 12) + "," + Number(inverse, 15) + "," + metre +
                     "]],PRIMEM[\"Greenwich\",0," + degree +
                     "],CS[ellipsoidal,2],AXIS[\"geodetic latitude (Lat)\",north,ORDER[1]," +
                     degree + "],AXIS[\"geodetic longitude (Lon)\",east,ORDER[2]," + degree + "]]";
  std::string source = geog;
  if (zone) {
    // The reverse of ControlZone: zone 23 gives -183 + 138 = -45.
    const int cm = -183 + 6 * *zone;
    const std::string utm = "UTM zone " + std::to_string(*zone) + (south ? "S" : "N");
    // The base geographic CRS of a projected one is written BASEGEOGCRS, without its axes.
    std::string baseGeog = "BASEGEOGCRS[\"" + base + "\",DATUM[\"" + base + "\",ELLIPSOID[\"" +
                           ellipsoid + "\"," + Number(d.parameters.a, 12) + "," +
                           Number(inverse, 15) + "," + metre + "]],PRIMEM[\"Greenwich\",0," +
                           degree + "]]";
    // Replaces the geographic source. Coordinates written against it go easting first, then
    // northing, and southern ones carry the 10000000 m false northing.
    source = "PROJCRS[\"" + base + " / " + utm + "\"," + baseGeog + ",CONVERSION[\"" + utm +
             "\",METHOD[\"Transverse Mercator\",ID[\"EPSG\",9807]],"
             "PARAMETER[\"Latitude of natural origin\",0," +
             degree + ",ID[\"EPSG\",8801]],PARAMETER[\"Longitude of natural origin\"," +
             std::to_string(cm) + "," + degree +
             ",ID[\"EPSG\",8802]],PARAMETER[\"Scale factor at natural origin\",0.9996,"
             "SCALEUNIT[\"unity\",1],ID[\"EPSG\",8805]],PARAMETER[\"False easting\",500000," +
             metre + ",ID[\"EPSG\",8806]],PARAMETER[\"False northing\"," +
             (south ? "10000000" : "0") + "," + metre +
             ",ID[\"EPSG\",8807]]],CS[Cartesian,2],AXIS[\"easting (E)\",east,ORDER[1]," + metre +
             "],AXIS[\"northing (N)\",north,ORDER[2]," + metre + "]]";
  }
  // A point on the datum is its WGS 84 point plus the shift: back to WGS 84 is minus it.
  return "BOUNDCRS[SOURCECRS[" + source +
         "],TARGETCRS[GEOGCRS[\"WGS 84\",DATUM[\"World Geodetic System 1984\",ELLIPSOID[\"WGS "
         "84\",6378137,298.257223563," +
         metre + "]],PRIMEM[\"Greenwich\",0," + degree +
         "],CS[ellipsoidal,2],AXIS[\"geodetic latitude (Lat)\",north,ORDER[1]," + degree +
         "],AXIS[\"geodetic longitude (Lon)\",east,ORDER[2]," + degree +
         "],ID[\"EPSG\",4326]]],ABRIDGEDTRANSFORMATION[\"" + d.name +
         " to WGS 84 (field parameters)\",METHOD[\"Geocentric translations (geog2D "
         "domain)\",ID[\"EPSG\",9603]],PARAMETER[\"X-axis translation\"," +
         Number(-d.parameters.dx, 10) + "," + metre +
         ",ID[\"EPSG\",8605]],PARAMETER[\"Y-axis translation\"," + Number(-d.parameters.dy, 10) +
         "," + metre + ",ID[\"EPSG\",8606]],PARAMETER[\"Z-axis translation\"," +
         Number(-d.parameters.dz, 10) + "," + metre + ",ID[\"EPSG\",8607]]]]";
}

}  // namespace kvora::exporting::gis
