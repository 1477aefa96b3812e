// One hour of a SiRF and of a Garmin recording at 1 Hz with 12 satellites, converted and written
// as RINEX 2.11: the office expects this well under a second.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "bytes/byte_order.hpp"
#include "export/rinex/observations.hpp"
#include "export/rinex/rinex_writer.hpp"
#include "recording/records.hpp"
#include "tests/recording/sample_files.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
namespace rec = kvora::recording;
namespace rx = kvora::exporting::rinex;

constexpr int kEpochs = 3600;
constexpr int kSatellites = 12;

void Append(Bytes& file, const std::uint8_t* p, std::size_t n) {
  file.insert(file.end(), p, p + n);
}

void Sirf(Bytes& file, const std::vector<std::uint8_t>& payload) {
  const Bytes record = rec::samples::SirfRecord(payload, false);
  Append(file, record.data(), record.size());
}

Bytes SirfHour() {
  Bytes file(rec::kHeaderRecordLength);
  rec::BuildHeaderRecord(file, 1, 150, 1);
  for (int t = 0; t < kEpochs; ++t) {
    const double bias = 0.1 + 5.7e-5 * t;
    for (int s = 0; s < kSatellites; ++s) {
      std::vector<std::uint8_t> m(56, 0);
      m[0] = 28;
      m[1] = static_cast<std::uint8_t>(s);
      m[6] = static_cast<std::uint8_t>(s + 1);
      const double range = 2.0e7 + 1e5 * s + 300.0 * t;
      kvora::bytes::PutBeF64(&m[7], 200000.0 + t + bias);
      kvora::bytes::PutBeF64(&m[15], range + 299792458.0 * bias);
      kvora::bytes::PutBeF32(&m[23], 300.0F);
      kvora::bytes::PutBeF64(&m[27], range + 299792458.0 * bias);
      m[37] = 0x1F;
      for (int k = 0; k < 10; ++k) m[38 + static_cast<std::size_t>(k)] = 40;
      Sirf(file, m);
    }
    std::vector<std::uint8_t> seven(20, 0);
    seven[0] = 7;
    kvora::bytes::PutBe16(&seven[1], 2314);
    kvora::bytes::PutBe32(&seven[3], static_cast<std::uint32_t>((200000 + t) * 100));
    kvora::bytes::PutBe32(&seven[8], 90000);
    kvora::bytes::PutBe32(&seven[12], static_cast<std::uint32_t>(std::lround(bias * 1e9)));
    Sirf(file, seven);
  }
  return file;
}

Bytes GarminHour() {
  Bytes file(rec::kHeaderRecordLength);
  rec::BuildHeaderRecord(file, 1, 150, 1);
  Append(file, rec::kGarminTransferComplete.data(), rec::kGarminTransferComplete.size());
  for (int t = 0; t < kEpochs; ++t) {
    std::array<std::uint8_t, 226> d{};
    kvora::bytes::PutLeF64(&d[0], 200000.0 + t + 2e-4);
    kvora::bytes::PutLeS16(&d[8], 2314);
    for (int s = 0; s < kSatellites; ++s) {
      std::uint8_t* e = &d[10 + 18 * static_cast<std::size_t>(s)];
      const double pr = 2.0e7 + 1e5 * s + 300.0 * t;
      kvora::bytes::PutLe32(e, static_cast<std::uint32_t>(1000000 + 1578 * t));
      kvora::bytes::PutLeF64(e + 4, pr);
      e[15] = 40;
      e[16] = static_cast<std::uint8_t>(s);
      e[17] = 1;
    }
    const Bytes record = rec::samples::GarminRecord(52, Bytes(d.begin(), d.end()), false);
    Append(file, record.data(), record.size());
  }
  return file;
}

void Convert(benchmark::State& state, const Bytes& file) {
  std::size_t written = 0;
  for (auto _ : state) {
    const rx::Conversion c = rx::Convert(file, {});
    const std::string text = rx::WriteObservationFile(c, {});
    written = text.size();
    benchmark::DoNotOptimize(text.data());
    if (c.epochs.size() != kEpochs) state.SkipWithError("not every epoch converted");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file.size()));
  state.counters["rinex_bytes"] = static_cast<double>(written);
}

void BM_SirfHourToRinex(benchmark::State& state) {
  static const Bytes file = SirfHour();
  Convert(state, file);
}
BENCHMARK(BM_SirfHourToRinex)->Unit(benchmark::kMillisecond);

void BM_GarminHourToRinex(benchmark::State& state) {
  static const Bytes file = GarminHour();
  Convert(state, file);
}
BENCHMARK(BM_GarminHourToRinex)->Unit(benchmark::kMillisecond);

}  // namespace
BENCHMARK_MAIN();
