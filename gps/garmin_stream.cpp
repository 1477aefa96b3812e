// Garmin device-interface stream: DLE id size data checksum DLE ETX, little-endian fields, a data
// byte equal to DLE sent twice. A byte-wise packet machine finds the packets; packets 51 and 52
// go to GarminPacket, which keeps the signal table, reports fixes and gathers raw-data blocks.
#include "gps/garmin_stream.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <span>

#include "bytes/byte_order.hpp"
#include "geodesy/geodesy.hpp"
#include "gps/event_values.hpp"
#include "gps/fix_steps.hpp"
#include "gps/gps_time.hpp"
#include "recording/records.hpp"

namespace kvora::gps {

namespace {

using bytes::ReadLeF32;
using bytes::ReadLeF64;
using bytes::ReadLeS16;
using bytes::ReadLeS32;
using bytes::ReadLeU16;
using bytes::ReadLeU32;

using state::ControlState;
using state::DecoderServices;
using state::GarminEvent;

static_assert(kGarminMaxWireLength == recording::kGarminMaxWireDataLength);
static_assert(kGarminMaxDataLength >= kGarminMeasurementLength);

using state::kIdlePollLimit;
/// The event's `Status` for a silent port.
constexpr std::int32_t kStatusNoData = 8;

constexpr char16_t kSizeExceededText[] = u"Tamanho excedido";
constexpr char16_t kEmptyCaption[] = u"";

// Packet 51 offsets within the data.
constexpr std::size_t kPvtAlt = 0;       // float, m above the WGS 84 ellipsoid
constexpr std::size_t kPvtEpe = 4;       // float, m, estimated position error
constexpr std::size_t kPvtEph = 8;       // float, m, horizontal
constexpr std::size_t kPvtEpv = 12;      // float, m, vertical
constexpr std::size_t kPvtFix = 16;      // signed 16-bit, fix type
constexpr std::size_t kPvtTow = 18;      // double, s, GPS time of week
constexpr std::size_t kPvtLat = 26;      // double, radians
constexpr std::size_t kPvtLon = 34;      // double, radians
constexpr std::size_t kPvtEast = 42;     // float, m/s
constexpr std::size_t kPvtNorth = 46;    // float, m/s
constexpr std::size_t kPvtUp = 50;       // float, m/s
constexpr std::size_t kPvtMslHght = 54;  // float, m, ellipsoid above mean sea level
constexpr std::size_t kPvtLeapSec = 58;  // signed 16-bit, s
constexpr std::size_t kPvtDays = 60;     // signed 32-bit, as the receiver sends it

// Packet 52 offsets within the data.
constexpr std::size_t kMeasWeek = 8;      // signed 16-bit, GPS week
constexpr std::size_t kMeasEntries = 10;  // 12 entries of 18 bytes
constexpr std::size_t kEntrySnr = 15;     // unsigned, dB-Hz
constexpr std::size_t kEntrySat = 16;     // signed, satellite number

// A float field × 100: the product is formed in single precision, then truncated.
std::int32_t Centi(float v) noexcept { return TruncateToInt32(static_cast<double>(v * 100.0f)); }

// Integer fields × 100 wrap modulo 2^32 like the 32-bit multiplication they come from.
std::int32_t Times100(std::int32_t v) noexcept {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(v) * 100u);
}

// Reports and raw-data blocks fall on the whole seconds that are multiples of the interval.
bool IsIntervalSecond(double towSeconds, std::int32_t interval) noexcept {
  if (interval == 0) return false;
  return static_cast<std::int64_t>(TruncateToInt32(towSeconds)) % interval == 0;
}

void FireEmpty(DecoderServices& out, std::int32_t status, std::int32_t echoDepth) {
  GarminEvent e{};
  e.SN = nullptr;
  e.Status = status;
  e.Prof = echoDepth;
  out.FireGarmin(e);
}

void AbandonPacket(ControlState& s) noexcept { s.frameState = kGarminAwaitEndDle; }

// Appends the accepted packet to the raw-data buffer; a packet 51 closes the block, which is
// written when the previous packet 51 fell on an interval second.
void RecordPacket(ControlState& s, DecoderServices& out, std::uint8_t id, std::size_t wireLength) {
  auto& buffer = s.rawRecordBuffer;
  if (s.rawRecordLength < 0 || static_cast<std::size_t>(s.rawRecordLength) > buffer.size())
    s.rawRecordLength = 0;
  if (static_cast<std::size_t>(s.rawRecordLength) + wireLength + recording::kGarminRecordOverhead >
      buffer.size())
    s.rawRecordLength = 0;  // the block would overflow: drop what was gathered
  const std::size_t written = recording::BuildGarminRecord(
      std::span(buffer).subspan(static_cast<std::size_t>(s.rawRecordLength)), id,
      static_cast<std::uint8_t>(s.payloadLength),
      std::span(s.frameBuffer).subspan(kGarminWireOffset, wireLength),
      static_cast<std::uint8_t>(s.receivedChecksum), s.plainRecording != 0);
  s.rawRecordLength += static_cast<std::int32_t>(written);

  if (id != kGarminPvtId) return;
  const double previousTow = ReadLeF64(s.pvtRecord.data() + kPvtTow);
  if (IsIntervalSecond(previousTow, s.recordInterval)) {
    // Only what the file took counts: a full disk must not inflate the host's byte count.
    const std::size_t taken =
        out.WriteDataFile(buffer.data(), static_cast<std::size_t>(s.rawRecordLength));
    const std::int64_t total = std::int64_t{s.recordedBytes} + static_cast<std::int64_t>(taken);
    s.recordedBytes = static_cast<std::int32_t>(
        std::min<std::int64_t>(total, std::numeric_limits<std::int32_t>::max()));
  }
  s.rawRecordLength = 0;
}

void TakeMeasurements(ControlState& s, const std::uint8_t* data) noexcept {
  for (std::size_t i = 0; i < kGarminMeasurementEntries; ++i) {
    const std::uint8_t* entry = data + kMeasEntries + i * kGarminMeasurementEntryLength;
    const auto satellite = static_cast<std::int8_t>(entry[kEntrySat]);
    // Satellites outside 0..39 have no slot; entry 40 is the string's terminator.
    if (satellite < 0 || satellite >= static_cast<std::int8_t>(state::kSignalTableSize - 1))
      continue;
    s.signalTable[static_cast<std::size_t>(satellite)] =
        static_cast<std::uint16_t>(entry[kEntrySnr] + 1);
  }
  s.gpsWeek = ReadLeS16(data + kMeasWeek);
}

// A WGS 84 position (radians, metres) as UTM metres on the host's datum.
void ProjectOnDatum(const ControlState& s, double lat, double lon, double height, double& northing,
                    double& easting) noexcept {
  double a = geodesy::kWgs84A;
  double f = geodesy::wgs84Flattening;
  if (geodesy::DatumShiftEnabled(s.datumDx, s.datumDy, s.datumDz)) {
    const geodesy::DatumParameters datum{s.datumDx, s.datumDy, s.datumDz, s.datumA, s.datumF};
    geodesy::ShiftDatum(datum, lat, lon, height);
    a = s.datumA;
    f = s.datumF;
  }
  geodesy::GeodeticToUtm(lat, lon, height, a, f, northing, easting);
}

// Where the packet's north and east velocity carry the fix in one second, on the grid: the step
// of a first fix, which has no previous one to difference with.
GridStep VelocityStep(const ControlState& s, const std::uint8_t* pvt, double northing,
                      double easting) noexcept {
  const double lat = s.rawPos[0];
  const double lon = s.rawPos[1];
  const double height = s.rawPos[2];
  const double north = ReadLeF32(pvt + kPvtNorth);  // m/s
  const double east = ReadLeF32(pvt + kPvtEast);    // m/s
  const double f = geodesy::wgs84Flattening;
  const double lat1 = lat + north / (geodesy::MeridianRadius(geodesy::kWgs84A, f, lat) + height);
  const double lon1 =
      lon +
      east / ((geodesy::PrimeVerticalRadius(geodesy::kWgs84A, f, lat) + height) * std::cos(lat));
  double northing1 = 0.0;
  double easting1 = 0.0;
  ProjectOnDatum(s, lat1, lon1, height, northing1, easting1);
  const GridStep step{(northing1 - northing) * 10.0, (easting1 - easting) * 10.0};
  // Damaged velocities (or a pole) give no step rather than a position without a value.
  if (!std::isfinite(step.northing10) || !std::isfinite(step.easting10)) return {};
  return step;
}

void ReportFix(ControlState& s, DecoderServices& out) {
  const std::uint8_t* pvt = s.pvtRecord.data();
  s.rawPos = {ReadLeF64(pvt + kPvtLat), ReadLeF64(pvt + kPvtLon),
              static_cast<double>(ReadLeF32(pvt + kPvtAlt))};
  SetGpsTime(s.gpsTime, static_cast<double>(s.gpsWeek) * kHundredthsPerWeek + s.timeOfWeek);

  // The host sees latitude, longitude and altitude on WGS 84 and UTM on its own datum.
  double northing = 0.0;
  double easting = 0.0;
  ProjectOnDatum(s, s.rawPos[0], s.rawPos[1], s.rawPos[2], northing, easting);
  s.utmNorthing10 = northing * 10.0;
  s.utmEasting10 = easting * 10.0;

  // The altitude above the WGS 84 ellipsoid, unshifted.
  KeepReportedFix(s, s.rawPos[2], VelocityStep(s, pvt, northing, easting));

  // The table is copied so that the host gets a char16_t string that ends at entry 40.
  std::array<char16_t, state::kSignalTableSize> sn{};
  for (std::size_t k = 0; k + 1 < sn.size(); ++k) sn[k] = s.signalTable[k];
  sn.back() = 0;

  GarminEvent e{};
  e.Lat = TruncateToInt32(geodesy::RadToDeg(s.rawPos[0]) * 1000000.0);
  e.Lon = TruncateToInt32(geodesy::RadToDeg(s.rawPos[1]) * 1000000.0);
  e.Alt = Centi(ReadLeF32(pvt + kPvtAlt));
  e.utm_N = TruncateToInt32(s.utmNorthing10);
  e.utm_E = TruncateToInt32(s.utmEasting10);
  e.LonVel = Centi(ReadLeF32(pvt + kPvtEast));
  e.LatVel = Centi(ReadLeF32(pvt + kPvtNorth));
  e.AltVel = Centi(ReadLeF32(pvt + kPvtUp));
  e.Epe = Centi(ReadLeF32(pvt + kPvtEpe));
  e.Ehp = Centi(ReadLeF32(pvt + kPvtEph));
  e.Epv = Centi(ReadLeF32(pvt + kPvtEpv));
  e.Fx = Times100(ReadLeS16(pvt + kPvtFix));
  e.GpsTow = s.timeOfWeek;
  e.MslHght = Centi(ReadLeF32(pvt + kPvtMslHght));
  e.LeapSec = Times100(ReadLeS16(pvt + kPvtLeapSec));
  e.GrmnDays = Times100(ReadLeS32(pvt + kPvtDays));
  e.TamArq = s.recordedBytes;
  e.SN = sn.data();
  e.Status = s.receiverStatus;
  e.Prof = s.echoDepth;
  out.FireGarmin(e);
}

void ChecksumByte(ControlState& s, DecoderServices& out, std::uint8_t b) {
  s.computedChecksum += b;
  s.receivedChecksum = b;
  s.frameState = kGarminAwaitEndDle;
  const std::uint8_t id = s.frameBuffer[0];
  if ((s.computedChecksum & 0xFF) == 0 && (id == kGarminPvtId || id == kGarminMeasurementId))
    GarminPacket(s, out);
}

// States 5 and 7: one byte of the data field.
void DataByte(ControlState& s, DecoderServices& out, std::uint8_t b) {
  const bool afterStoredDle = s.frameState == kGarminInDataAfterDle;
  if (afterStoredDle && b != kGarminDle && s.dataCount >= s.payloadLength) {
    // The last data byte was a DLE the receiver did not double: this byte is the checksum.
    ChecksumByte(s, out, b);
    return;
  }
  const auto wireIndex = static_cast<std::size_t>(s.frameLength - 1);
  if (s.frameLength < 1 || wireIndex >= kGarminMaxWireLength) {
    AbandonPacket(s);  // cannot happen: each stored byte takes at most two wire bytes
    return;
  }
  s.frameBuffer[kGarminWireOffset + wireIndex] = b;
  s.frameLength += 1;

  if (afterStoredDle && b == kGarminDle) {
    // The twin of a stored DLE, also after the last data byte (then the checksum follows).
    s.frameState = s.dataCount >= s.payloadLength ? kGarminAwaitChecksum : kGarminInData;
    return;
  }
  s.dataCount += 1;
  if (s.dataCount > s.payloadLength) {
    // Only a packet that declares 0 data bytes gets here.
    out.ShowMessageBox(kSizeExceededText, kEmptyCaption);
    AbandonPacket(s);
    return;
  }
  s.computedChecksum += b;
  s.frameBuffer[kGarminDataOffset + static_cast<std::size_t>(s.dataCount) - 1] = b;
  if (b == kGarminDle)
    s.frameState = kGarminInDataAfterDle;
  else
    s.frameState = s.dataCount == s.payloadLength ? kGarminAwaitChecksum : kGarminInData;
}

// The sum of `n` bytes, `n` at most kGarminMaxWireLength: eight at a time in four 16-bit lanes,
// which cannot overflow (each lane gains at most 510 per eight bytes, 64 times at the most).
std::uint32_t ByteSum(const std::uint8_t* bytes, std::size_t n) noexcept {
  constexpr std::uint64_t kEvenBytes = 0x00FF00FF00FF00FFull;
  std::uint64_t lanes = 0;
  std::size_t k = 0;
  for (; k + 8 <= n; k += 8) {
    std::uint64_t v;
    std::memcpy(&v, bytes + k, sizeof v);
    lanes += (v & kEvenBytes) + ((v >> 8) & kEvenBytes);
  }
  auto sum = static_cast<std::uint32_t>((lanes * 0x0001000100010001ull) >> 48);
  for (; k < n; ++k) sum += bytes[k];
  return sum;
}
static_assert(kGarminMaxWireLength / 8 * 510 < 65536);

// State 5 with no DLE pending: the data bytes up to the next DLE (or to the end of the data, of
// the wire room or of `count`), each stored de-stuffed and as it came and summed, as DataByte
// would one at a time. Returns how many it took; 0 leaves the byte to DataByte.
std::size_t DataRun(ControlState& s, const std::uint8_t* bytes, std::size_t count) noexcept {
  if (s.dataCount < 0 || s.frameLength < 1 || s.dataCount >= s.payloadLength ||
      static_cast<std::size_t>(s.payloadLength) > kGarminMaxDataLength)
    return 0;
  const auto stored = static_cast<std::size_t>(s.dataCount);
  const auto wire = static_cast<std::size_t>(s.frameLength - 1);
  if (wire >= kGarminMaxWireLength) return 0;
  std::size_t n = std::min(
      {count, static_cast<std::size_t>(s.payloadLength) - stored, kGarminMaxWireLength - wire});
  if (const void* dle = std::memchr(bytes, kGarminDle, n); dle != nullptr)
    n = static_cast<std::size_t>(static_cast<const std::uint8_t*>(dle) - bytes);
  if (n == 0) return 0;
  std::memcpy(s.frameBuffer.data() + kGarminWireOffset + wire, bytes, n);
  std::memcpy(s.frameBuffer.data() + kGarminDataOffset + stored, bytes, n);
  s.computedChecksum += static_cast<std::int32_t>(ByteSum(bytes, n));
  s.frameLength += static_cast<std::int32_t>(n);
  s.dataCount += static_cast<std::int32_t>(n);
  s.frameState = s.dataCount == s.payloadLength ? kGarminAwaitChecksum : kGarminInData;
  return n;
}

// DLE then 51 or 52 starts a packet wherever it occurs, abandoning the one in progress.
void DetectStart(ControlState& s, std::uint8_t b) noexcept {
  if (s.garminStartDetector == 0) {
    if (b == kGarminDle) s.garminStartDetector = 1;
    return;
  }
  if (b == kGarminPvtId || b == kGarminMeasurementId) s.frameState = kGarminAwaitId;
  s.garminStartDetector = 0;
}

void PacketByte(ControlState& s, DecoderServices& out, std::uint8_t b) {
  switch (s.frameState) {
    case kGarminAwaitEndDle:
      if (b == kGarminDle) s.frameState = kGarminAwaitEtx;
      break;
    case kGarminAwaitEtx:
      s.frameState = b == kGarminEtx ? kGarminAwaitStartDle : kGarminAwaitEndDle;
      break;
    case kGarminAwaitStartDle:
      s.frameState = b == kGarminDle ? kGarminAwaitId : kGarminAwaitEndDle;
      break;
    case kGarminAwaitId:
      s.frameBuffer[0] = b;
      s.computedChecksum = b;
      s.frameState = kGarminAwaitSize;
      break;
    case kGarminAwaitSize:
      s.payloadLength = b;
      s.computedChecksum += b;
      s.frameLength = 1;
      s.dataCount = 0;
      s.frameState = kGarminInData;
      break;
    case kGarminInData:
    case kGarminInDataAfterDle:
      DataByte(s, out, b);
      break;
    case kGarminAwaitChecksum:
      ChecksumByte(s, out, b);
      break;
    default:
      AbandonPacket(s);
      break;
  }
}

}  // namespace

void GarminStream(ControlState& s, DecoderServices& out) noexcept {
  const std::size_t count = std::min<std::size_t>(s.bytesRead, s.gpsRxBuffer.size());
  if (count != 0) {
    s.idlePolls = 0;
    out.WriteRawStream(s.gpsRxBuffer.data(), count);
  } else if (++s.idlePolls > kIdlePollLimit) {
    s.idlePolls = 0;
    FireEmpty(out, kStatusNoData, s.echoDepth);
  }
  const std::uint8_t* const bytes = s.gpsRxBuffer.data();
  for (std::size_t i = 0; i < count;) {
    // Bytes that only the byte-wise machine would pass over or store are taken in runs; the
    // DLE bytes, and all bytes of the other states, go through it one by one.
    if (s.garminStartDetector == 0) {
      if (s.frameState == kGarminAwaitEndDle && bytes[i] != kGarminDle) {
        const void* dle = std::memchr(bytes + i, kGarminDle, count - i);
        if (dle == nullptr) break;
        i = static_cast<std::size_t>(static_cast<const std::uint8_t*>(dle) - bytes);
      } else if (s.frameState == kGarminInData) {
        const std::size_t n = DataRun(s, bytes + i, count - i);
        i += n;
        if (n != 0) continue;
      }
    }
    const std::uint8_t b = bytes[i++];
    DetectStart(s, b);
    PacketByte(s, out, b);
  }
}

void GarminPacket(ControlState& s, DecoderServices& out) noexcept {
  const std::uint8_t id = s.frameBuffer[0];
  const std::int32_t length = s.dataCount;
  const std::int32_t wireLength = s.frameLength - 1;
  if (length < 0 || static_cast<std::size_t>(length) > kGarminMaxDataLength ||
      wireLength < length || static_cast<std::size_t>(wireLength) > kGarminMaxWireLength)
    return;
  // Packets too short for the fields read are neither decoded nor recorded.
  if (id == kGarminPvtId) {
    if (static_cast<std::size_t>(length) < kGarminPvtLength) return;
  } else if (id == kGarminMeasurementId) {
    if (static_cast<std::size_t>(length) < kGarminMeasurementLength) return;
  } else {
    return;
  }
  const std::uint8_t* data = s.frameBuffer.data() + kGarminDataOffset;

  if (s.recording) RecordPacket(s, out, id, static_cast<std::size_t>(wireLength));

  if (id == kGarminMeasurementId) TakeMeasurements(s, data);

  s.messagesSinceFix = static_cast<std::int8_t>(s.messagesSinceFix + 1);
  s.fixTimeout = s.messagesSinceFix > (static_cast<std::int64_t>(s.recordInterval) + 1) * 10;
  if (id != kGarminPvtId && !s.fixTimeout) return;

  s.messagesSinceFix = 0;
  s.ticksSinceFix = 0;
  s.newFix = 1;
  if (s.fixTimeout) {
    FireEmpty(out, s.receiverStatus, s.echoDepth);  // the table is kept
    return;
  }

  std::memcpy(s.pvtRecord.data(), data, kGarminPvtLength);
  const double tow = ReadLeF64(data + kPvtTow);
  s.timeOfWeek = TruncateToInt32(tow * 100.0);
  if (IsIntervalSecond(tow, s.recordInterval)) ReportFix(s, out);
  state::ResetSignalTable(s);
}

}  // namespace kvora::gps
