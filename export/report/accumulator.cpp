// The report's bounded state and the page made from it. The numbers are those the page showed
// when it held the whole model: a session short enough to be kept whole gives the same page.
#include "export/report/accumulator.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "document/assets.hpp"
#include "document/decimation.hpp"
#include "document/document.hpp"
#include "export/report/report_assets.hpp"
#include "geodesy/geodesy.hpp"
#include "gps/gps_time.hpp"

namespace kvora::exporting::report {
namespace {

using live::Json;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
/// 1601-01-01 to 1970-01-01 in file-time units (100 ns).
constexpr platform::FileTime kUnixEpochFileTime = 116444736000000000LL;
/// Metres from their mean within which a feature's epochs make a point (kvora-export features'
/// --together default).
constexpr double kPointSpreadM = 5.0;
/// Fixes weighed together for the track's turns, as the live view thins its older samples.
constexpr std::size_t kTurnChunk = 1024;
/// Pixels across the track as a page draws it.
constexpr double kTrackPixels = 480;
constexpr std::size_t kListedGaps = 20;
constexpr std::size_t kListedRefused = 3;
/// What the values of a sample row are: ChartRow::v.
enum Value : std::size_t { kPdop, kHdop, kUsed, kCn0, kEph };

double UnixSeconds(platform::FileTime t) {
  return static_cast<double>(t - kUnixEpochFileTime) / 1e7;
}

double Round(double v, double per) { return std::round(v * per) / per; }

Json Number(double v, double per) { return std::isnan(v) ? Json(nullptr) : Json(Round(v, per)); }

// Invalid UTF-8 from a damaged file is replaced, never a reason to fail.
std::string Dumped(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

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

// On the zone of `on`, the session's first position: a track that runs into the next zone or
// across the equator is drawn whole, not torn by hundreds of kilometres.
Projected Utm(double latDeg, double lonDeg, const std::optional<std::pair<double, double>>& on) {
  Projected p;
  const double meridianOf = on ? on->second : lonDeg;
  geodesy::GeodeticToUtmOn(geodesy::DegToRad(latDeg), geodesy::DegToRad(lonDeg),
                           geodesy::CentralMeridianDeg(meridianOf), (on ? on->first : latDeg) < 0.0,
                           geodesy::kWgs84A, 1.0 / geodesy::kWgs84InverseFlattening, p.northingM,
                           p.eastingM);
  return p;
}

// A fix's mean signal over the satellites with one.
double MeanCn0(const survey::Fix& f) {
  double sum = 0;
  int n = 0;
  for (const survey::SatelliteInView& s : f.inView) {
    if (s.cn0DbHz && *s.cn0DbHz > 0) {
      sum += *s.cn0DbHz;
      ++n;
    }
  }
  return n > 0 ? sum / n : kNaN;
}

// Satellites used as the receiver reports them; none where it sends no count (Garmin's
// packets list satellites tracked, not those in the solution).
double Used(const survey::Fix& f) {
  if (f.satellitesUsed >= 0) return f.satellitesUsed;
  if (!f.usedIds.empty()) return static_cast<double>(f.usedIds.size());
  return kNaN;
}

double Or(const std::optional<double>& v) { return v ? *v : kNaN; }

// "UTM zone 23 south": the zone of the standard 6-degree series and the hemisphere.
std::string ZoneText(double latDeg, double lonDeg) {
  return "UTM zone " + std::to_string(geodesy::UtmZone(lonDeg)) +
         (latDeg < 0 ? " south" : " north");
}

std::string ClockText(double unixS) {
  const std::string t = live::UtcText(unixS);
  return t.size() > 11 ? t.substr(11) : t;  // the time of day; the date is in the time span
}

}  // namespace

void Chart::Take(Bucket& b, const ChartRow& row) const {
  b.last = row;
  for (std::size_t i = 0; i < values_; ++i) {
    const double v = row.v[i];
    if (std::isnan(v)) continue;
    if (!b.low[i] || v < b.low[i]->v[i]) b.low[i] = row;
    if (!b.high[i] || v > b.high[i]->v[i]) b.high[i] = row;
  }
}

void Chart::Merge(Bucket& into, Bucket&& later) const {
  into.last = later.last;
  for (std::size_t i = 0; i < values_; ++i) {
    if (later.low[i] && (!into.low[i] || later.low[i]->v[i] < into.low[i]->v[i])) {
      into.low[i] = later.low[i];
    }
    if (later.high[i] && (!into.high[i] || later.high[i]->v[i] > into.high[i]->v[i])) {
      into.high[i] = later.high[i];
    }
  }
  for (Break& b : later.breaks) {
    if (into.breaks.size() < 2) {
      into.breaks.push_back(std::move(b));
    } else {
      into.breaks.back() = std::move(b);
    }
  }
}

void Chart::Add(const ChartRow& row) {
  ++count_;
  if (count_ <= kWholeRows) {
    whole_.push_back(row);
  } else if (!whole_.empty()) {
    whole_ = std::vector<ChartRow>();
  }
  if (buckets_.empty()) origin_ = row.t;
  // Times that run backwards (a damaged date) stay in the latest bucket.
  std::int64_t key = buckets_.empty() ? 0 : buckets_.back().key;
  const double at = std::floor((row.t - origin_) / widthS_);
  if (std::isfinite(at) && at > static_cast<double>(key)) {
    key = at >= 1e15 ? std::int64_t{1} << 50 : static_cast<std::int64_t>(at);
  }
  while (key >= static_cast<std::int64_t>(kChartBuckets)) {
    widthS_ *= 2;
    key >>= 1;
    std::vector<Bucket> wider;
    wider.reserve(buckets_.size() / 2 + 1);
    for (Bucket& b : buckets_) {
      b.key >>= 1;
      if (!wider.empty() && wider.back().key == b.key) {
        Merge(wider.back(), std::move(b));
      } else {
        wider.push_back(std::move(b));
      }
    }
    buckets_ = std::move(wider);
  }
  if (buckets_.empty() || buckets_.back().key != key) {
    Bucket b;
    b.key = key;
    b.first = row;
    buckets_.push_back(std::move(b));
  }
  Bucket& b = buckets_.back();
  Take(b, row);
  if (previous_ && (row.t - previous_->t > gapS_ || row.hasPosition != previous_->hasPosition)) {
    if (b.breaks.size() < 2) {
      b.breaks.push_back(Break{*previous_, row});
    } else {
      b.breaks.back() = Break{*previous_, row};
    }
  }
  previous_ = row;
}

std::vector<ChartRow> Chart::Drawn(const std::vector<ChartRow>& extra, unsigned drawn) const {
  if (!thinned()) return whole_;
  std::vector<ChartRow> kept(extra);
  for (const Bucket& b : buckets_) {
    kept.push_back(b.first);
    kept.push_back(b.last);
    for (std::size_t i = 0; i < values_; ++i) {
      if ((drawn >> i & 1u) == 0) continue;
      if (b.low[i]) kept.push_back(*b.low[i]);
      if (b.high[i]) kept.push_back(*b.high[i]);
    }
    for (const Break& g : b.breaks) {
      kept.push_back(g.before);
      kept.push_back(g.after);
    }
  }
  std::sort(kept.begin(), kept.end(),
            [](const ChartRow& a, const ChartRow& b) { return a.index < b.index; });
  kept.erase(std::unique(kept.begin(), kept.end(),
                         [](const ChartRow& a, const ChartRow& b) { return a.index == b.index; }),
             kept.end());
  std::vector<ChartRow> out;
  out.reserve(kept.size() + kept.size() / 8);
  for (std::size_t k = 0; k < kept.size(); ++k) {
    if (k > 0 && kept[k].index == kept[k - 1].index + 1 && kept[k].t - kept[k - 1].t > gapS_) {
      ChartRow none;
      none.index = std::numeric_limits<std::uint64_t>::max();
      none.t = kept[k - 1].t + (kept[k].t - kept[k - 1].t) / 2;
      none.v.fill(kNaN);
      out.push_back(none);
    }
    out.push_back(kept[k]);
  }
  return out;
}

InputTotals TotalsOf(const survey::Survey& s) {
  InputTotals t;
  t.kind = s.kind;
  t.family = s.family;
  t.hasHeader = s.hasHeader;
  t.intervalS = s.intervalS;
  t.headerAntennaHeightM = s.headerAntennaHeightM;
  t.continuous = s.continuous;
  t.fileBytes = s.fileBytes;
  t.problems = s.problems.size();
  t.skippedBytes = s.skippedBytes;
  t.notes = s.notes.size();
  return t;
}

namespace {
double GapOf(int intervalS) { return std::max(2.5 * (intervalS > 0 ? intervalS : 1), 3.0); }
}  // namespace

ReportAccumulator::ReportAccumulator(int intervalS)
    : gapS_(GapOf(intervalS)), samples_(ChartRow::kValues, gapS_), depth_(1, gapS_) {}

namespace {

// The turns of a chunk of fixes: at most the live view's budget, in each positioned run.
void ChunkTurns(const std::vector<ChartRow>& chunk, double toleranceM,
                std::vector<ChartRow>& turns) {
  std::vector<bool> keep(chunk.size(), false);
  std::size_t budget = live::kMaxTurnSamples;
  for (std::size_t i = 0; i < chunk.size();) {
    if (!chunk[i].hasPosition) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j + 1 < chunk.size() && chunk[j + 1].hasPosition) ++j;
    live::MarkTurns(chunk, i, j, toleranceM, keep, budget);
    i = j + 1;
  }
  for (std::size_t i = 0; i < chunk.size(); ++i) {
    if (keep[i]) turns.push_back(chunk[i]);
  }
}

}  // namespace

double ReportAccumulator::TurnToleranceM() const {
  // A fraction of a pixel of the track drawn across a page, and never less than the live view's.
  const double spanM =
      extent_ ? std::hypot((*extent_)[2] - (*extent_)[0], (*extent_)[3] - (*extent_)[1]) : 0;
  return std::max(live::kTurnToleranceM, spanM / kTrackPixels / 4);
}

void ReportAccumulator::TakeTurns() {
  ChunkTurns(chunk_, TurnToleranceM(), turns_);
  chunk_.clear();
  if (turns_.size() <= kMaxTurnRows) return;
  // Too many for a page: the turns of the turns, half the budget, the ends kept.
  std::vector<bool> again(turns_.size(), false);
  again.front() = again.back() = true;
  std::size_t budget = kMaxTurnRows / 2;
  live::MarkTurns(turns_, 0, turns_.size() - 1, TurnToleranceM(), again, budget);
  std::vector<ChartRow> fewer;
  for (std::size_t i = 0; i < turns_.size(); ++i) {
    if (again[i]) fewer.push_back(turns_[i]);
  }
  turns_ = std::move(fewer);
}

void ReportAccumulator::Solution(const Dot& d) {
  ++solutionCounts_[static_cast<std::size_t>(d.solution)];
  const bool change = lastSolution_ && lastSolution_->solution != d.solution;
  if (change && !lastKept_) {
    solutions_.push_back(*lastSolution_);
    solutions_.back().edge = true;
  }
  lastKept_ = change || solutionsSeen_ % solutionStride_ == 0;
  ++solutionsSeen_;
  if (lastKept_) {
    solutions_.push_back(d);
    solutions_.back().edge = change;
  }
  lastSolution_ = d;
  if (solutions_.size() <= kWholeRows) return;
  // Every other dot goes but the edges; where the edges alone are too many (the class changing
  // at nearly every fix), every other one of those too.
  solutionStride_ *= 2;
  std::vector<Dot> fewer;
  std::size_t plain = 0;
  for (const Dot& x : solutions_) {
    if (x.edge || plain++ % 2 == 0) fewer.push_back(x);
  }
  if (fewer.size() > kWholeRows * 3 / 4) {
    std::vector<Dot> half;
    for (std::size_t i = 0; i < fewer.size(); i += 2) half.push_back(fewer[i]);
    fewer = std::move(half);
  }
  solutions_ = std::move(fewer);
}

void ReportAccumulator::Fix(const survey::Fix& f, std::optional<ppk::SolutionClass> solution) {
  const double t = UnixSeconds(f.utc);
  ChartRow row;
  row.index = fixes_;
  row.t = t;
  row.hasPosition = HasPosition(f);
  if (row.hasPosition) {
    if (!origin_) origin_.emplace(f.latDeg, f.lonDeg);
    const Projected p = Utm(f.latDeg, f.lonDeg, origin_);
    row.eastingM = p.eastingM;
    row.northingM = p.northingM;
    ++withPosition_;
    if (zone_.empty()) zone_ = ZoneText(f.latDeg, f.lonDeg);
    if (!extent_) extent_ = {p.eastingM, p.northingM, p.eastingM, p.northingM};
    std::array<double, 4>& x = *extent_;
    x = {std::min(x[0], p.eastingM), std::min(x[1], p.northingM), std::max(x[2], p.eastingM),
         std::max(x[3], p.northingM)};
  }
  row.v[kPdop] = Or(f.pdop);
  row.v[kHdop] = Or(f.hdop);
  row.v[kUsed] = Used(f);
  row.v[kCn0] = MeanCn0(f);
  row.v[kEph] = Or(f.horizontalErrorM);
  anyPdop_ = anyPdop_ || f.pdop.has_value();
  anyHdop_ = anyHdop_ || f.hdop.has_value();
  anyUsed_ = anyUsed_ || !std::isnan(row.v[kUsed]);
  anyEpe_ = anyEpe_ || f.horizontalErrorM.has_value();

  if (lastRow_ && t - lastRow_->t > gapS_) {
    if (gaps_.size() < kListedGaps) gaps_.emplace_back(lastRow_->t, t);
    ++gapCount_;
  }
  samples_.Add(row);
  chunk_.push_back(row);
  if (chunk_.size() == kTurnChunk) TakeTurns();
  if (row.hasPosition && solution) Solution({row.eastingM, row.northingM, *solution});

  for (const survey::SatelliteInView& v : f.inView) {
    Satellite& s = sky_[v.id];
    if (v.cn0DbHz && *v.cn0DbHz > 0) {
      s.cn0Sum += *v.cn0DbHz;
      ++s.cn0Count;
    }
    if (!v.azimuthDeg || !v.elevationDeg) continue;
    s.az = *v.azimuthDeg;
    s.el = *v.elevationDeg;
    s.used = v.used;
    s.placed = true;
    const std::array<int, 2> point{*v.azimuthDeg, *v.elevationDeg};
    if (s.points > 0 && s.lastPoint == point) continue;
    if (s.points % s.stride == 0) s.trail.push_back(point);
    ++s.points;
    s.lastPoint = point;
    if (s.trail.size() >= 2 * kMaxTrailPoints) {
      // Every other point kept, and from now on every other point taken.
      for (std::size_t i = 0; 2 * i < s.trail.size(); ++i) s.trail[i] = s.trail[2 * i];
      s.trail.resize((s.trail.size() + 1) / 2);
      s.stride *= 2;
    }
  }

  // The features being recorded; a feature started before the first fix is placed by it.
  if (fixes_ == 0) {
    for (FeatureSummary& x : features_) {
      if (x.placeWanted && row.hasPosition) x.at.emplace(row.eastingM, row.northingM);
      x.placeWanted = false;
    }
  }
  for (const auto& [offset, i] : open_) {
    FeatureSummary& x = features_[i];
    if (++x.fixes == 1) {
      x.start = t;
      x.at.reset();
      if (row.hasPosition) x.at.emplace(row.eastingM, row.northingM);
    }
    x.end = t;
    if (row.hasPosition) {
      ++x.positioned;
      const double n = static_cast<double>(x.positioned);
      const double de = row.eastingM - x.meanE, dn = row.northingM - x.meanN;
      x.meanE += de / n;
      x.meanN += dn / n;
      x.squares += de * (row.eastingM - x.meanE) + dn * (row.northingM - x.meanN);
    }
  }

  if (!firstFix_) {
    firstFix_ = f;
    firstFix_->inView.clear();
    firstFix_->usedIds.clear();
  }
  lastUtc_ = f.utc;
  lastRow_ = row;
  ++fixes_;
}

void ReportAccumulator::FeatureStarted(const survey::Feature& f) {
  FeatureSummary x;
  x.order = features_.size();
  x.counter = f.counter;
  x.name = f.name;
  // Until a fix is recorded in it, the feature stands where the latest fix before it was.
  if (lastRow_) {
    if (lastRow_->hasPosition) x.at.emplace(lastRow_->eastingM, lastRow_->northingM);
  } else {
    x.placeWanted = true;
  }
  open_[f.startOffset] = features_.size();
  features_.push_back(std::move(x));
}

void ReportAccumulator::FeatureEnded(const survey::Feature& f) {
  auto it = open_.find(f.startOffset);
  if (it == open_.end()) {
    FeatureStarted(f);  // never announced: known from its end only
    it = open_.find(f.startOffset);
  }
  FeatureSummary& x = features_[it->second];
  open_.erase(it);
  x.ended = true;
  x.open = f.endCode == 0;
  x.name = f.name;
  x.attributes.clear();
  for (const survey::Attribute& a : f.attributes) x.attributes.emplace_back(a.name, a.value);
  if (x.open) x.end.reset();
}

void ReportAccumulator::LateAttribute(std::size_t order, const survey::Attribute& a) {
  if (order < features_.size()) features_[order].attributes.emplace_back(a.name, a.value);
}

void ReportAccumulator::Echo(int week, double draftM) {
  echo_ = true;
  echoWeek_ = week;
  draftM_ = draftM;
}

void ReportAccumulator::Sounding(const survey::EchoSounding& d) {
  // The week of the file's header (or of the first fix when the file was opened before it),
  // moved on when the time of week falls back; the survey's own dates place it, as
  // kvora-export soundings does.
  const int week = echoWeek_ != 0 ? echoWeek_ : (firstFix_ ? firstFix_->week : 0);
  const platform::FileTime notBefore =
      firstFix_ ? firstFix_->utc - 7 * platform::kFileTimePerDay : gps::EarliestPlausibleTime();
  const double t = UnixSeconds(survey::GpsToUtc(week + d.weeksOn, d.timeOfWeekS, notBefore, 0));
  // Below the water surface: the sounder's depth below its transducer plus the draft.
  const double below = d.depthM + draftM_;
  ChartRow row;
  row.index = soundings_;
  row.t = t;
  row.v.fill(kNaN);
  row.v[0] = below;
  depth_.Add(row);
  shallowest_ = soundings_ == 0 ? below : std::min(shallowest_, below);
  deepest_ = soundings_ == 0 ? below : std::max(deepest_, below);
  ++soundings_;
}

void ReportAccumulator::EchoRefused(const survey::RefusedLine& line) {
  ++refusedCount_;
  // The first few by line: a line refused by its neighbours comes a little late.
  const auto at = std::upper_bound(
      refused_.begin(), refused_.end(), line,
      [](const survey::RefusedLine& a, const survey::RefusedLine& b) { return a.line < b.line; });
  if (static_cast<std::size_t>(at - refused_.begin()) >= kListedRefused) return;
  refused_.insert(at, line);
  if (refused_.size() > kListedRefused) refused_.pop_back();
}

std::string ReportAccumulator::Page(const InputTotals& in, const std::string& title,
                                    const ppk::Result* corrected, bool staticSession) const {
  // The samples drawn: [t, easting, northing, dop, used, mean C/N0, depth, EPH].
  std::vector<ChartRow> turns = turns_;
  ChunkTurns(chunk_, TurnToleranceM(), turns);
  Json samples = Json::array();
  const std::size_t dop = anyPdop_ ? kPdop : kHdop;
  // PDOP or HDOP is drawn, not both: the other's extremes are no shape of the page.
  const std::vector<ChartRow> drawn =
      samples_.Drawn(turns, ~0u & ~(1u << (dop == kPdop ? kHdop : kPdop)));
  for (const ChartRow& r : drawn) {
    Json row = Json::array();
    row.push_back(Round(r.t, 1000));
    if (r.hasPosition) {
      row.push_back(Round(r.eastingM, 100));
      row.push_back(Round(r.northingM, 100));
    } else {
      row.push_back(nullptr);
      row.push_back(nullptr);
    }
    row.push_back(Number(r.v[dop], 10));
    row.push_back(std::isnan(r.v[kUsed]) ? Json(nullptr) : Json(static_cast<int>(r.v[kUsed])));
    row.push_back(Number(r.v[kCn0], 10));
    row.push_back(nullptr);
    // Garmin's estimate of the horizontal position error (EPH), metres.
    row.push_back(Number(r.v[kEph], 10));
    samples.push_back(std::move(row));
  }
  Json depth = Json::array();
  for (const ChartRow& r : depth_.Drawn()) {
    depth.push_back(Json::array({Round(r.t, 1000), Number(r.v[0], 100)}));
  }

  Json sky = Json::array(), skyTrails = Json::object();
  for (const auto& [id, s] : sky_) {
    if (!s.placed) continue;
    sky.push_back(
        Json{{"id", id},
             {"az", s.az},
             {"el", s.el},
             {"snr", s.cn0Count ? Json(std::lround(s.cn0Sum / s.cn0Count)) : Json(nullptr)},
             {"used", s.used}});
    Json points = Json::array();
    const std::size_t step = s.trail.size() / kMaxTrailPoints + 1;
    std::size_t lastTaken = 0;
    for (std::size_t i = 0; i < s.trail.size(); i += step) {
      points.push_back(Json::array({s.trail[i][0], s.trail[i][1]}));
      lastTaken = i * s.stride;
    }
    if (lastTaken != s.points - 1) points.push_back(Json::array({s.lastPoint[0], s.lastPoint[1]}));
    skyTrails[std::to_string(id)] = std::move(points);
  }

  // Each feature is written as it is made: a tree of thousands of them weighs far more than
  // their text.
  std::string features = "[";
  for (const FeatureSummary& f : features_) {
    Json attrs = Json::array();
    for (const auto& [name, value] : f.attributes) attrs.push_back(Json::array({name, value}));
    Json j{{"counter", f.counter},
           {"name", f.name},
           {"start", f.start ? Json(Round(*f.start, 1000)) : Json(nullptr)},
           {"end", f.end && f.ended && !f.open ? Json(Round(*f.end, 1000)) : Json(nullptr)},
           {"open", !f.ended || f.open},
           {"e", f.at ? Json(Round(f.at->first, 100)) : Json(nullptr)},
           {"n", f.at ? Json(Round(f.at->second, 100)) : Json(nullptr)},
           {"attributes", attrs},
           {"fixes", f.fixes}};
    // The mean of its positioned fixes and their spread about it (both axes, one sigma).
    if (f.positioned > 0) {
      j["meanE"] = Round(f.meanE, 100);
      j["meanN"] = Round(f.meanN, 100);
      j["sdM"] =
          f.positioned > 1
              ? Json(Round(std::sqrt(f.squares / static_cast<double>(f.positioned - 1)), 100))
              : Json(nullptr);
    }
    if (features.size() > 1) features += ',';
    features += Dumped(j);
  }
  features += ']';

  // Post-processed: each fix's class on the track, each feature's corrected position.
  Json solutions = Json::array(), correctedFeatures = Json::array(), solutionCounts;
  if (corrected != nullptr && corrected->applied) {
    const auto dot = [&](const Dot& d) {
      solutions.push_back(Json::array(
          {Round(d.eastingM, 1000), Round(d.northingM, 1000), ppk::ClassName(d.solution)}));
    };
    for (const Dot& d : solutions_) dot(d);
    // Thinned: the last fix drawn too, and the legend counts every fix, not the dots.
    if (solutionStride_ > 1 || solutions_.size() < solutionsSeen_) {
      if (lastSolution_ && !lastKept_) dot(*lastSolution_);
      solutionCounts = Json::object();
      for (std::size_t c = 0; c < solutionCounts_.size(); ++c) {
        if (solutionCounts_[c] != 0) {
          solutionCounts[ppk::ClassName(static_cast<ppk::SolutionClass>(c))] = solutionCounts_[c];
        }
      }
    }
    for (std::size_t k = 0; k < features_.size() && k < corrected->occupations.size(); ++k) {
      const FeatureSummary& f = features_[k];
      const std::optional<ppk::Occupation>& o = corrected->occupations[k];
      Json j{{"counter", f.counter}, {"name", f.name}};
      if (o) {
        const Projected p = Utm(o->latDeg, o->lonDeg, origin_);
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

  // The summary table.
  std::vector<std::pair<std::string, std::string>> rows;
  rows.emplace_back("input", std::string(survey::InputKindName(in.kind)) + ", " +
                                 std::to_string(in.fileBytes) + " bytes");
  rows.emplace_back("receiver", in.family ? survey::FamilyName(*in.family) : "none found");
  if (firstFix_) {
    const double t0 = UnixSeconds(firstFix_->utc), t1 = UnixSeconds(lastUtc_);
    rows.emplace_back("time span (UTC)", survey::IsoUtc(firstFix_->utc) + " to " +
                                             survey::IsoUtc(lastUtc_) + " (" + Duration(t1 - t0) +
                                             ")");
  } else {
    rows.emplace_back("time span (UTC)", "no fixes");
  }
  rows.emplace_back(
      "fixes", std::to_string(fixes_) + " (" + std::to_string(withPosition_) + " with a position)");
  std::string gapText = gapCount_ == 0
                            ? "none longer than " + Fixed(gapS_, 1) + " s"
                            : std::to_string(gapCount_) + " over " + Fixed(gapS_, 1) + " s (UTC):";
  for (std::size_t i = 0; i < gaps_.size(); ++i) {
    gapText += std::string(i == 0 ? " " : "; ") + ClockText(gaps_[i].first) + " to " +
               ClockText(gaps_[i].second) + " (" + Fixed(gaps_[i].second - gaps_[i].first, 0) +
               " s)";
  }
  if (gapCount_ > kListedGaps) {
    gapText += "; and " + std::to_string(gapCount_ - kListedGaps) + " more";
  }
  rows.emplace_back("gaps", gapText);
  rows.emplace_back("recording interval",
                    in.hasHeader ? std::to_string(in.intervalS) + " s" : std::string("no header"));
  if (in.hasHeader) {
    rows.emplace_back("antenna height", Fixed(in.headerAntennaHeightM, 2) + " m");
    rows.emplace_back("raw data", in.continuous ? "recorded all the time" : "recorded in features");
  }
  rows.emplace_back("datum", "WGS 84 (as the receiver reports; the track on " +
                                 (zone_.empty() ? std::string("no UTM zone") : zone_) + ")");
  const bool anyPlaced =
      std::any_of(sky_.begin(), sky_.end(), [](const auto& s) { return s.second.placed; });
  rows.emplace_back("satellites seen",
                    std::to_string(sky_.size()) +
                        (!anyPlaced && !sky_.empty()
                             ? " (the input keeps no satellite positions; its raw-stream file does)"
                             : ""));
  rows.emplace_back("features", std::to_string(features_.size()));
  if (echo_) {
    std::string text = std::to_string(soundings_) + " soundings";
    if (soundings_ > 0) {
      text += ", " + Fixed(shallowest_, 2) + " to " + Fixed(deepest_, 2) +
              " m below the water surface (the sounder's depth plus the draft " +
              Fixed(draftM_, 2) + " m)";
    }
    if (refusedCount_ > 0) {
      std::string listed;
      for (const survey::RefusedLine& r : refused_) {
        listed += (listed.empty() ? "line " : "; line ") + std::to_string(r.line) + ": " + r.why;
      }
      if (refusedCount_ > kListedRefused) {
        listed += "; and " + std::to_string(refusedCount_ - kListedRefused) + " more";
      }
      text += ", " + std::to_string(refusedCount_) + " lines unread (" + listed + ")";
    }
    rows.emplace_back("echo file", text);
  }
  rows.emplace_back("problems", std::to_string(in.problems) + " in the bytes (" +
                                    std::to_string(in.skippedBytes) + " bytes skipped), " +
                                    std::to_string(in.notes) + " in the records");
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
      const Projected p = Utm(m.latDeg, m.lonDeg, origin_);
      auto sd = [](const std::optional<double>& v) { return v ? Fixed(*v, 3) : std::string("-"); };
      rows.emplace_back(
          "static session",
          "mean of " + std::to_string(m.epochs) + " " + ppk::ClassName(m.solution) + " epochs: " +
              Fixed(m.latDeg, 9) + ", " + Fixed(m.lonDeg, 9) + ", " + Fixed(m.heightM, 3) + " m (" +
              (zone_.empty() ? std::string("UTM") : zone_) + ": E " + Fixed(p.eastingM, 3) + " N " +
              Fixed(p.northingM, 3) + "); scatter E " + sd(m.sdEastM) + " m, N " + sd(m.sdNorthM) +
              " m, U " + sd(m.sdUpM) + " m, farthest " + Fixed(m.farthestM, 3) + " m");
    }
  }
  Json summary = Json::array();
  for (const auto& [k, v] : rows) summary.push_back(Json::array({k, v}));

  // The top level is written member by member, in this order, so that no member's tree
  // outlives its text.
  std::string data = "{";
  const auto member = [&data](const char* key, const std::string& text) {
    if (data.size() > 1) data += ',';
    data += '"';
    data += key;
    data += "\":";
    data += text;
  };
  member("title", Dumped(title));
  member("subtitle",
         Dumped(in.family ? std::string(survey::FamilyName(*in.family)) : std::string()));
  member("summary", Dumped(summary));
  member("samples", Dumped(samples));
  member("thinnedUntil",
         Dumped(samples_.thinned() && !drawn.empty() ? Json(Round(drawn.back().t, 1000))
                                                     : Json(nullptr)));
  member("features", features);
  member("sky", Dumped(sky));
  member("skyTrails", Dumped(skyTrails));
  member("depth", Dumped(depth));
  member("depthThinnedUntil",
         Dumped(depth_.thinned() && !depth.empty() ? depth.back()[0] : Json(nullptr)));
  member("solutions", Dumped(solutions));
  if (!solutionCounts.is_null()) member("solutionCounts", Dumped(solutionCounts));
  member("corrected", Dumped(correctedFeatures));
  member("zone", Dumped(zone_));
  member("dopName", Dumped(anyPdop_   ? "PDOP"
                           : anyHdop_ ? "HDOP (the input carries no PDOP)"
                                      : "DOP"));
  // What a receiver does not report is said, not drawn as missing data.
  const std::string receiver =
      in.family ? survey::FamilyName(*in.family) : std::string("the input");
  member("absent",
         Dumped(Json{
             {"used", anyUsed_ ? Json(nullptr)
                               : Json("The " + receiver +
                                      " receiver sends no count of the satellites "
                                      "used in its fixes.")},
             {"dop",
              anyPdop_ || anyHdop_
                  ? Json(nullptr)
                  : Json("The " + receiver + " receiver reports no dilution of precision" +
                         (anyEpe_ ? "; its estimated position error is drawn below." : "."))}}));
  member("epe", Dumped(anyEpe_));
  member("gapS", Dumped(gapS_));
  data += '}';
  data = live::ScriptSafe(std::move(data));

  std::string page(assets::kReportHtml);
  page = live::Inline(std::move(page), "/*KVORA_STYLE*/", live::StyleSheet());
  page = live::Inline(std::move(page), "/*KVORA_DATA*/", data);
  page = live::Inline(std::move(page), "/*KVORA_DRAW*/", live::DrawScript());
  page = live::Inline(std::move(page), "/*KVORA_REPORT*/", assets::kReportJs);
  return page;
}

}  // namespace kvora::exporting::report
