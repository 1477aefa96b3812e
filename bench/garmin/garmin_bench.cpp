// Throughput of GarminStream on an hour of a receiver's output: packets 52 and 51 once a second,
// DLE bytes in the data, recording on (scrambled), a fix reported and a block written each
// second. Allocations on the path are counted by a replaced global operator new.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

#include "geodesy/geodesy.hpp"
#include "gps/garmin_stream.hpp"
#include "tests/gps/garmin_packets.hpp"

namespace {
std::size_t allocations = 0;
}  // namespace

// GCC takes the malloc/free pair below for a mismatch once operator new is inlined into callers.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
  ++allocations;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using kvora::testing::Bytes;

constexpr int kSeconds = 3600;

Bytes HourOfStream() {
  using namespace kvora::testing;
  std::vector<Satellite> sats;
  for (std::int8_t k = 0; k < 12; ++k) sats.push_back({static_cast<std::uint8_t>(30 + k), k});
  Bytes stream;
  for (int t = 0; t < kSeconds; ++t) {
    Pvt p;
    p.alt = 2.25f;  // one DLE
    p.tow = 302400.0 + t;
    p.lat = kvora::geodesy::DegToRad(-23.5505205 + 1e-6 * t);
    p.lon = -std::bit_cast<double>(0x3FF4101010101010ull);  // a run of DLE bytes
    p.east = 1.25f;
    p.days = 10920;
    stream = Concat({stream, MeasurementPacket(2087, sats), PvtPacket(p)});
  }
  return stream;
}

void RunStream(benchmark::State& state, std::size_t pollSize) {
  const Bytes stream = HourOfStream();
  const auto s = std::make_unique<kvora::state::ControlState>();
  kvora::testing::RecordingServices out;
  out.keepEvents = false;
  s->sensorType = 2;
  s->recordInterval = 1;
  s->recording = 1;
  s->newFix = 1;
  kvora::state::ResetSignalTable(*s);

  std::size_t onPath = 0;  // allocations made inside GarminStream
  for (auto _ : state) {
    for (std::size_t at = 0; at < stream.size(); at += pollSize) {
      const std::size_t n = std::min(pollSize, stream.size() - at);
      std::copy_n(stream.begin() + static_cast<std::ptrdiff_t>(at), n, s->gpsRxBuffer.begin());
      s->bytesRead = static_cast<std::uint32_t>(n);
      const std::size_t before = allocations;
      kvora::gps::GarminStream(*s, out);
      onPath += allocations - before;
    }
    benchmark::ClobberMemory();
  }
  const double bytes = static_cast<double>(stream.size()) * static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.counters["MB_per_s"] = benchmark::Counter(bytes / 1e6, benchmark::Counter::kIsRate);
  state.counters["ns_per_byte"] =
      benchmark::Counter(bytes * 1e-9, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["allocations"] = static_cast<double>(onPath);
  state.counters["events"] =
      benchmark::Counter(static_cast<double>(out.eventCount), benchmark::Counter::kAvgIterations);
}

// 96 bytes a poll: what the port delivers at 9600 baud in a 100 ms tick.
void BM_GarminStreamTickPolls(benchmark::State& state) { RunStream(state, 96); }
// Full 10240-byte polls: the decoder's own cost with the per-poll overhead spread thin.
void BM_GarminStreamFullPolls(benchmark::State& state) {
  RunStream(state, kvora::state::kRxBufferSize);
}

BENCHMARK(BM_GarminStreamTickPolls)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GarminStreamFullPolls)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
