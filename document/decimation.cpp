// The turns by Douglas and Peucker (1973), taken greatest first under a budget rather than down
// to the tolerance alone, so that a noisy track still costs a bounded number of samples.
#include "document/decimation.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <queue>
#include <vector>

namespace kvora::live {
namespace {

// Distance of sample `p` from the line through `a` and `b` (from `a` when they coincide).
double Off(const Sample& a, const Sample& b, const Sample& p) {
  const double dx = b.eastingM - a.eastingM, dy = b.northingM - a.northingM;
  const double px = p.eastingM - a.eastingM, py = p.northingM - a.northingM;
  const double len = std::hypot(dx, dy);
  if (len == 0) return std::hypot(px, py);
  return std::fabs(dx * py - dy * px) / len;
}

struct Span {
  std::size_t from = 0, to = 0;  // kept samples at both ends
  std::size_t farthest = 0;
  double offM = 0;
  bool operator<(const Span& o) const { return offM < o.offM; }
};

Span Measure(const SampleChunk& c, std::size_t from, std::size_t to) {
  Span s{from, to, from, 0};
  for (std::size_t i = from + 1; i < to; ++i) {
    const double d = Off(c[from], c[to], c[i]);
    if (d > s.offM) {
      s.offM = d;
      s.farthest = i;
    }
  }
  return s;
}

// Marks the turns of the positioned run [from, to].
void Turns(const SampleChunk& c, std::size_t from, std::size_t to, std::vector<bool>& keep,
           std::size_t& budget) {
  if (to <= from + 1) return;
  std::priority_queue<Span> spans;
  spans.push(Measure(c, from, to));
  while (!spans.empty() && budget > 0) {
    const Span s = spans.top();
    spans.pop();
    if (s.offM <= kTurnToleranceM) break;
    keep[s.farthest] = true;
    --budget;
    spans.push(Measure(c, s.from, s.farthest));
    spans.push(Measure(c, s.farthest, s.to));
  }
}

template <typename Value>
void Extremes(const SampleChunk& c, std::size_t from, std::size_t to, Value value,
              std::vector<bool>& keep) {
  std::optional<std::size_t> low, high;
  for (std::size_t i = from; i < to; ++i) {
    const auto v = value(c[i]);
    if (!v) continue;
    if (!low || *v < *value(c[*low])) low = i;
    if (!high || *v > *value(c[*high])) high = i;
  }
  if (low) keep[*low] = true;
  if (high) keep[*high] = true;
}

}  // namespace

SampleChunk Decimated(const SampleChunk& c) {
  const std::size_t n = c.size();
  if (n <= 2) return c;
  std::vector<bool> keep(n, false);
  keep.front() = keep.back() = true;
  for (std::size_t i = 1; i < n; ++i) {
    if (c[i].hasPosition != c[i - 1].hasPosition) keep[i - 1] = keep[i] = true;
  }
  std::size_t budget = kMaxTurnSamples;
  for (std::size_t i = 0; i < n;) {
    if (!c[i].hasPosition) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j + 1 < n && c[j + 1].hasPosition) ++j;
    Turns(c, i, j, keep, budget);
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
  SampleChunk out;
  out.reserve(static_cast<std::size_t>(std::count(keep.begin(), keep.end(), true)));
  for (std::size_t i = 0; i < n; ++i) {
    if (keep[i]) out.push_back(c[i]);
  }
  return out;
}

}  // namespace kvora::live
