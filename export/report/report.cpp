// The survey report: the survey model turned into the session document the drawings take
// (samples, features, the sky), a summary, and the page with everything inlined.
#include "export/report/report.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "document/assets.hpp"
#include "document/decimation.hpp"
#include "document/document.hpp"
#include "export/files/input_files.hpp"
#include "export/files/output_files.hpp"
#include "export/report/report_assets.hpp"
#include "geodesy/geodesy.hpp"
#include "gps/gps_time.hpp"

namespace kvora::exporting::report {
namespace {

using live::Json;

/// 1601-01-01 to 1970-01-01 in file-time units (100 ns).
constexpr platform::FileTime kUnixEpochFileTime = 116444736000000000LL;
/// Larger echo files are refused: a day of soundings at 10 a second is about 50 MB.
constexpr std::size_t kMaxEchoBytes = std::size_t{256} << 20;
/// Points of one satellite's path across the sky; longer paths are thinned.
constexpr std::size_t kMaxTrailPoints = 720;
/// Series drawn whole up to this many rows; longer ones thinned a chunk at a time.
constexpr std::size_t kWholeRows = 4096;
constexpr std::size_t kDrawnChunk = 1024;
/// Half a week, seconds: a time of week that falls back by more has passed into the next week.
constexpr double kHalfWeekS = 302400.0;
/// Metres from their mean within which a feature's epochs make a point (kvora-export features'
/// --together default).
constexpr double kPointSpreadM = 5.0;

double UnixSeconds(platform::FileTime t) {
  return static_cast<double>(t - kUnixEpochFileTime) / 1e7;
}

double Round(double v, double per) { return std::round(v * per) / per; }

std::string Fixed(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

std::string Duration(double s) {
  const auto n = static_cast<long long>(std::llround(std::max(0.0, s)));
  char buf[48];
  std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", n / 3600, n / 60 % 60, n % 60);
  return buf;
}

bool HasPosition(const survey::Fix& f) {
  return std::isfinite(f.latDeg) && std::isfinite(f.lonDeg) &&
         !(f.x == 0 && f.y == 0 && f.z == 0) && !(f.latDeg == 0 && f.lonDeg == 0);
}

struct Projected {
  double northingM = 0, eastingM = 0;
};

Projected Utm(const survey::Fix& f) {
  Projected p;
  geodesy::GeodeticToUtm(geodesy::DegToRad(f.latDeg), geodesy::DegToRad(f.lonDeg), f.heightM,
                         geodesy::kWgs84A, 1.0 / geodesy::kWgs84InverseFlattening, p.northingM,
                         p.eastingM);
  return p;
}

// A fix's mean signal over the satellites with one.
std::optional<double> MeanCn0(const survey::Fix& f) {
  double sum = 0;
  int n = 0;
  for (const survey::SatelliteInView& s : f.inView) {
    if (s.cn0DbHz && *s.cn0DbHz > 0) {
      sum += *s.cn0DbHz;
      ++n;
    }
  }
  return n > 0 ? std::optional<double>(sum / n) : std::nullopt;
}

// Satellites used as the receiver reports them; none where it sends no count (Garmin's
// packets list satellites tracked, not those in the solution).
std::optional<int> Used(const survey::Fix& f) {
  if (f.satellitesUsed >= 0) return f.satellitesUsed;
  if (!f.usedIds.empty()) return static_cast<int>(f.usedIds.size());
  return std::nullopt;
}

// "UTM zone 23 south": the zone of the standard 6-degree series and the hemisphere.
std::string ZoneText(double latDeg, double lonDeg) {
  return "UTM zone " + std::to_string(geodesy::UtmZone(lonDeg)) +
         (latDeg < 0 ? " south" : " north");
}

std::string ClockText(double unixS) {
  const std::string t = live::UtcText(unixS);
  return t.size() > 11 ? t.substr(11) : t;  // the time of day; the date is in the time span
}

// The fix that stands for a feature's place: its first fix, else the latest one before it.
std::optional<std::size_t> FeatureFix(const survey::Survey& s, const survey::Feature& f) {
  if (f.fixCount > 0 && f.firstFix < s.fixes.size()) return f.firstFix;
  std::optional<std::size_t> best;
  for (std::size_t i = 0; i < s.fixes.size(); ++i) {
    if (s.fixes[i].offset <= f.startOffset) best = i;
  }
  if (!best && !s.fixes.empty()) best = 0;
  return best;
}

// What the charts draw of a series: every row up to kWholeRows, else each kDrawnChunk thinned
// as the live view thins its older samples (`shapes`, one a row: gaps, turns, each series'
// least and greatest), a row of `width` nulls at each gap, so a day's report draws a few thousand
// points a chart, not 86400. `thinnedUntil`: the last row's time when thinned.
Json Drawn(std::vector<Json>& rows, const std::vector<live::Sample>& shapes, double gapS,
           std::size_t width, std::optional<double>& thinnedUntil) {
  Json out = Json::array();
  thinnedUntil.reset();
  if (rows.size() <= kWholeRows) {
    for (Json& r : rows) out.push_back(std::move(r));
    return out;
  }
  for (std::size_t from = 0; from < shapes.size(); from += kDrawnChunk) {
    const std::size_t to = std::min(shapes.size(), from + kDrawnChunk);
    const live::SampleChunk chunk(shapes.begin() + static_cast<std::ptrdiff_t>(from),
                                  shapes.begin() + static_cast<std::ptrdiff_t>(to));
    const live::Sample* before = from > 0 ? &shapes[from - 1] : nullptr;
    const std::vector<std::size_t> kept = live::DecimatedIndices(chunk, gapS, before);
    for (std::size_t k = 0; k < kept.size(); ++k) {
      if (kept[k] != live::kNoValue) {
        out.push_back(std::move(rows[from + kept[k]]));
        continue;
      }
      const double a = k == 0 ? before->t : chunk[kept[k - 1]].t;
      Json none = Json::array({Round(a + (chunk[kept[k + 1]].t - a) / 2, 1000)});
      while (none.size() < width) none.push_back(nullptr);
      out.push_back(std::move(none));
    }
  }
  thinnedUntil = shapes.back().t;
  return out;
}

}  // namespace

bool ParseEchoFile(std::string_view text, EchoFile& out, std::string& error) {
  out = EchoFile();
  survey::EchoRecording r;
  if (!survey::ParseEchoRecording(text, r, error)) {
    error = "not an echo file: " + error;
    return false;
  }
  out.soundSpeed = r.soundSpeed;
  out.draftM = r.draftM;
  out.week = r.week;
  for (const survey::EchoSounding& d : r.soundings) {
    out.soundings.push_back(
        {d.timeOfWeekS, d.northingM, d.eastingM, d.heightM, d.depthM, d.weeksOn});
  }
  out.unreadable = r.refused.size();
  out.refused = std::move(r.refused);
  return true;
}

std::string BuildReport(const survey::Survey& s, const EchoFile* echo, const std::string& title,
                        const ppk::Result* corrected, bool staticSession) {
  const int interval = s.intervalS > 0 ? s.intervalS : 1;
  const double gapS = std::max(2.5 * interval, 3.0);

  // Samples, one a fix, and the gaps between them.
  std::vector<Json> sampleRows;
  std::vector<live::Sample> shapes;
  sampleRows.reserve(s.fixes.size());
  shapes.reserve(s.fixes.size());
  std::size_t withPosition = 0;
  struct Gap {
    double fromS, toS;
  };
  std::vector<Gap> gaps;
  bool anyPdop = false, anyHdop = false, anyUsed = false, anyEpe = false;
  for (const survey::Fix& f : s.fixes) {
    anyPdop = anyPdop || f.pdop.has_value();
    anyHdop = anyHdop || f.hdop.has_value();
    anyUsed = anyUsed || Used(f).has_value();
    anyEpe = anyEpe || f.horizontalErrorM.has_value();
  }
  std::string zone;
  std::set<int> satellites;
  std::map<int, std::vector<std::array<int, 2>>> trails;
  struct Last {
    int az = 0, el = 0;
    bool used = false;
    double cn0Sum = 0;
    int cn0Count = 0;
  };
  std::map<int, Last> last;
  for (std::size_t i = 0; i < s.fixes.size(); ++i) {
    const survey::Fix& f = s.fixes[i];
    const double t = UnixSeconds(f.utc);
    if (i > 0) {
      const double dt = t - UnixSeconds(s.fixes[i - 1].utc);
      if (dt > gapS) gaps.push_back(Gap{t - dt, t});
    }
    Json row = Json::array();
    row.push_back(Round(t, 1000));
    if (HasPosition(f)) {
      ++withPosition;
      const Projected p = Utm(f);
      row.push_back(Round(p.eastingM, 100));
      row.push_back(Round(p.northingM, 100));
      if (zone.empty()) zone = ZoneText(f.latDeg, f.lonDeg);
    } else {
      row.push_back(nullptr);
      row.push_back(nullptr);
    }
    const std::optional<double> dop = anyPdop ? f.pdop : f.hdop;
    row.push_back(dop ? Json(Round(*dop, 10)) : Json(nullptr));
    const std::optional<int> used = Used(f);
    row.push_back(used ? Json(*used) : Json(nullptr));
    const std::optional<double> cn0 = MeanCn0(f);
    row.push_back(cn0 ? Json(Round(*cn0, 10)) : Json(nullptr));
    row.push_back(nullptr);
    // Garmin's estimate of the horizontal position error (EPH), metres.
    row.push_back(f.horizontalErrorM ? Json(Round(*f.horizontalErrorM, 10)) : Json(nullptr));
    sampleRows.push_back(std::move(row));
    // What the thinning weighs: the track and the four series drawn (EPH in the depth's place).
    live::Sample x;
    x.t = t;
    x.hasPosition = HasPosition(f);
    if (x.hasPosition) {
      const Projected p = Utm(f);
      x.eastingM = p.eastingM;
      x.northingM = p.northingM;
    }
    x.pdop = dop;
    x.used = used;
    x.meanSnrDbHz = cn0;
    x.depthM = f.horizontalErrorM;
    shapes.push_back(x);

    for (const survey::SatelliteInView& v : f.inView) {
      satellites.insert(v.id);
      Last& l = last[v.id];
      if (v.cn0DbHz && *v.cn0DbHz > 0) {
        l.cn0Sum += *v.cn0DbHz;
        ++l.cn0Count;
      }
      if (!v.azimuthDeg || !v.elevationDeg) continue;
      l.az = *v.azimuthDeg;
      l.el = *v.elevationDeg;
      l.used = v.used;
      std::vector<std::array<int, 2>>& trail = trails[v.id];
      const std::array<int, 2> point{*v.azimuthDeg, *v.elevationDeg};
      if (trail.empty() || trail.back() != point) trail.push_back(point);
    }
  }

  Json sky = Json::array(), skyTrails = Json::object();
  for (const auto& [id, trail] : trails) {
    const Last& l = last[id];
    sky.push_back(
        Json{{"id", id},
             {"az", l.az},
             {"el", l.el},
             {"snr", l.cn0Count ? Json(std::lround(l.cn0Sum / l.cn0Count)) : Json(nullptr)},
             {"used", l.used}});
    Json points = Json::array();
    const std::size_t step = trail.size() / kMaxTrailPoints + 1;
    for (std::size_t i = 0; i < trail.size(); i += step) {
      points.push_back(Json::array({trail[i][0], trail[i][1]}));
    }
    if ((trail.size() - 1) % step != 0) {
      points.push_back(Json::array({trail.back()[0], trail.back()[1]}));
    }
    skyTrails[std::to_string(id)] = std::move(points);
  }

  Json features = Json::array();
  for (const survey::Feature& f : s.features) {
    Json attrs = Json::array();
    for (const survey::Attribute& a : f.attributes) attrs.push_back(Json::array({a.name, a.value}));
    Json j{{"counter", f.counter},   {"name", f.name}, {"start", nullptr}, {"end", nullptr},
           {"open", f.endCode == 0}, {"e", nullptr},   {"n", nullptr},     {"attributes", attrs}};
    if (const auto at = FeatureFix(s, f); at && HasPosition(s.fixes[*at])) {
      const Projected p = Utm(s.fixes[*at]);
      j["e"] = Round(p.eastingM, 100);
      j["n"] = Round(p.northingM, 100);
    }
    if (f.fixCount > 0 && f.firstFix + f.fixCount <= s.fixes.size()) {
      j["start"] = Round(UnixSeconds(s.fixes[f.firstFix].utc), 1000);
      if (f.endCode != 0) {
        j["end"] = Round(UnixSeconds(s.fixes[f.firstFix + f.fixCount - 1].utc), 1000);
      }
    }
    features.push_back(std::move(j));
  }

  // Post-processed: each fix's class on the track, each feature's corrected position.
  Json solutions = Json::array(), correctedFeatures = Json::array();
  if (corrected != nullptr && corrected->applied) {
    for (std::size_t i = 0; i < s.fixes.size() && i < corrected->fixClass.size(); ++i) {
      if (!HasPosition(s.fixes[i])) continue;
      const Projected p = Utm(s.fixes[i]);
      solutions.push_back(Json::array({Round(p.eastingM, 1000), Round(p.northingM, 1000),
                                       ppk::ClassName(corrected->fixClass[i])}));
    }
    for (std::size_t k = 0; k < s.features.size() && k < corrected->occupations.size(); ++k) {
      const survey::Feature& f = s.features[k];
      const std::optional<ppk::Occupation>& o = corrected->occupations[k];
      Json j{{"counter", f.counter}, {"name", f.name}};
      if (o) {
        survey::Fix at;
        at.latDeg = o->latDeg;
        at.lonDeg = o->lonDeg;
        at.heightM = o->heightM;
        const Projected p = Utm(at);
        auto sd = [](const std::optional<double>& v) { return v ? Json(Round(*v, 1000)) : Json(); };
        // A feature whose epochs spread wider than a point's (the exporter's default) is a
        // line or an area: its mean is no place, and its scatter no precision.
        if (o->farthestM <= kPointSpreadM) {
          j.update(Json{{"e", Round(p.eastingM, 1000)},
                        {"n", Round(p.northingM, 1000)},
                        {"h", Round(o->heightM, 1000)}});
        } else {
          j["spreadM"] = Round(o->farthestM, 10);
        }
        j.update(Json{{"sdE", sd(o->sdEastM)},
                      {"sdN", sd(o->sdNorthM)},
                      {"sdU", sd(o->sdUpM)},
                      {"solution", ppk::ClassName(o->solution)},
                      {"epochs", o->epochs},
                      {"occupationS", Round(o->durationS, 10)}});
      }
      correctedFeatures.push_back(std::move(j));
    }
  }

  // Soundings by time: the week of the file's header (or of the first fix when the file was
  // opened before it), moved on when the time of week falls back.
  std::vector<Json> depthRows;
  std::vector<live::Sample> depthShapes;
  double shallowest = INFINITY, deepest = -INFINITY;
  if (echo != nullptr) {
    const int week = echo->week != 0 ? echo->week : (s.fixes.empty() ? 0 : s.fixes.front().week);
    // The survey's own dates place the echo file's week, as kvora-export soundings does.
    const platform::FileTime notBefore = s.fixes.empty()
                                             ? gps::EarliestPlausibleTime()
                                             : s.fixes.front().utc - 7 * platform::kFileTimePerDay;
    for (const EchoFile::Sounding& d : echo->soundings) {
      const double t = UnixSeconds(survey::GpsToUtc(week + d.weeksOn, d.timeOfWeekS, notBefore, 0));
      // Below the water surface: the sounder's depth below its transducer plus the draft.
      const double below = d.depthM + echo->draftM;
      depthRows.push_back(Json::array({Round(t, 1000), Round(below, 100)}));
      live::Sample x;
      x.t = t;
      x.depthM = below;
      depthShapes.push_back(x);
      shallowest = std::min(shallowest, below);
      deepest = std::max(deepest, below);
    }
  }

  // The summary table.
  std::vector<std::pair<std::string, std::string>> rows;
  rows.emplace_back("input", std::string(survey::InputKindName(s.kind)) + ", " +
                                 std::to_string(s.fileBytes) + " bytes");
  rows.emplace_back("receiver", s.family ? survey::FamilyName(*s.family) : "none found");
  if (!s.fixes.empty()) {
    const double t0 = UnixSeconds(s.fixes.front().utc), t1 = UnixSeconds(s.fixes.back().utc);
    rows.emplace_back("time span (UTC)", survey::IsoUtc(s.fixes.front().utc) + " to " +
                                             survey::IsoUtc(s.fixes.back().utc) + " (" +
                                             Duration(t1 - t0) + ")");
  } else {
    rows.emplace_back("time span (UTC)", "no fixes");
  }
  rows.emplace_back("fixes", std::to_string(s.fixes.size()) + " (" + std::to_string(withPosition) +
                                 " with a position)");
  std::string gapText = gaps.empty()
                            ? "none longer than " + Fixed(gapS, 1) + " s"
                            : std::to_string(gaps.size()) + " over " + Fixed(gapS, 1) + " s (UTC):";
  constexpr std::size_t kListedGaps = 20;
  for (std::size_t i = 0; i < gaps.size() && i < kListedGaps; ++i) {
    gapText += std::string(i == 0 ? " " : "; ") + ClockText(gaps[i].fromS) + " to " +
               ClockText(gaps[i].toS) + " (" + Fixed(gaps[i].toS - gaps[i].fromS, 0) + " s)";
  }
  if (gaps.size() > kListedGaps) {
    gapText += "; and " + std::to_string(gaps.size() - kListedGaps) + " more";
  }
  rows.emplace_back("gaps", gapText);
  rows.emplace_back("recording interval",
                    s.hasHeader ? std::to_string(s.intervalS) + " s" : std::string("no header"));
  if (s.hasHeader) {
    rows.emplace_back("antenna height", Fixed(s.headerAntennaHeightM, 2) + " m");
    rows.emplace_back("raw data", s.continuous ? "recorded all the time" : "recorded in features");
  }
  rows.emplace_back("datum", "WGS 84 (as the receiver reports; the track on " +
                                 (zone.empty() ? std::string("no UTM zone") : zone) + ")");
  rows.emplace_back("satellites seen",
                    std::to_string(satellites.size()) +
                        (trails.empty() && !satellites.empty()
                             ? " (the input keeps no satellite positions; its raw-stream file does)"
                             : ""));
  rows.emplace_back("features", std::to_string(s.features.size()));
  if (echo != nullptr) {
    std::string text = std::to_string(echo->soundings.size()) + " soundings";
    if (!echo->soundings.empty()) {
      text += ", " + Fixed(shallowest, 2) + " to " + Fixed(deepest, 2) +
              " m below the water surface (the sounder's depth plus the draft " +
              Fixed(echo->draftM, 2) + " m)";
    }
    if (echo->unreadable > 0) {
      text += ", " + std::to_string(echo->unreadable) + " lines unread (" +
              survey::RefusedLines(echo->refused, 3) + ")";
    }
    rows.emplace_back("echo file", text);
  }
  rows.emplace_back("problems", std::to_string(s.problems.size()) + " in the bytes (" +
                                    std::to_string(s.skippedBytes) + " bytes skipped), " +
                                    std::to_string(s.notes.size()) + " in the records");
  if (corrected != nullptr && corrected->applied) {
    // The summary of the run without the engine's options, which the program prints.
    std::string text;
    for (std::string l : corrected->lines) {
      if (l.rfind("  engine options:", 0) == 0) continue;
      if (l.rfind("post-processing: ", 0) == 0) l.erase(0, 17);
      text += (text.empty() ? "" : "\n") + l;
    }
    rows.emplace_back("post-processing", text);
    if (staticSession && corrected->session) {
      const ppk::Occupation& m = *corrected->session;
      survey::Fix at;
      at.latDeg = m.latDeg;
      at.lonDeg = m.lonDeg;
      at.heightM = m.heightM;
      const Projected p = Utm(at);
      auto sd = [](const std::optional<double>& v) { return v ? Fixed(*v, 3) : std::string("-"); };
      rows.emplace_back(
          "static session",
          "mean of " + std::to_string(m.epochs) + " " + ppk::ClassName(m.solution) + " epochs: " +
              Fixed(m.latDeg, 9) + ", " + Fixed(m.lonDeg, 9) + ", " + Fixed(m.heightM, 3) + " m (" +
              (zone.empty() ? std::string("UTM") : zone) + ": E " + Fixed(p.eastingM, 3) + " N " +
              Fixed(p.northingM, 3) + "); scatter E " + sd(m.sdEastM) + " m, N " + sd(m.sdNorthM) +
              " m, U " + sd(m.sdUpM) + " m, farthest " + Fixed(m.farthestM, 3) + " m");
    }
  }
  Json summary = Json::array();
  for (const auto& [k, v] : rows) summary.push_back(Json::array({k, v}));

  Json doc;
  doc["title"] = title;
  doc["subtitle"] = s.family ? std::string(survey::FamilyName(*s.family)) : std::string();
  doc["summary"] = std::move(summary);
  std::optional<double> thinnedUntil, depthThinnedUntil;
  doc["samples"] = Drawn(sampleRows, shapes, gapS, 8, thinnedUntil);
  doc["thinnedUntil"] = thinnedUntil ? Json(Round(*thinnedUntil, 1000)) : Json(nullptr);
  doc["features"] = std::move(features);
  doc["sky"] = std::move(sky);
  doc["skyTrails"] = std::move(skyTrails);
  doc["depth"] = Drawn(depthRows, depthShapes, gapS, 2, depthThinnedUntil);
  doc["depthThinnedUntil"] =
      depthThinnedUntil ? Json(Round(*depthThinnedUntil, 1000)) : Json(nullptr);
  doc["solutions"] = std::move(solutions);
  doc["corrected"] = std::move(correctedFeatures);
  doc["zone"] = zone;
  doc["dopName"] = anyPdop ? "PDOP" : anyHdop ? "HDOP (the input carries no PDOP)" : "DOP";
  // What a receiver does not report is said, not drawn as missing data.
  const std::string receiver = s.family ? survey::FamilyName(*s.family) : std::string("the input");
  doc["absent"] =
      Json{{"used", anyUsed ? Json(nullptr)
                            : Json("The " + receiver +
                                   " receiver sends no count of the satellites "
                                   "used in its fixes.")},
           {"dop", anyPdop || anyHdop
                       ? Json(nullptr)
                       : Json("The " + receiver + " receiver reports no dilution of precision" +
                              (anyEpe ? "; its estimated position error is drawn below." : "."))}};
  doc["epe"] = anyEpe;
  doc["gapS"] = gapS;

  // Invalid UTF-8 from a damaged file is replaced, never a reason to fail.
  const std::string data =
      live::ScriptSafe(doc.dump(-1, ' ', false, Json::error_handler_t::replace));
  std::string page(assets::kReportHtml);
  page = live::Inline(std::move(page), "/*KVORA_STYLE*/", live::StyleSheet());
  page = live::Inline(std::move(page), "/*KVORA_DATA*/", data);
  page = live::Inline(std::move(page), "/*KVORA_DRAW*/", live::DrawScript());
  page = live::Inline(std::move(page), "/*KVORA_REPORT*/", assets::kReportJs);
  return page;
}

Subcommand AddReportCommand(CLI::App& app) {
  struct Options {
    std::string input, echo, output;
    bool overwrite = false;
    ppk::Options ppk;
  };
  auto o = std::make_shared<Options>();
  CLI::App* cmd = app.add_subcommand(
      "report",
      "One self-contained HTML page about a survey: summary, track with features, sky plot, "
      "signal strength, satellites used and dilution of precision over time, features with "
      "their attributes, and the depth profile with --echo.");
  cmd->add_option("FILE", o->input, "Survey data file, raw-stream file or receiver capture")
      ->required();
  cmd->add_option("--echo", o->echo, "The echo file of the same session (the depth profile)");
  cmd->add_option("-o,--output", o->output, "The HTML file to write")->required();
  cmd->add_flag("--overwrite", o->overwrite, "Replace the output file if it exists");
  ppk::AddOptions(*cmd, o->ppk);
  return Subcommand{
      cmd, [o]() -> int {
        survey::Survey s;
        std::string error;
        // Written beside its place and named once whole; an existing page is kept unless asked.
        files::OutputFiles output;
        bool usage = false;
        if (!output.Begin(o->output, o->overwrite, error, usage)) {
          std::fprintf(stderr, "kvora-export report: %s\n", error.c_str());
          return usage ? kExitUsage : kExitFailed;
        }
        if (!survey::ReadSurveyFile(o->input, {}, s, error)) {
          std::fprintf(stderr, "kvora-export report: %s\n", error.c_str());
          return kExitUsage;
        }
        if (!s.hasHeader && s.fixes.empty()) {
          std::fprintf(stderr,
                       "kvora-export report: %s holds nothing kvora recorded (no header and no "
                       "fix)\n",
                       o->input.c_str());
          return kExitUsage;
        }
        EchoFile echo;
        if (!o->echo.empty()) {
          std::string text;
          if (!files::ReadInputText(o->echo, files::EchoFileInputRules(kMaxEchoBytes), text,
                                    error)) {
            std::fprintf(stderr, "kvora-export report: %s\n", error.c_str());
            return kExitUsage;
          }
          if (!ParseEchoFile(text, echo, error)) {
            std::fprintf(stderr, "kvora-export report: %s: %s\n", o->echo.c_str(), error.c_str());
            return kExitUsage;
          }
        }
        ppk::Result corrected;
        if (o->ppk.Requested()) {
          bool usage = false;
          if (!ppk::Correct(o->ppk, o->input, s, corrected, error, usage)) {
            std::fprintf(stderr, "kvora-export report: %s\n", error.c_str());
            return usage ? kExitUsage : kExitFailed;
          }
        }
        const std::string page = BuildReport(s, o->echo.empty() ? nullptr : &echo,
                                             std::filesystem::path(o->input).filename().string(),
                                             corrected.applied ? &corrected : nullptr,
                                             ppk::StaticSession(o->ppk, corrected));
        std::vector<files::OutputFiles::Written> written;
        if (!output.Add(std::filesystem::path(o->output).filename().string(), page, error) ||
            !output.Commit(written, error, usage)) {
          std::fprintf(stderr, "kvora-export report: %s\n", error.c_str());
          return usage ? kExitUsage : kExitFailed;
        }
        std::printf("%s: %zu fixes, %zu features\n", o->output.c_str(), s.fixes.size(),
                    s.features.size());
        for (const std::string& l : corrected.lines) std::printf("%s\n", l.c_str());
        return kExitSuccess;
      }};
}

}  // namespace kvora::exporting::report
