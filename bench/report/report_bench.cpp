// The report's accumulator on hours of 1 Hz fixes (ten satellites in view, a feature a minute)
// and soundings: processor time per hour of session, and the state it holds, which must not
// grow with the hours (state_MB: the most heap in use while feeding, less what was in use
// before; page_kB: the page made at the end).
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <cmath>

#include "export/report/accumulator.hpp"

namespace {

using namespace kvora::exporting;

survey::Fix FixAt(std::size_t i) {
  survey::Fix f;
  f.utc = 134000000000000000LL + static_cast<kvora::platform::FileTime>(i) * 10000000;
  const double s = static_cast<double>(i);
  f.latDeg = -22.87 + 1e-5 * std::sin(s / 500);
  f.lonDeg = -43.16 + 1e-5 * s / 60;
  f.heightM = 3;
  f.x = f.y = f.z = 1;
  f.hdop = 0.8 + 0.1 * static_cast<double>(i % 5);
  f.satellitesUsed = 8 + static_cast<int>(i / 600 % 4);
  for (int k = 0; k < 10; ++k) {
    const int az = static_cast<int>((s / 240 + 36 * k)) % 360;
    const int el = 5 + static_cast<int>(i / 300 + 7 * static_cast<std::size_t>(k)) % 85;
    f.inView.push_back({k + 1, az, el, 35.0 + k % 8, k < 8});
  }
  return f;
}

std::size_t InUse() { return mallinfo2().uordblks; }

void Accumulate(benchmark::State& state) {
  const auto fixes = static_cast<std::size_t>(state.range(0)) * 3600;
  std::size_t peak = 0, page = 0;
  for (auto _ : state) {
    const std::size_t before = InUse();
    report::ReportAccumulator acc(1);
    survey::Feature feature;
    feature.name = "Poste";
    feature.endCode = 6;
    feature.attributes = {{"Material", "Concreto", 0}};
    for (std::size_t i = 0; i < fixes; ++i) {
      if (i % 60 == 1) {
        feature.counter = static_cast<std::uint16_t>(i / 60 % 65535 + 1);
        feature.startOffset = i;
        acc.FeatureStarted(feature);
      }
      acc.Fix(FixAt(i));
      if (i % 60 == 40) acc.FeatureEnded(feature);
      if (i % 4096 == 0) peak = std::max(peak, InUse() - before);
    }
    acc.Echo(0, 0.3);
    for (std::size_t i = 0; i < fixes; ++i) {
      survey::EchoSounding d;
      d.timeOfWeekS = static_cast<double>(i % 604800);
      d.depthM = 10 + 5 * std::sin(static_cast<double>(i) / 900);
      acc.Sounding(d);
      if (i % 4096 == 0) peak = std::max(peak, InUse() - before);
    }
    page = acc.Page(report::InputTotals{}, "bench.pgl").size();
    benchmark::DoNotOptimize(page);
  }
  state.counters["state_MB"] = static_cast<double>(peak) / 1e6;
  state.counters["page_kB"] = static_cast<double>(page) / 1e3;
  state.counters["s_per_hour"] = benchmark::Counter(
      static_cast<double>(state.range(0)),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(Accumulate)->Arg(1)->Arg(12)->Arg(72)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
