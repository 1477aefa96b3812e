// SiRF receiver model. Frames: A0 A2, payload length (big-endian), payload, 15-bit sum of the
// payload (big-endian), B0 B3. Message layouts follow the SiRF binary protocol reference for
// the GSW2 firmware family; offsets below count from the message identifier.
#include "sim/sirf_model.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <numbers>

#include "bytes/byte_order.hpp"

namespace kvora::sim {

using namespace bytes;  // field writers, named by byte order

namespace {

constexpr std::uint8_t kStart1 = 0xA0;
constexpr std::uint8_t kStart2 = 0xA2;
constexpr std::uint8_t kEnd1 = 0xB0;
constexpr std::uint8_t kEnd2 = 0xB3;

constexpr std::uint8_t kMeasuredNavigation = 0x02;  // message 2
constexpr std::uint8_t kMeasuredTracker = 0x04;     // message 4
constexpr std::uint8_t kSoftwareVersion = 0x06;     // message 6
constexpr std::uint8_t kClockStatus = 0x07;         // message 7
constexpr std::uint8_t kCpuThroughput = 0x09;       // message 9
constexpr std::uint8_t kAck = 0x0B;                 // message 11
constexpr std::uint8_t kNack = 0x0C;                // message 12
constexpr std::uint8_t kVisibleList = 0x0D;         // message 13
constexpr std::uint8_t kNavLibMeasurement = 0x1C;   // message 28
constexpr std::uint8_t kGeodeticNavigation = 0x29;  // message 41

constexpr std::uint8_t kSwitchToNmea = 0x81;    // message 129
constexpr std::uint8_t kPollVersion = 0x84;     // message 132
constexpr std::uint8_t kDgpsSource = 0x85;      // message 133
constexpr std::uint8_t kModeControl = 0x88;     // message 136
constexpr std::uint8_t kDopMask = 0x89;         // message 137
constexpr std::uint8_t kDgpsControl = 0x8A;     // message 138
constexpr std::uint8_t kElevationMask = 0x8B;   // message 139
constexpr std::uint8_t kSetMessageRate = 0xA6;  // message 166

constexpr std::size_t kVersionTextBytes = 20;  // message 6: id + 20 bytes of text
// Message 2 has 29 bytes before its list of 12 PRNs, which makes 41; message 4 has 8 bytes before
// its 12 channel blocks of 15, which makes 188. These lengths are tied to kMaxChannels and must
// change with it.
constexpr std::size_t kMessage2Length = 41;
constexpr std::size_t kMessage4Length = 188;
constexpr std::size_t kMessage7Length = 20;
constexpr std::size_t kMessage9Length = 9;
constexpr std::size_t kMessage28Length = 56;
constexpr std::size_t kMessage41Length = 91;

// A frame whose whole second lies this far behind is not made any more: a caller that stops
// for minutes gets the latest seconds, not a flood.
constexpr std::int64_t kMaxCatchUpMs = 5000;
// Receiver millisecond counter at model time 0 (message 28 time tag): power-up a while ago.
constexpr std::uint32_t kTimeTagAtStartMs = 61250;

constexpr double kDeg = std::numbers::pi / 180.0;
constexpr double kL1Hz = 1575.42e6;

// Rounds, then saturates, since a plain cast to 16 bits would flip the sign of a large value. For
// velocities sent in eighths of a metre per second the upper limit is 4095.875 m/s.
std::int32_t Clamp16(double v) {
  return static_cast<std::int32_t>(std::clamp(std::lround(v), -32768L, 32767L));
}

bool KnownBaud(long baud) {
  return baud == 4800 || baud == 9600 || baud == 19200 || baud == 38400 || baud == 57600;
}

// Parses the decimal field at the start of `text` up to ',' or '*'; false when it is not one.
bool ParseField(std::string_view& text, long& value) {
  // "9600,8,1,0*" yields 9600 and leaves "8,1,0*". At most nine digits are taken, which fits a
  // 32-bit long; a tenth digit then fails the separator test. Signs are refused, and on failure
  // neither argument changes.
  std::size_t i = 0;
  long v = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i < 9) {
    v = v * 10 + (text[i] - '0');
    ++i;
  }
  if (i == 0 || i >= text.size() || (text[i] != ',' && text[i] != '*')) return false;
  value = v;
  text.remove_prefix(i + 1);
  return true;
}

}  // namespace

// The version is cut to the 20 bytes its reply has room for, and must be set before
// `halvesExchanged_`, which compares it. The first epoch is the start rounded up to a whole
// second: 1500 ms gives 2000, while 2000 stays 2000. The two seeds derived by xor keep the
// measurement noise and the C/N0 noise from running in step.
SirfReceiverModel::SirfReceiverModel(const SirfSettings& settings)
    : DeviceModel(settings.faults, settings.seed),
      receiver_(settings.trajectory, settings.startGpsMs,
                Physics{settings.clock, settings.codeNoiseM, settings.seed ^ 0x434F4445ULL,
                        settings.session}),
      version_(settings.version.substr(0, kVersionTextBytes)),
      halvesExchanged_(
          settings.doubleOrder == DoubleWordOrder::kHalvesExchanged ||
          (settings.doubleOrder == DoubleWordOrder::kFollowVersion && version_ == "231.000.000")),
      noise_(settings.seed ^ 0x5349524653494DULL),
      nextEpochGpsMs_((settings.startGpsMs + 999) / 1000 * 1000) {
  // What the receiver sends in binary before anyone configures it.
  rates_[kMeasuredNavigation] = 1;
  rates_[kMeasuredTracker] = 1;
  rates_[kCpuThroughput] = 1;
  rates_[kVisibleList] = 1;
  rates_[kGeodeticNavigation] = 1;
}

void SirfReceiverModel::Advance(std::int64_t nowMs) {
  const std::int64_t gpsNow = receiver_.StartGpsMs() + nowMs;
  // With the next epoch at 90000 ms and the time at 100700 ms, the gap is 10700, so work resumes
  // at 95000 and six epochs are made, 95 to 100 s. The jump only goes forward, which Receiver::At
  // needs, as it must be asked in increasing time.
  if (gpsNow - nextEpochGpsMs_ > kMaxCatchUpMs) {
    nextEpochGpsMs_ = (gpsNow - kMaxCatchUpMs) / 1000 * 1000;
  }
  while (nextEpochGpsMs_ <= gpsNow) {
    EmitEpoch(nextEpochGpsMs_);
    nextEpochGpsMs_ += 1000;
  }
}

void SirfReceiverModel::EmitEpoch(std::int64_t gpsMs) {
  const Epoch e = receiver_.At(gpsMs, navMaskTenths_ / 10.0);
  // Frames carry the epoch's own model time, not the time of the call, so seconds made while
  // catching up stay apart.
  const std::int64_t nowMs = gpsMs - receiver_.StartGpsMs();
  // NMEA mode sends its fixed set of sentences each second; the message rates apply to binary
  // only.
  if (!binary_) {
    EmitNmeaEpoch(e, nowMs);
    return;
  }
  const std::int64_t second = gpsMs / 1000;
  // A rate is a period in seconds, tested against GPS time and not against the moment it was set:
  // a rate of 5 sends on seconds divisible by 5. Zero means off and must be tested first, or the
  // remainder would divide by zero.
  auto due = [&](std::uint8_t id) { return rates_[id] != 0 && second % rates_[id] == 0; };
  // Order of a GSW2 epoch: measurements first, then navigation, tracker, clock, the rest.
  if (due(kNavLibMeasurement)) {
    for (int i = 0; i < e.sky.trackedCount; ++i) Message28(e, i, nowMs);
  }
  if (due(kMeasuredNavigation)) Message2(e, nowMs);
  if (due(kMeasuredTracker)) Message4(e, nowMs);
  if (due(kClockStatus)) Message7(e, nowMs);
  if (due(kCpuThroughput)) Message9(nowMs);
  if (due(kVisibleList)) Message13(e, nowMs);
  if (due(kGeodeticNavigation)) Message41(e, nowMs);
}

// Wraps a payload in 8 bytes of framing. The payload 84 00 becomes A0 A2 00 02 84 00 00 84 B0 B3.
// Replies to the host pass `periodic` false, which exempts them from the checksum fault here.
void SirfReceiverModel::EmitFrame(const std::uint8_t* payload, std::size_t length,
                                  std::int64_t nowMs, bool periodic) {
  std::array<std::uint8_t, kSirfMaxPayload + 8> frame{};
  // Must come before the copy below, as the frame buffer holds no more than kSirfMaxPayload bytes
  // of payload.
  if (length == 0 || length > kSirfMaxPayload) return;
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < length; ++i) sum += payload[i];
  sum &= 0x7FFF;
  // The amount added runs from 1 to 0x7FFE and the sum is kept modulo 0x8000, so the result cannot
  // land on the right checksum again.
  if (periodic && CorruptChecksum()) sum = (sum + 1 + rng_.Below(0x7FFE)) & 0x7FFF;
  frame[0] = kStart1;
  frame[1] = kStart2;
  PutBe16(&frame[2], static_cast<std::uint32_t>(length));
  std::memcpy(&frame[4], payload, length);
  PutBe16(&frame[4 + length], sum);
  frame[6 + length] = kEnd1;
  frame[7 + length] = kEnd2;
  Emit(std::span<const std::uint8_t>(frame.data(), length + 8), nowMs, periodic);
}

// 1.0 is 3F F0 00 00 00 00 00 00 in big-endian order and goes out as 00 00 00 00 3F F0 00 00 when
// the halves are exchanged. The bytes inside each half keep their order.
void SirfReceiverModel::PutDouble(std::uint8_t* p, double v) const noexcept {
  PutBeF64(p, v);
  if (halvesExchanged_) {
    // SiRF GSW2 2.3.x firmware (version 231.000.000) sends the two 32-bit words of its doubles
    // low word first; the control puts them back in order when it records message 28.
    std::uint8_t t[4];
    std::memcpy(t, p, 4);
    std::memmove(p, p + 4, 4);
    std::memcpy(p + 4, t, 4);
  }
}

std::uint8_t SirfReceiverModel::Cn0Sample(double cn0DbHz) noexcept {
  // Spreads the level by up to 1 dB either way, so 45 gives samples from 44 to 46. Each call
  // advances `noise_`, so the values depend on which messages were made before.
  const double v = cn0DbHz + (noise_.Unit() - 0.5) * 2.0;
  return static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 60L));
}

// The position comes from the receiver's fix and so carries the session's errors, while the
// velocity is that of the trajectory itself. With fewer than four satellites used, mode 1 drops to
// 0 but the position is still filled in.
void SirfReceiverModel::Message2(const Epoch& e, std::int64_t nowMs) {
  std::array<std::uint8_t, kMessage2Length> p{};
  p[0] = kMeasuredNavigation;
  PutBeS32(&p[1], static_cast<std::int32_t>(std::lround(e.fix.position.xM)));  // X, m
  PutBeS32(&p[5], static_cast<std::int32_t>(std::lround(e.fix.position.yM)));  // Y, m
  PutBeS32(&p[9], static_cast<std::int32_t>(std::lround(e.fix.position.zM)));  // Z, m
  PutBeS16(&p[13], Clamp16(e.where.velocity.xM * 8.0));                        // vX, m/s x 8
  PutBeS16(&p[15], Clamp16(e.where.velocity.yM * 8.0));
  PutBeS16(&p[17], Clamp16(e.where.velocity.zM * 8.0));
  p[19] = e.sky.usedCount >= 4 ? 0x04 : 0x00;  // mode 1: Kalman solution, more than 3 SVs
  // Sent in fifths: an HDOP of 1.2 becomes 6. Values above 51 saturate at 255 instead of wrapping
  // to a small, good-looking figure.
  p[20] = static_cast<std::uint8_t>(std::clamp(std::lround(e.sky.hdop * 5.0), 0L, 255L));
  p[21] = 0x00;                                                    // mode 2
  PutBe16(&p[22], static_cast<std::uint32_t>(e.week % 1024));      // week, 10 bits as sent
  PutBe32(&p[24], static_cast<std::uint32_t>(e.towMs / 10));       // TOW, 1/100 s
  p[28] = static_cast<std::uint8_t>(e.sky.usedCount);              // SVs in fix
  // Relies on the satellites used in the fix being the first `usedCount` entries of `tracked`.
  // Message 41 and the GSA sentence count on the same order.
  for (int i = 0; i < e.sky.usedCount && i < kMaxChannels; ++i) {  // PRNs, channels 1..12
    p[29 + static_cast<std::size_t>(i)] =
        static_cast<std::uint8_t>(e.sky.tracked[static_cast<std::size_t>(i)].prn);
  }
  EmitFrame(p.data(), p.size(), nowMs, true);
}

// The length is fixed: channels without a satellite keep their zero bytes, and `trackedCount` must
// not exceed kMaxChannels or the blocks would run past the array.
void SirfReceiverModel::Message4(const Epoch& e, std::int64_t nowMs) {
  std::array<std::uint8_t, kMessage4Length> p{};
  p[0] = kMeasuredTracker;
  PutBe16(&p[1], static_cast<std::uint32_t>(e.week % 1024));  // week
  PutBe32(&p[3], static_cast<std::uint32_t>(e.towMs / 10));   // TOW, 1/100 s
  p[7] = kMaxChannels;                                        // channels
  for (int i = 0; i < e.sky.trackedCount; ++i) {
    const SatelliteView& v = e.sky.tracked[static_cast<std::size_t>(i)];
    std::uint8_t* c = &p[8 + 15 * static_cast<std::size_t>(i)];
    c[0] = static_cast<std::uint8_t>(v.prn);
    c[1] = static_cast<std::uint8_t>(std::lround(v.azimuthDeg / 1.5) % 240);  // az x 2/3
    // The unit is 1.5 degrees, so a full circle is 240. An azimuth of 359.5 rounds to 240, which
    // the remainder turns into 0.
    c[2] = static_cast<std::uint8_t>(std::lround(v.elevationDeg * 2.0));      // el x 2
    PutBe16(&c[3], 0x00BF);  // state: acquired, carrier and code locked, bit and frame sync
    for (int k = 0; k < 10; ++k) c[5 + k] = Cn0Sample(v.cn0DbHz);  // C/N0 per 100 ms
  }
  EmitFrame(p.data(), p.size(), nowMs, true);
}

// The week goes out in full here, unlike messages 2 and 4, which fold it to 10 bits.
void SirfReceiverModel::Message7(const Epoch& e, std::int64_t nowMs) {
  std::array<std::uint8_t, kMessage7Length> p{};
  p[0] = kClockStatus;
  PutBe16(&p[1], static_cast<std::uint32_t>(e.week));        // extended week
  PutBe32(&p[3], static_cast<std::uint32_t>(e.towMs / 10));  // TOW, 1/100 s
  p[7] = static_cast<std::uint8_t>(e.sky.usedCount);         // SVs
  // A clock 57 ppm fast gives about 89,799 Hz. The cast to unsigned keeps the bit pattern of a
  // negative drift, so a reader taking the field as signed gets it back.
  PutBe32(&p[8], static_cast<std::uint32_t>(std::lround(e.clockDriftSps * kL1Hz)));  // drift, Hz
  PutBe32(&p[12], static_cast<std::uint32_t>(std::lround(e.clockBiasS * 1e9)));      // bias, ns
  PutBe32(&p[16], static_cast<std::uint32_t>(e.towMs));  // estimated GPS time, ms
  EmitFrame(p.data(), p.size(), nowMs, true);
}

// The load figures are random within fixed bands and measure nothing. They draw from the generator
// that also feeds the C/N0 samples, so switching this message on or off changes those samples in
// later messages.
void SirfReceiverModel::Message9(std::int64_t nowMs) {
  std::array<std::uint8_t, kMessage9Length> p{};
  p[0] = kCpuThroughput;
  PutBe16(&p[1], 180 + noise_.Below(40));  // segment statistics maximum, x 186
  PutBe16(&p[3], 40 + noise_.Below(20));   // segment statistics latency
  PutBe16(&p[5], 90 + noise_.Below(10));   // average tracker time
  PutBe16(&p[7], 350 + noise_.Below(60));  // last millisecond
  EmitFrame(p.data(), p.size(), nowMs, true);
}

// Unlike message 4, this one is only as long as its list: 7 satellites make 2 + 35 = 37 bytes.
void SirfReceiverModel::Message13(const Epoch& e, std::int64_t nowMs) {
  std::array<std::uint8_t, 2 + 5 * kMaxChannels> p{};
  p[0] = kVisibleList;
  p[1] = static_cast<std::uint8_t>(e.sky.trackedCount);  // visible satellites
  for (int i = 0; i < e.sky.trackedCount; ++i) {
    const SatelliteView& v = e.sky.tracked[static_cast<std::size_t>(i)];
    std::uint8_t* c = &p[2 + 5 * static_cast<std::size_t>(i)];
    c[0] = static_cast<std::uint8_t>(v.prn);
    // The remainder is taken after rounding, so 359.7 becomes 0 and not 360.
    PutBeS16(&c[1], static_cast<std::int32_t>(std::lround(v.azimuthDeg)) % 360);  // az, degrees
    PutBeS16(&c[3], static_cast<std::int32_t>(std::lround(v.elevationDeg)));      // el, degrees
  }
  EmitFrame(p.data(), 2 + 5 * static_cast<std::size_t>(e.sky.trackedCount), nowMs, true);
}

void SirfReceiverModel::Message28(const Epoch& e, int channel, std::int64_t nowMs) {
  const SatelliteView& v = e.sky.tracked[static_cast<std::size_t>(channel)];
  const Measurement& m = e.measurements[static_cast<std::size_t>(channel)];
  std::array<std::uint8_t, kMessage28Length> p{};
  p[0] = kNavLibMeasurement;
  p[1] = static_cast<std::uint8_t>(channel);
  // Milliseconds on a counter of its own, so 10 s into the run it reads 71250. It follows the
  // model's time and leaves out the clock bias.
  PutBe32(&p[2], kTimeTagAtStartMs +
                     static_cast<std::uint32_t>(e.gpsMs - receiver_.StartGpsMs()));  // time tag
  p[6] = static_cast<std::uint8_t>(v.prn);
  // This is the time the receiver's clock shows, ahead of GPS time by the bias: a bias of 20 ms at
  // 100 s of the week gives 100.020. The pseudorange contains c times the same bias, so the two
  // must be sent from one epoch to agree.
  PutDouble(&p[7], static_cast<double>(e.towMs) / 1000.0 + e.clockBiasS);  // GPS software time
  PutDouble(&p[15], m.pseudorangeM);                                       // pseudorange, m
  PutBeF32(&p[23], static_cast<float>(m.dopplerMps));                      // carrier freq., m/s
  PutDouble(&p[27], m.carrierPhaseM);                                      // carrier phase, m
  // Held at 65535 after about 65 s of tracking; if it wrapped to a small number, a reader could
  // take it for a fresh lock.
  PutBe16(&p[35], std::min<std::uint32_t>(m.timeInTrackMs, 0xFFFF));       // time in track, ms
  p[37] = 0x1F;  // sync flags: acquired, carrier, bit, subframe sync, phase valid
  for (int k = 0; k < 10; ++k) p[38 + static_cast<std::size_t>(k)] = Cn0Sample(v.cn0DbHz);
  PutBe16(&p[48], 1000);  // delta range interval, ms
  PutBe16(&p[50], 500);   // mean delta range time, ms
  PutBeS16(&p[52], 0);    // extrapolation time
  p[54] = 0;              // phase error count
  p[55] = 0;              // low power count
  EmitFrame(p.data(), p.size(), nowMs, true);
}

// Fields not written below stay zero from the array's initialisation. The fix is marked valid from
// four used satellites on, the same limit as in message 2 and the NMEA sentences.
void SirfReceiverModel::Message41(const Epoch& e, std::int64_t nowMs) {
  std::array<std::uint8_t, kMessage41Length> p{};
  const CivilTime utc = UtcFromGpsMs(e.gpsMs);
  const bool valid = e.sky.usedCount >= 4;
  p[0] = kGeodeticNavigation;
  PutBe16(&p[1], valid ? 0x0000 : 0x0001);                // navigation valid
  PutBe16(&p[3], valid ? 0x0004 : 0x0000);                // navigation type: more than 3 SVs, KF
  PutBe16(&p[5], static_cast<std::uint32_t>(e.week));     // extended week
  PutBe32(&p[7], static_cast<std::uint32_t>(e.towMs));    // TOW, ms
  PutBe16(&p[11], static_cast<std::uint32_t>(utc.year));  // UTC
  p[13] = static_cast<std::uint8_t>(utc.month);
  p[14] = static_cast<std::uint8_t>(utc.day);
  p[15] = static_cast<std::uint8_t>(utc.hour);
  p[16] = static_cast<std::uint8_t>(utc.minute);
  PutBe16(&p[17], static_cast<std::uint32_t>(utc.second * 1000 + utc.millisecond));
  std::uint32_t satellites = 0;  // one bit per PRN used, bit 0 = PRN 1
  for (int i = 0; i < e.sky.usedCount; ++i) {
    // PRN 5 sets bit 4, or 0x10. The mask keeps the shift below 32, beyond which it would be
    // undefined.
    satellites |= 1u << ((e.sky.tracked[static_cast<std::size_t>(i)].prn - 1) & 31);
  }
  PutBe32(&p[19], satellites);
  const double latDeg = e.fix.geodetic.latRad / kDeg;
  const double lonDeg = e.fix.geodetic.lonRad / kDeg;
  PutBeS32(&p[23], static_cast<std::int32_t>(std::lround(latDeg * 1e7)));  // lat, deg x 1e7
  PutBeS32(&p[27], static_cast<std::int32_t>(std::lround(lonDeg * 1e7)));  // lon, deg x 1e7
  PutBeS32(&p[31], static_cast<std::int32_t>(std::lround(e.fix.geodetic.heightM * 100)));
  // The separation is -5 m, so subtracting it raises the height: 10 m above the ellipsoid is sent
  // as 1500 cm above mean sea level.
  PutBeS32(&p[35], static_cast<std::int32_t>(
                       std::lround((e.fix.geodetic.heightM - kGeoidSeparationM) * 100)));
  p[39] = 21;  // map datum: WGS 84
  const double speed = std::hypot(e.where.eastMps, e.where.northMps);
  // East comes first, so the angle runs clockwise from north. Motion due west gives -90, which the
  // next step turns into 270.
  double course = std::atan2(e.where.eastMps, e.where.northMps) / kDeg;
  if (course < 0) course += 360.0;
  PutBe16(&p[40], static_cast<std::uint32_t>(std::lround(speed * 100)));       // SOG, cm/s
  PutBe16(&p[42], static_cast<std::uint32_t>(std::lround(course * 100)));      // COG, deg x 100
  PutBeS16(&p[46], Clamp16(e.where.upMps * 100));                              // climb, cm/s
  // Both error estimates come from the geometry alone, at 4 m per unit of HDOP and 6 m per unit of
  // VDOP: an HDOP of 1.2 gives 480 cm. The session's errors and the code noise do not enter.
  PutBe32(&p[50], static_cast<std::uint32_t>(std::lround(e.sky.hdop * 400)));  // EHPE, cm
  PutBe32(&p[54], static_cast<std::uint32_t>(std::lround(e.sky.vdop * 600)));  // EVPE, cm
  PutBeS32(&p[64], static_cast<std::int32_t>(std::lround(e.clockBiasS * kSpeedOfLightMps * 100)));
  PutBeS32(&p[72], static_cast<std::int32_t>(
                       std::lround(e.clockDriftSps * kSpeedOfLightMps * 100)));  // drift, cm/s
  // Whole metres, from the speed at this epoch times the time since the start: 5 m/s at 120 s
  // gives 600. No running total is kept between epochs.
  PutBe32(&p[80], static_cast<std::uint32_t>(std::lround(
                      speed * static_cast<double>(e.gpsMs - receiver_.StartGpsMs()) / 1000.0)));
  p[88] = static_cast<std::uint8_t>(e.sky.usedCount);
  p[89] = static_cast<std::uint8_t>(std::clamp(std::lround(e.sky.hdop * 5.0), 0L, 255L));
  EmitFrame(p.data(), p.size(), nowMs, true);
}

// `length` counts the text before the checksum is added. `buffer` must have the full kCapacity
// bytes, because the sentence is finished in place.
void SirfReceiverModel::EmitSentence(char* buffer, std::size_t length, std::int64_t nowMs) {
  constexpr std::size_t kCapacity = kNmeaMaxSentence + 16;
  const std::size_t n = FinishNmeaSentence(buffer, kCapacity, length);
  if (n == 0) return;
  // A finished sentence ends in two checksum digits, CR and LF, so this is the last digit. A 0
  // becomes 1 and anything else becomes 0, so the digit always changes.
  if (CorruptChecksum()) buffer[n - 3] = buffer[n - 3] == '0' ? '1' : '0';
  Emit(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(buffer), n), nowMs,
       true);
}

void SirfReceiverModel::EmitNmeaEpoch(const Epoch& e, std::int64_t nowMs) {
  constexpr std::size_t kCapacity = kNmeaMaxSentence + 16;
  const CivilTime utc = UtcFromGpsMs(e.gpsMs);
  char lat[16], lon[16];
  char ns = 'N', ew = 'E';
  FormatNmeaAngle(lat, sizeof lat, e.fix.geodetic.latRad / kDeg, 2, 'N', 'S', ns);
  FormatNmeaAngle(lon, sizeof lon, e.fix.geodetic.lonRad / kDeg, 3, 'E', 'W', ew);
  const bool valid = e.sky.usedCount >= 4;
  // Capped so that the text keeps at most two digits before the point, however poor the geometry.
  const double hdop = std::min(e.sky.hdop, 99.9);
  char s[kCapacity];

  int n = std::snprintf(
      s, sizeof s, "$GPGGA,%02d%02d%02d.%03d,%s,%c,%s,%c,%d,%02d,%.1f,%.1f,M,%.1f,M,,0000",
      utc.hour, utc.minute, utc.second, utc.millisecond, lat, ns, lon, ew, valid ? 1 : 0,
      e.sky.usedCount, hdop, e.fix.geodetic.heightM - kGeoidSeparationM, kGeoidSeparationM);
  // snprintf returns the length it wanted to write, so a value that reaches the buffer size means
  // the text was cut; such a sentence is dropped instead of being sent with a checksum that fits
  // the cut text.
  if (n > 0 && static_cast<std::size_t>(n) < sizeof s)
    EmitSentence(s, static_cast<std::size_t>(n), nowMs);

  n = std::snprintf(s, sizeof s, "$GPGSA,A,%c", valid ? '3' : '1');
  // GSA has a fixed number of PRN fields, so unused ones are sent as bare commas; leaving them out
  // would shift the DOP values that follow.
  for (int i = 0; i < kMaxChannels && n > 0 && static_cast<std::size_t>(n) < sizeof s; ++i) {
    const std::size_t at = static_cast<std::size_t>(n);
    n += i < e.sky.usedCount ? std::snprintf(s + at, sizeof s - at, ",%02d",
                                             e.sky.tracked[static_cast<std::size_t>(i)].prn)
                             : std::snprintf(s + at, sizeof s - at, ",");
  }
  if (n > 0 && static_cast<std::size_t>(n) < sizeof s) {
    const std::size_t at = static_cast<std::size_t>(n);
    n += std::snprintf(s + at, sizeof s - at, ",%.1f,%.1f,%.1f", std::min(e.sky.pdop, 99.9), hdop,
                       std::min(e.sky.vdop, 99.9));
    if (static_cast<std::size_t>(n) < sizeof s) EmitSentence(s, static_cast<std::size_t>(n), nowMs);
  }

  // A knot is 1852 m per hour, so 10 m/s gives 19.4.
  const double knots = std::hypot(e.where.eastMps, e.where.northMps) * 3600.0 / 1852.0;
  double course = std::atan2(e.where.eastMps, e.where.northMps) / kDeg;
  if (course < 0) course += 360.0;
  n = std::snprintf(s, sizeof s,
                    "$GPRMC,%02d%02d%02d.%03d,%c,%s,%c,%s,%c,%.1f,%.1f,%02d%02d%02d,,,A", utc.hour,
                    utc.minute, utc.second, utc.millisecond, valid ? 'A' : 'V', lat, ns, lon, ew,
                    knots, course, utc.day, utc.month, utc.year % 100);
  if (n > 0 && static_cast<std::size_t>(n) < sizeof s)
    EmitSentence(s, static_cast<std::size_t>(n), nowMs);
}

void SirfReceiverModel::Accept(std::span<const std::uint8_t> fromHost, std::int64_t nowMs) {
  for (const std::uint8_t b : fromHost) {
    // The mode is tested for each byte because a command can change it halfway through a buffer:
    // bytes that follow the line switching to binary go straight to the frame parser.
    if (binary_) {
      AcceptBinaryByte(b, nowMs);
    } else {
      AcceptNmeaByte(static_cast<char>(b));
    }
  }
}

void SirfReceiverModel::AcceptNmeaByte(char c) {
  // A dollar sign starts afresh even inside a sentence, so a cut-off line does not spoil the next
  // one. It is stored as well, since the line handler looks for it.
  if (c == '$') {
    inSentence_ = true;
    lineLength_ = 0;
  }
  if (!inSentence_) return;
  // Either character ends the line. After CR LF the LF arrives outside a sentence and is ignored,
  // so the line is handled once.
  if (c == '\r' || c == '\n') {
    inSentence_ = false;
    HandleNmeaLine();
    return;
  }
  if (lineLength_ == line_.size()) {  // longer than any sentence: not one
    inSentence_ = false;
    return;
  }
  line_[lineLength_++] = c;
}

// Acts on the serial port command alone; other sentences, and those with a bad checksum, are
// dropped without an answer. "$PSRF100,0,38400,8,1,0" with its checksum selects binary at 38400
// baud, while a first field of 1 stays in NMEA and changes only the speed.
void SirfReceiverModel::HandleNmeaLine() {
  std::string_view line(line_.data(), lineLength_);
  constexpr std::string_view kSetSerialPort = "$PSRF100,";
  if (!line.starts_with(kSetSerialPort) || !NmeaChecksumValid(line)) return;
  line.remove_prefix(kSetSerialPort.size());
  long protocol = 0, baud = 0, dataBits = 0, stopBits = 0, parity = 0;
  if (!ParseField(line, protocol) || !ParseField(line, baud) || !ParseField(line, dataBits) ||
      !ParseField(line, stopBits) || !ParseField(line, parity)) {
    return;
  }
  // ParseField yields no negative numbers, so this leaves 0 and 1 as protocols. Everything is
  // checked before the first member changes, so a refused command has no effect.
  if (protocol > 1 || !KnownBaud(baud) || dataBits != 8 || stopBits != 1 || parity != 0) return;
  baudRate_ = static_cast<int>(baud);
  if (protocol == 0) {
    binary_ = true;
    // Drops what an earlier binary period may have left half read, so the parser begins by looking
    // for a start byte.
    frameState_ = FrameState::kIdle;
    Note("sirf: switched to SiRF binary at %d baud", baudRate_);
  } else {
    Note("sirf: NMEA at %d baud", baudRate_);
  }
}

// Takes one byte per call and keeps its place in members, so a frame may arrive split over many
// reads.
void SirfReceiverModel::AcceptBinaryByte(std::uint8_t b, std::int64_t nowMs) {
  switch (frameState_) {
    case FrameState::kIdle:
      if (b == kStart1) frameState_ = FrameState::kSawA0;
      break;
    case FrameState::kSawA0:
      // A repeated A0 may itself be the real start, so A0 A0 A2 still opens a frame.
      frameState_ = b == kStart2 ? FrameState::kLengthHigh
                                 : (b == kStart1 ? FrameState::kSawA0 : FrameState::kIdle);
      break;
    case FrameState::kLengthHigh:
      hostLength_ = static_cast<std::size_t>(b) << 8;
      frameState_ = FrameState::kLengthLow;
      break;
    case FrameState::kLengthLow:
      hostLength_ |= b;
      hostStored_ = 0;
      hostChecksum_ = 0;
      // A payload too big for the buffer but within 1023 bytes is counted through without being
      // stored. The parser thus stays in step and does not mistake payload bytes for the start of
      // a frame.
      hostOversize_ = hostLength_ > hostPayload_.size();
      // Real receivers take lengths up to 1023; a zero or larger one is no frame.
      frameState_ =
          hostLength_ == 0 || hostLength_ > 1023 ? FrameState::kIdle : FrameState::kPayload;
      break;
    case FrameState::kPayload:
      if (!hostOversize_) hostPayload_[hostStored_] = b;
      hostChecksum_ += b;
      if (++hostStored_ == hostLength_) frameState_ = FrameState::kChecksumHigh;
      break;
    case FrameState::kChecksumHigh:
      // The sent checksum is folded into the sum by exclusive or: a sum of 0x0084 against the
      // bytes 00 84 ends at zero. A sent value with its top bit set never matches, as the sum has
      // only 15 bits.
      hostChecksum_ = (hostChecksum_ & 0x7FFF) ^ (static_cast<std::uint32_t>(b) << 8);
      frameState_ = FrameState::kChecksumLow;
      break;
    case FrameState::kChecksumLow:
      hostChecksum_ ^= b;  // zero when the sent checksum matched the sum
      frameState_ = FrameState::kEndB0;
      break;
    case FrameState::kEndB0:
      frameState_ = b == kEnd1 ? FrameState::kEndB3 : FrameState::kIdle;
      break;
    case FrameState::kEndB3:
      frameState_ = FrameState::kIdle;
      // All three conditions are needed before the payload is used. A frame that fails gets no
      // reply, not even a NACK, which is kept for intact messages the model cannot take.
      if (b == kEnd2 && hostChecksum_ == 0 && !hostOversize_) HandleHostMessage(nowMs);
      break;
  }
}

// The parser lets no empty frame through, so the identifier is always there. Bytes past
// `hostLength_` may be left over from an earlier message, hence the length tests before the fields
// are read.
void SirfReceiverModel::HandleHostMessage(std::int64_t nowMs) {
  const std::uint8_t id = hostPayload_[0];
  const std::uint8_t* p = hostPayload_.data();
  const std::size_t n = hostLength_;
  bool ok = true;
  switch (id) {
    case kPollVersion: {
      std::array<std::uint8_t, 1 + kVersionTextBytes> reply{};
      reply[0] = kSoftwareVersion;
      // Text shorter than 20 bytes is followed by zeros from the array's initialisation. The
      // version reply is itself the answer, so no ACK is sent after it.
      std::memcpy(&reply[1], version_.data(), version_.size());
      EmitFrame(reply.data(), reply.size(), nowMs, false);
      ++pollsAnswered_;
      Note("sirf: version poll answered with \"%s\"", version_.c_str());
      return;
    }
    case kSetMessageRate:
      // Mode 0 sets one message; mode 2 sets all. Polls and debug modes are not modelled.
      if (n < 4) {
        ok = false;
      } else if (p[1] == 0) {
        // The payload A6 00 1C 01 asks for message 28 every second; a last byte of 0 turns it off.
        // The change takes effect at the next epoch made.
        rates_[p[2]] = p[3];
      } else if (p[1] == 2) {
        for (const std::uint8_t m :
             {kMeasuredNavigation, kMeasuredTracker, kClockStatus, kCpuThroughput, kVisibleList,
              kNavLibMeasurement, kGeodeticNavigation}) {
          rates_[m] = p[3];
        }
      }
      break;
    case kElevationMask:
      if (n < 5) {
        ok = false;
      } else {
        // The cast gives the two bytes their sign: 75 is 7.5 degrees and FF CE is -5.0. The mask
        // decides which satellites the next epoch's fix uses.
        navMaskTenths_ =
            static_cast<std::int16_t>(bytes::ReadBeU16(&p[3]));  // navigation mask, 0.1 deg
        Note("sirf: navigation elevation mask %.1f degrees", navMaskTenths_ / 10.0);
      }
      break;
    case kDgpsSource:
    case kModeControl:
    case kDopMask:
    case kDgpsControl:
      break;  // taken; nothing in the model depends on them
    case kSwitchToNmea: {
      // Baud rate in the last two bytes of the 24-byte message.
      const long baud = n >= 24 ? static_cast<long>(bytes::ReadBeU16(&p[22])) : 4800;
      std::array<std::uint8_t, 2> ack = {kAck, id};
      // The ACK is framed in binary and queued before the mode changes, so it goes out ahead of
      // the first NMEA sentence.
      EmitFrame(ack.data(), ack.size(), nowMs, false);
      binary_ = false;
      inSentence_ = false;
      // A speed outside the known set falls back to 4800, but the switch to NMEA still happens.
      baudRate_ = KnownBaud(baud) ? static_cast<int>(baud) : 4800;
      Note("sirf: switched to NMEA at %d baud", baudRate_);
      return;
    }
    default:
      ok = false;
      break;
  }
  // The reply names the message it answers: 0B A6 accepts a rate request, 0C A6 refuses one that
  // was too short.
  std::array<std::uint8_t, 2> reply = {ok ? kAck : kNack, id};
  EmitFrame(reply.data(), reply.size(), nowMs, false);
}

}  // namespace kvora::sim
