// GarminStream over arbitrary bytes, cut into arbitrary polls, with recording on or off.
// Input: byte 0 the switches, byte 1 the seed of the poll sizes, then the bytes of the port.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "gps/garmin_stream.hpp"
#include "state/control_state.hpp"
#include "tests/support/recording_services.hpp"

namespace {

using kvora::state::ControlState;

constexpr std::int32_t kIntervals[8] = {1, 2, 3, 4, 5, 6, 10, 0};

// Things that must hold after every poll, whatever came in.
void CheckInvariants(const ControlState& s) {
  if (s.frameState < 0 || s.frameState > kvora::gps::kGarminInDataAfterDle) __builtin_trap();
  if (s.rawRecordLength < 0 ||
      static_cast<std::size_t>(s.rawRecordLength) > kvora::state::kRawRecordBufferSize)
    __builtin_trap();
  if (s.dataCount < 0 || s.dataCount > static_cast<std::int32_t>(kvora::gps::kGarminMaxDataLength))
    __builtin_trap();
  if (s.signalTable[kvora::state::kSignalTableSize - 1] != 0) __builtin_trap();
  if (s.idlePolls < 0 || s.idlePolls > 20) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto state = std::make_unique<ControlState>();
  ControlState& s = *state;
  s = ControlState{};
  kvora::testing::RecordingServices out;
  out.keepEvents = false;

  const std::uint8_t flags = size > 0 ? data[0] : 0;
  std::uint32_t seed = size > 1 ? data[1] * 2654435761u + 1u : 1u;
  const std::size_t skip = size < 2 ? size : 2;
  data += skip;
  size -= skip;

  s.sensorType = 2;
  s.recordInterval = kIntervals[(flags >> 3) & 7];
  s.recording = flags & 1;
  s.plainRecording = (flags >> 1) & 1;
  if (flags & 4) {  // SAD69
    s.datumDx = 57.0;
    s.datumDy = -1.0;
    s.datumDz = 41.0;
    s.datumA = 6378160.0;
    s.datumF = 1.0 / 298.25;
  }
  if (flags & 0x40) out.dataFileRoom = 300;  // a disk that fills up
  s.newFix = 1;
  kvora::state::ResetSignalTable(s);

  std::size_t at = 0;
  int emptyPolls = 0;
  while (at < size || emptyPolls < 25) {
    seed ^= seed << 13;
    seed ^= seed >> 17;
    seed ^= seed << 5;
    std::size_t n = seed % 331;  // up to a tick and a bit at 9600 baud; 0 is an empty poll
    if (flags & 0x80) n = (seed % 16 == 0) ? kvora::state::kRxBufferSize : n % 4;
    if (n > size - at) n = size - at;
    if (n == 0) ++emptyPolls;
    for (std::size_t i = 0; i < n; ++i) s.gpsRxBuffer[i] = data[at + i];
    s.bytesRead = static_cast<std::uint32_t>(n);
    kvora::gps::GarminStream(s, out);
    CheckInvariants(s);
    at += n;
  }
  return 0;
}
