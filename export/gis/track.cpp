// The track: one line per segment and one point per fix, laid out as each format holds them.
#include "export/gis/track.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>

namespace kvora::exporting::gis {

namespace {

namespace fs = std::filesystem;
using survey::Fix;

constexpr double kFileTimePerSecond = 1e7;

double SecondsBetween(const Fix& a, const Fix& b) {
  return static_cast<double>(b.utc - a.utc) / kFileTimePerSecond;
}

// The usual spacing of the fixes: the median of the steps, for files without a header.
double TypicalStepS(const std::vector<Fix>& fixes) {
  std::vector<double> steps;
  for (std::size_t i = 1; i < fixes.size(); ++i) {
    const double d = SecondsBetween(fixes[i - 1], fixes[i]);
    if (d > 0) steps.push_back(d);
  }
  if (steps.empty()) return 1.0;
  std::nth_element(steps.begin(), steps.begin() + static_cast<std::ptrdiff_t>(steps.size() / 2),
                   steps.end());
  return steps[steps.size() / 2];
}

std::string ZoneText(int zone, bool south) { return std::to_string(zone) + (south ? "S" : "N"); }

}  // namespace

std::vector<std::size_t> SegmentStarts(const std::vector<Fix>& fixes, double gapS) {
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < fixes.size(); ++i) {
    // A pause, or time running backwards (a new recording appended, a receiver reset).
    if (i == 0) {
      starts.push_back(0);
    } else {
      const double d = SecondsBetween(fixes[i - 1], fixes[i]);
      if (d > gapS || d < 0) starts.push_back(i);
    }
  }
  return starts;
}

Outcome RunTrack(const TrackOptions& o, std::ostream& out) {
  std::string error;
  Format format{};
  if (!CheckOutput(o, error)) return Usage(error);
  if (!ChooseFormat(o, TrackFormats(), format, error)) return Usage(error);
  if (!(o.gapS >= 0)) return Usage("--gap takes a number of seconds, 0 or more");
  survey::Survey s;
  if (!ReadInput(o, s, error)) return Usage(error);
  if (s.fixes.empty() && s.records == 0) {
    return Usage(o.input + " holds no survey data, raw stream or receiver frames that kvora reads");
  }

  ppk::Result corrected;
  if (const Outcome c = PostProcess(o, o.input, s, corrected); c.status != 0) return c;
  // Each fix's class when post-processed: what a map colours the track by.
  const auto solution = [&](std::size_t i) -> FieldValue {
    return std::string(ppk::ClassName(corrected.fixClass[i]));
  };

  double meanLat = 0, meanLon = 0;
  for (const Fix& f : s.fixes) {
    meanLat += f.latDeg;
    meanLon += f.lonDeg;
  }
  if (!s.fixes.empty()) {
    meanLat /= static_cast<double>(s.fixes.size());
    meanLon /= static_cast<double>(s.fixes.size());
  }
  std::unique_ptr<Coordinates> coords = ChooseCrs(o, format, meanLat, meanLon, error);
  if (!coords) return Usage(error);
  Heights heights = HeightsFor(format, *coords);

  const double stepS = s.intervalS > 0 ? s.intervalS : TypicalStepS(s.fixes);
  const double gapS = o.gapS > 0 ? o.gapS : 3 * stepS;
  const std::vector<std::size_t> starts = SegmentStarts(s.fixes, gapS);

  // Positions in the target CRS, and UTM on WGS 84 for the CSV columns.
  // The track is the antenna's: heights stay those of the antenna, on the output's surface.
  std::vector<Xyz> at(s.fixes.size());
  std::vector<std::optional<double>> geoid(s.fixes.size());
  for (std::size_t i = 0; i < s.fixes.size(); ++i) {
    const Fix& f = s.fixes[i];
    if (!coords->Transform(f.latDeg, f.lonDeg, f.heightM, at[i])) {
      return Failed("cannot transform the fix at offset " + std::to_string(f.offset) + " into " +
                    coords->Name());
    }
    double n = 0;
    if (!heights.Height(f.latDeg, f.lonDeg, at[i].z, at[i].z, &n)) {
      at[i].z = 0;
    } else if (heights.geoid) {
      geoid[i] = n;
    }
  }
  const bool csv = format == Format::kCsv;
  const bool gpx = format == Format::kGpx;
  const bool dxf = format == Format::kDxf;
  std::map<std::string, std::unique_ptr<Coordinates>> utm;
  std::vector<std::pair<std::string, Xyz>> grid(csv ? s.fixes.size() : 0);
  for (std::size_t i = 0; i < grid.size(); ++i) {
    const Fix& f = s.fixes[i];
    const std::string zone = ZoneText(UtmZone(f.lonDeg), f.latDeg < 0);
    std::unique_ptr<Coordinates>& c = utm[zone];
    if (!c) c = Coordinates::Create(WgsUtmCrs(zone), error);
    if (!c || !c->Transform(f.latDeg, f.lonDeg, f.heightM, grid[i].second)) {
      return Failed("PROJ cannot project the fix at offset " + std::to_string(f.offset) +
                    " into UTM zone " + zone);
    }
    grid[i].first = zone;
  }

  const auto opt = [](const std::optional<double>& v) -> FieldValue {
    if (v) return *v;
    return std::monostate{};
  };
  const auto sats = [](const Fix& f) -> FieldValue {
    if (f.satellitesUsed < 0) return std::monostate{};
    return std::int64_t{f.satellitesUsed};
  };
  const std::string stem = fs::path(o.output).stem().string();
  // Z may be on another surface than the recorded height beside it: both are said.
  const std::string heightRef = (heights.Available() ? "Z: the antenna, above " + heights.surface
                                                     : "Z: none, " + heights.missing) +
                                "; height: as recorded, above the WGS 84 ellipsoid";
  const auto orNull = [&](double v) -> FieldValue {
    if (!heights.Available()) return std::monostate{};
    return v;
  };
  const bool kml = format == Format::kKml;
  const bool shp = format == Format::kShapefile;
  // A DBF field holds a date only and a CSV keeps ISO 8601 text (typed in its .csvt).
  const FieldType timeType = shp || csv ? FieldType::kString : FieldType::kDateTime;

  OutputDataset dataset;
  dataset.driver = Info(format).driver;
  dataset.crs = coords->Definition();
  std::size_t lines = 0;

  if (gpx) {
    // The GPX writer makes one track of the points and a segment per track_seg_id.
    OutputLayer points{"track_points",
                       GeometryType::kPoint,
                       {{"track_fid", FieldType::kInteger},
                        {"track_seg_id", FieldType::kInteger},
                        {"time", FieldType::kDateTime},
                        {"ele", FieldType::kReal},
                        {"geoidheight", FieldType::kReal},
                        {"sat", FieldType::kInteger},
                        {"hdop", FieldType::kReal}},
                       {},
                       {},
                       {}};
    if (corrected.applied) points.fields.push_back({"solution", FieldType::kString});
    std::size_t segment = 0;
    for (std::size_t i = 0; i < s.fixes.size(); ++i) {
      if (segment + 1 < starts.size() && starts[segment + 1] == i) ++segment;
      const Fix& f = s.fixes[i];
      points.features.push_back(
          OutputFeature{Geometry{GeometryType::kPoint, {{at[i]}}},
                        {std::int64_t{0}, static_cast<std::int64_t>(segment), survey::IsoUtc(f.utc),
                         orNull(at[i].z), opt(geoid[i]), sats(f), opt(f.hdop)},
                        {}});
      if (corrected.applied) points.features.back().values.push_back(solution(i));
    }
    if (corrected.applied) dataset.options.push_back("GPX_USE_EXTENSIONS=YES");
    dataset.layers.push_back(std::move(points));
    lines = starts.size();
  } else {
    // Points: every fix with its time and quality.
    FieldList fields(format);
    auto add = [&](const char* name, FieldType t) { fields.Add(name, t); };
    if (dxf) {
      add("Layer", FieldType::kString);
    } else {
      add("utc", timeType);
      add("segment", FieldType::kInteger);
      add("latitude", FieldType::kReal);
      add("longitude", FieldType::kReal);
      add("height", FieldType::kReal);
      if (csv) {
        add("utm_zone", FieldType::kString);
        add("northing", FieldType::kReal);
        add("easting", FieldType::kReal);
      }
      add("satellites", FieldType::kInteger);
      add("hdop", FieldType::kReal);
      if (!csv) {
        add("h_error_m", FieldType::kReal);
        add("v_error_m", FieldType::kReal);
        add("in_view", FieldType::kInteger);
        add("height_ref", FieldType::kString);
      }
      if (shp) add("date", FieldType::kDateTime);
      if (kml) AddKmlTimeFields(fields);
      if (csv && !coords->Identity()) {
        add(coords->Geographic() ? "x_longitude" : "x_easting", FieldType::kReal);
        add(coords->Geographic() ? "y_latitude" : "y_northing", FieldType::kReal);
        add("z_height", FieldType::kReal);
      }
      if (corrected.applied) add("solution", FieldType::kString);
    }
    OutputLayer points;
    points.name = Info(format).manyLayers
                      ? (format == Format::kShapefile ? stem + "_fixes" : "fixes")
                      : (dxf ? "entities" : stem);
    points.type = Info(format).manyLayers ? GeometryType::kPoint
                  : csv                   ? GeometryType::kNone
                                          : GeometryType::kAny;
    points.fields = fields.fields;
    if (format == Format::kShapefile) points.options.push_back("ENCODING=UTF-8");
    if (csv) {
      points.options.push_back("STRING_QUOTING=IF_NEEDED");
      points.options.push_back("CREATE_CSVT=YES");
    }
    std::size_t segment = 0;
    for (std::size_t i = 0; i < s.fixes.size(); ++i) {
      if (segment + 1 < starts.size() && starts[segment + 1] == i) ++segment;
      const Fix& f = s.fixes[i];
      OutputFeature p;
      if (!csv) p.geometry = Geometry{GeometryType::kPoint, {{at[i]}}};
      if (dxf) {
        p.values = {std::string("fixes")};
      } else {
        p.values = {survey::IsoUtc(f.utc), static_cast<std::int64_t>(segment), f.latDeg, f.lonDeg,
                    f.heightM};
        if (csv) {
          p.values.insert(p.values.end(), {grid[i].first, grid[i].second.y, grid[i].second.x});
        }
        p.values.push_back(sats(f));
        p.values.push_back(opt(f.hdop));
        if (!csv) {
          p.values.insert(p.values.end(), {opt(f.horizontalErrorM), opt(f.verticalErrorM),
                                           static_cast<std::int64_t>(f.inView.size()), heightRef});
        }
        if (csv && !coords->Identity()) {
          p.values.insert(p.values.end(), {at[i].x, at[i].y, at[i].z});
        }
        if (shp) p.values.push_back(survey::IsoUtc(f.utc));
        if (kml) AddKmlTime(p.values, survey::IsoUtc(f.utc), "", "", heights.Available());
        if (corrected.applied) p.values.push_back(solution(i));
      }
      points.features.push_back(std::move(p));
    }

    // Lines: one per segment of two fixes or more.
    if (!csv) {
      OutputLayer track;
      const bool separate = Info(format).manyLayers;
      track.name =
          separate ? (format == Format::kShapefile ? stem + "_track" : "track") : points.name;
      track.type = separate ? GeometryType::kLineString : GeometryType::kAny;
      std::vector<OutputFeature> segments;
      for (std::size_t k = 0; k < starts.size(); ++k) {
        const std::size_t first = starts[k];
        const std::size_t end = k + 1 < starts.size() ? starts[k + 1] : s.fixes.size();
        if (end - first < 2) continue;
        OutputFeature l;
        l.geometry.type = GeometryType::kLineString;
        l.geometry.parts.emplace_back(at.begin() + static_cast<std::ptrdiff_t>(first),
                                      at.begin() + static_cast<std::ptrdiff_t>(end));
        if (dxf) {
          l.values = {std::string("track")};
        } else if (separate) {
          l.values = {static_cast<std::int64_t>(k), survey::IsoUtc(s.fixes[first].utc),
                      survey::IsoUtc(s.fixes[end - 1].utc), static_cast<std::int64_t>(end - first),
                      heightRef};
          if (shp) {
            l.values.push_back(survey::IsoUtc(s.fixes[first].utc));
            l.values.push_back(survey::IsoUtc(s.fixes[end - 1].utc));
          }
          if (kml) {
            AddKmlTime(l.values, "", survey::IsoUtc(s.fixes[first].utc),
                       survey::IsoUtc(s.fixes[end - 1].utc), heights.Available());
          }
        } else {
          // One layer for both: the segment's fields in the points' columns where they fit.
          l.values.assign(fields.fields.size(), FieldValue{});
          l.values[0] = survey::IsoUtc(s.fixes[first].utc);
          l.values[1] = static_cast<std::int64_t>(k);
        }
        segments.push_back(std::move(l));
      }
      lines = segments.size();
      if (separate) {
        FieldList segmentFields(format);
        segmentFields.Add("segment", FieldType::kInteger);
        segmentFields.Add("start_utc", timeType);
        segmentFields.Add("end_utc", timeType);
        segmentFields.Add("fixes", FieldType::kInteger);
        segmentFields.Add("height_ref", FieldType::kString);
        if (shp) {
          segmentFields.Add("start_date", FieldType::kDateTime);
          segmentFields.Add("end_date", FieldType::kDateTime);
        }
        if (kml) AddKmlTimeFields(segmentFields);
        track.fields = std::move(segmentFields.fields);
        if (format == Format::kShapefile) track.options.push_back("ENCODING=UTF-8");
        track.features = std::move(segments);
        if (!track.features.empty()) dataset.layers.push_back(std::move(track));
        dataset.layers.push_back(std::move(points));
      } else {
        // Lines first, so that a map draws the points over them.
        segments.insert(segments.end(), std::make_move_iterator(points.features.begin()),
                        std::make_move_iterator(points.features.end()));
        points.features = std::move(segments);
        dataset.layers.push_back(std::move(points));
      }
    } else {
      dataset.layers.push_back(std::move(points));
    }
  }
  if (format == Format::kShapefile && dataset.layers.size() == 1) dataset.layers[0].name = stem;
  if (format == Format::kGeoPackage) {
    dataset.metadata.push_back({"KVORA_SOURCE", fs::path(o.input).filename().string()});
    dataset.metadata.push_back({"KVORA_HEIGHTS", heightRef});
    if (corrected.applied) {
      dataset.metadata.push_back({"KVORA_PPK", corrected.engine + ", " + corrected.mode});
    }
  }
  const std::string fileName =
      format == Format::kShapefile ? std::string() : fs::path(o.output).filename().string();

  dataset.hasZ = heights.Available();
  out << InputLine(o, s) << "\n";
  const double unitM = coords->LinearUnitM();
  const Outcome w = WriteStaged(o, fileName, &dataset, nullptr, nullptr, out,
                                [&](std::vector<MemoryFile>& files, std::string& e) {
                                  if (csv) return MarkCsvDateTimes(files, {"utc"}, e);
                                  return !dxf || SetDxfUnits(files, unitM, e);
                                });
  if (w.status != 0) return w;
  out << "track: " << s.fixes.size() << (s.fixes.size() == 1 ? " fix" : " fixes") << " in "
      << starts.size() << (starts.size() == 1 ? " segment" : " segments") << " (a pause over "
      << Number(gapS, gapS == std::floor(gapS) ? 0 : 1) << " s starts a new one)";
  if (!gpx && !csv && lines < starts.size()) {
    out << ", " << starts.size() - lines << " of one fix drawn as a point only";
  }
  out << "\n";
  if (!s.fixes.empty()) {
    double meanH = 0;
    for (const Fix& f : s.fixes) meanH += f.heightM / static_cast<double>(s.fixes.size());
    out << CoordinateLine(*coords, meanLon, meanLat,
                          heights.Available() ? "heights: the antenna's, above " + heights.surface
                                              : "heights: none written (2D): " + heights.missing)
        << "\n";
    if (const std::string d = DatumDifferenceLine(*coords, meanLat, meanLon, meanH); !d.empty()) {
      out << d << "\n";
    }
    out << "times: UTC" << (csv ? "; northing and easting columns on WGS 84 / UTM" : "") << "\n";
    if (dxf) {
      out << "  drawing units: "
          << (unitM == 1.0 ? "metres ($INSUNITS 6, $MEASUREMENT 1)"
              : unitM == 0 ? "none (degrees: $INSUNITS 0)"
                           : "the CRS's feet")
          << "\n";
    }
  }
  for (const std::string& l : corrected.lines) out << l << "\n";
  ProblemLines(s, out);
  return Outcome{};
}

}  // namespace kvora::exporting::gis
