// Feeds arbitrary echo port reads to ScanEchoStream with arbitrary settings and fix values.
// Input: a settings block (see ReadSettings), then chunks, each a length byte and its bytes
// (255: the rest of the input). Between chunks a tick passes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

#include "echo/echo_stream.hpp"
#include "tests/support/recording_services.hpp"

namespace {

using kvora::state::ControlState;

class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  std::size_t Left() const { return size_ - pos_; }
  std::uint8_t Byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  template <typename T>
  T Value() {
    unsigned char bytes[sizeof(T)] = {};
    for (auto& b : bytes) b = Byte();
    T v;
    std::memcpy(&v, bytes, sizeof v);
    return v;
  }
  const std::uint8_t* Take(std::size_t n) {
    const std::uint8_t* p = data_ + pos_;
    pos_ += n;
    return p;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();

std::int32_t PickInt(Input& in, std::int32_t usual) {
  const std::uint8_t choice = in.Byte();
  const std::int32_t raw = in.Value<std::int32_t>();
  switch (choice % 8) {
    case 0:
      return usual;
    case 1:
      return 0;
    case 2:
      return kMax;
    case 3:
      return kMin;
    case 4:
      return raw % 16;
    default:
      return raw;
  }
}

void ReadSettings(Input& in, ControlState& s) {
  const std::uint8_t flags = in.Byte();
  s.echoFileOpen = flags & 1;
  s.newFix = (flags >> 1) & 1;
  s.soundSpeed = PickInt(in, 1500);
  s.echoInterval = PickInt(in, 5);
  s.timeOfWeek = PickInt(in, 123456);
  s.ticksSinceFix = PickInt(in, 7);
  s.echoDepth = PickInt(in, 0);
  s.draft = PickInt(in, 150);
  s.gpsWeek = PickInt(in, 1234);
  s.utmNorthing10 = in.Value<double>();
  s.utmEasting10 = in.Value<double>();
  s.northingStep10 = in.Value<double>();
  s.eastingStep10 = in.Value<double>();
  s.rawPos[2] = in.Value<double>();
}

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static ControlState s;
  s = ControlState{};
  kvora::testing::RecordingServices out;
  Input in(data, size);
  ReadSettings(in, s);

  kvora::echo::WriteEchoFileHeader(s, out);
  Check(!out.echoFile.empty() && out.echoFile.back() == '\n');
  out.echoFile.clear();

  while (in.Left() > 0) {
    const std::uint8_t length = in.Byte();
    std::size_t n = length == 255 ? in.Left() : length;
    if (n > in.Left()) n = in.Left();
    if (n > s.echoRxBuffer.size()) n = s.echoRxBuffer.size();
    std::memcpy(s.echoRxBuffer.data(), in.Take(n), n);
    s.bytesRead = static_cast<std::uint32_t>(n);
    kvora::echo::ScanEchoStream(s, out);

    Check(s.echoMatchState >= 0 && s.echoMatchState <= 6);
    Check(s.echoSentenceLength >= 0 && s.echoSentenceLength <= 255);
    Check(s.rxPos == static_cast<std::int32_t>(n));
    // Whole lines only.
    Check(out.echoFile.empty() || out.echoFile.back() == '\n');
    out.echoFile.clear();
    if (s.ticksSinceFix < kMax) ++s.ticksSinceFix;
  }
  return 0;
}
