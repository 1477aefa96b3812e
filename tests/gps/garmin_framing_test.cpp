// The Garmin packet machine: DLE de-stuffing, checksums, resynchronisation, split reads, the
// zero-size message box, idle polls and the raw-stream copy.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <string>
#include <string_view>
#include <vector>

#include "geodesy/geodesy.hpp"
#include "tests/gps/garmin_packets.hpp"

namespace kvora::testing {
namespace {

Pvt BasePvt() {
  Pvt p;
  p.alt = 760.5f;
  p.tow = 100.0;
  p.lat = geodesy::DegToRad(-23.5505205);
  p.lon = geodesy::DegToRad(-46.6333085);
  p.days = 10920;
  return p;
}

Pvt WithOneDle() {
  Pvt p = BasePvt();
  p.alt = 2.25f;  // 00 00 10 40
  return p;
}

Pvt WithDleRun() {
  Pvt p = BasePvt();
  p.lat = std::bit_cast<double>(0x3FD0101010101010ull);  // six DLE in a row, twelve on the wire
  return p;
}

Pvt WithLastByteDle() {
  Pvt p = BasePvt();
  p.days = 0x10000000;  // 00 00 00 10: the data field ends with a DLE
  return p;
}

Pvt WithStuffedDleBeforeId() {
  Pvt p = BasePvt();
  p.epe = std::bit_cast<float>(0x40331000u);  // 00 10 33 40: "DLE 51" inside the data
  return p;
}

// A packet 51 whose checksum is itself DLE, which the receiver sends doubled.
Bytes PvtWithDleChecksum(Bytes& data) {
  data = PvtData(BasePvt());
  for (int v = 0; v < 256; ++v) {
    data[4] = static_cast<std::uint8_t>(v);  // low mantissa byte of the position error
    if (GarminChecksum(0x33, 64, data) == kDle) break;
  }
  return GarminPacketBytes(0x33, data);
}

Bytes Prefix(const Bytes& b, std::size_t n) { return Bytes(b.begin(), b.begin() + n); }
Bytes Suffix(const Bytes& b, std::size_t n) { return Bytes(b.begin() + n, b.end()); }

constexpr std::int16_t kWeek = 1234;

struct Case {
  std::string_view legend;
  std::vector<Bytes> polls;
  int wantReports;  // packets 51 taken (interval 1: each one is reported)
  Bytes wantPvt;    // the data of the last one taken
  bool wantWeek;    // a packet 52 was taken
  std::size_t wantBoxes;
};

std::vector<Case> Cases() {
  const Bytes base = PvtData(BasePvt());
  const Bytes oneDle = PvtData(WithOneDle());
  const Bytes dleRun = PvtData(WithDleRun());
  const Bytes lastDle = PvtData(WithLastByteDle());
  const Bytes stuffedId = PvtData(WithStuffedDleBeforeId());
  const Bytes meas = MeasurementPacket(kWeek);
  Bytes measLastDle = MeasurementData(kWeek);
  measLastDle.back() = kDle;
  Bytes dleChecksumData;
  const Bytes dleChecksum = PvtWithDleChecksum(dleChecksumData);
  const Bytes runPacket = GarminPacketBytes(0x33, dleRun);
  // The first DLE of the run sits at data offset 26, wire offset 3 + 26 (no DLE before it).
  const std::size_t insidePair = 3 + 26 + 1;
  Bytes shortPvt = base;
  shortPvt.pop_back();
  Bytes shortMeas = MeasurementData(kWeek);
  shortMeas.pop_back();

  return {
      {"clean packet 51", {GarminPacketBytes(0x33, base)}, 1, base, false, 0},
      {"one DLE in the data", {GarminPacketBytes(0x33, oneDle)}, 1, oneDle, false, 0},
      {"six DLE in a row in the data", {runPacket}, 1, dleRun, false, 0},
      {"last data byte DLE, sent doubled",
       {GarminPacketBytes(0x33, lastDle)},
       1,
       lastDle,
       false,
       0},
      {"packet 52 ending in a doubled DLE", {GarminPacketBytes(0x34, measLastDle)}, 0, {}, true, 0},
      {"stuffed DLE before 51 in the data is no start",
       {GarminPacketBytes(0x33, stuffedId)},
       1,
       stuffedId,
       false,
       0},
      {"checksum DLE sent doubled, then another packet",
       {Concat({dleChecksum, GarminPacketBytes(0x33, base)})},
       2,
       base,
       false,
       0},
      {"split between the two bytes of a DLE pair",
       {Prefix(runPacket, insidePair), Suffix(runPacket, insidePair)},
       1,
       dleRun,
       false,
       0},
      {"split before the checksum",
       {Prefix(runPacket, runPacket.size() - 3), Suffix(runPacket, runPacket.size() - 3)},
       1,
       dleRun,
       false,
       0},
      {"split after the start DLE, an empty poll between",
       {Prefix(runPacket, 1), {}, Suffix(runPacket, 1)},
       1,
       dleRun,
       false,
       0},
      {"back-to-back 52 and 51", {Concat({meas, GarminPacketBytes(0x33, base)})}, 1, base, true, 0},
      {"leading garbage",
       {Concat({{0x00, 0x10, 0xFF, 0x03, 0x10, 0x10}, PvtPacket(BasePvt())})},
       1,
       base,
       false,
       0},
      {"start missed: a cut packet 52, then 51",
       {Concat({Prefix(meas, 100), GarminPacketBytes(0x33, oneDle)})},
       1,
       oneDle,
       false,
       0},
      {"wrong checksum, then a good packet",
       {Concat({GarminPacketBytes(0x33, oneDle, -1, 1), GarminPacketBytes(0x33, base)})},
       1,
       base,
       false,
       0},
      {"identifier 114 is checked and ignored",
       {Concat({GarminPacketBytes(0x72, Bytes(84, 0x21)), GarminPacketBytes(0x33, base)})},
       1,
       base,
       false,
       0},
      {"a packet declaring 0 data bytes: the message box",
       {Concat({meas, GarminPacketBytes(0x0A, {}), GarminPacketBytes(0x33, base)})},
       1,
       base,
       true,
       1},
      {"a first packet other than 51 or 52 waits for a DLE ETX",
       {Concat({GarminPacketBytes(0x0A, {}), GarminPacketBytes(0x33, base)})},
       1,
       base,
       false,
       0},
      {"packet 51 of 63 bytes is not used", {GarminPacketBytes(0x33, shortPvt)}, 0, {}, false, 0},
      {"packet 52 of 225 bytes is not used", {GarminPacketBytes(0x34, shortMeas)}, 0, {}, false, 0},
  };
}

TEST(GarminStream, DecodesPacketsFromTheWire) {
  ASSERT_EQ(CountDle(PvtData(BasePvt())), 0u);
  ASSERT_EQ(CountDle(PvtData(WithOneDle())), 1u);
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.legend);
    GarminReceiver rx;
    for (const Bytes& poll : c.polls) rx.Poll(poll);
    EXPECT_EQ(static_cast<int>(rx.Events().size()), c.wantReports);
    if (!c.wantPvt.empty()) {
      EXPECT_THAT(rx.state->pvtRecord, ::testing::ElementsAreArray(c.wantPvt));
    }
    EXPECT_EQ(rx.state->gpsWeek, c.wantWeek ? kWeek : 0);
    EXPECT_EQ(rx.out.messageBoxes.size(), c.wantBoxes);
  }
}

TEST(GarminStream, DecodesWhateverTheChunking) {
  const Bytes stream = Concat({MeasurementPacket(kWeek), PvtPacket(WithDleRun()),
                               MeasurementPacket(kWeek), PvtPacket(WithLastByteDle())});
  for (const std::size_t chunk : {1u, 2u, 3u, 7u, 96u}) {
    SCOPED_TRACE(chunk);
    GarminReceiver rx;
    rx.Feed(stream, chunk);
    EXPECT_EQ(rx.Events().size(), 2u);
    EXPECT_THAT(rx.state->pvtRecord, ::testing::ElementsAreArray(PvtData(WithLastByteDle())));
    EXPECT_EQ(rx.out.rawStream, stream);
  }
}

TEST(GarminStream, ZeroSizePacketShowsSizeExceeded) {
  GarminReceiver rx;
  rx.Poll(GarminPacketBytes(0x33, {}));
  ASSERT_EQ(rx.out.messageBoxes.size(), 1u);
  EXPECT_EQ(rx.out.messageBoxes[0].text, u"Tamanho excedido");
  EXPECT_EQ(rx.out.messageBoxes[0].caption, u"");
  EXPECT_TRUE(rx.Events().empty());
}

TEST(GarminStream, EveryTwentyFirstEmptyPollReportsNoData) {
  GarminReceiver rx;
  rx.state->echoDepth = 512;
  for (int i = 0; i < 20; ++i) rx.Poll({});
  EXPECT_TRUE(rx.Events().empty());
  rx.Poll({});
  ASSERT_EQ(rx.Events().size(), 1u);
  const GarminRecord e = rx.Events()[0];
  EXPECT_EQ(e.values.Status, 8);
  EXPECT_EQ(e.values.Prof, 512);
  EXPECT_EQ(e.values.Lat, 0);
  EXPECT_EQ(e.values.utm_N, 0);
  EXPECT_EQ(e.values.GpsTow, 0);
  EXPECT_EQ(e.values.TamArq, 0);
  EXPECT_EQ(e.sn, u"");

  // A poll with bytes starts the count again.
  for (int i = 0; i < 20; ++i) rx.Poll({});
  rx.Poll(Bytes{0x00});
  for (int i = 0; i < 20; ++i) rx.Poll({});
  EXPECT_EQ(rx.Events().size(), 1u);
  rx.Poll({});
  EXPECT_EQ(rx.Events().size(), 2u);
}

TEST(GarminStream, CopiesEachNonEmptyChunkToTheRawStream) {
  GarminReceiver rx;
  const Bytes a{0x10, 0x33, 0x40};
  const Bytes b{0x10, 0x10, 0x03};
  rx.Poll(a);
  rx.Poll({});
  rx.Poll(b);
  EXPECT_EQ(rx.out.rawStream, Concat({a, b}));
}

}  // namespace
}  // namespace kvora::testing
