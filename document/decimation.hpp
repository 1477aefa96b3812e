// The older part of a long series, thinned: what a drawing of hours of track still shows. Each
// frozen chunk of samples is cut to the samples that shape it, so that a day's document stays a
// few hundred kilobytes while the recent past keeps every sample.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <queue>
#include <vector>

#include "document/snapshot.hpp"

namespace kvora::live {

/// Samples each value series keeps its minimum and maximum over.
inline constexpr std::size_t kExtremeBucketSamples = 256;
/// Most samples kept for the track's turns in one chunk.
inline constexpr std::size_t kMaxTurnSamples = 16;
/// A sample that leaves the track less than this far from the segment between its neighbours
/// kept is no turn.
inline constexpr double kTurnToleranceM = 2.0;
/// The drawings break a series where samples are more than this apart (draw.js's default).
inline constexpr double kDrawnGapS = 30.0;

/// Distance of `p` from the segment from `a` to `b` (anything with eastingM and northingM): from
/// the segment, not its line, so that a sample that runs ahead or back along the track (a
/// reversal, a jump) is a turn too.
template <typename Point>
double OffSegmentM(const Point& a, const Point& b, const Point& p) {
  const double dx = b.eastingM - a.eastingM, dy = b.northingM - a.northingM;
  const double px = p.eastingM - a.eastingM, py = p.northingM - a.northingM;
  const double len2 = dx * dx + dy * dy;
  const double along = len2 == 0 ? 0 : std::clamp((px * dx + py * dy) / len2, 0.0, 1.0);
  return std::hypot(px - along * dx, py - along * dy);
}

/// The turns of the positioned run points[from..to] by Douglas and Peucker (1973), taken
/// greatest first under a budget rather than down to the tolerance alone, so that a noisy
/// track still costs a bounded number of points: keep[i] set for at most `budget` of them
/// (which counts down), none within `toleranceM`.
template <typename Points>
void MarkTurns(const Points& points, std::size_t from, std::size_t to, double toleranceM,
               std::vector<bool>& keep, std::size_t& budget) {
  struct Span {
    std::size_t from, to, farthest;
    double offM;
    bool operator<(const Span& o) const { return offM < o.offM; }
  };
  const auto measure = [&](std::size_t a, std::size_t b) {
    Span s{a, b, a, 0};
    for (std::size_t i = a + 1; i < b; ++i) {
      const double d = OffSegmentM(points[a], points[b], points[i]);
      if (d > s.offM) {
        s.offM = d;
        s.farthest = i;
      }
    }
    return s;
  };
  if (to <= from + 1) return;
  std::priority_queue<Span> spans;
  spans.push(measure(from, to));
  while (!spans.empty() && budget > 0) {
    const Span s = spans.top();
    spans.pop();
    if (s.offM <= toleranceM) break;
    keep[s.farthest] = true;
    --budget;
    spans.push(measure(s.from, s.farthest));
    spans.push(measure(s.farthest, s.to));
  }
}

/// The samples of `chunk` that shape it, in order: the first and the last; both sides of every
/// gap (a sample without a position next to one with, or two more than `gapS` apart); the turns
/// of the track (the samples farthest from the segment of the ones kept, most distant first, until
/// none is farther than kTurnToleranceM or kMaxTurnSamples are kept); and, over every
/// kExtremeBucketSamples, the sample of the least and of the greatest value of each series
/// (PDOP, satellites used, mean signal, depth). Samples kept are far apart in time, so a gap in
/// time gets a sample of no value in its middle (also before the first when `before`, the last
/// sample of the chunk before, is more than `gapS` earlier): a drawing of thinned samples breaks
/// its lines there and only there. At most 3 + 3 x gaps + kMaxTurnSamples + 8 per bucket.
SampleChunk Decimated(const SampleChunk& chunk, double gapS = kDrawnGapS,
                      const Sample* before = nullptr);

/// Decimated as the places in `chunk` of the samples kept, kNoValue where a sample of no value
/// goes (its time the middle of the gap), for series kept beside the samples.
inline constexpr std::size_t kNoValue = static_cast<std::size_t>(-1);
std::vector<std::size_t> DecimatedIndices(const SampleChunk& chunk, double gapS = kDrawnGapS,
                                          const Sample* before = nullptr);

}  // namespace kvora::live
