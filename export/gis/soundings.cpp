// Soundings: the echo file read line by line, times on the header's week, points on the grid
// the file was written in (no transformation: the northings and eastings are the control's own).
#include "export/gis/soundings.hpp"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>

#include "export/files/input_files.hpp"
#include "export/gis/echo_grid.hpp"
#include "export/gis/tide.hpp"
#include "gps/gps_time.hpp"

namespace kvora::exporting::gis {

namespace {

TrackPoint PointOf(const survey::Fix& f) {
  return TrackPoint{f.week, f.timeOfWeekS, f.utc, f.latDeg, f.lonDeg, f.heightM};
}

// Keeps a few numbers of each fix and the totals.
class TrackKeeper final : public survey::SurveySink {
 public:
  TrackKeeper(std::vector<TrackPoint>& track, survey::Totals& totals)
      : track_(track), totals_(totals) {}
  void OnFix(const survey::Fix& f, std::size_t) override { track_.push_back(PointOf(f)); }
  void OnEnd(const survey::Totals& t) override { totals_ = t; }

 private:
  std::vector<TrackPoint>& track_;
  survey::Totals& totals_;
};

namespace fs = std::filesystem;

// Echo files grow by a line a second: a day of soundings is a few megabytes.
constexpr std::size_t kMaxEchoFileBytes = std::size_t{1} << 31;

// A sounding as it is written: place on the output grid, depth positive down.
struct Point {
  double x = 0, y = 0, depthM = 0;
};

struct XyzContext {
  const std::vector<Point>* points;
};

bool WriteXyz(std::string& text, const void* context, std::string&) {
  const std::vector<Point>& points = *static_cast<const XyzContext*>(context)->points;
  char line[1024];  // three numbers of any size
  for (const Point& p : points) {
    const int n = std::snprintf(line, sizeof line, "%.2f %.2f %.2f\n", p.x, p.y, p.depthM);
    text.append(line, static_cast<std::size_t>(std::clamp(n, 0, int{sizeof line} - 1)));
  }
  return true;
}

}  // namespace

bool ParseEchoFile(std::string_view text, EchoFile& out, std::string& error) {
  out = EchoFile{};
  survey::EchoRecording r;
  if (!survey::ParseEchoRecording(text, r, error)) return false;
  out.soundSpeed = r.soundSpeed;
  out.draftM = r.draftM;
  out.week = r.week;
  for (const survey::EchoSounding& d : r.soundings) {
    if (d.northingM == 0 && d.eastingM == 0) {
      ++out.withoutPosition;
      continue;
    }
    out.lines.push_back(EchoFile::Line{d.line, d.timeOfWeekS, d.northingM, d.eastingM, d.heightM,
                                       d.depthM, d.weeksOn});
  }
  out.unreadable = r.refused.size();
  out.firstUnreadable = r.refused.empty() ? 0 : r.refused.front().line;
  out.refused = std::move(r.refused);
  return true;
}

namespace {

bool ReadText(const std::string& path, std::uintmax_t limit, std::string& text,
              std::string& error) {
  std::error_code ec;
  if (fs::is_directory(path, ec)) {
    error = "cannot read " + path + ": it is a directory";
    return false;
  }
  if (fs::exists(path, ec) && fs::file_size(path, ec) > limit) {
    error = path + " is too large";
    return false;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = "cannot open " + path + ": " + std::strerror(errno);
    return false;
  }
  text.assign((std::istreambuf_iterator<char>(in)), {});
  if (in.bad()) {
    error = "cannot read " + path;
    return false;
  }
  return true;
}

std::string Signed(double v) { return (v >= 0 ? "+" : "") + Number(v, 2); }

}  // namespace

Outcome RunSoundings(const SoundingsOptions& o, std::ostream& out) {
  std::string error;
  Format format{};
  if (!CheckOutput(o, error)) return Usage(error);
  if (!ChooseFormat(o, SoundingFormats(), format, error)) return Usage(error);
  // --crs utm asks for the output in the session's UTM CRS, by the rule features and track
  // follow; any other --crs names the grid the echo file was written in.
  const bool toUtm = o.crs == "utm" || o.crs == "UTM";
  const std::string gridCrs = toUtm ? std::string() : o.crs;
  const int given = !gridCrs.empty() + !o.utmZone.empty() + !o.survey.empty();
  if (given == 0) {
    return Usage(o.input +
                 " carries no UTM zone: give it with --utm-zone (as 23S), --crs, or --survey with "
                 "a survey data file of the same session");
  }
  if (given > 1) return Usage("give one of --utm-zone, --crs and --survey, not several");
  if (!o.datum.empty() && !gridCrs.empty()) {
    return Usage("--datum and --crs " + gridCrs +
                 " both say what the grid is: give the field's datum with --datum and the zone "
                 "with --utm-zone or --survey");
  }
  std::optional<FieldDatum> datum;
  if (!o.datum.empty()) {
    FieldDatum d;
    if (!ParseFieldDatum(o.datum, d, error)) return Usage(error);
    datum = d;
  }
  if (!(o.tideGapS > 0)) return Usage("--tide-gap takes a number of seconds above 0");
  if (o.ppk.Requested() && o.survey.empty()) {
    return Usage(
        "--base corrects the soundings through the survey data file of the same session: "
        "give it with --survey");
  }

  std::string text;
  if (!files::ReadInputText(o.input, files::EchoFileInputRules(kMaxEchoFileBytes), text, error)) {
    return Usage(error);
  }
  EchoFile echo;
  if (!ParseEchoFile(text, echo, error)) return Usage(o.input + " is no echo file: " + error);
  Tide tide;
  if (!o.tide.empty()) {
    std::string tideText;
    if (!ReadText(o.tide, kMaxEchoFileBytes, tideText, error)) return Usage(error);
    if (!ParseTide(tideText, tide, error)) return Usage(o.tide + " is no tide record: " + error);
  }

  // The grid of the file, and the week when the header has none.
  std::string grid = gridCrs;
  std::string gridFrom = "--crs";
  // With --base: the survey's fixes as read and as post-processed, to move each sounding by the
  // correction at its time.
  survey::Survey corrected;
  ppk::Result post;
  int week = echo.week;
  std::string weekFrom = "the echo file's header";
  platform::FileTime notBefore = 0;
  bool haveNotBefore = false;
  if (!o.notBefore.empty()) {
    if (!survey::ParseIsoUtc(o.notBefore, notBefore)) {
      return Usage("--not-before takes a date as 2024-01-31, not \"" + o.notBefore + "\"");
    }
    haveNotBefore = true;
  }
  int zone = 0;
  bool south = false;
  // The survey as the soundings need it: a few numbers a fix, read as a stream. With --base
  // the whole model as well (the correction at each sounding's time needs every fix).
  survey::Survey s;  // as read, before any correction (--base only)
  std::vector<TrackPoint> track;
  survey::Totals read;
  std::optional<std::array<double, 3>> mean;  // WGS 84 latitude, longitude, height
  if (!o.utmZone.empty()) {
    grid = WgsUtmCrs(o.utmZone);
    gridFrom = "--utm-zone " + o.utmZone;
    if (grid.empty()) {
      return Usage("--utm-zone takes a zone number 1 to 60 and S or N, as 23S, not \"" + o.utmZone +
                   "\"");
    }
    zone = std::atoi(o.utmZone.c_str());
    south = o.utmZone.back() == 'S' || o.utmZone.back() == 's';
  } else if (!o.survey.empty()) {
    CommonOptions so = o;
    so.input = o.survey;
    if (o.ppk.Requested()) {
      if (!ReadInput(so, s, error)) return Usage(error);
      corrected = s;
      if (const Outcome c = PostProcess(o, o.survey, corrected, post); c.status != 0) return c;
      for (const survey::Fix& f : s.fixes) track.push_back(PointOf(f));
      read = TotalsOf(s);
    } else {
      StreamedInput input;
      if (!input.Open(so, error)) return Usage(error);
      TrackKeeper sink(track, read);
      input.Read(sink);
      if (!CheckDamage(so, read, error)) return Usage(error);
    }
    if (track.empty()) return Usage(o.survey + " holds no fix to find the UTM zone from");
    std::array<double, 3> m{};
    for (const TrackPoint& f : track) {
      m[0] += f.latDeg / static_cast<double>(track.size());
      m[1] += f.lonDeg / static_cast<double>(track.size());
      m[2] += f.heightM / static_cast<double>(track.size());
    }
    mean = m;
    zone = ControlZone(m[1]);
    south = m[0] < 0;
    const std::string z = std::to_string(zone) + (south ? "S" : "N");
    grid = WgsUtmCrs(z);
    gridFrom = "zone " + z + " of " + o.survey;
    if (week == 0) {
      week = track.front().week;
      weekFrom = o.survey;
    }
    if (!haveNotBefore) {
      // The survey's own dates place the echo file's week.
      notBefore = track.front().utc - gps::kWeek;
      haveNotBefore = true;
    }
  }
  if (!haveNotBefore) notBefore = survey::DefaultNotBefore();

  // GPS week and UTC of each line: the week of the header, one on where the time of week
  // starts over.
  std::vector<int> weeks(echo.lines.size(), 0);
  std::vector<platform::FileTime> utc(echo.lines.size(), 0);
  std::vector<FieldValue> solution(echo.lines.size());
  if (week != 0) {
    for (std::size_t i = 0; i < echo.lines.size(); ++i) {
      const EchoFile::Line& l = echo.lines[i];
      weeks[i] = week + l.weeksOn;
      utc[i] = survey::GpsToUtc(weeks[i], l.timeOfWeekS, notBefore, 0);
    }
  }
  // With the survey: how long after its fix each sounding was placed. Through a GPS outage the
  // control goes on from the last fix by its velocity, and such positions drift without bound.
  // The soundings' times become UTC by the same rule as the fixes': compared directly.
  std::vector<platform::FileTime> fixTimes;
  for (const TrackPoint& f : track) fixTimes.push_back(f.utc);
  std::sort(fixTimes.begin(), fixTimes.end());
  const bool ages = week != 0 && !fixTimes.empty();
  std::vector<std::optional<double>> fixAge(echo.lines.size());
  std::size_t stale = 0;
  double oldest = 0;
  if (ages) {
    for (std::size_t i = 0; i < echo.lines.size(); ++i) {
      const auto after = std::upper_bound(fixTimes.begin(), fixTimes.end(), utc[i]);
      if (after == fixTimes.begin()) continue;  // before the first fix: no fix placed it
      const double age = static_cast<double>(utc[i] - *(after - 1)) /
                         static_cast<double>(1000 * platform::kFileTimePerMillisecond);
      fixAge[i] = age;
      oldest = std::max(oldest, age);
      if (age > o.maxFixAgeS) ++stale;
    }
  }
  if (!o.tide.empty() && week == 0) {
    return Usage(o.input +
                 " was opened before the first fix (week 0): its soundings have no date to find "
                 "the tide at; --survey gives the week");
  }

  // Which grid the numbers are in: checked against the survey's fixes where there is one.
  std::string gridNote;
  if (!o.survey.empty()) {
    std::vector<GridSample> samples;
    for (std::size_t i = 0; i < echo.lines.size(); ++i) {
      const EchoFile::Line& l = echo.lines[i];
      samples.push_back(GridSample{weeks[i], l.timeOfWeekS, l.northing, l.easting});
    }
    const GridCheck check = CheckEchoGrid(samples, track, datum ? &*datum : nullptr);
    const std::string offset = Number(std::hypot(check.eastM, check.northM), 1) + " m (" +
                               Signed(check.eastM) + " m east, " + Signed(check.northM) +
                               " m north) from the WGS 84 track of " + o.survey +
                               " at the same seconds";
    if (check.compared == 0) {
      gridNote = "  note: no sounding falls within 2 s of a fix of " + o.survey +
                 ": the grid could not be checked against the track";
    } else if (datum) {
      const bool same = check.datum && check.datum->Shifted() == datum->Shifted() &&
                        (!datum->Shifted() || check.datum->name == datum->name ||
                         (check.datum->parameters.dx == datum->parameters.dx &&
                          check.datum->parameters.dy == datum->parameters.dy &&
                          check.datum->parameters.dz == datum->parameters.dz));
      if (!same) {
        return Usage("the soundings of " + o.input + " lie " + offset +
                     ", which is not where --datum " + o.datum + " puts them" +
                     (check.wgs84 ? ": they are on WGS 84 (leave out --datum)"
                      : check.datum
                          ? ": they are on " + check.datum->name +
                                " as the field shifted it (--datum " + check.datum->name + ")"
                          : ""));
      }
      gridNote = "checked: the soundings lie " + offset + ", on " + datum->name +
                 "'s grid within " + Number(check.residualM, 2) + " m (median of " +
                 std::to_string(check.compared) + ")";
    } else if (!check.wgs84) {
      if (check.datum) {
        return Usage("the soundings of " + o.input + " lie " + offset +
                     ": the field wrote them on " +
                     FieldCrsName(*check.datum, std::nullopt, false) + " (within " +
                     Number(check.residualM, 2) + " m), not on WGS 84; add --datum " +
                     check.datum->name + " to label them with the field's datum");
      }
      return Usage("the soundings of " + o.input + " lie " + offset +
                   ", which neither WGS 84 nor a datum kvora-host names explains: give the "
                   "field's datum with --datum Dx,Dy,Dz,a,f");
    } else {
      gridNote = "checked: the soundings lie on the WGS 84 grid of the track, within " +
                 Number(check.residualM, 2) + " m (median of " + std::to_string(check.compared) +
                 ")";
    }
  }

  // With --base: each sounding moved by the correction at its time, carried onto the grid the
  // file was written in (after the grid was checked against the fixes as the field had them).
  if (post.applied && week != 0) {
    const std::unique_ptr<Coordinates> toGrid = Coordinates::Create(grid, error);
    if (!toGrid) return Usage(error);
    const double gapS = 2.5 * std::max(1, read.survey.intervalS);
    for (std::size_t i = 0; i < echo.lines.size(); ++i) {
      solution[i] = std::string(ppk::ClassName(ppk::SolutionClass::kNone));
      const auto shift = ppk::ShiftAt(s.fixes, corrected.fixes, post.fixClass, utc[i], gapS);
      Xyz at, moved;
      if (!shift || shift->solution == ppk::SolutionClass::kNone ||
          !toGrid->Transform(shift->atLatDeg, shift->atLonDeg, shift->atHeightM, at) ||
          !toGrid->Transform(shift->atLatDeg + shift->dLatDeg, shift->atLonDeg + shift->dLonDeg,
                             shift->atHeightM + shift->dHeightM, moved)) {
        continue;
      }
      EchoFile::Line& l = echo.lines[i];
      l.easting += moved.x - at.x;
      l.northing += moved.y - at.y;
      l.height += shift->dHeightM;
      solution[i] = std::string(ppk::ClassName(shift->solution));
    }
  }

  std::unique_ptr<Coordinates> source;
  if (datum) {
    source = Coordinates::CreateField(*datum, zone, south, error);
    gridFrom = "--datum " + o.datum + ", " + gridFrom;
  } else {
    source = Coordinates::Create(grid, grid, error);
  }
  if (!source) return Usage(error);
  if (source->Geographic()) {
    return Usage("the echo file holds northings and eastings: " + source->Name() +
                 " is no projected CRS");
  }
  // The place of the session in WGS 84, when no survey gave it: the grid's own inverse.
  if (!mean && !echo.lines.empty()) {
    double e = 0, n = 0;
    for (const EchoFile::Line& l : echo.lines) {
      e += l.easting / static_cast<double>(echo.lines.size());
      n += l.northing / static_cast<double>(echo.lines.size());
    }
    std::string ignored;
    if (std::unique_ptr<Coordinates> back =
            Coordinates::Create(source->Definition(), kWgs84Crs, ignored)) {
      Xyz p;
      if (back->Transform(e, n, 0, p)) mean = std::array<double, 3>{p.y, p.x, 0};
    }
  }
  // The output CRS: the grid as it stands, or the session's UTM CRS by the common rule.
  std::unique_ptr<Coordinates> target;
  if (toUtm) {
    if (!mean) return Usage("--crs utm needs the soundings' place: there are none");
    target = Coordinates::Create(source->Definition(), UtmCrsFor((*mean)[0], (*mean)[1]), error);
    if (!target) return Usage(error);
  }
  const Coordinates& labelled = target ? *target : *source;

  // Echo files of SiRF receivers written the original way hold the fix's Earth-centred Z in the
  // height column: millions of metres, no height. Such a column is left out, not passed on.
  bool heightIsZ = false;
  for (const EchoFile::Line& l : echo.lines) heightIsZ = heightIsZ || std::fabs(l.height) > 100000;

  // Soundings the control wrote at one time (a tick held up by a receiver transfer): the later
  // ones carry a stale position.
  std::map<double, std::size_t> atTime;
  for (const EchoFile::Line& l : echo.lines) ++atTime[std::round(l.timeOfWeekS * 100)];

  // Depths: below the water surface (the sounder's depth below its transducer plus the draft),
  // then with a tide below chart datum.
  const bool chartDatum = !o.tide.empty();
  std::vector<Point> points;
  std::vector<std::size_t> kept;
  std::vector<std::optional<double>> levels;
  std::size_t outsideTide = 0, firstOutsideTide = 0, shared = 0, firstShared = 0;
  for (std::size_t i = 0; i < echo.lines.size(); ++i) {
    const EchoFile::Line& l = echo.lines[i];
    double depth = l.depthM + echo.draftM;
    std::optional<double> level;
    if (chartDatum) {
      double lv = 0;
      if (!tide.LevelAt(utc[i], o.tideGapS, lv)) {
        if (outsideTide++ == 0) firstOutsideTide = l.number;
        continue;
      }
      level = lv;
      depth -= lv;
    }
    Point p{l.easting, l.northing, depth};
    if (target) {
      Xyz t;
      if (!target->Transform(l.easting, l.northing, 0, t)) {
        return Failed("PROJ cannot transform the sounding of line " + std::to_string(l.number) +
                      " into " + target->Name());
      }
      p.x = t.x;
      p.y = t.y;
    }
    if (atTime[std::round(l.timeOfWeekS * 100)] > 1 && shared++ == 0) firstShared = i;
    points.push_back(p);
    kept.push_back(i);
    levels.push_back(level);
  }

  const std::string surfaceText =
      "below the water surface (the sounder's depth below its transducer plus the draft " +
      Number(echo.draftM, 2) + " m)";
  const std::string depthRef =
      chartDatum ? "below chart datum (the sounder's depth below its transducer plus the draft " +
                       Number(echo.draftM, 2) + " m, less the water level above chart datum of " +
                       fs::path(o.tide).filename().string() + ")"
                 : surfaceText;
  out << o.input << ": echo file, sound speed " << echo.soundSpeed << " m/s, draft "
      << Number(echo.draftM, 2) << " m, week " << echo.week << ", " << echo.lines.size()
      << (echo.lines.size() == 1 ? " sounding" : " soundings") << "\n";

  Outcome w;
  const std::string fileName = fs::path(o.output).filename().string();
  if (format == Format::kXyz) {
    const XyzContext context{&points};
    w = WriteStaged(o, fileName, nullptr, WriteXyz, &context, out);
  } else {
    OutputDataset dataset;
    dataset.driver = Info(format).driver;
    dataset.crs = labelled.Definition();
    dataset.hasZ = true;
    const bool csv = format == Format::kCsv;
    const bool shp = format == Format::kShapefile;
    FieldList fields(format);
    // A DBF field holds a date only and a CSV keeps ISO 8601 text (typed in its .csvt).
    fields.Add("utc", shp || csv ? FieldType::kString : FieldType::kDateTime);
    fields.Add("tow_s", FieldType::kReal);
    fields.Add("easting", FieldType::kReal);
    fields.Add("northing", FieldType::kReal);
    fields.Add("depth_m", FieldType::kReal);
    fields.Add("sounder_m", FieldType::kReal);
    fields.Add("draft_m", FieldType::kReal);
    if (chartDatum) fields.Add("tide_m", FieldType::kReal);
    fields.Add("depth_ref", FieldType::kString);
    fields.Add("shared_time", FieldType::kInteger);
    fields.Add("height", FieldType::kReal);
    fields.Add("sound_speed", FieldType::kInteger);
    fields.Add("line", FieldType::kInteger);
    if (shp) fields.Add("date", FieldType::kDateTime);
    if (post.applied) fields.Add("solution", FieldType::kString);
    if (ages) {
      fields.Add("fix_age_s", FieldType::kReal);
      fields.Add("stale", FieldType::kInteger);
    }
    OutputLayer layer;
    const std::string stem = fs::path(o.output).stem().string();
    layer.name = format == Format::kGeoPackage ? "soundings" : stem;
    layer.type = csv ? GeometryType::kNone : GeometryType::kPoint;
    layer.fields = fields.fields;
    if (shp) layer.options.push_back("ENCODING=UTF-8");
    if (csv) {
      layer.options.push_back("STRING_QUOTING=IF_NEEDED");
      layer.options.push_back("CREATE_CSVT=YES");
    }
    for (std::size_t k = 0; k < kept.size(); ++k) {
      const EchoFile::Line& l = echo.lines[kept[k]];
      const Point& p = points[k];
      const std::string time = utc[kept[k]] != 0 ? survey::IsoUtc(utc[kept[k]]) : std::string();
      OutputFeature f;
      if (!csv) f.geometry = Geometry{GeometryType::kPoint, {{Xyz{p.x, p.y, p.depthM}}}};
      f.values = {time.empty() ? FieldValue{} : FieldValue(time),
                  l.timeOfWeekS,
                  p.x,
                  p.y,
                  p.depthM,
                  l.depthM,
                  echo.draftM};
      if (chartDatum) f.values.emplace_back(*levels[k]);
      f.values.emplace_back(depthRef);
      f.values.emplace_back(std::int64_t{atTime[std::round(l.timeOfWeekS * 100)] > 1 ? 1 : 0});
      if (heightIsZ) {
        f.values.emplace_back(std::monostate{});
      } else {
        f.values.emplace_back(l.height);
      }
      f.values.emplace_back(std::int64_t{echo.soundSpeed});
      f.values.emplace_back(static_cast<std::int64_t>(l.number));
      if (shp) {
        if (time.empty()) {
          f.values.emplace_back(std::monostate{});
        } else {
          f.values.emplace_back(time);
        }
      }
      if (post.applied) f.values.emplace_back(solution[kept[k]]);
      if (ages && fixAge[kept[k]]) {
        f.values.emplace_back(*fixAge[kept[k]]);
        f.values.emplace_back(std::int64_t{*fixAge[kept[k]] > o.maxFixAgeS});
      } else if (ages) {
        f.values.resize(f.values.size() + 2);  // no fix before it
      }
      layer.features.push_back(std::move(f));
    }
    layer.metadata = {{"SOUND_SPEED_M_S", std::to_string(echo.soundSpeed)},
                      {"DRAFT_M", Number(echo.draftM, 2)},
                      {"GPS_WEEK", std::to_string(echo.week)},
                      {"Z", "depth in metres, positive down, " + depthRef},
                      {"VERTICAL_REFERENCE", chartDatum ? "chart datum" : "water surface"}};
    if (format == Format::kGeoPackage) {
      layer.options.push_back(
          "DESCRIPTION=kvora soundings from " + fs::path(o.input).filename().string() +
          "; sound speed " + std::to_string(echo.soundSpeed) + " m/s, draft " +
          Number(echo.draftM, 2) + " m; Z and depth_m: depth, positive down, " + depthRef);
    }
    dataset.layers.push_back(std::move(layer));
    w = WriteStaged(o, format == Format::kShapefile ? std::string() : fileName, &dataset, nullptr,
                    nullptr, out, [&](FileStore& files, std::string& e) {
                      return !csv || MarkCsvDateTimes(files, {"utc"}, e);
                    });
  }
  if (w.status != 0) return w;
  out << "grid: " << source->Name() << " ("
      << (source->Definition().rfind("EPSG:", 0) == 0 ? source->Definition()
                                                      : std::string("the field's datum"))
      << ", from " << gridFrom << ")\n";
  if (!gridNote.empty()) out << (gridNote[0] == ' ' ? "" : "  ") << gridNote << "\n";
  if (target) {
    out << CoordinateLine(*target, (*mean)[1], (*mean)[0], "heights: none; Z is the depth (below)")
        << "\n";
  }
  if (mean) {
    if (const std::string d = DatumDifferenceLine(labelled, (*mean)[0], (*mean)[1], (*mean)[2]);
        !d.empty()) {
      out << d << "\n";
    }
  }
  out << "depths: positive down, in metres, " << depthRef << "; the Z of each point"
      << (format == Format::kXyz ? " (the third column)" : " and depth_m") << "\n";
  if (chartDatum) {
    out << "tide: " << tide.samples.size() << " levels above chart datum from " << o.tide
        << ", interpolated in time, not across gaps over " << Number(o.tideGapS, 0) << " s\n";
    if (outsideTide != 0) {
      out << "  refused: " << outsideTide << (outsideTide == 1 ? " sounding" : " soundings")
          << " that the tide does not cover (outside it or in a gap), the first line "
          << firstOutsideTide << "\n";
    }
  }
  if (week == 0) {
    out << "  note: the echo file was opened before the first fix (week 0): times are times of "
           "week only; --survey gives the week\n";
  } else {
    out << "times: UTC from week " << week << " (" << weekFrom << ")\n";
  }
  if (shared != 0) {
    const EchoFile::Line& l = echo.lines[kept[firstShared]];
    out << "  flagged: " << shared << " soundings share a time with another (shared_time 1; the "
        << "first at " << Number(l.timeOfWeekS, 2) << " s, line " << l.number
        << "): the control wrote them while its tick was held, so the later ones' positions are "
           "stale\n";
  }
  for (const std::string& l : post.lines) out << l << "\n";
  if (heightIsZ && format != Format::kXyz) {
    out << "  note: the height column holds a SiRF fix's Earth-centred Z, not a height: left "
           "out\n";
  }
  if (echo.withoutPosition != 0) {
    out << "  skipped: " << echo.withoutPosition
        << " lines with no position (before the first fix)\n";
  }
  if (echo.unreadable != 0) {
    out << "  skipped: " << echo.unreadable << " unreadable lines, the first line "
        << echo.firstUnreadable << " (" << survey::RefusedLines(echo.refused) << ")\n";
  }
  if (ages) {
    out << "fix age: " << stale << (stale == 1 ? " sounding" : " soundings") << " placed more than "
        << Number(o.maxFixAgeS, 1) << " s after the fix of " << o.survey << " (stale), the longest "
        << Number(oldest, 1) << " s"
        << (format == Format::kXyz ? "; XYZ has no column for it: CSV, GeoPackage and Shapefile "
                                     "carry fix_age_s and stale"
                                   : "")
        << "\n";
    if (read.survey.hasHeader && !read.survey.continuous) {
      out << "  note: " << o.survey
          << " holds fixes only inside features (not recorded continuously): outside them the "
             "ages count from the last fix recorded\n";
    }
  }
  return Outcome{};
}

}  // namespace kvora::exporting::gis
