// Feeds arbitrary bytes to SirfStream in arbitrary polls, with recording on or off.
// Input: five settings bytes (see Settings), then the receiver's bytes. The polls' sizes come
// from a generator seeded by the settings, so that a capture slice or a built frame behind the
// settings stays a valid stream and the fuzzer still moves the poll boundaries.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "gps/sirf_stream.hpp"
#include "tests/support/recording_services.hpp"

namespace {

using kvora::state::ControlState;

constexpr std::size_t kSettingsLength = 5;
constexpr std::int32_t kIntervals[8] = {1, 2, 3, 4, 5, 6, 10, 0};

[[noreturn]] void Fail() { __builtin_trap(); }

std::size_t Length(const char16_t* s) {
  std::size_t n = 0;
  while (s != nullptr && s[n] != 0) ++n;
  return n;
}

/// Reads every string to its end (so that an overrun shows) and checks what the host relies on.
class CheckingServices final : public kvora::testing::RecordingServices {
 public:
  std::size_t taken = 0;

  void FireSirf(const kvora::state::SirfEvent& e) override {
    const std::size_t n = Length(e.SN);
    if (n != 0 && n != 40) Fail();
    RecordingServices::FireSirf(e);
  }
  void FireComandoB(const kvora::state::ComandoBEvent& e) override {
    const std::size_t n = static_cast<std::size_t>(e.NumSat);
    // Neither the used flags nor the angles are ever 0: those strings hold every entry.
    if (Length(e.Sint) != n || Length(e.Azim) != n || Length(e.Elev) != n) Fail();
    if (Length(e.IDs) > n) Fail();
    RecordingServices::FireComandoB(e);
  }
  std::size_t WriteDataFile(const std::uint8_t* bytes, std::size_t count) override {
    if (count > kvora::state::kRawRecordBufferSize) Fail();
    const std::size_t n = RecordingServices::WriteDataFile(bytes, count);
    taken += n;
    return n;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < kSettingsLength) return 0;
  // Settings: flags (recording, plain, continuous, feature, firmware 231, datum shift, two bits
  // of coordinate type), interval, poll-size seed, largest poll (0: one poll), data-file room
  // in 64-byte units (255: unlimited).
  const std::uint8_t flags = data[0];
  auto s = std::make_unique<ControlState>();
  kvora::state::ResetSignalTable(*s);
  s->sensorType = 1;
  s->soundSpeed = 1500;
  s->recording = flags & 0x01;
  s->plainRecording = (flags >> 1) & 1;
  s->continuousRecording = (flags >> 2) & 1;
  s->featureOpen = (flags >> 3) & 1;
  s->firmware231 = (flags >> 4) & 1;
  if (flags & 0x20) {
    s->datumDx = 60.0;
    s->datumDy = 2.0;
    s->datumDz = -41.0;
    s->datumA = 6378388.0;
    s->datumF = 1.0 / 297.0;
  }
  s->coordType = flags >> 6;
  s->recordInterval = kIntervals[data[1] & 7];
  s->newFix = 1;
  s->gpsActive = 1;
  std::uint32_t seed = data[2] * 2654435761u + 1;
  const std::size_t largest = data[3] == 0 ? kvora::state::kRxBufferSize : data[3];

  CheckingServices out;
  out.keepEvents = false;
  out.dataFileRoom = data[4] == 255 ? SIZE_MAX : std::size_t{data[4]} * 64;

  const std::uint8_t* bytes = data + kSettingsLength;
  std::size_t left = size - kSettingsLength;
  while (left > 0) {
    seed ^= seed << 13;
    seed ^= seed >> 17;
    seed ^= seed << 5;
    // Now and then an empty poll, as from a quiet port.
    const std::size_t n = (seed & 15) == 0 ? 0 : std::min<std::size_t>(seed % largest + 1, left);
    std::copy_n(bytes, n, s->gpsRxBuffer.begin());
    s->bytesRead = static_cast<std::uint32_t>(n);
    kvora::gps::SirfStream(*s, out);
    bytes += n;
    left -= n;
    if (s->rawRecordLength < 0 ||
        s->rawRecordLength > static_cast<std::int32_t>(kvora::state::kRawRecordBufferSize)) {
      Fail();
    }
    if (s->recordedBytes < 0 || static_cast<std::size_t>(s->recordedBytes) != out.taken) Fail();
  }
  // And a silent port to the end.
  for (int i = 0; i < 21; ++i) {
    s->bytesRead = 0;
    kvora::gps::SirfStream(*s, out);
  }
  return 0;
}
