// SiRF binary stream: a byte-wise frame machine finds and checks the frames, and looks through a
// frame that fails once more for a start inside it; the four messages we use (2, 7, 13, 28) keep
// the latest fix, report it once per recording interval, report the visible satellites, keep the
// signal table and gather raw data.
#include "gps/sirf_stream.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <span>

#include "bytes/byte_order.hpp"
#include "geodesy/geodesy.hpp"
#include "gps/event_values.hpp"
#include "gps/fix_steps.hpp"
#include "gps/gps_time.hpp"
#include "gps/message28.hpp"
#include "recording/records.hpp"

namespace kvora::gps {
namespace {

using bytes::ReadBeS16;
using bytes::ReadBeS32;
using bytes::ReadBeU16;
using bytes::ReadBeU32;

using state::ControlState;
using state::DecoderServices;
using state::kMaxPayloadLength;
using state::kRawRecordBufferSize;
using state::kSignalTableSize;
using state::kUsedSatellitesSize;

// Frame machine states. The numbers are the control's own: they are kept in `frameState`
// between polls and set directly by the start-sequence detector and by IniciaSerial.
enum FrameState : std::int32_t {
  kHunting = 0,           // nothing yet; waiting for A0
  kSeenA0 = 1,            // A0
  kSeenStart = 2,         // A0 A2: the length's high byte comes next
  kSeenLengthHigh = 3,    // the length's low byte comes next
  kInPayload = 4,         // storing payload bytes
  kSeenPayload = 5,       // the checksum's high byte comes next
  kSeenChecksumHigh = 6,  // the checksum's low byte comes next
  kSeenChecksum = 7,      // B0 comes next
  kSeenB0 = 8,            // B3 comes next
};

constexpr std::uint8_t kStart1 = 0xA0;
constexpr std::uint8_t kStart2 = 0xA2;
constexpr std::uint8_t kEnd1 = 0xB0;
constexpr std::uint8_t kEnd2 = 0xB3;

constexpr std::uint8_t kMeasuredNavigation = 0x02;  // message 2
constexpr std::uint8_t kClockStatus = 0x07;         // message 7
constexpr std::uint8_t kVisibleList = 0x0D;         // message 13
constexpr std::uint8_t kNavLibMeasurement = 0x1C;   // message 28

// Message 2: fixed fields end at offset 28 (satellite count); the identifiers follow.
constexpr std::size_t kMessage2MinLength = 29;
// Message 13: the count at offset 1, then 5-byte entries from offset 2.
constexpr std::size_t kVisibleFirstEntry = 2;
constexpr std::size_t kVisibleEntryLength = 5;

/// The most entries a visible list can carry within the largest payload.
constexpr std::size_t kMaxVisibleEntries =
    (kMaxPayloadLength - kVisibleFirstEntry) / kVisibleEntryLength;
/// One character per entry and the terminating 0.
constexpr std::size_t kVisibleStringSize = kMaxVisibleEntries + 1;

using state::kIdlePollLimit;
/// `Ping` of the event for a silent port.
constexpr std::int32_t kSilentPortPing = 8;

// Bits of `receiverStatus`.
constexpr int kStatusFixOverdue = 4;
constexpr int kStatusNoClockStatus = 2;
constexpr int kStatusNoNavLib = 1;

constexpr double kHundredthsPerHour = 360000.0;
constexpr int kHoursPerWeek = 168;

/// Signal-table slots that stand for a satellite (the last one is the terminator).
constexpr std::size_t kSignalSlots = kSignalTableSize - 1;

/// The protocol sends the sum modulo 2^15; the plain sum, which the control has always
/// compared, is accepted too. Frames whose sum reaches 2^15 are thus not lost.
bool ChecksumMatches(std::int32_t computed, std::int32_t received) noexcept {
  return computed == received || (computed & 0x7FFF) == received;
}

/// Whole seconds of the latest fix fall on the recording interval.
bool OnRecordInterval(const ControlState& s) noexcept {
  return s.recordInterval > 0 && (s.timeOfWeek / 100) % s.recordInterval == 0;
}

/// Rejects a payload too short for the fields its handler reads, so that no handler ever reads
/// bytes left in the buffer by an earlier frame.
bool LongEnough(const std::uint8_t* payload, std::size_t length) noexcept {
  switch (payload[0]) {
    case kMeasuredNavigation:
      // More than 12 satellites announced: the first 12 identifiers are the ones kept.
      return length >= kMessage2MinLength &&
             length >= kMessage2MinLength + std::min<std::size_t>(payload[28], kUsedSatellitesSize);
    case kClockStatus:
      return true;
    case kVisibleList:
      return length >= kVisibleFirstEntry &&
             length >= kVisibleFirstEntry + kVisibleEntryLength * payload[1];
    case kNavLibMeasurement:
      return length >= kMessage28MinLength;
    default:
      return false;
  }
}

void FireEmptySirf(DecoderServices& out, std::int32_t ping, std::int32_t prof) noexcept {
  out.FireSirf(state::SirfEvent{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, nullptr, ping, prof});
}

void GatherRawData(ControlState& s, DecoderServices& out, std::uint8_t* payload,
                   std::size_t length) noexcept {
  const std::uint8_t id = payload[0];
  if (id == kNavLibMeasurement) {
    s.navLibPending = 1;
    // Receivers with software "231.000.000" send the three doubles of message 28 (GPS
    // software time, pseudorange, carrier phase) with their 32-bit words in the other order.
    if (s.firmware231) {
      ExchangeHalves(payload + kMessage28SoftwareTime);
      ExchangeHalves(payload + kMessage28Pseudorange);
      ExchangeHalves(payload + kMessage28CarrierPhase);
    }
  }
  if (s.rawRecordLength < 0 ||
      static_cast<std::size_t>(s.rawRecordLength) + length + recording::kSirfRecordOverhead >
          kRawRecordBufferSize) {
    s.rawRecordLength = 0;  // the block would overflow: what was gathered is dropped
  }
  const std::span<std::uint8_t> room = std::span<std::uint8_t>(s.rawRecordBuffer)
                                           .subspan(static_cast<std::size_t>(s.rawRecordLength));
  const std::size_t written = recording::BuildSirfRecord(
      room, std::span<const std::uint8_t>(payload, length),
      static_cast<std::uint16_t>(s.receivedChecksum), s.plainRecording != 0);
  s.rawRecordLength += static_cast<std::int32_t>(written);

  if (id == kClockStatus && s.navLibPending) {
    if (OnRecordInterval(s)) {
      // Only what the file took counts: a full disk is not data recorded.
      const std::size_t taken =
          out.WriteDataFile(s.rawRecordBuffer.data(), static_cast<std::size_t>(s.rawRecordLength));
      const std::int64_t total = std::int64_t{s.recordedBytes} + static_cast<std::int64_t>(taken);
      s.recordedBytes = static_cast<std::int32_t>(
          std::min<std::int64_t>(total, std::numeric_limits<std::int32_t>::max()));
    }
    s.navLibPending = 0;
    s.rawRecordLength = 0;
  }
}

void KeepSignal(ControlState& s, const std::uint8_t* payload) noexcept {
  const std::uint8_t satellite = payload[kMessage28Satellite];
  if (satellite >= kSignalSlots) return;  // no slot for it
  int sum = 0;                            // of the ten C/N0 values, dB-Hz
  for (std::size_t k = kMessage28Cn0; k < kMessage28Cn0 + kMessage28Cn0Count; ++k) {
    sum += payload[k];
  }
  const float mean = static_cast<float>(sum) / 10.0f;
  s.signalTable[satellite] = static_cast<std::uint16_t>(mean + 1.0f);
}

void TakeFix(ControlState& s, const std::uint8_t* payload) noexcept {
  // Message 2, offsets from the identifier byte.
  s.rawPos[0] = ReadBeS32(payload + 1);                               // ECEF X, metres
  s.rawPos[1] = ReadBeS32(payload + 5);                               // ECEF Y, metres
  s.rawPos[2] = ReadBeS32(payload + 9);                               // ECEF Z, metres
  s.dop = 2 * payload[20];                                            // HDOP x 5, kept x 10
  s.gpsWeek = ReadBeU16(payload + 22);                                // GPS week
  s.timeOfWeek = static_cast<std::int32_t>(ReadBeU32(payload + 24));  // hundredths of a second
  const std::uint8_t inFix = payload[28];                             // satellites used
  s.satellitesInFix = static_cast<std::int8_t>(inFix);
  SetGpsTime(s.gpsTime, s.gpsWeek * kHoursPerWeek * kHundredthsPerHour + s.timeOfWeek);
  const std::size_t kept = std::min<std::size_t>(inFix, kUsedSatellitesSize);
  for (std::size_t k = 0; k < kUsedSatellitesSize; ++k) {
    s.usedSatellites[k] = k < kept ? payload[29 + k] : 0;  // identifiers from offset 29
  }
}

void ReportFix(ControlState& s, DecoderServices& out) noexcept {
  double latDeg = 0.0;
  double lonDeg = 0.0;
  double heightM = 0.0;
  geodesy::EcefToGeodetic(s.rawPos[0], s.rawPos[1], s.rawPos[2], latDeg, lonDeg, heightM);
  const double wgs84Height = heightM;

  double a = geodesy::kWgs84A;
  double f = geodesy::wgs84Flattening;
  if (geodesy::DatumShiftEnabled(s.datumDx, s.datumDy, s.datumDz)) {
    const geodesy::DatumParameters datum{s.datumDx, s.datumDy, s.datumDz, s.datumA, s.datumF};
    double lat = geodesy::DegToRad(latDeg);
    double lon = geodesy::DegToRad(lonDeg);
    geodesy::ShiftDatum(datum, lat, lon, heightM);
    latDeg = geodesy::RadToDeg(lat);
    lonDeg = geodesy::RadToDeg(lon);
    // The shifted position lies on the host's ellipsoid: project it on that one.
    a = s.datumA;
    f = s.datumF;
  }
  double northingM = 0.0;
  double eastingM = 0.0;
  geodesy::GeodeticToUtm(geodesy::DegToRad(latDeg), geodesy::DegToRad(lonDeg), heightM, a, f,
                         northingM, eastingM);
  s.utmNorthing10 = northingM * 10.0;
  s.utmEasting10 = eastingM * 10.0;
  KeepReportedFix(s, wgs84Height);

  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t z = 0;
  if (s.coordType == state::COORDS_XYZ) {
    x = TruncateToInt32(s.rawPos[0]);  // WGS 84, unshifted
    y = TruncateToInt32(s.rawPos[1]);
    z = TruncateToInt32(s.rawPos[2]);
  } else {
    x = TruncateToInt32(latDeg * 1000000.0);
    y = TruncateToInt32(lonDeg * 1000000.0);
    z = TruncateToInt32(heightM * 1000000.0);  // clamped beyond about +-2147 m
  }

  std::array<char16_t, kSignalTableSize> sn{};
  for (std::size_t k = 0; k < kSignalSlots; ++k) sn[k] = static_cast<char16_t>(s.signalTable[k]);
  sn[kSignalSlots] = 0;

  out.FireSirf(state::SirfEvent{
      x, y, z, TruncateToInt32(s.utmNorthing10), TruncateToInt32(s.utmEasting10), s.dop, s.gpsWeek,
      s.timeOfWeek, s.satellitesInFix, s.recordedBytes, sn.data(), s.receiverStatus, s.echoDepth});
}

/// A character code of the satellite strings: the 16-bit value, with 0 raised to 1 so that it
/// does not end the string.
char16_t NonZeroCode(std::int16_t v) noexcept {
  return v == 0 ? char16_t{1} : static_cast<char16_t>(static_cast<std::uint16_t>(v));
}

void ReportVisibleList(const ControlState& s, DecoderServices& out,
                       const std::uint8_t* payload) noexcept {
  // Message 13: offset 1 count n; entry i at 2 + 5i: identifier, azimuth and elevation
  // (signed 16-bit, degrees). The length check guarantees n <= kMaxVisibleEntries.
  const std::size_t n = std::min<std::size_t>(payload[1], kMaxVisibleEntries);
  const std::size_t used = std::min<std::size_t>(
      static_cast<std::size_t>(std::max<int>(s.satellitesInFix, 0)), kUsedSatellitesSize);
  std::array<char16_t, kVisibleStringSize> ids{};
  std::array<char16_t, kVisibleStringSize> sint{};
  std::array<char16_t, kVisibleStringSize> azim{};
  std::array<char16_t, kVisibleStringSize> elev{};
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t* entry = payload + kVisibleFirstEntry + kVisibleEntryLength * i;
    const std::uint8_t id = entry[0];
    const bool inFix = std::find(s.usedSatellites.begin(), s.usedSatellites.begin() + used, id) !=
                       s.usedSatellites.begin() + used;
    ids[i] = id;
    sint[i] = inFix ? 1 : 2;
    azim[i] = NonZeroCode(ReadBeS16(entry + 1));
    elev[i] = NonZeroCode(ReadBeS16(entry + 3));
  }
  out.FireComandoB(
      state::ComandoBEvent{payload[1], ids.data(), sint.data(), azim.data(), elev.data()});
}

}  // namespace

void SirfMessage(ControlState& s, DecoderServices& out) noexcept {
  if (s.frameLength < 1 || s.frameLength > static_cast<std::int32_t>(kMaxPayloadLength)) return;
  const std::size_t length = static_cast<std::size_t>(s.frameLength);
  std::uint8_t* const payload = s.frameBuffer.data() + 1;  // byte 0 is room for a record byte
  // Read once: a host method called from an event handler may reuse the frame buffer.
  const std::uint8_t id = payload[0];
  if (!LongEnough(payload, length)) return;

  if (s.recording && id != kVisibleList && (s.continuousRecording || s.featureOpen)) {
    GatherRawData(s, out, payload, length);
  }
  if (id == kClockStatus) s.clockStatusSeen = 1;
  if (id == kNavLibMeasurement) {
    s.navLibSeen = 1;
    KeepSignal(s, payload);
  }

  const int sinceFix = s.messagesSinceFix + 1;
  s.messagesSinceFix = static_cast<std::int8_t>(sinceFix);
  s.fixTimeout = std::int64_t{s.messagesSinceFix} > (std::int64_t{s.recordInterval} + 1) * 10;

  if (id == kMeasuredNavigation || s.fixTimeout) {
    s.messagesSinceFix = 0;
    s.ticksSinceFix = 0;
    s.newFix = 1;
    s.receiverStatus = static_cast<std::int8_t>((s.fixTimeout ? kStatusFixOverdue : 0) |
                                                (s.clockStatusSeen ? 0 : kStatusNoClockStatus) |
                                                (s.navLibSeen ? 0 : kStatusNoNavLib));
    s.clockStatusSeen = 0;
    s.navLibSeen = 0;
    if (s.fixTimeout) {
      // The message that found the fix overdue is not taken as a fix, even a message 2.
      FireEmptySirf(out, s.receiverStatus, s.echoDepth);
      // Signal values from before the outage do not travel with the next fix.
      state::ResetSignalTable(s);
    } else {
      TakeFix(s, payload);
      if (OnRecordInterval(s)) ReportFix(s, out);
      state::ResetSignalTable(s);
    }
  }

  if (id == kVisibleList) ReportVisibleList(s, out, payload);
}

namespace {

/// The frame machine's values, run on locals (stores into the frame buffer could alias any
/// member) and written back before each message and at the end of the chunk.
struct Framer {
  std::int32_t state = kHunting;
  std::int32_t payloadLength = 0;
  std::int32_t frameLength = 0;
  std::int32_t computed = 0;
  std::int32_t received = 0;
};

enum class Step : std::uint8_t { kGoing, kFailed, kAccepted };

/// The bytes a failed frame took after its first A0: A2, the length, the payload, the checksum,
/// B0 and the byte that failed it.
constexpr std::size_t kReplaySize = 3 + kMaxPayloadLength + 4;

void WriteBack(ControlState& s, const Framer& m) noexcept {
  s.frameState = m.state;
  s.payloadLength = m.payloadLength;
  s.frameLength = m.frameLength;
  s.computedChecksum = m.computed;
  s.receivedChecksum = m.received;
}

/// One byte through the machine. A frame fails only on its own terms (a length out of range, a
/// wrong end byte, a wrong checksum); what its payload holds never ends it. On kFailed the
/// machine still holds the failed frame, for FailedBytes.
Step Advance(Framer& m, std::uint8_t* store, std::uint8_t b) noexcept {
  switch (m.state) {
    case kHunting:
      if (b == kStart1) m.state = kSeenA0;
      return Step::kGoing;
    case kSeenA0:
      // A0 A0 A2: the second A0 may be the start.
      m.state = b == kStart2 ? kSeenStart : b == kStart1 ? kSeenA0 : kHunting;
      return Step::kGoing;
    case kSeenStart:
      m.payloadLength = b * 256;
      m.state = kSeenLengthHigh;
      return Step::kGoing;
    case kSeenLengthHigh:
      m.payloadLength += b;
      m.computed = 0;
      m.frameLength = 0;
      // A length of 0 or above the buffer's room is not a frame.
      if (m.payloadLength < 1 || m.payloadLength > static_cast<std::int32_t>(kMaxPayloadLength)) {
        return Step::kFailed;
      }
      m.state = kInPayload;
      return Step::kGoing;
    case kInPayload:
      store[m.frameLength] = b;
      ++m.frameLength;
      m.computed += b;
      if (m.frameLength == m.payloadLength) m.state = kSeenPayload;
      return Step::kGoing;
    case kSeenPayload:
      m.received = b * 256;
      m.state = kSeenChecksumHigh;
      return Step::kGoing;
    case kSeenChecksumHigh:
      m.received += b;
      m.state = kSeenChecksum;
      return Step::kGoing;
    case kSeenChecksum:
      if (b != kEnd1) return Step::kFailed;
      m.state = kSeenB0;
      return Step::kGoing;
    case kSeenB0:
      if (b != kEnd2 || !ChecksumMatches(m.computed, m.received)) return Step::kFailed;
      m.state = kHunting;
      return Step::kAccepted;
    default:
      m.state = kHunting;
      return Step::kGoing;
  }
}

/// The bytes the failed frame in `m` took after its first A0, the failing byte `b` last, as they
/// came: the machine keeps all of them (the payload in the frame buffer, the length and checksum
/// as numbers). Returns their count.
std::size_t FailedBytes(const Framer& m, const std::uint8_t* store, std::uint8_t b,
                        std::array<std::uint8_t, kReplaySize>& out) noexcept {
  std::size_t n = 0;
  out[n++] = kStart2;
  out[n++] = static_cast<std::uint8_t>(m.payloadLength >> 8);
  out[n++] = static_cast<std::uint8_t>(m.payloadLength);
  if (m.state == kSeenLengthHigh) return n;  // the low length byte was the failing one
  const auto stored = static_cast<std::size_t>(
      std::clamp<std::int32_t>(m.frameLength, 0, static_cast<std::int32_t>(kMaxPayloadLength)));
  std::memcpy(out.data() + n, store, stored);
  n += stored;
  out[n++] = static_cast<std::uint8_t>(m.received >> 8);
  out[n++] = static_cast<std::uint8_t>(m.received);
  if (m.state == kSeenB0) out[n++] = kEnd1;
  out[n++] = b;
  return n;
}

bool WeDecode(std::uint8_t id) noexcept {
  return id == kMeasuredNavigation || id == kClockStatus || id == kVisibleList ||
         id == kNavLibMeasurement;
}

/// Runs `count` bytes through the machine. A frame that fails is looked through again from the
/// byte after its first A0, so that a frame starting inside it is found: within `bytes` when it
/// began there (`replay`: the bytes are a failed frame's own), else from what the machine kept.
void Scan(ControlState& s, DecoderServices& out, Framer& m, const std::uint8_t* bytes,
          std::size_t count, bool replay) noexcept {
  std::uint8_t* const store = s.frameBuffer.data() + 1;
  // Where the frame under way began in `bytes`, while it began there.
  std::size_t frameStart = 0;
  bool startHere = false;
  for (std::size_t i = 0; i < count; ++i) {
    if (m.state == kInPayload) {
      // Payload bytes can only be stored: they are stored in one run.
      const std::size_t n =
          std::min(static_cast<std::size_t>(m.payloadLength - m.frameLength), count - i);
      if (n > 1) {
        std::memcpy(store + m.frameLength, bytes + i, n);
        std::int32_t sum = 0;
        for (std::size_t k = 0; k < n; ++k) sum += bytes[i + k];
        m.computed += sum;
        m.frameLength += static_cast<std::int32_t>(n);
        if (m.frameLength == m.payloadLength) m.state = kSeenPayload;
        i += n - 1;
        continue;
      }
    }
    const std::uint8_t b = bytes[i];
    const std::int32_t before = m.state;
    switch (Advance(m, store, b)) {
      case Step::kGoing:
        if (m.state == kSeenA0 && (before == kHunting || before == kSeenA0)) {
          frameStart = i;
          startHere = true;
        }
        break;
      case Step::kAccepted:
        startHere = false;
        if (WeDecode(store[0])) {
          WriteBack(s, m);
          SirfMessage(s, out);
        }
        break;
      case Step::kFailed:
        if (replay) {
          // A replay starts hunting, so the failed frame began in it: on at the byte after its A0.
          m = Framer{};
          if (startHere) i = frameStart;
          startHere = false;
        } else {
          // Its bytes may lie in earlier chunks: they are taken from the machine.
          std::array<std::uint8_t, kReplaySize> again;
          const std::size_t n = FailedBytes(m, store, b, again);
          m = Framer{};
          startHere = false;
          Scan(s, out, m, again.data(), n, true);
        }
        break;
    }
  }
}

}  // namespace

void SirfStream(ControlState& s, DecoderServices& out) noexcept {
  const std::size_t count = std::min<std::size_t>(s.bytesRead, s.gpsRxBuffer.size());
  if (count == 0) {
    if (++s.idlePolls > kIdlePollLimit) {
      s.idlePolls = 0;
      FireEmptySirf(out, kSilentPortPing, s.echoDepth);
    }
    return;
  }
  s.idlePolls = 0;
  out.WriteRawStream(s.gpsRxBuffer.data(), count);

  Framer m;
  m.state = s.frameState;
  m.payloadLength = s.payloadLength;
  m.frameLength = s.frameLength;
  m.computed = s.computedChecksum;
  m.received = s.receivedChecksum;
  // A record no decoder of ours left behind (out-of-range values) starts afresh.
  if (m.state < kHunting || m.state > kSeenB0 ||
      (m.state >= kInPayload &&
       (m.payloadLength < 1 || m.payloadLength > static_cast<std::int32_t>(kMaxPayloadLength) ||
        m.frameLength < 0 || m.frameLength > m.payloadLength ||
        (m.state == kInPayload && m.frameLength == m.payloadLength)))) {
    m = Framer{};
  }
  Scan(s, out, m, s.gpsRxBuffer.data(), count, false);
  WriteBack(s, m);
}

}  // namespace kvora::gps
