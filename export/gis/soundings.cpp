// Soundings: the echo file read line by line, times on the header's week, points on the grid
// the file was written in (no transformation: the northings and eastings are the control's own).
#include "export/gis/soundings.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>

#include "export/files/input_files.hpp"

namespace kvora::exporting::gis {

namespace {

namespace fs = std::filesystem;

// Echo files grow by a line a second: a day of soundings is a few megabytes.
constexpr std::size_t kMaxEchoFileBytes = std::size_t{1} << 31;

struct XyzContext {
  const EchoFile* echo;
};

bool WriteXyz(std::string& text, const void* context, std::string&) {
  const EchoFile& e = *static_cast<const XyzContext*>(context)->echo;
  char line[1024];  // three numbers of any size
  for (const EchoFile::Line& l : e.lines) {
    if (l.northing == 0 && l.easting == 0) continue;
    const int n =
        std::snprintf(line, sizeof line, "%.2f %.2f %.2f\n", l.easting, l.northing, l.depthM);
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

std::vector<Format> SoundingFormats() {
  return {Format::kGeoPackage, Format::kXyz, Format::kCsv, Format::kShapefile};
}

Outcome RunSoundings(const SoundingsOptions& o, std::ostream& out) {
  std::string error;
  Format format{};
  if (!CheckOutput(o, error)) return Usage(error);
  if (!ChooseFormat(o, SoundingFormats(), format, error)) return Usage(error);
  const int given = !o.crs.empty() + !o.utmZone.empty() + !o.survey.empty();
  if (given == 0) {
    return Usage(o.input +
                 " carries no UTM zone: give it with --utm-zone (as 23S), --crs, or --survey with "
                 "a survey data file of the same session");
  }
  if (given > 1) return Usage("give one of --utm-zone, --crs and --survey, not several");
  if (o.crs == "utm" || o.crs == "UTM") {
    return Usage("--crs utm needs a place to find the zone: give --utm-zone or --survey instead");
  }

  std::string text;
  if (!files::ReadInputText(o.input, files::EchoFileInputRules(kMaxEchoFileBytes), text, error)) {
    return Usage(error);
  }
  EchoFile echo;
  if (!ParseEchoFile(text, echo, error)) return Usage(o.input + " is no echo file: " + error);

  // The grid of the file, and the week when the header has none.
  std::string grid = o.crs;
  std::string gridFrom = "--crs";
  int week = echo.week;
  std::string weekFrom = "the echo file's header";
  platform::FileTime notBefore = 0;
  bool haveNotBefore = false;
  std::vector<platform::FileTime> fixTimes;  // of the --survey, in order
  bool fixesInFeaturesOnly = false;
  if (!o.notBefore.empty()) {
    if (!survey::ParseIsoUtc(o.notBefore, notBefore)) {
      return Usage("--not-before takes a date as 2024-01-31, not \"" + o.notBefore + "\"");
    }
    haveNotBefore = true;
  }
  if (!o.utmZone.empty()) {
    grid = WgsUtmCrs(o.utmZone);
    gridFrom = "--utm-zone " + o.utmZone;
    if (grid.empty()) {
      return Usage("--utm-zone takes a zone number 1 to 60 and S or N, as 23S, not \"" + o.utmZone +
                   "\"");
    }
  } else if (!o.survey.empty()) {
    CommonOptions so = o;
    so.input = o.survey;
    survey::Survey s;
    if (!ReadInput(so, s, error)) return Usage(error);
    if (s.fixes.empty()) return Usage(o.survey + " holds no fix to find the UTM zone from");
    double lat = 0, lon = 0;
    for (const survey::Fix& f : s.fixes) {
      lat += f.latDeg;
      lon += f.lonDeg;
    }
    lat /= static_cast<double>(s.fixes.size());
    lon /= static_cast<double>(s.fixes.size());
    const std::string zone = std::to_string(UtmZone(lon)) + (lat < 0 ? "S" : "N");
    grid = WgsUtmCrs(zone);
    gridFrom = "zone " + zone + " of " + o.survey;
    if (week == 0) {
      week = s.fixes.front().week;
      weekFrom = o.survey;
    }
    if (!haveNotBefore) {
      // The survey's own dates place the echo file's week.
      notBefore = s.fixes.front().utc - 7 * platform::kFileTimePerDay;
      haveNotBefore = true;
    }
    // The soundings' times become UTC by the same rule as the fixes': compared directly.
    for (const survey::Fix& f : s.fixes) fixTimes.push_back(f.utc);
    std::sort(fixTimes.begin(), fixTimes.end());
    fixesInFeaturesOnly = s.hasHeader && !s.continuous;
  }
  std::unique_ptr<Coordinates> coords = Coordinates::Create(grid, grid, error);
  if (!coords) return Usage(error);
  if (coords->Geographic()) {
    return Usage("the echo file holds northings and eastings: " + coords->Name() +
                 " is no projected CRS");
  }
  if (!haveNotBefore) notBefore = survey::DefaultNotBefore();
  // Echo files of SiRF receivers written the original way hold the fix's Earth-centred Z in the
  // height column: millions of metres, no height. Such a column is left out, not passed on.
  bool heightIsZ = false;
  for (const EchoFile::Line& l : echo.lines) heightIsZ = heightIsZ || std::fabs(l.height) > 100000;

  // Times: the week of the header, one on where the time of week starts over.
  std::vector<std::string> utc(echo.lines.size());
  std::vector<platform::FileTime> utcTimes(echo.lines.size());
  if (week != 0) {
    for (std::size_t i = 0; i < echo.lines.size(); ++i) {
      const EchoFile::Line& l = echo.lines[i];
      utcTimes[i] = survey::GpsToUtc(week + l.weeksOn, l.timeOfWeekS, notBefore, 0);
      utc[i] = survey::IsoUtc(utcTimes[i]);
    }
  }
  // With the survey: how long after its fix each sounding was placed. Through a GPS outage the
  // control goes on from the last fix by its velocity, and such positions drift without bound.
  std::vector<std::optional<double>> fixAge(echo.lines.size());
  std::size_t stale = 0;
  double oldest = 0;
  if (week != 0 && !fixTimes.empty()) {
    for (std::size_t i = 0; i < echo.lines.size(); ++i) {
      const auto after = std::upper_bound(fixTimes.begin(), fixTimes.end(), utcTimes[i]);
      if (after == fixTimes.begin()) continue;  // before the first fix: no fix placed it
      const double age = static_cast<double>(utcTimes[i] - *(after - 1)) /
                         static_cast<double>(1000 * platform::kFileTimePerMillisecond);
      fixAge[i] = age;
      oldest = std::max(oldest, age);
      if (age > o.maxFixAgeS) ++stale;
    }
  }

  out << o.input << ": echo file, sound speed " << echo.soundSpeed << " m/s, draft "
      << Number(echo.draftM, 2) << " m, week " << echo.week << ", " << echo.lines.size()
      << (echo.lines.size() == 1 ? " sounding" : " soundings") << "\n";

  Outcome w;
  const std::string fileName = fs::path(o.output).filename().string();
  if (format == Format::kXyz) {
    const XyzContext context{&echo};
    w = WriteStaged(o, fileName, nullptr, WriteXyz, &context, out);
  } else {
    OutputDataset dataset;
    dataset.driver = Info(format).driver;
    dataset.crs = coords->Definition();
    dataset.hasZ = false;
    const bool csv = format == Format::kCsv;
    std::set<std::string> taken;
    auto name = [&](const char* n) { return ValidFieldName(format, n, taken); };
    OutputLayer layer;
    const std::string stem = fs::path(o.output).stem().string();
    layer.name = format == Format::kGeoPackage ? "soundings" : stem;
    layer.type = csv ? GeometryType::kNone : GeometryType::kPoint;
    layer.fields = {
        {name("utc"), FieldType::kString},          {name("tow_s"), FieldType::kReal},
        {name("easting"), FieldType::kReal},        {name("northing"), FieldType::kReal},
        {name("depth_m"), FieldType::kReal},        {name("height"), FieldType::kReal},
        {name("sound_speed"), FieldType::kInteger}, {name("draft_m"), FieldType::kReal},
        {name("line"), FieldType::kInteger}};
    const bool ages = !fixTimes.empty();
    if (ages) {
      layer.fields.push_back({name("fix_age_s"), FieldType::kReal});
      layer.fields.push_back({name("stale"), FieldType::kInteger});
    }
    if (format == Format::kShapefile) layer.options.push_back("ENCODING=UTF-8");
    if (csv) layer.options.push_back("STRING_QUOTING=IF_NEEDED");
    for (std::size_t i = 0; i < echo.lines.size(); ++i) {
      const EchoFile::Line& l = echo.lines[i];
      OutputFeature f;
      if (!csv) f.geometry = Geometry{GeometryType::kPoint, {{Xyz{l.easting, l.northing, 0}}}};
      f.values = {utc[i].empty() ? FieldValue{} : FieldValue(utc[i]),
                  l.timeOfWeekS,
                  l.easting,
                  l.northing,
                  l.depthM,
                  heightIsZ ? FieldValue{} : FieldValue(l.height),
                  std::int64_t{echo.soundSpeed},
                  echo.draftM,
                  static_cast<std::int64_t>(l.number)};
      if (ages && fixAge[i]) {
        f.values.emplace_back(*fixAge[i]);
        f.values.emplace_back(std::int64_t{*fixAge[i] > o.maxFixAgeS});
      } else if (ages) {
        f.values.resize(f.values.size() + 2);  // no fix before it
      }
      layer.features.push_back(std::move(f));
    }
    layer.metadata = {{"SOUND_SPEED_M_S", std::to_string(echo.soundSpeed)},
                      {"DRAFT_M", Number(echo.draftM, 2)},
                      {"GPS_WEEK", std::to_string(echo.week)}};
    if (format == Format::kGeoPackage) {
      layer.options.push_back("DESCRIPTION=kvora soundings from " +
                              fs::path(o.input).filename().string() + "; sound speed " +
                              std::to_string(echo.soundSpeed) + " m/s, draft " +
                              Number(echo.draftM, 2) + " m");
    }
    dataset.layers.push_back(std::move(layer));
    w = WriteStaged(o, format == Format::kShapefile ? std::string() : fileName, &dataset, nullptr,
                    nullptr, out);
  }
  if (w.status != 0) return w;
  out << "grid: " << coords->Name() << " (" << coords->Definition() << ", from " << gridFrom
      << ")\n";
  if (week == 0) {
    out << "  note: the echo file was opened before the first fix (week 0): times are times of "
           "week only; --survey gives the week\n";
  } else {
    out << "times: UTC from week " << week << " (" << weekFrom << ")\n";
  }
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
  if (!fixTimes.empty()) {
    out << "fix age: " << stale << (stale == 1 ? " sounding" : " soundings") << " placed more than "
        << Number(o.maxFixAgeS, 1) << " s after the fix of " << o.survey << " (stale), the longest "
        << Number(oldest, 1) << " s"
        << (format == Format::kXyz ? "; XYZ has no column for it: CSV, GeoPackage and Shapefile "
                                     "carry fix_age_s and stale"
                                   : "")
        << "\n";
    if (fixesInFeaturesOnly) {
      out << "  note: " << o.survey
          << " holds fixes only inside features (not recorded continuously): outside them the "
             "ages count from the last fix recorded\n";
    }
  }
  return Outcome{};
}

}  // namespace kvora::exporting::gis
