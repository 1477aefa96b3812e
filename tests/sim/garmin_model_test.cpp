// The Garmin receiver model against the Garmin binary protocol and the control's record
// transfer, driven in simulated time.
#include "sim/garmin_model.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <optional>
#include <string>

#include "tests/sim/wire.hpp"

namespace kvora::sim {
namespace {

using test::Bytes;

constexpr double kDeg = std::numbers::pi / 180.0;

const Bytes kStartCommand = {0x10, 0x0A, 0x02, 0x5D, 0x00, 0x97, 0x10, 0x03};
const Bytes kRecordsAck = {0x10, 0x06, 0x02, 0x00, 0x1B, 0xDD, 0x10, 0x03};
const Bytes kRecordAck = {0x10, 0x06, 0x02, 0x00, 0x35, 0xC3, 0x10, 0x03};
const Bytes kEndAck = {0x10, 0x06, 0x02, 0x00, 0x0C, 0xEC, 0x10, 0x03};

// The control's side of the record transfer: its exchange (a first phase that waits up to
// 0.5 s for a byte, a second that reads until an empty read after the linger time) and its
// next-record routine, with the port read every 10 ms of simulated time.
class ControlSide {
 public:
  ControlSide(GarminReceiverModel& model, std::int64_t nowMs) : model_(model), now_(nowMs) {}

  Bytes Exchange(const Bytes* packet, std::int64_t lingerMs) {
    if (packet != nullptr) model_.Receive(*packet, now_);
    Bytes reply = Read();
    const std::int64_t t0 = now_;
    while (reply.empty() && now_ - t0 < 500) {
      now_ += 10;
      reply = Read();
    }
    const std::int64_t t1 = now_;
    for (;;) {
      now_ += 10;
      const Bytes more = Read();
      if (!more.empty()) {
        reply.insert(reply.end(), more.begin(), more.end());
      } else if (now_ - t1 >= lingerMs) {
        break;
      }
    }
    return reply;
  }

  std::optional<Bytes> NextRecord() {
    ++calls_;
    if (idle_) {
      Exchange(&kStartCommand, 0);
      Exchange(nullptr, 0);
      Bytes reply = Exchange(&kRecordsAck, 200);
      if (reply.size() < 2 || reply[1] == 0x0C) return std::nullopt;
      idle_ = false;
      return reply;
    }
    Bytes reply = Exchange(&kRecordAck, 200);
    if (reply.size() < 2) return std::nullopt;  // a receiver gone quiet ends the transfer
    if (reply[1] == 0x0C) {
      Exchange(&kEndAck, 0);
      idle_ = true;
      return std::nullopt;
    }
    return reply;
  }

  int Calls() const { return calls_; }
  std::int64_t Now() const { return now_; }

 private:
  Bytes Read() { return test::Drain(model_, now_, now_); }

  GarminReceiverModel& model_;
  std::int64_t now_;
  bool idle_ = true;
  int calls_ = 0;
};

TEST(GarminReceiverModel, SendsMeasurementAndPositionEverySecond) {
  GarminSettings settings;
  GarminReceiverModel r(settings);
  EXPECT_EQ(r.BaudRate(), 9600);
  const test::GarminScan scan = test::ScanGarmin(test::Drain(r, 0, 20000));
  EXPECT_EQ(scan.strayBytes, 0u);
  ASSERT_EQ(scan.packets.size(), 42u);  // seconds 0 to 20
  const int fullWeek = static_cast<int>(settings.startGpsMs / kMsPerWeek);
  for (std::size_t i = 0; i < scan.packets.size(); i += 2) {
    const test::GarminPacket& m = scan.packets[i];
    const test::GarminPacket& p = scan.packets[i + 1];
    ASSERT_EQ(m.id, 52);
    ASSERT_EQ(p.id, 51);
    EXPECT_TRUE(m.checksumOk && p.checksumOk);
    ASSERT_EQ(m.data.size(), 226u);
    ASSERT_EQ(p.data.size(), 64u);

    EXPECT_EQ(test::LeS16(m.data, 8), fullWeek);
    int tracked = 0;
    for (int k = 0; k < 12; ++k) {
      const std::size_t e = 10 + 18 * static_cast<std::size_t>(k);
      const int svid = static_cast<std::int8_t>(m.data[e + 16]);
      if (svid < 0) continue;  // empty channel
      ++tracked;
      EXPECT_GE(svid, 1);
      EXPECT_LE(svid, 32);
      EXPECT_GE(m.data[e + 15], 28);  // SNR, dB-Hz
      EXPECT_LE(m.data[e + 15], 50);
      const double pr = test::LeF64(m.data, e + 4);
      EXPECT_GT(pr, 19.0e6);
      EXPECT_LT(pr, 27.0e6);
    }
    EXPECT_GE(tracked, 8);

    const double seconds = static_cast<double>(i / 2);
    const TrajectoryPoint truth = PositionAt(settings.trajectory, seconds);
    EXPECT_FLOAT_EQ(test::LeF32(p.data, 0), 3.0f);  // ellipsoid height
    EXPECT_GT(test::LeF32(p.data, 8), 1.0f);        // eph
    EXPECT_LT(test::LeF32(p.data, 8), 20.0f);
    EXPECT_EQ(test::LeS16(p.data, 16), 3);  // 3D fix
    EXPECT_DOUBLE_EQ(
        test::LeF64(p.data, 18),
        static_cast<double>((settings.startGpsMs + 1000 * (i / 2)) % kMsPerWeek) / 1000.0);
    EXPECT_NEAR(test::LeF64(p.data, 26), truth.geodetic.latRad, 1e-9);
    EXPECT_NEAR(test::LeF64(p.data, 34), truth.geodetic.lonRad, 1e-9);
    EXPECT_NEAR(test::LeF64(p.data, 26) / kDeg, -22.87, 0.01);
    EXPECT_NEAR(test::LeF32(p.data, 42), 1.5 * std::sin(60 * kDeg), 0.03);  // east, m/s
    EXPECT_NEAR(test::LeF32(p.data, 46), 1.5 * std::cos(60 * kDeg), 0.03);  // north
    EXPECT_NEAR(test::LeF32(p.data, 50), 0.0, 0.03);                        // up
    EXPECT_FLOAT_EQ(test::LeF32(p.data, 54), 5.0f);
    EXPECT_EQ(test::LeS16(p.data, 58), 18);
    // Days from 1989-12-31 to the start of the week.
    EXPECT_EQ(static_cast<std::int32_t>(test::Le32(p.data, 60)), fullWeek * 7 - 3647);
  }
}

TEST(GarminReceiverModel, DoublesEveryDleInItsPackets) {
  GarminReceiverModel r(GarminSettings{});
  const Bytes wire = test::Drain(r, 0, 60000);
  const test::GarminScan scan = test::ScanGarmin(wire);
  EXPECT_EQ(scan.strayBytes, 0u);  // a lone DLE inside a packet would break the scan
  int doubled = 0, packetsWithDle = 0;
  for (const auto& p : scan.packets) {
    EXPECT_TRUE(p.checksumOk);
    doubled += p.doubledDles;
    packetsWithDle += p.doubledDles > 0 ? 1 : 0;
  }
  // The default run puts data bytes equal to DLE on the wire most seconds.
  EXPECT_GE(packetsWithDle, 20);
  EXPECT_GE(doubled, packetsWithDle);
}

TEST(GarminReceiverModel, RecordTransferWorksWithTheControlsDialogue) {
  for (const int records : {0, 1, 3, 16}) {
    SCOPED_TRACE(records);
    GarminSettings settings;
    settings.records = records;
    GarminReceiverModel r(settings);
    test::Drain(r, 0, 2400);  // the periodic stream runs; the transfer starts between seconds
    ControlSide control(r, 2450);
    int received = 0;
    while (auto reply = control.NextRecord()) {
      ++received;
      ASSERT_LE(received, records);
      ASSERT_GE(reply->size(), 2u);
      EXPECT_EQ((*reply)[1], 53);
      // What the control writes to the file: the reply up to its first DLE ETX, which must be
      // the whole record packet and nothing of the periodic stream.
      const test::GarminScan scan = test::ScanGarmin(*reply);
      ASSERT_EQ(scan.packets.size(), 1u);
      EXPECT_EQ(scan.strayBytes, 0u);
      EXPECT_TRUE(scan.packets[0].checksumOk);
      EXPECT_EQ(scan.packets[0].doubledDles, 0);
      const std::string text(scan.packets[0].data.begin(), scan.packets[0].data.end());
      char want[32];
      std::snprintf(want, sizeof want, "REC %05d OF %05d", received, records);
      EXPECT_EQ(text.substr(0, 18), want);
      for (std::size_t i = 0; i + 1 < reply->size(); ++i) {
        if ((*reply)[i] == 0x10 && (*reply)[i + 1] == 0x03) {
          EXPECT_EQ(i + 2, reply->size());
          break;
        }
      }
    }
    EXPECT_EQ(received, records);
    EXPECT_EQ(control.Calls(), records + 1);
    EXPECT_EQ(r.TransferState(), GarminReceiverModel::Transfer::kIdle);
    EXPECT_EQ(r.TransfersCompleted(), 1);
    // The periodic packets resume.
    const std::int64_t t = control.Now();
    const test::GarminScan after = test::ScanGarmin(test::Drain(r, t, t + 2000));
    int positions = 0;
    for (const auto& p : after.packets) positions += p.id == 51 ? 1 : 0;
    EXPECT_EQ(positions, 2);
  }
}

TEST(GarminReceiverModel, AcknowledgesCommandsAndObeysPvtSwitches) {
  GarminReceiverModel r(GarminSettings{});
  test::Drain(r, 0, 500);
  auto command = [](std::uint16_t c) {
    return test::GarminPacketBytes(
        10, {static_cast<std::uint8_t>(c), static_cast<std::uint8_t>(c >> 8)});
  };
  test::Send(r, command(kGarminStopPvt), 500);
  EXPECT_EQ(test::Drain(r, 500, 500), test::GarminPacketBytes(6, {10, 0}));
  EXPECT_FALSE(r.PvtOn());
  EXPECT_TRUE(test::Drain(r, 600, 3000).empty());
  test::Send(r, command(kGarminStartPvt), 3000);
  const test::GarminScan scan = test::ScanGarmin(test::Drain(r, 3000, 5000));
  ASSERT_EQ(scan.packets.size(), 5u);  // the acknowledgement, then two seconds of 52 and 51
  EXPECT_EQ(scan.packets[0].id, 6);

  // A packet with a wrong checksum is answered with a NAK naming it.
  Bytes bad = command(kGarminStopPvt);
  bad[5] ^= 0x01;
  test::Send(r, bad, 5050);
  EXPECT_EQ(test::Drain(r, 5050, 5050), test::GarminPacketBytes(21, {10, 0}));
  EXPECT_TRUE(r.PvtOn());

  // A transfer the host leaves hanging is given up after a few seconds.
  test::Send(r, kStartCommand, 5100);
  test::Drain(r, 5100, 5400);
  EXPECT_EQ(r.TransferState(), GarminReceiverModel::Transfer::kHeaderSent);
  EXPECT_TRUE(test::ScanGarmin(test::Drain(r, 5500, 9000)).packets.empty());
  const auto resumed = test::ScanGarmin(test::Drain(r, 9100, 12000)).packets;
  EXPECT_EQ(r.TransferState(), GarminReceiverModel::Transfer::kIdle);
  EXPECT_FALSE(resumed.empty());
}

TEST(GarminReceiverModel, FaultsOnRequest) {
  GarminSettings settings;
  settings.faults.kinds = static_cast<std::uint32_t>(FaultKind::kZeroSize) |
                          static_cast<std::uint32_t>(FaultKind::kBadChecksum);
  settings.faults.zeroSizeChance = 1.0;
  settings.faults.badChecksumChance = 0.25;
  GarminReceiverModel r(settings);
  const test::GarminScan scan = test::ScanGarmin(test::Drain(r, 0, 20000));
  EXPECT_EQ(scan.strayBytes, 0u);  // stuffing stays exact under both faults
  int empty = 0, spoilt = 0, good = 0;
  for (const auto& p : scan.packets) {
    if (p.id == 51 && p.data.empty()) {
      ++empty;
      EXPECT_TRUE(p.checksumOk);  // 10 33 00 CD 10 03
    } else {
      (p.checksumOk ? good : spoilt) += 1;
    }
  }
  EXPECT_EQ(empty, 21);
  EXPECT_GT(spoilt, 3);
  EXPECT_GT(good, 20);
}

}  // namespace
}  // namespace kvora::sim
