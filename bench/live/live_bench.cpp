// What the live view costs the host's loop between ticks (gathering a fix, handing over a
// snapshot of an hour-long session) and the server once per snapshot (the document's JSON).
#include <benchmark/benchmark.h>

#include "document/document.hpp"
#include "live/live_state.hpp"

namespace {

kvora::host::HostEvent Fix(int i) {
  kvora::host::HostEvent e;
  e.kind = kvora::host::EventKind::kSirf;
  e.ints = {-22870000 + i,
            -43160000 + i,
            3000000,
            74697000 + i,
            6887000 + i,
            9,
            402,
            6931700 + 100 * i,
            8,
            0,
            0,
            0,
            0};
  e.strings = {std::u16string(40, u'\x01')};
  for (int k = 1; k < 12; ++k) e.strings[0][static_cast<std::size_t>(k)] = u'\x29';
  return e;
}

kvora::live::LiveState HourOfFixes() {
  kvora::live::LiveState s(1, false);
  for (int i = 0; i < 3600; ++i) s.OnEvent(Fix(i), i);
  return s;
}

void BM_FixAndHandOver(benchmark::State& state) {
  kvora::live::LiveState s = HourOfFixes();
  kvora::live::Snapshot snap;
  std::vector<kvora::live::StreamEvent> events;
  int i = 3600;
  for (auto _ : state) {
    s.OnEvent(Fix(i), i);
    s.TakeUpdate(i, snap, events);
    benchmark::DoNotOptimize(snap);
    ++i;
  }
}
BENCHMARK(BM_FixAndHandOver);

void BM_DocumentOfAnHour(benchmark::State& state) {
  kvora::live::LiveState s = HourOfFixes();
  kvora::live::Snapshot snap;
  std::vector<kvora::live::StreamEvent> events;
  s.TakeUpdate(3600, snap, events);
  for (auto _ : state) {
    const std::string text = kvora::live::DocumentJson(snap).dump();
    benchmark::DoNotOptimize(text.data());
    state.counters["bytes"] = static_cast<double>(text.size());
  }
}
BENCHMARK(BM_DocumentOfAnHour);

}  // namespace

BENCHMARK_MAIN();
