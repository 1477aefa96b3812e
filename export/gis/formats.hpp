// The office formats: what each is called, which GDAL driver writes it, what it can hold, and
// the output files, written into a temporary folder and moved into place only when complete.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "export/gis/ogr_output.hpp"

namespace kvora::exporting::gis {

enum class Format { kGeoPackage, kShapefile, kGeoJson, kKml, kGpx, kDxf, kCsv, kXyz };

struct FormatInfo {
  Format format;
  const char* name;       ///< "GeoPackage"
  const char* driver;     ///< GDAL's driver; empty for formats written as plain text
  const char* extension;  ///< ".gpkg"
  bool wgs84Only;         ///< longitude and latitude on WGS 84 by the format's definition
  bool manyLayers;        ///< one data set holds several layers
  bool noGeometry;        ///< a feature may go without geometry
};

const FormatInfo& Info(Format f);

/// "gpkg", "GeoPackage", "GPKG", "shp", "shapefile", "ESRI Shapefile", "geojson", "json", "kml",
/// "gpx", "dxf", "csv", "xyz", case-insensitive.
std::optional<Format> FormatFromName(std::string_view name);
/// By the file name's extension; none when it has no known one.
std::optional<Format> FormatFromPath(const std::string& path);
/// "gpkg, shp, geojson, kml, gpx, dxf, csv" (the formats in `allowed`).
std::string FormatList(const std::vector<Format>& allowed);

/// The formats each subcommand writes, the first its default. Here rather than beside the
/// exports, so that the command lines list them without GDAL.
std::vector<Format> FeatureFormats();
std::vector<Format> TrackFormats();
std::vector<Format> SoundingFormats();

/// Latin-1 letters folded to ASCII ("São" -> "Sao"), anything else beyond ASCII to '_'.
std::string AsciiFold(std::string_view utf8);

/// A field name the format takes, not yet among `taken` (compared without case), added to it:
/// Shapefile names are cut to 10 ASCII characters; GPX extension names are XML names;
/// elsewhere the name stands, blanks trimmed. An empty name becomes "attribute".
std::string ValidFieldName(Format f, std::string_view name, std::set<std::string>& taken);

/// A layer's fields in the order added, each named as the format takes it (ValidFieldName).
struct FieldList {
  explicit FieldList(Format f) : format(f) {}
  /// Returns the name the field got.
  const std::string& Add(std::string_view name, FieldType type) {
    fields.push_back(FieldDefinition{ValidFieldName(format, name, taken), type});
    return fields.back().name;
  }

  Format format;
  std::set<std::string> taken;
  std::vector<FieldDefinition> fields;
};

/// KML's TimeStamp (a moment), TimeSpan (begin, end) and altitudeMode, as LIBKML names them.
void AddKmlTimeFields(FieldList& fields);
/// Their values, in that order: an empty text is no value; heights choose the altitude mode.
void AddKmlTime(std::vector<FieldValue>& values, const std::string& when, const std::string& begin,
                const std::string& end, bool heights);

}  // namespace kvora::exporting::gis
