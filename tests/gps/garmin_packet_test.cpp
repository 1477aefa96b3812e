// Packets 51 and 52: fix reports and their values, the interval rule, the datum shift, the UTM
// steps, overdue fixes, the signal table and the raw-data blocks of the survey data file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "geodesy/geodesy.hpp"
#include "tests/gps/garmin_packets.hpp"

namespace kvora::testing {
namespace {

using ::testing::ElementsAreArray;

// São Paulo, half a unit away from the integer boundaries of the event's scaling. UTM zone 23
// (central meridian 45° W) from GeographicLib: northing 7394586.0385 m, easting 333287.0732 m.
constexpr double kLatDeg = -23.5505205;
constexpr double kLonDeg = -46.6333085;
constexpr std::int32_t kWantUtmN = 73945860;
constexpr std::int32_t kWantUtmE = 3332870;

Pvt KnownPvt() {
  Pvt p;
  p.alt = 760.5f;
  p.epe = 0.29f;  // 0.29f * 100.0f is 29.0f in single precision; the double product is 28.99...
  p.eph = 2.75f;
  p.epv = 4.5f;
  p.fix = 3;
  p.tow = 74835.01;  // × 100.0 is 7483500.999999999 in double precision
  p.lat = geodesy::DegToRad(kLatDeg);
  p.lon = geodesy::DegToRad(kLonDeg);
  p.east = -1.5f;
  p.north = 0.25f;
  p.up = 0.125f;
  p.mslHght = -5.375f;
  p.leapSec = 18;
  p.days = 10920;
  return p;
}

Pvt PvtAt(double tow, double latDeg = kLatDeg) {
  Pvt p = KnownPvt();
  p.tow = tow;
  p.lat = geodesy::DegToRad(latDeg);
  return p;
}

// A position whose latitude puts a run of DLE bytes on the wire.
Pvt DlePvtAt(double tow) {
  Pvt p = PvtAt(tow);
  p.lat = -std::bit_cast<double>(0x3FD8101010101010ull);
  return p;
}

void SetSad69(state::ControlState& s) {
  // WGS 84 to SAD69 (translation and the International 1967 ellipsoid), as `Datum` stores it.
  s.datumDx = 57.0;
  s.datumDy = -1.0;
  s.datumDz = 41.0;
  s.datumA = 6378160.0;
  s.datumF = 1.0 / 298.25;
}

TEST(GarminPacket, ReportsAKnownPositionWithItsScaling) {
  GarminReceiver rx;
  rx.state->echoDepth = 1234;
  const std::vector<Satellite> sats{{50, 0}, {45, 3}, {30, 39}};
  rx.Feed(Concat({MeasurementPacket(245, sats), PvtPacket(KnownPvt())}));

  const auto events = rx.Events();
  ASSERT_EQ(events.size(), 1u);
  const state::GarminEvent& e = events[0].values;
  EXPECT_EQ(e.Lat, -23550520);
  EXPECT_EQ(e.Lon, -46633308);
  EXPECT_EQ(e.Alt, 76050);
  EXPECT_NEAR(e.utm_N, kWantUtmN, 1);
  EXPECT_NEAR(e.utm_E, kWantUtmE, 1);
  EXPECT_EQ(e.LonVel, -150);
  EXPECT_EQ(e.LatVel, 25);
  EXPECT_EQ(e.AltVel, 12);  // 12.5 truncated
  EXPECT_EQ(e.Epe, 29);
  EXPECT_EQ(e.Ehp, 275);
  EXPECT_EQ(e.Epv, 450);
  EXPECT_EQ(e.Fx, 300);
  EXPECT_EQ(e.GpsTow, 7483500);
  EXPECT_EQ(e.MslHght, -537);  // -537.5 truncated towards zero
  EXPECT_EQ(e.LeapSec, 1800);
  EXPECT_EQ(e.GrmnDays, 1092000);
  EXPECT_EQ(e.TamArq, 0);
  EXPECT_EQ(e.Status, 0);
  EXPECT_EQ(e.Prof, 1234);

  std::u16string wantSn(40, u'\x01');
  wantSn[0] = 51;
  wantSn[3] = 46;
  wantSn[39] = 31;
  EXPECT_EQ(events[0].sn, wantSn);
  EXPECT_EQ(rx.state->gpsWeek, 245);
  EXPECT_EQ(rx.state->timeOfWeek, 7483500);
}

TEST(GarminPacket, ClampsAbsurdValuesToThe32BitRange) {
  GarminReceiver rx;
  Pvt p = PvtAt(100.0);
  p.alt = 1e30f;
  p.east = -1e30f;
  p.epe = std::bit_cast<float>(0x7FC00000u);  // NaN
  rx.Feed(PvtPacket(p));
  const auto events = rx.Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].values.Alt, 2147483647);
  EXPECT_EQ(events[0].values.LonVel, -2147483647 - 1);
  EXPECT_EQ(events[0].values.Epe, 0);
}

TEST(GarminPacket, ReportsAndSetsTheClockOnIntervalSecondsOnly) {
  GarminReceiver rx;
  rx.state->recordInterval = 2;
  rx.Feed(MeasurementPacket(245));
  rx.Feed(PvtPacket(PvtAt(100.0)));
  const Bytes second = PvtData(PvtAt(101.0));
  rx.Feed(GarminPacketBytes(0x33, second));

  const auto events = rx.Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].values.GpsTow, 10000);
  // Both packets update the stored fix; only the first set the clock (week 245 is 2004-05-02).
  EXPECT_EQ(rx.state->timeOfWeek, 10100);
  EXPECT_THAT(rx.state->pvtRecord, ElementsAreArray(second));
  EXPECT_EQ(rx.state->gpsTime, (platform::SystemTime{2004, 5, 0, 2, 0, 1, 40, 0}));
}

TEST(GarminPacket, DatumShiftMovesUtmButNotLatLonAlt) {
  GarminReceiver wgs84;
  wgs84.Feed(PvtPacket(KnownPvt()));
  GarminReceiver shifted;
  SetSad69(*shifted.state);
  shifted.Feed(PvtPacket(KnownPvt()));
  ASSERT_EQ(wgs84.Events().size(), 1u);
  ASSERT_EQ(shifted.Events().size(), 1u);
  const state::GarminEvent w = wgs84.Events()[0].values;
  const state::GarminEvent h = shifted.Events()[0].values;

  EXPECT_EQ(h.Lat, w.Lat);
  EXPECT_EQ(h.Lon, w.Lon);
  EXPECT_EQ(h.Alt, w.Alt);
  EXPECT_EQ(shifted.state->rawPos, wgs84.state->rawPos);

  // The shifted copy is projected on the host datum's ellipsoid, not on WGS 84.
  const auto& s = *shifted.state;
  double lat = geodesy::DegToRad(kLatDeg), lon = geodesy::DegToRad(kLonDeg), height = 760.5;
  geodesy::ShiftDatum({s.datumDx, s.datumDy, s.datumDz, s.datumA, s.datumF}, lat, lon, height);
  double n = 0, e = 0;
  geodesy::GeodeticToUtm(lat, lon, height, s.datumA, s.datumF, n, e);
  EXPECT_EQ(h.utm_N, static_cast<std::int32_t>(n * 10.0));
  EXPECT_EQ(h.utm_E, static_cast<std::int32_t>(e * 10.0));
  double nOnWgs84 = 0, eOnWgs84 = 0;
  geodesy::GeodeticToUtm(lat, lon, height, geodesy::kWgs84A, geodesy::wgs84Flattening, nOnWgs84,
                         eOnWgs84);
  EXPECT_GT(std::abs(n - nOnWgs84), 1.0);
  // SAD69 grid coordinates lie some 40 m from WGS 84 ones here.
  EXPECT_GT(std::abs(h.utm_N - w.utm_N) + std::abs(h.utm_E - w.utm_E), 200);
}

// The first report used to step by 0 until a second one came, and the echo file's positions of
// that first interval stood still (29 m off at an interval of 5 s): its own velocity steps it.
TEST(GarminPacket, FirstReportStepsByItsVelocityThenByTheChange) {
  GarminReceiver rx;
  rx.Feed(PvtPacket(PvtAt(100.0)));
  const auto& s = *rx.state;
  // 0.25 m/s north and 1.5 m/s west, in decimetres per second on the grid (which stands within
  // a degree or two of true north here).
  EXPECT_NEAR(s.northingStep10, 2.5, 0.6);
  EXPECT_NEAR(s.eastingStep10, -15.0, 0.1);
  EXPECT_NEAR(std::hypot(s.northingStep10, s.eastingStep10), std::hypot(2.5, 15.0), 0.02);
  const double firstN = s.utmNorthing10;
  const double firstE = s.utmEasting10;
  EXPECT_EQ(s.previousNorthing10, firstN);

  rx.Feed(PvtPacket(PvtAt(101.0, kLatDeg + 0.001)));  // about 110 m north
  EXPECT_EQ(s.northingStep10, s.utmNorthing10 - firstN);
  EXPECT_EQ(s.eastingStep10, s.utmEasting10 - firstE);
  EXPECT_NEAR(s.northingStep10, 1107.0, 5.0);
  EXPECT_EQ(s.previousNorthing10, s.utmNorthing10);
}

TEST(GarminPacket, Packets52AloneReportOverdueFixes) {
  for (const std::int32_t interval : {1, 2}) {
    SCOPED_TRACE(interval);
    GarminReceiver rx;
    rx.state->recordInterval = interval;
    rx.state->receiverStatus = 5;
    rx.state->echoDepth = 77;
    const std::size_t limit = (static_cast<std::size_t>(interval) + 1) * 10;
    const std::vector<Satellite> sats{{40, 7}};
    const Bytes packet = MeasurementPacket(245, sats);
    for (std::size_t i = 0; i < limit; ++i) rx.Feed(packet);
    EXPECT_TRUE(rx.Events().empty());
    rx.state->ticksSinceFix = 9;
    rx.state->newFix = 0;

    rx.Feed(packet);
    auto events = rx.Events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].values.Status, 5);
    EXPECT_EQ(events[0].values.Prof, 77);
    EXPECT_EQ(events[0].values.Lat, 0);
    EXPECT_EQ(events[0].values.GpsTow, 0);
    EXPECT_EQ(events[0].sn, u"");
    EXPECT_EQ(rx.state->ticksSinceFix, 0);
    EXPECT_EQ(rx.state->newFix, 1);
    EXPECT_EQ(rx.state->signalTable[7], 41);  // an overdue fix keeps the table

    for (std::size_t i = 0; i < 2 * (limit + 1); ++i) rx.Feed(packet);
    EXPECT_EQ(rx.Events().size(), 3u);
  }
}

TEST(GarminPacket, OverduePacket51IsNotTakenAsAFix) {
  GarminReceiver rx;
  for (int i = 0; i < 20; ++i) rx.Feed(MeasurementPacket(245));
  rx.Feed(PvtPacket(PvtAt(100.0)));
  const auto events = rx.Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].values.GpsTow, 0);
  EXPECT_EQ(rx.state->timeOfWeek, 0);
  EXPECT_THAT(rx.state->pvtRecord, ::testing::Each(0));
}

TEST(GarminPacket, SignalTableTakesSatellites0To39Only) {
  GarminReceiver rx;
  const std::vector<Satellite> sats{{10, 40}, {11, -1}, {12, 127}, {13, -128}, {20, 39}, {7, 0}};
  rx.Feed(MeasurementPacket(245, sats));
  std::array<std::uint16_t, 41> wantTable{};
  wantTable.fill(1);
  wantTable[0] = 8;
  wantTable[39] = 21;
  wantTable[40] = 0;
  EXPECT_EQ(rx.state->signalTable, wantTable);

  rx.Feed(Concat({PvtPacket(PvtAt(100.0)), PvtPacket(PvtAt(101.0))}));
  const auto events = rx.Events();
  ASSERT_EQ(events.size(), 2u);
  std::u16string want(40, u'\x01');
  want[0] = 8;
  want[39] = 21;
  EXPECT_EQ(events[0].sn, want);
  EXPECT_EQ(events[1].sn, std::u16string(40, u'\x01'));  // reset after each packet 51
}

TEST(GarminPacket, WritesBlocksAfterPacket51sOfIntervalSeconds) {
  GarminReceiver rx;
  auto& s = *rx.state;
  s.recordInterval = 2;
  s.recording = 1;
  s.plainRecording = 1;
  const Bytes meas = MeasurementData(245);
  Bytes stream, want;
  for (const double tow : {100.0, 101.0, 102.0, 103.0}) {
    const Bytes pvt = PvtData(DlePvtAt(tow));
    stream = Concat({stream, GarminPacketBytes(0x34, meas), GarminPacketBytes(0x33, pvt)});
    // Each block closes at a packet 51 and is kept when the packet 51 before it fell on an
    // interval second: the first (no predecessor: second 0), after 100, after 102.
    if (tow != 102.0)
      want = Concat({want, PlainGarminRecord(0x34, meas), PlainGarminRecord(0x33, pvt)});
  }
  ASSERT_GT(CountDle(PlainGarminRecord(0x33, PvtData(DlePvtAt(100.0)))), 12u);
  rx.Feed(stream, 50);

  EXPECT_EQ(rx.out.dataFile, want);
  EXPECT_EQ(s.recordedBytes, static_cast<std::int32_t>(want.size()));
  const auto events = rx.Events();  // reports at 100 and 102
  ASSERT_EQ(events.size(), 2u);
  const auto block = static_cast<std::int32_t>(want.size() / 3);
  EXPECT_EQ(events[0].values.TamArq, block);
  EXPECT_EQ(events[1].values.TamArq, 2 * block);
}

TEST(GarminPacket, ScramblesRecordsUnlessPlain) {
  GarminReceiver rx;
  rx.state->recording = 1;
  const Bytes pvt = PvtData(DlePvtAt(100.0));
  rx.Feed(PvtPacket(DlePvtAt(100.0)));
  Bytes want = PlainGarminRecord(0x33, pvt);
  want[1] = static_cast<std::uint8_t>(0x33 + recording::kScrambleOffset);
  for (std::size_t i = 3; i < want.size() - 3; ++i) want[i] ^= recording::kScrambleMask;
  EXPECT_EQ(rx.out.dataFile, want);
}

TEST(GarminPacket, RecordsOnlyWhileRecordingAndOnlyUsablePackets) {
  GarminReceiver off;
  off.Feed(Concat({MeasurementPacket(245), PvtPacket(PvtAt(100.0))}));
  EXPECT_TRUE(off.out.dataFile.empty());
  EXPECT_EQ(off.state->rawRecordLength, 0);

  GarminReceiver on;
  on.state->recording = 1;
  on.state->plainRecording = 1;
  Bytes shortPvt = PvtData(PvtAt(99.0));
  shortPvt.pop_back();
  const Bytes meas = MeasurementData(245);
  const Bytes pvt = PvtData(PvtAt(100.0));
  on.Feed(Concat({GarminPacketBytes(0x34, meas), GarminPacketBytes(0x72, Bytes(84, 0x21)),
                  GarminPacketBytes(0x33, shortPvt), GarminPacketBytes(0x33, pvt)}));
  EXPECT_EQ(on.out.dataFile, Concat({PlainGarminRecord(0x34, meas), PlainGarminRecord(0x33, pvt)}));
}

TEST(GarminPacket, RecordedBytesCountsWhatTheFileTook) {
  GarminReceiver rx;
  rx.state->recording = 1;
  rx.out.dataFileRoom = 100;  // the disk fills up within the first block
  rx.Feed(Concat({MeasurementPacket(245), PvtPacket(PvtAt(100.0)), PvtPacket(PvtAt(101.0))}));
  EXPECT_EQ(rx.out.dataFile.size(), 100u);
  EXPECT_EQ(rx.state->recordedBytes, 100);
  ASSERT_EQ(rx.Events().size(), 2u);
  EXPECT_EQ(rx.Events()[1].values.TamArq, 100);
}

TEST(GarminPacket, RecordedBytesStopsAtTheLargestCountInsteadOfWrapping) {
  GarminReceiver rx;
  rx.state->recording = 1;
  rx.state->recordedBytes = std::numeric_limits<std::int32_t>::max() - 10;
  rx.Feed(Concat({MeasurementPacket(245), PvtPacket(PvtAt(100.0)), PvtPacket(PvtAt(101.0))}));
  ASSERT_GT(rx.out.dataFile.size(), 10u);
  EXPECT_EQ(rx.state->recordedBytes, std::numeric_limits<std::int32_t>::max());
}

TEST(GarminPacket, DropsABlockThatWouldOverflowTheBuffer) {
  GarminReceiver rx;
  rx.state->recording = 1;
  rx.state->plainRecording = 1;
  const Bytes meas = MeasurementData(245);
  const Bytes pvt = PvtData(PvtAt(100.0));
  const std::size_t measRecord = PlainGarminRecord(0x34, meas).size();
  const std::size_t pvtRecord = PlainGarminRecord(0x33, pvt).size();
  std::size_t held = 0;
  for (int i = 0; i < 100; ++i) {
    rx.Feed(GarminPacketBytes(0x34, meas));
    held = held + measRecord > 20000 ? measRecord : held + measRecord;
  }
  ASSERT_LT(held, 99 * measRecord);
  rx.Feed(GarminPacketBytes(0x33, pvt));
  held = held + pvtRecord > 20000 ? pvtRecord : held + pvtRecord;
  ASSERT_EQ(rx.out.dataFile.size(), held);
  EXPECT_EQ(
      Bytes(rx.out.dataFile.end() - static_cast<std::ptrdiff_t>(pvtRecord), rx.out.dataFile.end()),
      PlainGarminRecord(0x33, pvt));
}

}  // namespace
}  // namespace kvora::testing
