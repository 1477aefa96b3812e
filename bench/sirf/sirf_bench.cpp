// Throughput of SirfStream on the SiRF II capture repeated (what a real receiver sends) and on a
// built 1 Hz receiver stream (messages 2, 7, 13 and twelve 28 a second), with raw-data recording
// off and on, and the cost of one 100 ms tick's worth. The Garmin benchmark measures its decoder
// the same way, in 384-byte polls, so that the two compare per byte.
// Global operator new is counted: the byte path must not allocate (counter "allocs", 0).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <new>
#include <string>

#include "gps/sirf_stream.hpp"
#include "tests/gps/sirf_frames.hpp"
#include "tests/support/recording_services.hpp"

namespace {
std::atomic<std::size_t> allocations{0};
}  // namespace

// Out of line, so that the optimiser does not pair malloc and free across the replacements.
[[gnu::noinline]] void* operator new(std::size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }

namespace {

using kvora::testing::Bytes;
using kvora::testing::SirfFrame;

constexpr int kSeconds = 60;
/// Bytes a 38400-baud receiver delivers in one 100 ms tick, rounded up.
constexpr std::size_t kTickBytes = 400;

/// kSeconds of a receiver tracking twelve satellites, reporting once a second.
const Bytes& Stream() {
  static const Bytes stream = [] {
    Bytes all;
    for (int t = 0; t < kSeconds; ++t) {
      std::vector<std::uint8_t> used;
      for (std::uint8_t id = 1; id <= 12; ++id) used.push_back(static_cast<std::uint8_t>(id * 2));
      const Bytes fix = SirfFrame(
          kvora::testing::Message2({4360953 + t % 3, 579351 - t % 2, 4604558 + t % 5, 6, 1302,
                                    static_cast<std::uint32_t>(39810000 + 100 * t), used}));
      all.insert(all.end(), fix.begin(), fix.end());
      for (std::uint8_t id : used) {
        std::array<std::uint8_t, 10> cn0{};
        for (std::size_t k = 0; k < cn0.size(); ++k)
          cn0[k] = static_cast<std::uint8_t>(30 + id + k);
        const Bytes nav = SirfFrame(kvora::testing::Message28(id, cn0));
        all.insert(all.end(), nav.begin(), nav.end());
      }
      const Bytes clock = SirfFrame(kvora::testing::Message7());
      all.insert(all.end(), clock.begin(), clock.end());
      std::vector<kvora::testing::Visible> visible;
      for (std::uint8_t id : used)
        visible.push_back(
            {id, static_cast<std::int16_t>(id * 13), static_cast<std::int16_t>(id * 3)});
      const Bytes list = SirfFrame(kvora::testing::Message13(visible));
      all.insert(all.end(), list.begin(), list.end());
    }
    return all;
  }();
  return stream;
}

std::unique_ptr<kvora::state::ControlState> Started(bool recording) {
  auto s = kvora::testing::StartedState();
  s->recording = recording;
  s->continuousRecording = recording;
  s->plainRecording = 0;  // scrambled, the usual case
  return s;
}

void Poll(kvora::state::ControlState& s, kvora::state::DecoderServices& out,
          const std::uint8_t* bytes, std::size_t n) {
  std::copy_n(bytes, n, s.gpsRxBuffer.begin());
  s.bytesRead = static_cast<std::uint32_t>(n);
  kvora::gps::SirfStream(s, out);
}

/// The capture repeated up to about 1 MiB.
const Bytes& Capture() {
  static const Bytes stream = [] {
    std::ifstream in(std::string(KVORA_BENCH_DATA_DIR) + "/sirf/sirf2.bin", std::ios::binary);
    const Bytes unit((std::istreambuf_iterator<char>(in)), {});
    Bytes all;
    while (!unit.empty() && all.size() < (1u << 20))
      all.insert(all.end(), unit.begin(), unit.end());
    return all;
  }();
  return stream;
}

void RunThroughput(benchmark::State& state, const Bytes& stream) {
  const bool recording = state.range(0) != 0;
  if (stream.empty()) {
    state.SkipWithError("the stream cannot be read");
    return;
  }
  auto s = Started(recording);
  kvora::testing::RecordingServices out;
  out.keepEvents = false;
  const std::size_t chunk = 384;
  const std::size_t before = allocations.load();
  for (auto _ : state) {
    for (std::size_t at = 0; at < stream.size(); at += chunk) {
      Poll(*s, out, stream.data() + at, std::min(chunk, stream.size() - at));
    }
    benchmark::ClobberMemory();
  }
  const std::size_t allocs = allocations.load() - before;
  const double bytes = static_cast<double>(stream.size());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
  // Seconds per byte, shown with its SI prefix ("1.2n" is 1.2 ns).
  state.counters["per_byte"] = benchmark::Counter(
      bytes, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["allocs"] = static_cast<double>(allocs);
  state.counters["events"] = static_cast<double>(out.eventCount);
  state.counters["recorded_bytes"] = static_cast<double>(s->recordedBytes);
}
void BM_SirfStreamCapture(benchmark::State& state) { RunThroughput(state, Capture()); }
BENCHMARK(BM_SirfStreamCapture)->ArgName("recording")->Arg(0)->Arg(1);

void BM_SirfStreamThroughput(benchmark::State& state) { RunThroughput(state, Stream()); }
BENCHMARK(BM_SirfStreamThroughput)->ArgName("recording")->Arg(0)->Arg(1);

void BM_SirfStreamTick(benchmark::State& state) {
  const bool recording = state.range(0) != 0;
  const Bytes& stream = Stream();
  auto s = Started(recording);
  kvora::testing::RecordingServices out;
  out.keepEvents = false;
  std::size_t at = 0;
  const std::size_t before = allocations.load();
  for (auto _ : state) {
    const std::size_t n = std::min(kTickBytes, stream.size() - at);
    Poll(*s, out, stream.data() + at, n);
    at = at + n == stream.size() ? 0 : at + n;
  }
  state.counters["allocs"] = static_cast<double>(allocations.load() - before);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTickBytes));
}
BENCHMARK(BM_SirfStreamTick)->ArgName("recording")->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
