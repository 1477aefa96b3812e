// The SiRF set-up dialogue. The receiver's answers are read once per poll into `setupBuffer`;
// nothing is read after the configuration, which the receiver does not acknowledge.
#include "serial/sirf_setup.hpp"

#include <algorithm>
#include <array>

namespace kvora::serial {
namespace {

using bytes::kSirfStart1;
using bytes::kSirfStart2;

constexpr std::uint32_t kNmeaBaud = 4800;
constexpr std::uint32_t kBinaryBaud = 38400;

// Message 132, poll software version, with its one zero byte.
constexpr std::array<std::uint8_t, 2> kVersionPoll = {0x84, 0x00};

// After A0: A2, length 00 15 (21 bytes), message 6 (software version string).
constexpr std::array<std::uint8_t, 4> kVersionReplyRest = {kSirfStart2, 0x00, 0x15, 0x06};

// The two versions the decoder knows, each 11 characters followed by a zero byte.
constexpr std::array<std::uint8_t, 12> kVersion231 = {'2', '3', '1', '.', '0', '0',
                                                      '0', '.', '0', '0', '0', 0};
constexpr std::array<std::uint8_t, 12> kVersion220 = {'2', '2', '0', '.', '0', '0',
                                                      '6', '.', '0', '0', '0', 0};

struct Payload {
  std::uint8_t length;
  std::array<std::uint8_t, kSirfLongestCommandPayload> bytes;
};

// Message 166 (set message rate): mode 0, the message, the rate in seconds (0 off), four zeros.
constexpr Payload Rate(std::uint8_t message, std::uint8_t seconds) {
  return Payload{8, {0xA6, 0x00, message, seconds, 0x00, 0x00, 0x00, 0x00}};
}

constexpr std::size_t kElevationMaskIndex = 7;

constexpr std::array<Payload, kConfigurationMessageCount> kConfiguration = {{
    Rate(0x07, 1),  // message 7, clock status data
    Rate(0x0D, 1),  // message 13, visible list
    Rate(0x02, 1),  // message 2, measured navigation data
    Rate(0x1C, 1),  // message 28, navigation library measurement data
    // 0x85 = 133, DGPS source: none, beacon frequency 0 (4 bytes), beacon bit rate 0.
    {7, {0x85, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
    // 0x88 = 136, mode control: the degraded-mode, altitude-hold and time-out settings.
    {14, {0x88, 0x01, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05, 0x01, 0x00}},
    // 0x8A = 138, DGPS control: selection 2, time-out 14 s.
    {3, {0x8A, 0x02, 0x0E}},
    // 0x8B = 139, elevation mask: tracking 100 (10.0°), navigation mask filled in at build time.
    {5, {0x8B, 0x00, 0x64, 0x00, 0x00}},
    Rate(0x29, 0),  // message 41, geodetic navigation data, off
    Rate(0x0C, 0),  // message 12 off
    Rate(0x32, 0),  // message 50 off
    Rate(0x04, 0),  // message 4, measured tracker data, off
    Rate(0x05, 0),  // message 5, raw tracker data, off
    Rate(0x08, 0),  // message 8, 50 BPS data, off
    Rate(0x09, 0),  // message 9, CPU throughput, off
    Rate(0x0A, 0),  // message 10, error ID data, off
    Rate(0x11, 0),  // message 17, differential corrections, off
    Rate(0x13, 0),  // message 19 off
    Rate(0x1B, 0),  // message 27, DGPS status, off
    Rate(0x1E, 0),  // message 30, navigation library SV state data, off
    // 0x89 = 137, DOP mask control: selection 1, GDOP 8, PDOP 8, HDOP 8.
    {5, {0x89, 0x01, 0x08, 0x08, 0x08}},
}};

void Write(state::ControlState& s, SerialContext& ctx, const std::uint8_t* bytes,
           std::size_t count) {
  s.bytesWritten =
      static_cast<std::uint32_t>(platform::WritePort(ctx.ports, s.gpsPort, bytes, count).count);
}

void WriteFrame(state::ControlState& s, SerialContext& ctx, std::span<const std::uint8_t> payload) {
  std::array<std::uint8_t, kSirfCommandFrameSize> frame{};
  const std::size_t n = BuildSirfFrame(payload, frame);
  Write(s, ctx, frame.data(), n);
}

bool TextIs(const std::uint8_t* text, const std::uint8_t* end,
            const std::array<std::uint8_t, 12>& version) {
  return static_cast<std::size_t>(end - text) >= version.size() &&
         std::equal(version.begin(), version.end(), text);
}

/// One poll: write it, give the receiver a second, read once and look for the reply.
bool PollVersion(state::ControlState& s, SerialContext& ctx) {
  WriteFrame(s, ctx, kVersionPoll);
  WaitSeconds(ctx.clock, 1.0f);
  const platform::IoResult got =
      platform::ReadPort(ctx.ports, s.gpsPort, s.setupBuffer.data(), s.setupBuffer.size());
  s.bytesRead = static_cast<std::uint32_t>(std::min(got.count, s.setupBuffer.size()));

  const std::uint8_t* end = s.setupBuffer.data() + s.bytesRead;
  const std::uint8_t* text = FindVersionReply(s.setupBuffer.data(), s.bytesRead);
  if (text == nullptr) {
    s.firmware231 = 0;
    return false;
  }
  // The text is compared only within the bytes read: a reply cut off by the read is no match.
  const bool is231 = TextIs(text, end, kVersion231);
  s.firmware231 = is231 ? 1 : 0;
  return is231 || TextIs(text, end, kVersion220);
}

}  // namespace

std::size_t BuildSirfFrame(std::span<const std::uint8_t> payload,
                           std::span<std::uint8_t> out) noexcept {
  if (payload.size() > state::kMaxPayloadLength) return 0;
  return bytes::WriteSirfFrame(out, payload, bytes::SirfChecksum(payload));
}

std::size_t ConfigurationPayload(std::size_t index, std::int32_t elevationMask,
                                 std::span<std::uint8_t, kSirfLongestCommandPayload> out) noexcept {
  if (index >= kConfiguration.size()) return 0;
  const Payload& p = kConfiguration[index];
  std::copy(p.bytes.begin(), p.bytes.end(), out.begin());
  if (index == kElevationMaskIndex) {
    out[3] = static_cast<std::uint8_t>((elevationMask >> 8) & 0xFF);  // navigation mask, tenths
    out[4] = static_cast<std::uint8_t>(elevationMask & 0xFF);
  }
  return p.length;
}

const std::uint8_t* FindVersionReply(const std::uint8_t* bytes, std::size_t count) noexcept {
  std::size_t i = 0;
  while (i < count) {
    if (bytes[i++] != kSirfStart1) continue;
    bool matched = true;
    for (const std::uint8_t want : kVersionReplyRest) {
      if (i >= count) return nullptr;
      if (bytes[i++] != want) {
        matched = false;
        break;
      }
    }
    if (matched) return bytes + i;
  }
  return nullptr;
}

void SetUpSirfReceiver(state::ControlState& s, SerialContext& ctx, std::u16string_view portName) {
  s.receiverAccepted = 0;
  s.gpsPort = OpenSerialPort(ctx, portName, kNmeaBaud);
  if (s.gpsPort == 0) return;

  std::array<std::uint8_t, kSwitchToBinaryLength> sentence{};  // the two zero bytes at the end
  std::copy(kSwitchToBinarySentence.begin(), kSwitchToBinarySentence.end(), sentence.begin());
  Write(s, ctx, sentence.data(), sentence.size());

  WaitSeconds(ctx.clock, 0.5f);
  CloseGpsPort(s, ctx);
  s.gpsPort = OpenSerialPort(ctx, portName, kBinaryBaud);
  if (s.gpsPort == 0) return;

  bool accepted = false;
  for (int attempt = 0; attempt < kVersionPollAttempts && !accepted; ++attempt) {
    accepted = PollVersion(s, ctx);
  }
  if (!accepted) return;
  s.receiverAccepted = 1;

  std::array<std::uint8_t, kSirfLongestCommandPayload> payload{};
  for (std::size_t k = 0; k < kConfiguration.size(); ++k) {
    const std::size_t n = ConfigurationPayload(k, s.elevationMask, payload);
    WriteFrame(s, ctx, std::span<const std::uint8_t>(payload.data(), n));
  }
}

}  // namespace kvora::serial
