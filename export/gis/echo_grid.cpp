// The grid check: each sounding is set beside the survey's track at its own second (between the
// two fixes around it, or the one just before), on every grid the control could have written.
#include "export/gis/echo_grid.hpp"

#include <algorithm>
#include <cmath>

namespace kvora::exporting::gis {

namespace {

constexpr double kSecondsPerWeek = 604800.0;
// Fixes further than this from a sounding do not place it.
constexpr double kNearS = 2.0;
// Fixes may carry the whole week (SiRF message 7), echo files the receiver's 10 bits.
constexpr int kRolloverWeeks = 1024;

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  const auto mid = v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2);
  std::nth_element(v.begin(), mid, v.end());
  return *mid;
}

}  // namespace

GridCheck CheckEchoGrid(const std::vector<GridSample>& samples,
                        const std::vector<TrackPoint>& track, const FieldDatum* given) {
  GridCheck check;
  std::vector<std::optional<FieldDatum>> grids{std::nullopt};
  if (given != nullptr) grids.emplace_back(*given);
  for (FieldDatum& d : ShiftingNamedDatums()) grids.emplace_back(std::move(d));

  std::vector<double> fixTimes;
  for (const TrackPoint& f : track) {
    fixTimes.push_back(f.week % kRolloverWeeks * kSecondsPerWeek + f.timeOfWeekS);
  }
  std::vector<std::vector<double>> distances(grids.size());
  std::vector<double> east, north;
  for (const GridSample& s : samples) {
    const double t = s.week % kRolloverWeeks * kSecondsPerWeek + s.timeOfWeekS;
    // The fixes around t (the survey's are in time order within a session).
    const auto after = std::lower_bound(fixTimes.begin(), fixTimes.end(), t);
    std::optional<std::size_t> a, b;
    if (after != fixTimes.end() && *after - t <= kNearS) b = after - fixTimes.begin();
    if (after != fixTimes.begin() && t - *(after - 1) <= kNearS) a = after - fixTimes.begin() - 1;
    if (!a && !b) continue;
    ++check.compared;
    for (std::size_t g = 0; g < grids.size(); ++g) {
      const FieldDatum* d = grids[g] ? &*grids[g] : nullptr;
      double n = 0, e = 0;
      if (a && b && *b != *a) {
        const TrackPoint& fa = track[*a];
        const TrackPoint& fb = track[*b];
        const ControlPosition pa = ControlPositionOf(d, fa.latDeg, fa.lonDeg, fa.heightM);
        const ControlPosition pb = ControlPositionOf(d, fb.latDeg, fb.lonDeg, fb.heightM);
        const double span = fixTimes[*b] - fixTimes[*a];
        const double share = span > 0 ? (t - fixTimes[*a]) / span : 0;
        n = pa.northingM + (pb.northingM - pa.northingM) * share;
        e = pa.eastingM + (pb.eastingM - pa.eastingM) * share;
      } else {
        const TrackPoint& f = track[a ? *a : *b];
        const ControlPosition p = ControlPositionOf(d, f.latDeg, f.lonDeg, f.heightM);
        n = p.northingM;
        e = p.eastingM;
      }
      distances[g].push_back(std::hypot(s.eastingM - e, s.northingM - n));
      if (g == 0) {
        east.push_back(s.eastingM - e);
        north.push_back(s.northingM - n);
      }
    }
  }
  if (check.compared == 0) return check;
  check.eastM = Median(east);
  check.northM = Median(north);
  std::size_t best = 0;
  std::vector<double> medians;
  for (const std::vector<double>& d : distances) medians.push_back(Median(d));
  for (std::size_t g = 1; g < medians.size(); ++g) {
    if (medians[g] < medians[best]) best = g;
  }
  check.residualM = medians[best];
  if (medians[best] < kGridMatchM) {
    check.wgs84 = !grids[best].has_value();
    check.datum = grids[best];
  }
  return check;
}

}  // namespace kvora::exporting::gis
