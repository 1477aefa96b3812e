// Format table and staged output files.
#include "export/gis/formats.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "platform/kernel/ascii.hpp"

namespace kvora::exporting::gis {

namespace fs = std::filesystem;

namespace {

// One row per Format, found by the enum through Info rather than by position. The first row has a
// second role: Info returns it for a value that has no row. The array's size is spelled out, so it
// has to grow with the rows.
constexpr std::array<FormatInfo, 8> kFormats = {{
    {Format::kGeoPackage, "GeoPackage", "GPKG", ".gpkg", false, true, true},
    {Format::kShapefile, "ESRI Shapefile", "ESRI Shapefile", ".shp", false, true, true},
    {Format::kGeoJson, "GeoJSON", "GeoJSON", ".geojson", true, false, true},
    // LIBKML writes KML's own TimeStamp, TimeSpan and altitudeMode from fields of those names.
    {Format::kKml, "KML", "LIBKML", ".kml", true, true, true},
    {Format::kGpx, "GPX", "GPX", ".gpx", true, true, false},
    {Format::kDxf, "DXF", "DXF", ".dxf", false, false, false},
    {Format::kCsv, "CSV", "CSV", ".csv", false, false, true},
    {Format::kXyz, "XYZ text", "", ".xyz", false, false, false},
}};

struct Alias {
  const char* name;
  Format format;
};
// FormatFromName lower-cases its input and compares exactly, so an entry with a capital would
// never match. Extensions arrive here too, without their dot: "json" and "txt" serve files as well
// as typed names.
constexpr Alias kAliases[] = {
    {"gpkg", Format::kGeoPackage},
    {"geopackage", Format::kGeoPackage},
    {"shp", Format::kShapefile},
    {"shapefile", Format::kShapefile},
    {"esri shapefile", Format::kShapefile},
    {"geojson", Format::kGeoJson},
    {"json", Format::kGeoJson},
    {"kml", Format::kKml},
    {"gpx", Format::kGpx},
    {"dxf", Format::kDxf},
    {"csv", Format::kCsv},
    {"xyz", Format::kXyz},
    {"txt", Format::kXyz},
};

}  // namespace

std::string AsciiFold(std::string_view utf8) {
  // Every letter here takes two bytes in UTF-8 and its replacement one in kTo, so the two strings
  // must stay in step: the pair at byte 2j becomes kTo[j].
  static constexpr std::string_view kFrom = "ÀÁÂÃÄÅàáâãäåÈÉÊËèéêëÌÍÎÏìíîïÒÓÔÕÖòóôõöÙÚÛÜùúûüÇçÑñ";
  static constexpr std::string_view kTo = "AAAAAAaaaaaaEEEEeeeeIIIIiiiiOOOOOoooooUUUUuuuuCcNn";
  std::string out;
  for (std::size_t i = 0; i < utf8.size();) {
    const auto c = static_cast<unsigned char>(utf8[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    // The lead byte tells the length of the character; a stray continuation byte counts as one, so
    // the loop always moves on.
    std::size_t len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
    // A sequence broken off at the end of the text must not carry `i` past it.
    len = std::min(len, utf8.size() - i);
    const std::string_view ch = utf8.substr(i, len);
    char repl = '_';
    // For "São" the bytes of "ã" are found at k = 18, so j = 9 and kTo[9] gives "a". A character
    // not listed leaves a single '_', however many bytes it had.
    for (std::size_t k = 0, j = 0; k < kFrom.size(); k += 2, ++j) {
      if (kFrom.substr(k, 2) == ch) {
        repl = kTo[j];
        break;
      }
    }
    out.push_back(repl);
    i += len;
  }
  return out;
}

namespace {

std::string Trim(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

// Cut to `limit` bytes without splitting a UTF-8 character.
std::string CutUtf8(std::string s, std::size_t limit) {
  if (s.size() <= limit) return s;
  // s[n] is the first byte to go; while it continues a character, the cut moves back to where that
  // character starts. "São" cut to 2 bytes becomes "S", as byte 2 is the second half of "ã".
  std::size_t n = limit;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  s.resize(n);
  return s;
}

}  // namespace

const FormatInfo& Info(Format f) {
  for (const FormatInfo& i : kFormats) {
    if (i.format == f) return i;
  }
  return kFormats[0];
}

std::optional<Format> FormatFromName(std::string_view name) {
  const std::string n = platform::AsciiLower(name);
  for (const Alias& a : kAliases) {
    if (n == a.name) return a.format;
  }
  // Driver names not among the aliases, such as "LIBKML". The empty driver of XYZ is passed over,
  // or an empty name would mean XYZ.
  for (const FormatInfo& i : kFormats) {
    if (n == platform::AsciiLower(i.driver) && *i.driver != '\0') return i.format;
  }
  return std::nullopt;
}

std::optional<Format> FormatFromPath(const std::string& path) {
  const std::string ext = platform::AsciiLower(fs::path(path).extension().string());
  // The extension includes its dot, so a size below 2 means none at all or a bare dot, as in
  // "track.".
  if (ext.size() < 2) return std::nullopt;
  return FormatFromName(ext.substr(1));
}

std::string FormatList(const std::vector<Format>& allowed) {
  std::string out;
  for (const Format f : allowed) {
    if (!out.empty()) out += ", ";
    out += Info(f).extension + 1;
  }
  return out;
}

std::vector<Format> FeatureFormats() {
  return {Format::kGeoPackage, Format::kShapefile, Format::kGeoJson, Format::kKml,
          Format::kGpx,        Format::kDxf,       Format::kCsv};
}

std::vector<Format> TrackFormats() {
  return {Format::kGeoPackage, Format::kGpx,       Format::kGeoJson, Format::kKml,
          Format::kCsv,        Format::kShapefile, Format::kDxf};
}

std::vector<Format> SoundingFormats() {
  return {Format::kGeoPackage, Format::kXyz, Format::kCsv, Format::kShapefile};
}

std::string ValidFieldName(Format f, std::string_view name, std::set<std::string>& taken) {
  std::string base = Trim(name);
  std::size_t limit = 63;
  if (f == Format::kShapefile || f == Format::kGpx) {
    base = AsciiFold(base);
    for (char& c : base) {
      const auto u = static_cast<unsigned char>(c);
      if (!std::isalnum(u) && c != '_') c = '_';
    }
    // An XML name cannot begin with a digit: "2nd" becomes "_2nd".
    if (f == Format::kGpx && !base.empty() && std::isdigit(static_cast<unsigned char>(base[0]))) {
      base = "_" + base;
    }
    if (f == Format::kShapefile) limit = 10;
  }
  if (base.empty()) base = "attribute";
  base = CutUtf8(base, limit);
  std::string candidate = base;
  // Each try cuts `base` anew, so suffixes don't pile up and the result stays within the limit. In
  // a Shapefile "Temperature" becomes "Temperatur", and a second one "Temperat_2".
  for (int n = 2; taken.count(platform::AsciiLower(candidate)) != 0; ++n) {
    const std::string suffix = "_" + std::to_string(n);
    candidate = CutUtf8(base, limit - suffix.size()) + suffix;
  }
  // Kept in lower case, as the loop above looks names up: "Depth" and "depth" collide.
  taken.insert(platform::AsciiLower(candidate));
  return candidate;
}

// The order must match the values AddKmlTime appends. A field already called "begin" would turn
// this one into "begin_2", a name LIBKML doesn't read as a time.
void AddKmlTimeFields(FieldList& fields) {
  fields.Add("timestamp", FieldType::kDateTime);
  fields.Add("begin", FieldType::kDateTime);
  fields.Add("end", FieldType::kDateTime);
  fields.Add("altitudeMode", FieldType::kString);
}

void AddKmlTime(std::vector<FieldValue>& values, const std::string& when, const std::string& begin,
                const std::string& end, bool heights) {
  for (const std::string* t : {&when, &begin, &end}) {
    if (t->empty()) {
      // An absent time still takes its place, since values are matched to fields by position;
      // SetValue writes it as null.
      values.emplace_back(std::monostate{});
    } else {
      values.emplace_back(*t);
    }
  }
  values.emplace_back(std::string(heights ? "absolute" : "clampToGround"));
}

}  // namespace kvora::exporting::gis
