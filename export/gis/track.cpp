// The track: one line per segment and one point per fix, laid out as each format holds them.
#include "export/gis/track.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <optional>

namespace kvora::exporting::gis {

namespace {

namespace fs = std::filesystem;
using survey::Fix;

constexpr double kFileTimePerSecond = 1e7;

double SecondsBetween(const Fix& a, const Fix& b) {
  return static_cast<double>(b.utc - a.utc) / kFileTimePerSecond;
}

std::string ZoneText(int zone, bool south) { return std::to_string(zone) + (south ? "S" : "N"); }

// The first reading: the summary, and the steps between fixes counted by their length (what the
// usual spacing and the segments' gap rule need; a few lengths in any real recording).
class TrackSummary final : public survey::SummarySink {
 public:
  void OnFix(const Fix& fix, std::size_t index) override {
    if (summary.fixes != 0) ++steps[fix.utc - previous_];
    previous_ = fix.utc;
    SummarySink::OnFix(fix, index);
  }
  // The usual spacing of the fixes, for files without a header: the median of the positive
  // steps.
  double TypicalStepS() const {
    std::size_t positive = 0;
    for (const auto& [step, n] : steps) positive += step > 0 ? n : 0;
    if (positive == 0) return 1.0;
    std::size_t seen = 0;
    for (const auto& [step, n] : steps) {
      if (step <= 0) continue;
      seen += n;
      if (seen > positive / 2) return static_cast<double>(step) / kFileTimePerSecond;
    }
    return 1.0;
  }
  // Whether some segment has two fixes or more: a step the gap rule does not break.
  bool AnyLine(double gapS) const {
    for (const auto& [step, n] : steps) {
      const double d = static_cast<double>(step) / kFileTimePerSecond;
      if (!(d > gapS || d < 0)) return true;
    }
    return false;
  }
  std::map<platform::FileTime, std::size_t> steps;

 private:
  platform::FileTime previous_ = 0;
};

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
  // The fixes are read as a stream, once to sum up and once (lines and points in one layer:
  // twice) to write. With --base post-processing reads it first (its own readings), and every
  // reading then hands on the fixes corrected.
  StreamedInput input;
  if (!input.Open(o, error)) return Usage(error);
  ppk::Correction correction;
  ppk::Result corrected;
  const auto anything = [&o](const survey::Totals& t, std::string& e) {
    if (t.fixes == 0 && t.survey.records == 0) {
      e = o.input + " holds no survey data, raw stream or receiver frames that kvora reads";
      return false;
    }
    return true;
  };
  if (const Outcome c = PostProcess(o, input, correction, corrected, anything); c.status != 0) {
    return c;
  }
  const auto read = [&](survey::SurveySink& sink) {
    input.Read(sink, corrected.applied ? &correction : nullptr);
  };
  TrackSummary first;
  read(first);
  const survey::Summary& sum = first.summary;
  const survey::Totals& totals = sum.totals;
  if (!o.ppk.Requested() && !(CheckDamage(o, totals, error) && anything(totals, error))) {
    return Usage(error);
  }
  // Each fix's class when post-processed: what a map colours the track by.
  const auto solution = [&](std::size_t i) -> FieldValue {
    return std::string(ppk::ClassName(correction.ClassOf(i)));
  };

  const double meanLat = sum.meanLatDeg;
  const double meanLon = sum.meanLonDeg;
  std::unique_ptr<Coordinates> coords = ChooseCrs(o, format, meanLat, meanLon, error);
  if (!coords) return Usage(error);
  Heights heights = HeightsFor(format, *coords);

  const double stepS = totals.survey.intervalS > 0 ? totals.survey.intervalS : first.TypicalStepS();
  const double gapS = o.gapS > 0 ? o.gapS : 3 * stepS;

  const bool csv = format == Format::kCsv;
  const bool gpx = format == Format::kGpx;
  const bool dxf = format == Format::kDxf;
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
  const bool separate = Info(format).manyLayers;

  OutputDataset dataset;
  dataset.driver = Info(format).driver;
  dataset.crs = coords->Definition();
  FieldList fields(format);
  // Where points and lines go: layers of the data set; lines first, so that a map draws the
  // points over them.
  std::optional<std::size_t> pointLayer, lineLayer;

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
    if (corrected.applied) dataset.options.push_back("GPX_USE_EXTENSIONS=YES");
    dataset.layers.push_back(std::move(points));
    pointLayer = 0;
  } else {
    // Points: every fix with its time and quality.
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
    points.name = separate ? (format == Format::kShapefile ? stem + "_fixes" : "fixes")
                           : (dxf ? "entities" : stem);
    points.type = separate ? GeometryType::kPoint : csv ? GeometryType::kNone : GeometryType::kAny;
    points.fields = fields.fields;
    if (format == Format::kShapefile) points.options.push_back("ENCODING=UTF-8");
    if (csv) {
      points.options.push_back("STRING_QUOTING=IF_NEEDED");
      points.options.push_back("CREATE_CSVT=YES");
    }
    if (!csv && separate) {
      // Lines: one per segment of two fixes or more, in a layer of their own when there are any.
      if (first.AnyLine(gapS)) {
        OutputLayer track;
        track.name = format == Format::kShapefile ? stem + "_track" : "track";
        track.type = GeometryType::kLineString;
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
        dataset.layers.push_back(std::move(track));
        lineLayer = 0;
      }
      dataset.layers.push_back(std::move(points));
      pointLayer = dataset.layers.size() - 1;
    } else {
      dataset.layers.push_back(std::move(points));
      pointLayer = 0;
      if (!csv) lineLayer = 0;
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

  // One reading that writes: lines, points or both, as they come. Only the current segment's
  // vertices are kept.
  struct Written {
    std::size_t segments = 0, lines = 0;
    double meanH = 0;
  } written;
  std::map<std::string, std::unique_ptr<Coordinates>> utm;
  const auto writePass = [&](FeatureWriter& w, bool writeLines, bool writePoints,
                             std::string& e) -> bool {
    struct Pass final : survey::SurveySink {
      std::function<bool(const Fix&, std::size_t)> onFix;
      std::function<bool()> onEnd;
      bool ok = true;
      void OnFix(const Fix& f, std::size_t i) override {
        if (ok) ok = onFix(f, i);
      }
      void OnEnd(const survey::Totals&) override {
        if (ok) ok = onEnd();
      }
    } pass;
    std::vector<Xyz> segment;  // vertices of the segment under way
    std::size_t k = 0, begun = 0;
    platform::FileTime firstUtc = 0, lastUtc = 0;
    std::size_t segments = 0, lines = 0;
    double meanH = 0;
    const auto endSegment = [&]() -> bool {
      const std::size_t count = segment.size();
      if (!writeLines || count < 2) return true;
      OutputFeature l;
      l.geometry.type = GeometryType::kLineString;
      l.geometry.parts.push_back(std::move(segment));
      if (dxf) {
        l.values = {std::string("track")};
      } else if (separate) {
        l.values = {static_cast<std::int64_t>(k), survey::IsoUtc(firstUtc), survey::IsoUtc(lastUtc),
                    static_cast<std::int64_t>(count), heightRef};
        if (shp) {
          l.values.push_back(survey::IsoUtc(firstUtc));
          l.values.push_back(survey::IsoUtc(lastUtc));
        }
        if (kml) {
          AddKmlTime(l.values, "", survey::IsoUtc(firstUtc), survey::IsoUtc(lastUtc),
                     heights.Available());
        }
      } else {
        // One layer for both: the segment's fields in the points' columns where they fit.
        l.values.assign(fields.fields.size(), FieldValue{});
        l.values[0] = survey::IsoUtc(firstUtc);
        l.values[1] = static_cast<std::int64_t>(k);
      }
      ++lines;
      segment = {};
      return w.Add(*lineLayer, l, e);
    };
    pass.onFix = [&](const Fix& f, std::size_t i) -> bool {
      // A pause, or time running backwards (a new recording appended, a receiver reset).
      if (i == 0) {
        segments = 1;
      } else {
        const double d = static_cast<double>(f.utc - lastUtc) / kFileTimePerSecond;
        if (d > gapS || d < 0) {
          if (!endSegment()) return false;
          segment.clear();
          ++k;
          ++segments;
          begun = i;
        }
      }
      if (begun == i) firstUtc = f.utc;
      lastUtc = f.utc;
      meanH += f.heightM / static_cast<double>(sum.fixes);
      // The track is the antenna's: heights stay those of the antenna, on the output's surface.
      Xyz at;
      if (!coords->Transform(f.latDeg, f.lonDeg, f.heightM, at)) {
        e = "cannot transform the fix at offset " + std::to_string(f.offset) + " into " +
            coords->Name();
        return false;
      }
      std::optional<double> geoid;
      double n = 0;
      if (!heights.Height(f.latDeg, f.lonDeg, at.z, at.z, &n)) {
        at.z = 0;
      } else if (heights.geoid) {
        geoid = n;
      }
      if (writeLines) segment.push_back(at);
      if (!writePoints) return true;
      if (gpx) {
        OutputFeature p{Geometry{GeometryType::kPoint, {{at}}},
                        {std::int64_t{0}, static_cast<std::int64_t>(k), survey::IsoUtc(f.utc),
                         orNull(at.z), opt(geoid), sats(f), opt(f.hdop)},
                        {}};
        if (corrected.applied) p.values.push_back(solution(i));
        return w.Add(*pointLayer, p, e);
      }
      OutputFeature p;
      if (!csv) p.geometry = Geometry{GeometryType::kPoint, {{at}}};
      if (dxf) {
        p.values = {std::string("fixes")};
      } else {
        p.values = {survey::IsoUtc(f.utc), static_cast<std::int64_t>(k), f.latDeg, f.lonDeg,
                    f.heightM};
        if (csv) {
          // UTM on WGS 84 for the CSV columns.
          const std::string zone = ZoneText(UtmZone(f.lonDeg), f.latDeg < 0);
          std::unique_ptr<Coordinates>& c = utm[zone];
          std::string projError;
          if (!c) c = Coordinates::Create(WgsUtmCrs(zone), projError);
          Xyz grid;
          if (!c || !c->Transform(f.latDeg, f.lonDeg, f.heightM, grid)) {
            e = "PROJ cannot project the fix at offset " + std::to_string(f.offset) +
                " into UTM zone " + zone;
            return false;
          }
          p.values.insert(p.values.end(), {zone, grid.y, grid.x});
        }
        p.values.push_back(sats(f));
        p.values.push_back(opt(f.hdop));
        if (!csv) {
          p.values.insert(p.values.end(), {opt(f.horizontalErrorM), opt(f.verticalErrorM),
                                           static_cast<std::int64_t>(f.inView.size()), heightRef});
        }
        if (csv && !coords->Identity()) p.values.insert(p.values.end(), {at.x, at.y, at.z});
        if (shp) p.values.push_back(survey::IsoUtc(f.utc));
        if (kml) AddKmlTime(p.values, survey::IsoUtc(f.utc), "", "", heights.Available());
        if (corrected.applied) p.values.push_back(solution(i));
      }
      return w.Add(*pointLayer, p, e);
    };
    pass.onEnd = [&]() { return endSegment(); };
    read(pass);
    if (!pass.ok) return false;
    written.segments = segments;
    written.lines += lines;
    written.meanH = meanH;
    return true;
  };
  dataset.stream = [&](FeatureWriter& w, std::string& e) {
    if (gpx || csv) return writePass(w, false, true, e);
    if (separate) return writePass(w, lineLayer.has_value(), true, e);
    // Lines and points in one layer: the lines first, then the points.
    return writePass(w, true, false, e) && writePass(w, false, true, e);
  };
  const std::string fileName =
      format == Format::kShapefile ? std::string() : fs::path(o.output).filename().string();

  dataset.hasZ = heights.Available();
  out << InputLine(o, sum) << "\n";
  const double unitM = coords->LinearUnitM();
  const Outcome w = WriteStaged(o, fileName, &dataset, nullptr, nullptr, out,
                                [&](FileStore& files, std::string& e) {
                                  if (csv) return MarkCsvDateTimes(files, {"utc"}, e);
                                  return !dxf || SetDxfUnits(files, unitM, e);
                                });
  if (w.status != 0) return w;
  const std::size_t segments = written.segments;
  out << "track: " << sum.fixes << (sum.fixes == 1 ? " fix" : " fixes") << " in " << segments
      << (segments == 1 ? " segment" : " segments") << " (a pause over "
      << Number(gapS, gapS == std::floor(gapS) ? 0 : 1) << " s starts a new one)";
  if (!gpx && !csv && written.lines < segments) {
    out << ", " << segments - written.lines << " of one fix drawn as a point only";
  }
  out << "\n";
  if (sum.fixes != 0) {
    out << CoordinateLine(*coords, meanLon, meanLat,
                          heights.Available() ? "heights: the antenna's, above " + heights.surface
                                              : "heights: none written (2D): " + heights.missing)
        << "\n";
    if (const std::string d = DatumDifferenceLine(*coords, meanLat, meanLon, written.meanH);
        !d.empty()) {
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
  ProblemLines(totals, out);
  return Outcome{};
}

}  // namespace kvora::exporting::gis
