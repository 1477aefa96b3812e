// Garmin receiver model. Packets: DLE, identifier, size, data, checksum (two's complement of
// the sum of identifier, size and data), DLE, ETX; every DLE among size, data and checksum is
// sent twice, as the Garmin device interface prescribes. Fields little-endian IEEE 754.
#include "sim/garmin_model.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "bytes/byte_order.hpp"

namespace kvora::sim {

using namespace bytes;  // field writers, named by byte order

namespace {

constexpr std::uint8_t kDle = 0x10;
constexpr std::uint8_t kEtx = 0x03;

constexpr std::size_t kPvtBytes = 64;
constexpr std::size_t kMeasurementBytes = 10 + kMaxChannels * 18;  // 226
constexpr std::size_t kMaxPacketData = 255;
// DLE, id, size and checksum doubled at worst, data doubled at worst, DLE, ETX.
constexpr std::size_t kMaxPacketBytes = 2 + 2 + 2 * kMaxPacketData + 2 + 2;

// Command 93 is acknowledged at once; the records header follows after this long, so that
// it arrives in the host's second (empty) exchange, as with the handheld receivers.
constexpr std::int64_t kHeaderDelayMs = 150;
// A transfer that the host leaves hanging this long is given up and the periodic packets
// resume.
constexpr std::int64_t kTransferTimeoutMs = 5000;
constexpr std::int64_t kMaxCatchUpMs = 5000;
constexpr double kCycleCountStart = 2147483648.0;

// Days from the GPS epoch to 1989-12-31, the origin of Garmin's day count.
constexpr std::int64_t kGarminDayZero = DaysFromCivil(1989, 12, 31) - kGpsEpochDays;  // 3647

std::uint8_t AckedId(const std::uint8_t* data, std::size_t size) {
  // The control sends 00 id; Garmin units send id 00. Either way the non-zero byte names it.
  if (size == 0) return 0;
  if (data[0] != 0 || size == 1) return data[0];
  return data[1];
}

}  // namespace

GarminReceiverModel::GarminReceiverModel(const GarminSettings& settings)
    : DeviceModel(settings.faults, settings.seed),
      receiver_(settings.trajectory, settings.startGpsMs,
                Physics{settings.clock, settings.codeNoiseM, settings.seed ^ 0x434F4445ULL,
                        settings.session}),
      noise_(settings.seed ^ 0x4741524D494EULL),
      records_(std::clamp(settings.records, 0, kGarminMaxRecords)),
      nextEpochGpsMs_((settings.startGpsMs + 999) / 1000 * 1000) {}

void GarminReceiverModel::Advance(std::int64_t nowMs) {
  if (transfer_ == Transfer::kHeaderPending && nowMs >= headerDueMs_) SendRecordsHeader(nowMs);
  if (transfer_ != Transfer::kIdle && nowMs - lastHostPacketMs_ > kTransferTimeoutMs) {
    Note("garmin: transfer abandoned by the host after %d records", recordsSent_);
    transfer_ = Transfer::kIdle;
  }
  const std::int64_t gpsNow = receiver_.StartGpsMs() + nowMs;
  if (gpsNow - nextEpochGpsMs_ > kMaxCatchUpMs) {
    nextEpochGpsMs_ = (gpsNow - kMaxCatchUpMs) / 1000 * 1000;
  }
  while (nextEpochGpsMs_ <= gpsNow) {
    // The receiver holds its own packets while a transfer is under way: the host takes each
    // reply's second byte as the packet identifier.
    if (transfer_ == Transfer::kIdle && pvtOn_) EmitEpoch(nextEpochGpsMs_);
    nextEpochGpsMs_ += 1000;
  }
}

void GarminReceiverModel::EmitEpoch(std::int64_t gpsMs) {
  const Epoch e = receiver_.At(gpsMs, kTrackMaskDeg);
  const std::int64_t nowMs = gpsMs - receiver_.StartGpsMs();
  const double towS = static_cast<double>(e.towMs) / 1000.0;

  // Packet 52 first, so that the week is known when the fix arrives.
  std::array<std::uint8_t, kMeasurementBytes> m{};
  PutLeF64(&m[0], towS + e.clockBiasS);  // receiver time of week, s
  PutLeS16(&m[8], e.week);               // GPS week
  for (int i = 0; i < kMaxChannels; ++i) {
    std::uint8_t* c = &m[10 + 18 * static_cast<std::size_t>(i)];
    if (i >= e.sky.trackedCount) {
      c[16] = 0xFF;  // empty channel: no satellite, not valid
      continue;
    }
    const SatelliteView& v = e.sky.tracked[static_cast<std::size_t>(i)];
    const Measurement& s = e.measurements[static_cast<std::size_t>(i)];
    // The accumulated count runs against the range (it integrates the Doppler shift) and starts
    // mid-scale, so that it never wraps below zero.
    const double accumulated = kCycleCountStart - s.carrierCycles;
    const double cycles = std::floor(accumulated);
    PutLe32(&c[0], static_cast<std::uint32_t>(static_cast<std::int64_t>(cycles)));  // cycles
    PutLeF64(&c[4], s.pseudorangeM);                                                // pr, m
    PutLe16(&c[12], static_cast<std::uint32_t>((accumulated - cycles) * 2048.0));   // phase
    c[14] = 0;                                                                      // slip detected
    c[15] = static_cast<std::uint8_t>(std::lround(v.cn0DbHz + noise_.Unit() - 0.5));  // SNR
    c[16] = static_cast<std::uint8_t>(v.prn - 1);  // satellite number, PRN less one
    c[17] = 1;                                     // valid
  }
  EmitPacket(kGarminMeasurement, m.data(), m.size(), nowMs, PacketKind::kPeriodic);

  std::array<std::uint8_t, kPvtBytes> p{};
  const double eph = 2.0 * 2.5 * std::min(e.sky.hdop, 99.0);  // 2-sigma, 2.5 m range error
  const double epv = 2.0 * 2.5 * std::min(e.sky.vdop, 99.0);
  const int fix = e.sky.usedCount >= 4 ? 3 : (e.sky.usedCount == 3 ? 2 : 1);  // 3D, 2D, none
  PutLeF32(&p[0], static_cast<float>(e.fix.geodetic.heightM));  // altitude, ellipsoid, m
  PutLeF32(&p[4], static_cast<float>(std::hypot(eph, epv)));    // epe, m
  PutLeF32(&p[8], static_cast<float>(eph));                     // eph, m
  PutLeF32(&p[12], static_cast<float>(epv));                    // epv, m
  PutLeS16(&p[16], fix);                                        // fix type
  PutLeF64(&p[18], towS);                                       // time of week, s
  PutLeF64(&p[26], e.fix.geodetic.latRad);                      // latitude, rad
  PutLeF64(&p[34], e.fix.geodetic.lonRad);                      // longitude, rad
  PutLeF32(&p[42], static_cast<float>(e.where.eastMps + (noise_.Unit() - 0.5) * 0.04));
  PutLeF32(&p[46], static_cast<float>(e.where.northMps + (noise_.Unit() - 0.5) * 0.04));
  PutLeF32(&p[50], static_cast<float>(e.where.upMps + (noise_.Unit() - 0.5) * 0.04));
  PutLeF32(&p[54], static_cast<float>(-kGeoidSeparationM));  // ellipsoid above MSL, m
  PutLeS16(&p[58], kGpsLeapSeconds);                         // leap seconds
  PutLeS32(&p[60], static_cast<std::int32_t>(e.week * 7 - kGarminDayZero));  // days
  EmitPacket(kGarminPvt, p.data(), p.size(), nowMs, PacketKind::kPeriodic);

  if (faults_.Has(FaultKind::kZeroSize) && rng_.Chance(faults_.zeroSizeChance)) {
    // A packet 51 that declares no data: DLE 51 0 checksum DLE ETX.
    const std::uint8_t zero[] = {kDle, kGarminPvt, 0x00, static_cast<std::uint8_t>(-kGarminPvt),
                                 kDle, kEtx};
    Emit(zero, nowMs, true);
  }
}

void GarminReceiverModel::EmitPacket(std::uint8_t id, const std::uint8_t* data, std::size_t size,
                                     std::int64_t nowMs, PacketKind kind) {
  if (size > kMaxPacketData) return;
  const bool periodic = kind == PacketKind::kPeriodic;
  std::array<std::uint8_t, kMaxPacketBytes> f{};
  std::size_t n = 0;
  auto put = [&](std::uint8_t b) {
    f[n++] = b;
    if (b == kDle) f[n++] = kDle;
  };
  std::uint32_t sum = id + static_cast<std::uint32_t>(size);
  f[n++] = kDle;
  f[n++] = id;
  put(static_cast<std::uint8_t>(size));
  for (std::size_t i = 0; i < size; ++i) {
    put(data[i]);
    sum += data[i];
  }
  std::uint8_t checksum = static_cast<std::uint8_t>(-static_cast<std::int32_t>(sum & 0xFF));
  if (periodic && CorruptChecksum())
    checksum = static_cast<std::uint8_t>(checksum + 1 + rng_.Below(255));
  put(checksum);
  f[n++] = kDle;
  f[n++] = kEtx;
  if (kind == PacketKind::kDialogue && n <= lastDialogue_.size()) {
    std::memcpy(lastDialogue_.data(), f.data(), n);
    lastDialogueLength_ = n;
  }
  Emit(std::span<const std::uint8_t>(f.data(), n), nowMs, periodic);
}

void GarminReceiverModel::EmitAck(std::uint8_t id, std::int64_t nowMs) {
  const std::uint8_t data[2] = {id, 0};
  EmitPacket(kGarminAck, data, sizeof data, nowMs, PacketKind::kReply);
}

void GarminReceiverModel::SendRecordsHeader(std::int64_t nowMs) {
  std::uint8_t count[2];
  PutLe16(count, static_cast<std::uint32_t>(records_));
  EmitPacket(kGarminRecords, count, sizeof count, nowMs, PacketKind::kDialogue);
  transfer_ = Transfer::kHeaderSent;
  Note("garmin: records header sent, %d records", records_);
}

void GarminReceiverModel::SendNextOrComplete(std::int64_t nowMs) {
  if (recordsSent_ >= records_) {
    const std::uint8_t command[2] = {static_cast<std::uint8_t>(kGarminTransferRecords), 0};
    EmitPacket(kGarminTransferComplete, command, sizeof command, nowMs, PacketKind::kDialogue);
    // The periodic packets resume at once: the host does not acknowledge a transfer complete
    // that answers the records header, and the packet leads the reply either way.
    transfer_ = Transfer::kIdle;
    ++transfersCompleted_;
    Note("garmin: transfer complete sent after %d records", recordsSent_);
    return;
  }
  ++recordsSent_;
  // Both numbers have at most five digits (records_ is clamped), so the text is 23 characters.
  char line[48];
  std::snprintf(line, sizeof line, "REC %05d OF %05d SIM.", recordsSent_, records_);
  std::array<std::uint8_t, kGarminRecordBytes> text{};
  std::memcpy(text.data(), line, kGarminRecordBytes - 1);
  // Last filler character chosen so that the checksum is no DLE either: then nothing in the
  // packet needs stuffing.
  std::uint32_t sum = kGarminRecord + kGarminRecordBytes;
  for (std::size_t i = 0; i + 1 < kGarminRecordBytes; ++i) sum += text[i];
  std::uint8_t last = 'A';
  while (static_cast<std::uint8_t>(-static_cast<std::int32_t>((sum + last) & 0xFF)) == kDle) ++last;
  text[kGarminRecordBytes - 1] = last;
  EmitPacket(kGarminRecord, text.data(), kGarminRecordBytes, nowMs, PacketKind::kDialogue);
  transfer_ = Transfer::kSendingRecords;
}

void GarminReceiverModel::Accept(std::span<const std::uint8_t> fromHost, std::int64_t nowMs) {
  for (const std::uint8_t b : fromHost) AcceptByte(b, nowMs);
}

void GarminReceiverModel::AcceptByte(std::uint8_t b, std::int64_t nowMs) {
  if (expectStuffedDle_) {
    expectStuffedDle_ = false;
    if (b == kDle) return;
    frameState_ = FrameState::kIdle;  // a lone DLE inside a packet: lost sync
  }
  switch (frameState_) {
    case FrameState::kIdle:
      if (b == kDle) frameState_ = FrameState::kId;
      break;
    case FrameState::kId:
      if (b == kEtx) {
        frameState_ = FrameState::kIdle;  // the end of something we did not see begin
      } else if (b != kDle) {
        hostId_ = b;
        hostSum_ = b;
        frameState_ = FrameState::kSize;
      }
      break;
    case FrameState::kSize:
      hostSize_ = b;
      hostSum_ += b;
      hostStored_ = 0;
      expectStuffedDle_ = b == kDle;
      frameState_ = b == 0 ? FrameState::kChecksum : FrameState::kData;
      break;
    case FrameState::kData:
      if (hostStored_ < hostData_.size()) hostData_[hostStored_] = b;
      ++hostStored_;
      hostSum_ += b;
      expectStuffedDle_ = b == kDle;
      if (hostStored_ == hostSize_) frameState_ = FrameState::kChecksum;
      break;
    case FrameState::kChecksum:
      hostSum_ += b;
      expectStuffedDle_ = b == kDle;
      frameState_ = FrameState::kEndDle;
      break;
    case FrameState::kEndDle:
      frameState_ = b == kDle ? FrameState::kEndEtx : FrameState::kIdle;
      break;
    case FrameState::kEndEtx:
      frameState_ = FrameState::kIdle;
      if (b != kEtx) break;
      if (hostSize_ > hostData_.size()) break;  // nothing the host sends is that long
      if ((hostSum_ & 0xFF) != 0) {
        const std::uint8_t nak[2] = {hostId_, 0};
        EmitPacket(kGarminNak, nak, sizeof nak, nowMs, PacketKind::kReply);
        break;
      }
      HandleHostPacket(nowMs);
      break;
  }
}

void GarminReceiverModel::HandleHostPacket(std::int64_t nowMs) {
  lastHostPacketMs_ = nowMs;
  const std::uint8_t* d = hostData_.data();
  if (hostId_ == kGarminNak) {
    if (transfer_ != Transfer::kIdle && lastDialogueLength_ > 0) {
      Emit(std::span<const std::uint8_t>(lastDialogue_.data(), lastDialogueLength_), nowMs, false);
    }
    return;
  }
  if (hostId_ == kGarminAck) {
    const std::uint8_t acked = AckedId(d, hostSize_);
    if (acked == kGarminRecords &&
        (transfer_ == Transfer::kHeaderPending || transfer_ == Transfer::kHeaderSent)) {
      SendNextOrComplete(nowMs);
    } else if (acked == kGarminRecord && transfer_ == Transfer::kSendingRecords) {
      SendNextOrComplete(nowMs);
    } else if (acked == kGarminRecord && transfer_ == Transfer::kIdle && transfersCompleted_ > 0 &&
               lastDialogueLength_ > 0) {
      // A record acknowledged after transfer complete: the host missed that packet.
      Emit(std::span<const std::uint8_t>(lastDialogue_.data(), lastDialogueLength_), nowMs, false);
    }
    return;
  }
  EmitAck(hostId_, nowMs);
  if (hostId_ != kGarminCommand || hostSize_ < 2) return;
  const std::uint32_t command = bytes::ReadLeU16(d);
  switch (command) {
    case kGarminTransferRecords:
      transfer_ = Transfer::kHeaderPending;
      headerDueMs_ = nowMs + kHeaderDelayMs;
      recordsSent_ = 0;
      Note("garmin: record transfer started (%d records)", records_);
      break;
    case kGarminAbortTransfer:
      transfer_ = Transfer::kIdle;
      break;
    case kGarminStartPvt:
      pvtOn_ = true;
      break;
    case kGarminStopPvt:
      pvtOn_ = false;
      break;
    default:
      break;
  }
}

}  // namespace kvora::sim
