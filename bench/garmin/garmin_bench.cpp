// Cost per byte of GarminStream on three streams: the Garmin 18x capture repeated (what a real
// receiver sends: packets 51 and 114, DLE bytes doubled here and there), an hour of packets 52
// and 51 once a second with runs of DLE bytes, and a stream that goes through every DLE case of
// the packet machine; with raw-data recording off and on (scrambled: blocks gathered and written).
// Allocations on the path are counted by a replaced global operator new (counter "allocations").
// The SiRF benchmark measures SirfStream on its capture and on a built stream the same way, so
// that the two decoders' per_byte compare directly.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <new>
#include <string>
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
using kvora::testing::kDle;
using kvora::testing::kEtx;

/// Streams are repeated up to about this size, so that one pass is long against a tick.
constexpr std::size_t kStreamBytes = 1 << 20;

Bytes Repeated(const Bytes& unit) {
  Bytes stream;
  if (unit.empty()) return stream;
  while (stream.size() < kStreamBytes) stream.insert(stream.end(), unit.begin(), unit.end());
  return stream;
}

Bytes Capture() {
  std::ifstream in(std::string(KVORA_BENCH_DATA_DIR) + "/garmin/garmin18x-bin.bin",
                   std::ios::binary);
  return Repeated(Bytes((std::istreambuf_iterator<char>(in)), {}));
}

Bytes HourOfStream() {
  using namespace kvora::testing;
  std::vector<Satellite> sats;
  for (std::int8_t k = 0; k < 12; ++k) sats.push_back({static_cast<std::uint8_t>(30 + k), k});
  Bytes stream;
  for (int t = 0; t < 3600; ++t) {
    Pvt p;
    p.alt = 2.25f;  // one DLE
    p.tow = 302400.0 + t;
    p.lat = kvora::geodesy::DegToRad(-23.5505205 + 1e-6 * t);
    p.lon = -std::bit_cast<double>(0x3FF4101010101010ull);  // a run of DLE bytes
    p.east = 1.25f;
    p.days = 10920;
    const Bytes second = Concat({MeasurementPacket(2087, sats), PvtPacket(p)});
    stream.insert(stream.end(), second.begin(), second.end());
  }
  return stream;
}

/// One second of a receiver that meets every DLE case: doubled in the data, in the size and in
/// the checksum, as the last data byte (doubled, and not doubled so that the checksum follows
/// it), DLE ETX and DLE 51 inside the data, a bad checksum, and noise with DLE bytes between
/// packets. Each second still ends with a good packet 51 on a new second, so fixes are reported.
Bytes EveryDleCase() {
  using namespace kvora::testing;
  Bytes unit;
  const auto add = [&unit](const Bytes& b) { unit.insert(unit.end(), b.begin(), b.end()); };
  for (int t = 0; t < 60; ++t) {
    Pvt p;
    p.tow = 302400.0 + t;
    p.lat = kvora::geodesy::DegToRad(-23.55);
    p.lon = kvora::geodesy::DegToRad(-46.63);
    p.alt = 2.25f;
    Bytes pvt = PvtData(p);
    add(MeasurementPacket(2087));
    // DLE as the last data byte, doubled.
    Bytes lastDle = pvt;
    lastDle.back() = kDle;
    add(GarminPacketBytes(0x33, lastDle));
    // DLE as the last data byte, not doubled: the checksum comes right after it.
    Bytes undoubled = GarminPacketBytes(0x33, lastDle);
    undoubled.erase(undoubled.end() - 4);  // the twin of the last data byte
    add(undoubled);
    // A packet of 16 data bytes: the size byte is a DLE, sent twice.
    add(GarminPacketBytes(0x72, Bytes(16, 0x41)));
    // DLE ETX and DLE 51 inside the data of other packets: both cut the packet short.
    Bytes etx(40, 0x22);
    etx[10] = kDle;
    etx[11] = kEtx;
    Bytes cut = GarminPacketBytes(0x72, etx);
    cut.erase(cut.begin() + 14);  // leave DLE ETX undoubled
    add(cut);
    Bytes start(40, 0x22);
    start[20] = kDle;
    Bytes restarted = GarminPacketBytes(0x72, start);
    restarted[2 + 1 + 20 + 1] = 0x33;  // DLE 51 in place of the doubled DLE
    add(restarted);
    // A bad checksum, then noise with DLE bytes.
    add(GarminPacketBytes(0x33, pvt, -1, 1));
    add(Bytes{0x55, kDle, 0x00, kDle, kDle, 0x99, kDle, kEtx, 0x01});
    // The checksum itself a DLE: find the data byte that makes it so.
    Bytes checksumDle = pvt;
    checksumDle[63] = 0;
    checksumDle[63] = static_cast<std::uint8_t>(GarminChecksum(0x33, 64, checksumDle) - kDle);
    add(GarminPacketBytes(0x33, checksumDle));
    add(GarminPacketBytes(0x33, pvt));
  }
  return Repeated(unit);
}

void RunStream(benchmark::State& state, const Bytes& stream, std::size_t pollSize) {
  const auto s = std::make_unique<kvora::state::ControlState>();
  kvora::testing::RecordingServices out;
  out.keepEvents = false;
  s->sensorType = 2;
  s->recordInterval = 1;
  s->recording = state.range(0) != 0;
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
  // Seconds per byte, shown with its SI prefix ("1.2n" is 1.2 ns), as in the SiRF benchmark.
  state.counters["per_byte"] =
      benchmark::Counter(bytes, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["allocations"] = static_cast<double>(onPath);
  state.counters["events"] =
      benchmark::Counter(static_cast<double>(out.eventCount), benchmark::Counter::kAvgIterations);
}

/// 384 bytes a poll: what the port delivers at 38400 baud in a 100 ms tick, as kvora-replay and
/// the SiRF benchmark hand over.
constexpr std::size_t kTickBytes = 384;

void BM_GarminStreamCapture(benchmark::State& state) {
  static const Bytes stream = Capture();
  if (stream.empty()) {
    state.SkipWithError("the Garmin capture cannot be read");
    return;
  }
  RunStream(state, stream, kTickBytes);
}
void BM_GarminStreamEveryDleCase(benchmark::State& state) {
  static const Bytes stream = EveryDleCase();
  RunStream(state, stream, kTickBytes);
}
// 96 bytes a poll: what the port delivers at 9600 baud in a 100 ms tick.
void BM_GarminStreamTickPolls(benchmark::State& state) {
  static const Bytes stream = HourOfStream();
  RunStream(state, stream, 96);
}
// Full 10240-byte polls: the decoder's own cost with the per-poll overhead spread thin.
void BM_GarminStreamFullPolls(benchmark::State& state) {
  static const Bytes stream = HourOfStream();
  RunStream(state, stream, kvora::state::kRxBufferSize);
}

BENCHMARK(BM_GarminStreamCapture)->ArgName("recording")->Arg(0)->Arg(1);
BENCHMARK(BM_GarminStreamEveryDleCase)->ArgName("recording")->Arg(0)->Arg(1);
BENCHMARK(BM_GarminStreamTickPolls)->ArgName("recording")->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GarminStreamFullPolls)->ArgName("recording")->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
