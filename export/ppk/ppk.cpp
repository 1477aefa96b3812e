// The correction step: the survey's RINEX and the user's files into the working folder, the
// checks that make a run meaningful, the engine's runs, and the solutions joined to the fixes.
// Positions are WGS 84 throughout; the closed-form geodetic/ECEF conversions are the textbook
// ones (e.g. Hofmann-Wellenhof et al., GNSS, 2008, 5.6.1), in double precision, because
// centimetres are at stake here.
#include "export/ppk/ppk.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <numbers>
#include <sstream>

#include "export/rinex/observations.hpp"
#include "export/rinex/rinex_writer.hpp"

namespace kvora::exporting::ppk {

namespace {

namespace fs = std::filesystem;

constexpr double kA = 6378137.0;            // WGS 84 semi-major axis, metres
constexpr double kF = 1.0 / 298.257223563;  // WGS 84 flattening
constexpr double kE2 = kF * (2.0 - kF);
constexpr double kDeg = std::numbers::pi / 180.0;
// 1980-01-06 in file time (100 ns since 1601-01-01).
constexpr platform::FileTime kGpsEpochFileTime = 119604384000000000LL;
// Carrier-phase ambiguities of single-frequency receivers fix reliably on short baselines only;
// code-differential corrections degrade by about a metre per hundred kilometres.
constexpr double kCarrierLimitM = 20000.0;
constexpr double kCodeLimitM = 500000.0;
// A solution belongs to a fix within this of it (SiRF and Garmin fix on whole seconds).
constexpr double kMatchS = 0.5;
// Fixes and measurements of one session lie within this of each other's span.
constexpr double kDateSlackS = 3600.0;

struct Ecef {
  double x = 0, y = 0, z = 0;
};

Ecef ToEcef(double latDeg, double lonDeg, double h) {
  const double sl = std::sin(latDeg * kDeg), cl = std::cos(latDeg * kDeg);
  const double n = kA / std::sqrt(1 - kE2 * sl * sl);
  return {(n + h) * cl * std::cos(lonDeg * kDeg), (n + h) * cl * std::sin(lonDeg * kDeg),
          (n * (1 - kE2) + h) * sl};
}

void ToGeodetic(const Ecef& e, double& latDeg, double& lonDeg, double& h) {
  const double p = std::hypot(e.x, e.y);
  double lat = std::atan2(e.z, p * (1 - kE2));
  for (int i = 0; i < 6; ++i) {
    const double sl = std::sin(lat);
    const double n = kA / std::sqrt(1 - kE2 * sl * sl);
    h = p / std::cos(lat) - n;
    lat = std::atan2(e.z, p * (1 - kE2 * n / (n + h)));
  }
  latDeg = lat / kDeg;
  lonDeg = std::atan2(e.y, e.x) / kDeg;
}

// Metres per degree of latitude and of longitude at a latitude.
void MetresPerDegree(double latDeg, double& north, double& east) {
  const double sl = std::sin(latDeg * kDeg);
  const double w = std::sqrt(1 - kE2 * sl * sl);
  north = kA * (1 - kE2) / (w * w * w) * kDeg;
  east = kA / w * std::cos(latDeg * kDeg) * kDeg;
}

GpsSeconds FixTime(const survey::Fix& f) {
  return static_cast<double>(f.utc - kGpsEpochFileTime) / 1e7 + f.gpsUtcOffsetS;
}

GpsSeconds Seconds(const rinex::GpsTime& t) { return t.week * 604800.0 + t.tow; }

std::string Km(double m) {
  char b[32];
  std::snprintf(b, sizeof b, m < 10000 ? "%.2f km" : "%.0f km", m / 1000.0);
  return b;
}

std::string Metres(double m) {
  char b[32];
  std::snprintf(b, sizeof b, "%.3f", m);
  return b;
}

bool ParseLlh(const std::string& text, std::array<double, 3>& out) {
  char rest = 0;
  return std::sscanf(text.c_str(), "%lf,%lf,%lf%c", &out[0], &out[1], &out[2], &rest) == 3 &&
         out[0] >= -90 && out[0] <= 90 && out[1] >= -180 && out[1] <= 360 && out[2] > -1000 &&
         out[2] < 10000;
}

// Whether [from, to] lies inside the union of the intervals.
bool Covered(std::vector<std::pair<double, double>> spans, double from, double to) {
  std::sort(spans.begin(), spans.end());
  double reach = from;
  for (const auto& [a, b] : spans) {
    if (a > reach) break;
    reach = std::max(reach, b);
    if (reach >= to) return true;
  }
  return reach >= to;
}

std::string Name(const std::string& path) { return fs::path(path).filename().string(); }

// The mean and scatter of some fixes, in the class they share.
Occupation Average(const std::vector<survey::Fix>& fixes, const std::vector<std::size_t>& which,
                   SolutionClass c) {
  Occupation o;
  o.solution = c;
  o.epochs = which.size();
  for (const std::size_t i : which) {
    o.latDeg += fixes[i].latDeg;
    o.lonDeg += fixes[i].lonDeg;
    o.heightM += fixes[i].heightM;
  }
  const auto n = static_cast<double>(which.size());
  o.latDeg /= n;
  o.lonDeg /= n;
  o.heightM /= n;
  if (which.size() > 1) {
    double mn = 0, me = 0;
    MetresPerDegree(o.latDeg, mn, me);
    double se = 0, sn = 0, su = 0;
    for (const std::size_t i : which) {
      const double dn = (fixes[i].latDeg - o.latDeg) * mn, de = (fixes[i].lonDeg - o.lonDeg) * me,
                   du = fixes[i].heightM - o.heightM;
      se += de * de;
      sn += dn * dn;
      su += du * du;
      o.farthestM = std::max(o.farthestM, std::hypot(dn, de));
    }
    o.sdEastM = std::sqrt(se / (n - 1));
    o.sdNorthM = std::sqrt(sn / (n - 1));
    o.sdUpM = std::sqrt(su / (n - 1));
  }
  return o;
}

// The best class among some fixes, and which of them have it.
std::optional<Occupation> BestOf(const std::vector<survey::Fix>& fixes,
                                 const std::vector<SolutionClass>& classes, std::size_t first,
                                 std::size_t count) {
  if (count == 0) return std::nullopt;
  SolutionClass best = SolutionClass::kNone;
  for (std::size_t i = first; i < first + count; ++i) best = std::max(best, classes[i]);
  std::vector<std::size_t> which;
  for (std::size_t i = first; i < first + count; ++i) {
    if (classes[i] == best) which.push_back(i);
  }
  Occupation o = Average(fixes, which, best);
  o.durationS = FixTime(fixes[first + count - 1]) - FixTime(fixes[first]);
  return o;
}

}  // namespace

void AddOptions(CLI::App& c, Options& o) {
  auto* base = c.add_option(
      "--base", o.base,
      "Post-process against this base station: its RINEX observation file (2.11 or 3.x, any "
      "receiver, 1 to 30 s, plain, gzip or Unix-compressed), by RTKLIB's rnx2rtkp");
  c.add_option("--nav", o.nav,
               "With --base: a navigation file of the survey's day: broadcast RINEX (brdc), or "
               "precise orbits (SP3) and clocks (CLK); repeatable")
      ->needs(base);
  c.add_option("--base-position", o.basePosition,
               "With --base: the base's mark as LAT,LON,H (degrees, metres above the WGS 84 "
               "ellipsoid); default: the file's APPROX POSITION XYZ")
      ->needs(base);
  c.add_option(
       "--mode", o.mode,
       "With --base: auto (carrier-phase kinematic with ambiguity fixing, code-differential "
       "where that fails), dgps, kinematic or static (the default: auto)")
      ->check(CLI::IsMember({"auto", "dgps", "kinematic", "static"}))
      ->needs(base);
}

std::optional<Shift> ShiftAt(const std::vector<survey::Fix>& before,
                             const std::vector<survey::Fix>& after,
                             const std::vector<SolutionClass>& classes, platform::FileTime utc,
                             double gapS) {
  if (before.empty() || before.size() != after.size() || classes.size() != before.size()) {
    return std::nullopt;
  }
  const auto it =
      std::lower_bound(before.begin(), before.end(), utc,
                       [](const survey::Fix& f, platform::FileTime t) { return f.utc < t; });
  if (it == before.end()) return std::nullopt;
  auto j = static_cast<std::size_t>(it - before.begin());
  std::size_t i = j;
  if (before[j].utc != utc) {
    if (j == 0) return std::nullopt;
    i = j - 1;
  }
  const double span = static_cast<double>(before[j].utc - before[i].utc) / 1e7;
  if (span > gapS) return std::nullopt;
  const double f = span > 0 ? static_cast<double>(utc - before[i].utc) / 1e7 / span : 0.0;
  auto lerp = [f](double a, double b) { return a + f * (b - a); };
  Shift s;
  s.solution = std::min(classes[i], classes[j]);
  s.atLatDeg = lerp(before[i].latDeg, before[j].latDeg);
  s.atLonDeg = lerp(before[i].lonDeg, before[j].lonDeg);
  s.atHeightM = lerp(before[i].heightM, before[j].heightM);
  s.dLatDeg = lerp(after[i].latDeg - before[i].latDeg, after[j].latDeg - before[j].latDeg);
  s.dLonDeg = lerp(after[i].lonDeg - before[i].lonDeg, after[j].lonDeg - before[j].lonDeg);
  s.dHeightM = lerp(after[i].heightM - before[i].heightM, after[j].heightM - before[j].heightM);
  return s;
}

bool StaticSession(const Options& options, const Result& result) noexcept {
  if (!result.applied || !result.session) return false;
  return options.mode == "static" ||
         (result.session->solution != SolutionClass::kNone && result.session->farthestM <= 0.5);
}

std::vector<Column> OccupationColumns() {
  return {{"solution", ColumnType::kString},   {"epochs", ColumnType::kInteger},
          {"occupation_s", ColumnType::kReal}, {"sd_e_m", ColumnType::kReal},
          {"sd_n_m", ColumnType::kReal},       {"sd_u_m", ColumnType::kReal}};
}

std::vector<Value> OccupationValues(const std::optional<Occupation>& o) {
  if (!o) return std::vector<Value>(OccupationColumns().size());
  auto opt = [](const std::optional<double>& v) -> Value {
    if (v) return *v;
    return std::monostate{};
  };
  return {std::string(ClassName(o->solution)),
          static_cast<std::int64_t>(o->epochs),
          o->durationS,
          opt(o->sdEastM),
          opt(o->sdNorthM),
          opt(o->sdUpM)};
}

bool Correct(const Options& o, const std::string& surveyPath, survey::Survey& s, Result& out,
             std::string& error, bool& usage) {
  out = Result{};
  usage = true;
  if (o.nav.empty()) {
    error =
        "--base needs the survey day's navigation data: give the broadcast navigation file with "
        "--nav (brdcDDD0.YYn from an IGS data centre, or the base network's own)";
    return false;
  }
  std::optional<std::array<double, 3>> given;
  if (!o.basePosition.empty()) {
    std::array<double, 3> llh{};
    if (!ParseLlh(o.basePosition, llh)) {
      error =
          "--base-position takes LAT,LON,H in degrees and metres, as -22.87,-43.16,3.5, not \"" +
          o.basePosition + "\"";
      return false;
    }
    given = llh;
  }
  if (s.fixes.empty()) {
    error = surveyPath + " holds no fixes to correct";
    return false;
  }

  // The survey's own observations.
  std::ifstream in(surveyPath, std::ios::binary);
  const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                        std::istreambuf_iterator<char>());
  rinex::ConvertOptions convert;
  convert.rawStream = s.kind == survey::InputKind::kRawStreamFile;
  if (s.family) {
    convert.family =
        *s.family == survey::Family::kSirf ? rinex::Family::kSirf : rinex::Family::kGarmin;
  }
  const rinex::Conversion rover = rinex::Convert(bytes, convert);
  if (!rover.error.empty() || rover.epochs.empty()) {
    error = surveyPath + " holds no raw measurements to post-process" +
            (rover.error.empty() ? std::string() : " (" + rover.error + ")");
    return false;
  }
  std::size_t phases = 0;
  for (const rinex::ObsEpoch& e : rover.epochs) {
    for (const rinex::Observation& m : e.obs) phases += m.phase ? 1 : 0;
  }
  const GpsSeconds roverFirst = Seconds(rover.epochs.front().time);
  const GpsSeconds roverLast = Seconds(rover.epochs.back().time);
  // Solutions are joined to the fixes by time: both must date the session alike. Receivers
  // count weeks modulo 1024, and the fixes are dated by --not-before.
  {
    GpsSeconds fixFirst = FixTime(s.fixes.front()), fixLast = FixTime(s.fixes.back());
    for (const survey::Fix& f : s.fixes) {
      fixFirst = std::min(fixFirst, FixTime(f));
      fixLast = std::max(fixLast, FixTime(f));
    }
    if (fixLast < roverFirst - kDateSlackS || fixFirst > roverLast + kDateSlackS) {
      error = surveyPath + ": its fixes are dated " + SpanText(fixFirst, fixLast) +
              " and its measurements " + SpanText(roverFirst, roverLast) +
              " (receivers count weeks modulo 1024): give --not-before with a date shortly "
              "before the survey so that they agree";
      return false;
    }
  }

  WorkFolder work;
  if (!work.Create(error)) {
    usage = false;
    return false;
  }
  const std::string roverPath = work.Track("rover.obs");
  {
    rinex::WriteOptions w;
    w.program = "kvora-export";
    w.runDate = "";
    w.interval = rinex::NominalInterval(rover, convert);
    w.sourceName = Name(surveyPath);
    std::ofstream f(roverPath, std::ios::binary);
    f << rinex::WriteObservationFile(rover, w);
    f.close();
    if (!f) {
      error = "cannot write the survey's observations into " + work.Path();
      usage = false;
      return false;
    }
  }

  // The base.
  const std::string basePath = work.Track("base.obs");
  if (!Expand(o.base, basePath, error)) return false;
  ObservationFile base;
  if (!ReadObservationFile(basePath, o.base, base, error)) return false;
  if (!base.hasGps) {
    error = o.base + " holds no GPS code observations, which these receivers need";
    return false;
  }
  const GpsSeconds from = std::max(base.first, roverFirst);
  const GpsSeconds to = std::min(base.last, roverLast);
  if (from > to) {
    error = "the base " + o.base + " covers " + SpanText(base.first, base.last) +
            " and the survey " + SpanText(roverFirst, roverLast) +
            ": they do not overlap, so nothing can be corrected";
    return false;
  }
  Ecef baseEcef;
  std::string positionFrom;
  if (given) {
    baseEcef = ToEcef((*given)[0], (*given)[1], (*given)[2]);
    positionFrom = "--base-position";
  } else if (base.approxPosition) {
    baseEcef = {(*base.approxPosition)[0], (*base.approxPosition)[1], (*base.approxPosition)[2]};
    positionFrom = "its header's APPROX POSITION XYZ";
  } else {
    error =
        o.base +
        " gives no position (APPROX POSITION XYZ is zero or missing): give the base's mark with "
        "--base-position LAT,LON,H";
    return false;
  }
  Ecef mean;
  for (const survey::Fix& f : s.fixes) {
    mean.x += f.x;
    mean.y += f.y;
    mean.z += f.z;
  }
  const auto count = static_cast<double>(s.fixes.size());
  const double distance = std::hypot(mean.x / count - baseEcef.x, mean.y / count - baseEcef.y,
                                     mean.z / count - baseEcef.z);

  // What to run.
  std::vector<std::string> runs;
  std::string why;
  const std::string far = o.base + " is " + Km(distance) + " from the survey";
  if (o.mode == "kinematic" || o.mode == "static") {
    if (phases == 0) {
      error = surveyPath + " holds no carrier phase (the receiver sends none), which --mode " +
              o.mode + " needs: use --mode dgps";
      return false;
    }
    if (distance > kCarrierLimitM) {
      error = far + ": carrier-phase processing (--mode " + o.mode +
              ") of single-frequency receivers needs a base within " + Km(kCarrierLimitM) +
              "; --mode dgps takes one within " + Km(kCodeLimitM);
      return false;
    }
    runs = {o.mode};
  } else {
    if (distance > kCodeLimitM) {
      error = far + ": code-differential corrections from a base farther than " + Km(kCodeLimitM) +
              " are no better than the receiver's own fixes";
      return false;
    }
    if (o.mode == "dgps") {
      runs = {"dgps"};
    } else if (phases == 0) {
      runs = {"dgps"};
      why = "the survey holds no carrier phase: code-differential only";
    } else if (distance > kCarrierLimitM) {
      runs = {"dgps"};
      why = "the base is farther than " + Km(kCarrierLimitM) +
            " for carrier phase: code-differential only";
    } else {
      runs = {"kinematic", "dgps"};
    }
  }

  // Navigation files, each expanded under a name that tells the engine its kind.
  std::vector<std::string> navPaths;
  std::vector<std::pair<double, double>> broadcast, orbits;
  bool clocks = false;
  std::vector<std::string> navLines;
  for (std::size_t i = 0; i < o.nav.size(); ++i) {
    const std::string staged = work.Track("nav" + std::to_string(i) + ".tmp");
    if (!Expand(o.nav[i], staged, error)) return false;
    NavFile nav;
    if (!ReadNavFile(staged, o.nav[i], nav, error)) return false;
    const char* ext = nav.kind == NavKind::kSp3     ? ".sp3"
                      : nav.kind == NavKind::kClock ? ".clk"
                                                    : ".nav";
    const std::string named = work.Track("nav" + std::to_string(i) + ext);
    std::error_code ec;
    fs::rename(staged, named, ec);
    if (ec) {
      error = "cannot stage " + o.nav[i] + " in " + work.Path();
      usage = false;
      return false;
    }
    navPaths.push_back(named);
    (nav.kind == NavKind::kBroadcast ? broadcast : orbits).emplace_back(nav.from, nav.to);
    if (nav.kind == NavKind::kClock) {
      clocks = true;
      orbits.pop_back();
    }
    navLines.push_back("  " + Name(o.nav[i]) + ": " + NavKindName(nav.kind) + ", " +
                       SpanText(nav.from, nav.to));
  }
  const bool precise = !orbits.empty();
  if (clocks && !precise) {
    error = "a clock file serves precise orbits: give the SP3 file beside it, or leave it out";
    return false;
  }
  if (!Covered(precise ? orbits : broadcast, from, to)) {
    std::string what;
    for (const std::string& l : navLines) what += (what.empty() ? "" : ";") + l.substr(1);
    error = "the navigation files do not cover the survey's " + SpanText(from, to) + " (" + what +
            "): give the navigation file of the survey's day";
    return false;
  }

  // The runs.
  EngineSettings settings;
  settings.precise = precise;
  settings.baseIntervalS = base.intervalS > 0 ? base.intervalS : 1;
  if (given) {
    settings.baseLlh = given;
    settings.baseAntennaHeightM = base.antennaHeightM;
  }
  const bool bar = !o.quiet && ::isatty(STDERR_FILENO) == 1;
  std::map<long long, std::pair<SolutionClass, PosEpoch>> solved;
  std::string program;
  for (const std::string& run : runs) {
    settings.posMode = run;
    const std::string options = work.Track(run + ".conf");
    const std::string pos = work.Track(run + ".pos");
    {
      std::ofstream f(options);
      f << OptionsFile(settings);
      if (!f) {
        error = "cannot write the engine's options into " + work.Path();
        usage = false;
        return false;
      }
    }
    if (out.optionsText.empty()) out.optionsText = OptionsFile(settings);
    bool notFound = false;
    // The engine names every epoch; a terminal gets a few lines a second of it.
    std::chrono::steady_clock::time_point shown{};
    const auto progress = [&](GpsSeconds t) {
      const auto now = std::chrono::steady_clock::now();
      if (!bar || now - shown < std::chrono::milliseconds(200)) return;
      shown = now;
      const double done = to > from ? std::clamp((t - from) / (to - from), 0.0, 1.0) : 1.0;
      std::fprintf(stderr, "\rpost-processing (%s): %s, %3.0f%% of the survey   ", run.c_str(),
                   GpsText(t).c_str(), done * 100);
      std::fflush(stderr);
    };
    const bool ran =
        RunEngine(o.engine, options, pos, roverPath, basePath, navPaths, progress, notFound, error);
    if (bar) std::fprintf(stderr, "\r%80s\r", "");
    if (!ran) {
      if (notFound) {
        error = o.engine +
                " (RTKLIB's post-processor) is not installed: install Debian's rtklib package "
                "(apt install rtklib)";
      }
      usage = false;
      return false;
    }
    std::ifstream f(pos);
    std::stringstream text;
    text << f.rdbuf();
    PosFile solution;
    if (!ParsePosFile(text.str(), solution, error)) {
      usage = false;
      return false;
    }
    if (program.empty()) program = solution.program;
    for (const PosEpoch& e : solution.epochs) {
      const SolutionClass c = ClassOfQuality(e.quality);
      if (c == SolutionClass::kNone) continue;
      auto& slot = solved[std::llround(e.t * 1000)];
      if (c > slot.first) slot = {c, e};
    }
  }

  // Joined to the fixes by time.
  std::vector<std::pair<GpsSeconds, const PosEpoch*>> byTime;
  std::vector<SolutionClass> classOf;
  for (const auto& [ms, v] : solved) {
    byTime.emplace_back(static_cast<double>(ms) / 1000.0, &v.second);
    classOf.push_back(v.first);
  }
  out.fixClass.assign(s.fixes.size(), SolutionClass::kNone);
  std::size_t outsideBase = 0;
  for (std::size_t i = 0; i < s.fixes.size(); ++i) {
    survey::Fix& f = s.fixes[i];
    const GpsSeconds t = FixTime(f);
    // The engine carries a base's last epoch on for pos2-maxage seconds; a fix the base does
    // not cover stays the receiver's, as the summary says.
    if (t < base.first - kMatchS || t > base.last + kMatchS) {
      ++outsideBase;
      continue;
    }
    auto it = std::lower_bound(byTime.begin(), byTime.end(), t - kMatchS,
                               [](const auto& a, double v) { return a.first < v; });
    if (it == byTime.end() || it->first > t + kMatchS) continue;
    if (std::next(it) != byTime.end() &&
        std::fabs(std::next(it)->first - t) < std::fabs(it->first - t)) {
      ++it;
    }
    const PosEpoch& e = *it->second;
    out.fixClass[i] = classOf[static_cast<std::size_t>(it - byTime.begin())];
    f.latDeg = e.latDeg;
    f.lonDeg = e.lonDeg;
    f.heightM = e.heightM;
    const Ecef x = ToEcef(e.latDeg, e.lonDeg, e.heightM);
    f.x = x.x;
    f.y = x.y;
    f.z = x.z;
  }
  for (const SolutionClass c : out.fixClass) ++out.counts[c];
  for (const survey::Feature& f : s.features) {
    out.occupations.push_back(BestOf(s.fixes, out.fixClass, f.firstFix, f.fixCount));
  }
  out.session = BestOf(s.fixes, out.fixClass, 0, s.fixes.size());
  out.applied = true;
  out.engine = program.empty() ? o.engine : program;
  out.mode = runs.size() == 2
                 ? "kinematic with ambiguity fixing, code-differential (dgps) where it "
                   "does not solve"
             : runs[0] == "dgps" ? "code-differential (dgps)"
                                 : runs[0] + " with ambiguity fixing";

  // The summary.
  double baseLat = 0, baseLon = 0, baseH = 0;
  ToGeodetic(baseEcef, baseLat, baseLon, baseH);
  char where[160];
  std::snprintf(where, sizeof where, "%.8f, %.8f, %.3f m", baseLat, baseLon, baseH);
  char version[16];
  std::snprintf(version, sizeof version, "%.2f", base.version);
  out.lines.push_back("post-processing: " + out.engine + " (" + o.engine + "), " + out.mode);
  if (!why.empty()) out.lines.push_back("  note: " + why);
  out.lines.push_back("base: " + Name(o.base) + ", RINEX " + version +
                      (base.receiver.empty() ? std::string() : ", " + base.receiver) + ", " +
                      SpanText(base.first, base.last) + ", every " +
                      (base.intervalS > 0 ? std::to_string(std::lround(base.intervalS)) : "?") +
                      " s");
  out.lines.push_back("  position: " + std::string(where) + " (mark) from " + positionFrom +
                      (given ? ", antenna " : "; antenna ") + Metres(base.antennaHeightM) +
                      " m above it; " + Km(distance) + " from the survey");
  if (!given && base.program.rfind("kvora-export", 0) == 0) {
    out.lines.push_back(
        "  note: kvora-export wrote this base file: its header's position is the receiver's own "
        "mean fix, metres off; give the mark with --base-position");
  }
  out.lines.push_back("navigation:");
  for (const std::string& l : navLines) out.lines.push_back(l);
  const auto n = [&](SolutionClass c) {
    const auto it = out.counts.find(c);
    return std::to_string(it == out.counts.end() ? 0 : it->second);
  };
  std::string classes = "solutions: " + n(SolutionClass::kFixed) + " fixed, " +
                        n(SolutionClass::kFloat) + " float, " + n(SolutionClass::kDgps) +
                        " dgps, " + n(SolutionClass::kNone) + " autonomous of " +
                        std::to_string(s.fixes.size()) + " fixes";
  if (out.counts[SolutionClass::kNone] != 0) {
    classes += " (autonomous: not corrected, the receiver's own position kept";
    if (outsideBase != 0)
      classes += "; " + std::to_string(outsideBase) + " outside the base's time";
    classes += ")";
  }
  out.lines.push_back(classes);
  std::string options = "  engine options:";
  std::istringstream lines(out.optionsText);
  for (std::string l; std::getline(lines, l);) {
    if (l.empty() || l[0] == '#') continue;
    std::string key = l.substr(0, l.find(' '));
    const std::string value = l.substr(l.find('=') + 1);
    options += " " + key + "=" + value;
  }
  out.lines.push_back(options);
  return true;
}

}  // namespace kvora::exporting::ppk
