// A chunk of samples thinned to its gaps, turns (MarkTurns) and each series' extremes.
#include "document/decimation.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

namespace kvora::live {
namespace {

// Thins a chunk in two stages. DecimatedIndices sets flags in one keep vector for ends, gaps,
// turns and extremes, then lists the flagged places in order with kNoValue at time gaps; Decimated
// turns that list into samples. Flags are set and not cleared, so a sample chosen for several
// reasons comes out once.
template <typename Value>
void Extremes(const SampleChunk& c, std::size_t from, std::size_t to, Value value,
              std::vector<bool>& keep) {
  std::optional<std::size_t> low, high;
  for (std::size_t i = from; i < to; ++i) {
    const auto v = value(c[i]);
    if (!v) continue;
    // The strict comparison keeps the earliest of equal values.
    if (!low || *v < *value(c[*low])) low = i;
    if (!high || *v > *value(c[*high])) high = i;
  }
  if (low) keep[*low] = true;
  if (high) keep[*high] = true;
}

}  // namespace

std::vector<std::size_t> DecimatedIndices(const SampleChunk& c, double gapS, const Sample* before) {
  const std::size_t n = c.size();
  std::vector<std::size_t> out;
  if (n == 0) return out;
  std::vector<bool> keep(n, false);
  keep.front() = keep.back() = true;
  for (std::size_t i = 1; i < n; ++i) {
    if (c[i].hasPosition != c[i - 1].hasPosition || c[i].t - c[i - 1].t > gapS) {
      keep[i - 1] = keep[i] = true;
    }
  }
  // One budget serves the whole chunk: MarkTurns counts it down by reference, so early runs can
  // leave nothing for later ones.
  std::size_t budget = kMaxTurnSamples;
  for (std::size_t i = 0; i < n;) {
    if (!c[i].hasPosition) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j + 1 < n && c[j + 1].hasPosition) ++j;
    // MarkTurns sets only points strictly between i and j; the run's ends were kept above, as
    // chunk ends or as neighbours of a sample without a position.
    MarkTurns(c, i, j, kTurnToleranceM, keep, budget);
    i = j + 1;
  }
  for (std::size_t from = 0; from < n; from += kExtremeBucketSamples) {
    const std::size_t to = std::min(n, from + kExtremeBucketSamples);
    Extremes(
        c, from, to, [](const Sample& s) { return s.pdop; }, keep);
    Extremes(
        c, from, to, [](const Sample& s) { return s.used; }, keep);
    Extremes(
        c, from, to, [](const Sample& s) { return s.meanSnrDbHz; }, keep);
    Extremes(
        c, from, to, [](const Sample& s) { return s.depthM; }, keep);
  }
  out.reserve(static_cast<std::size_t>(std::count(keep.begin(), keep.end(), true)) + 4);
  if (before != nullptr && c.front().t - before->t > gapS) out.push_back(kNoValue);
  for (std::size_t i = 0; i < n; ++i) {
    if (!keep[i]) continue;
    if (i > 0 && keep[i - 1] && c[i].t - c[i - 1].t > gapS) out.push_back(kNoValue);
    out.push_back(i);
  }
  return out;
}

namespace {

// The time of the sample of no value at `kept[k]`: the middle of its gap.
double GapMiddle(const SampleChunk& c, const std::vector<std::size_t>& kept, std::size_t k,
                 const Sample* before) {
  // A marker comes first only when before is not null, and a kept sample follows each marker, so k
  // + 1 is in range. Between samples at 100 s and 160 s the result is 130 s.
  const double from = k == 0 ? before->t : c[kept[k - 1]].t;
  return from + (c[kept[k + 1]].t - from) / 2;
}

}  // namespace

SampleChunk Decimated(const SampleChunk& c, double gapS, const Sample* before) {
  const std::vector<std::size_t> kept = DecimatedIndices(c, gapS, before);
  SampleChunk out;
  out.reserve(kept.size());
  for (std::size_t k = 0; k < kept.size(); ++k) {
    if (kept[k] != kNoValue) {
      out.push_back(c[kept[k]]);
    } else {
      Sample none;
      none.t = GapMiddle(c, kept, k, before);
      out.push_back(none);
    }
  }
  return out;
}

}  // namespace kvora::live
