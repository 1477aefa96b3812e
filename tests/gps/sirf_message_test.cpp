// The SiRF messages as the host sees them: fix reports, overdue fixes, the interval rule, the
// signal table, the satellite strings, the datum-shifted report and short messages.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>

#include "geodesy/geodesy.hpp"
#include "gps/gps_time.hpp"
#include "gps/sirf_stream.hpp"
#include "tests/gps/sirf_frames.hpp"
#include "tests/support/recording_services.hpp"

namespace kvora::gps {
namespace {

using testing::Bytes;
using testing::Concat;
using testing::Feed;
using testing::Fix;
using testing::Message13;
using testing::Message2;
using testing::Message28;
using testing::Message7;
using testing::SirfFrame;

// Adelboden, first fix of the BU-303 capture; whole second 398102.
Fix Adelboden(std::uint32_t towHundredths = 39810200) {
  return Fix{4360953, 579351, 4604558, 7, 302, towHundredths, {3, 7, 19, 22, 27}};
}

Bytes Frame2(const Fix& f) { return SirfFrame(Message2(f)); }
Bytes Frame7() { return SirfFrame(Message7()); }
Bytes Frame28(std::uint8_t sat, std::uint8_t cn0 = 40) {
  std::array<std::uint8_t, 10> values{};
  values.fill(cn0);
  return SirfFrame(Message28(sat, values));
}

std::u16string AllOnes() { return std::u16string(40, u'\x1'); }

class SirfMessages : public ::testing::Test {
 protected:
  std::unique_ptr<state::ControlState> s = testing::StartedState();
  testing::RecordingServices out;

  void Send(const Bytes& bytes) { Feed(*s, out, bytes); }
  std::vector<testing::SirfRecord> Sirf() const { return out.Only<testing::SirfRecord>(); }
  std::vector<testing::ComandoBRecord> ComandoB() const {
    return out.Only<testing::ComandoBRecord>();
  }
};

TEST_F(SirfMessages, FixReportCarriesTheFixAndItsUtm) {
  s->echoDepth = 517;
  s->ticksSinceFix = 9;
  s->newFix = 0;
  Send(Frame2(Adelboden()));
  const auto sirf = Sirf();
  ASSERT_EQ(sirf.size(), 1u);
  const state::SirfEvent& e = sirf[0].values;
  EXPECT_EQ(e.X, 4360953);
  EXPECT_EQ(e.Y, 579351);
  EXPECT_EQ(e.Z, 4604558);
  EXPECT_EQ(e.PDOP, 14);
  EXPECT_EQ(e.WN, 302);
  EXPECT_EQ(e.TOW, 39810200);
  EXPECT_EQ(e.NumSat, 5);
  EXPECT_EQ(e.TamArq, 0);
  EXPECT_EQ(sirf[0].sn, AllOnes());
  EXPECT_EQ(e.Ping, 3);  // neither message 7 nor 28 came with it
  EXPECT_EQ(e.Prof, 517);

  // 46.4983 N 7.5674 E lies in zone 32 (central meridian 9 E): easting west of 500 km.
  EXPECT_NEAR(e.utm_N / 10.0, 5150570.0, 2000.0);
  EXPECT_NEAR(e.utm_E / 10.0, 390100.0, 2000.0);
  EXPECT_EQ(e.utm_N, static_cast<std::int32_t>(s->utmNorthing10));
  EXPECT_EQ(e.utm_E, static_cast<std::int32_t>(s->utmEasting10));

  EXPECT_EQ(s->ticksSinceFix, 0);
  EXPECT_EQ(s->newFix, 1);
  platform::SystemTime want{};
  SetGpsTime(want, 302 * 168 * 360000.0 + 39810200);
  EXPECT_EQ(s->gpsTime, want);
}

TEST_F(SirfMessages, ReceiverStatusBits) {
  struct Case {
    const char* legend;
    Bytes before;
    std::int32_t wantPing;
  };
  const Case cases[] = {
      {"7 and 28", Concat({Frame28(3), Frame7()}), 0},
      {"only 7", Frame7(), 1},
      {"only 28", Frame28(3), 2},
      {"neither", {}, 3},
  };
  for (const Case& c : cases) {
    s = testing::StartedState();
    out = {};
    Send(Concat({c.before, Frame2(Adelboden())}));
    const auto sirf = Sirf();
    ASSERT_EQ(sirf.size(), 1u) << c.legend;
    EXPECT_EQ(sirf[0].values.Ping, c.wantPing) << c.legend;
    // What arrived is cleared at the fix: the next one has seen nothing.
    Send(Frame2(Adelboden(39810300)));
    EXPECT_EQ(Sirf().back().values.Ping, 3) << c.legend;
  }
}

TEST_F(SirfMessages, TwentyFirstMessageWithoutFixReportsItOverdue) {
  s->echoDepth = 42;
  for (int i = 0; i < 20; ++i) Send(Frame7());
  EXPECT_TRUE(Sirf().empty());
  s->ticksSinceFix = 5;
  s->newFix = 0;
  Send(Frame7());
  auto sirf = Sirf();
  ASSERT_EQ(sirf.size(), 1u);
  const state::SirfEvent& e = sirf[0].values;
  testing::ExpectNoPosition(sirf[0]);
  EXPECT_EQ(e.Ping, 4 + 1);  // overdue; clock status seen, no message 28
  EXPECT_EQ(e.Prof, 42);
  EXPECT_EQ(s->ticksSinceFix, 0);
  EXPECT_EQ(s->newFix, 1);

  // The count restarts: the next one comes 21 messages later.
  for (int i = 0; i < 20; ++i) Send(Frame7());
  EXPECT_EQ(Sirf().size(), 1u);
  Send(SirfFrame(Message13({})));
  sirf = Sirf();
  ASSERT_EQ(sirf.size(), 2u);
  EXPECT_EQ(sirf[1].values.Ping, 4 + 1);
  EXPECT_EQ(ComandoB().size(), 1u);  // the visible list is still reported
}

TEST_F(SirfMessages, AfterAnOverdueReportTheSignalTableStartsEmpty) {
  Send(Frame2(Adelboden(39810100)));
  for (int i = 0; i < 21; ++i) Send(Frame28(4));  // the 21st message finds the fix overdue
  ASSERT_EQ(Sirf().size(), 2u);
  EXPECT_TRUE(Sirf().back().sn.empty());
  Send(Frame28(9));
  Send(Frame2(Adelboden(39810200)));
  std::u16string want = AllOnes();
  want[9] = 41;  // satellite 4 was heard before the outage only
  EXPECT_EQ(Sirf().back().sn, want);
}

TEST_F(SirfMessages, OverdueLimitFollowsTheInterval) {
  s->recordInterval = 5;  // (5 + 1) * 10 messages tolerated
  for (int i = 0; i < 60; ++i) Send(Frame7());
  EXPECT_TRUE(Sirf().empty());
  Send(Frame7());
  EXPECT_EQ(Sirf().size(), 1u);
}

TEST_F(SirfMessages, MessageTwoThatFindsTheFixOverdueIsNotTakenAsAFix) {
  Send(Frame2(Adelboden(39810100)));
  const platform::SystemTime timeBefore = s->gpsTime;
  for (int i = 0; i < 20; ++i) Send(Frame28(4));
  Send(Frame2(Fix{1, 2, 3, 9, 999, 77700, {1}}));
  const auto sirf = Sirf();
  ASSERT_EQ(sirf.size(), 2u);
  EXPECT_EQ(sirf[1].values.X, 0);
  EXPECT_EQ(sirf[1].values.Ping, 4 + 2);
  EXPECT_EQ(s->rawPos[0], 4360953.0);
  EXPECT_EQ(s->gpsWeek, 302);
  EXPECT_EQ(s->timeOfWeek, 39810100);
  EXPECT_EQ(s->gpsTime, timeBefore);
}

TEST_F(SirfMessages, FixesAreReportedOnWholeSecondsOfTheInterval) {
  struct Case {
    std::int32_t interval;
    std::uint32_t tow;
    bool wantReport;
  };
  const Case cases[] = {
      {1, 39810299, true},  {2, 39810200, true},  {2, 39810300, false}, {3, 39810300, true},
      {4, 39810400, true},  {4, 39810200, false}, {5, 39810500, true},  {5, 39810599, true},
      {5, 39810600, false}, {6, 39810000, true},  {10, 39810000, true}, {10, 39810500, false},
      {0, 39810000, false},
  };
  for (const Case& c : cases) {
    s = testing::StartedState(c.interval);
    out = {};
    Send(Frame2(Adelboden(c.tow)));
    EXPECT_EQ(Sirf().size(), c.wantReport ? 1u : 0u) << c.interval << " " << c.tow;
    // Reported or not, the fix and its time are kept.
    EXPECT_EQ(s->timeOfWeek, static_cast<std::int32_t>(c.tow));
    platform::SystemTime want{};
    SetGpsTime(want, 302 * 168 * 360000.0 + c.tow);
    EXPECT_EQ(s->gpsTime, want);
  }
}

TEST_F(SirfMessages, SignalTableHoldsOnePlusMeanCn0UntilTheNextFix) {
  std::array<std::uint8_t, 10> cn0{40, 41, 42, 43, 44, 45, 46, 47, 48, 49};  // mean 44.5
  Send(SirfFrame(Message28(17, cn0)));
  Send(Frame28(39, 20));  // the last slot
  Send(Frame28(40, 50));  // no slot: ignored
  Send(Frame28(255, 50));
  EXPECT_EQ(s->signalTable[40], 0);
  Send(Frame2(Adelboden()));
  auto sirf = Sirf();
  ASSERT_EQ(sirf.size(), 1u);
  std::u16string want = AllOnes();
  want[17] = 45;
  want[39] = 21;
  EXPECT_EQ(sirf[0].sn, want);
  EXPECT_EQ(sirf[0].sn.size(), 40u);

  // Reset after the fix, reported or not.
  s->recordInterval = 2;
  Send(Frame28(5, 30));
  Send(Frame2(Adelboden(39810300)));  // second 398103: not reported
  EXPECT_EQ(s->signalTable[5], 1);
  s->recordInterval = 1;
  Send(Frame2(Adelboden(39810400)));
  EXPECT_EQ(Sirf().back().sn, AllOnes());
}

TEST_F(SirfMessages, VisibleListStrings) {
  Send(Frame2(Adelboden()));  // satellites 3, 7, 19, 22, 27 in the fix
  Send(SirfFrame(Message13({{3, 0, 45}, {8, 359, 0}, {19, 120, -5}, {30, -2, 12}})));
  const auto cb = ComandoB();
  ASSERT_EQ(cb.size(), 1u);
  EXPECT_EQ(cb[0].numSat, 4);
  EXPECT_EQ(cb[0].ids, (std::u16string{3, 8, 19, 30}));
  EXPECT_EQ(cb[0].sint, (std::u16string{1, 2, 1, 2}));
  EXPECT_EQ(cb[0].azim, (std::u16string{1, 359, 120, 0xFFFE}));
  EXPECT_EQ(cb[0].elev, (std::u16string{45, 1, 0xFFFB, 12}));
}

TEST_F(SirfMessages, EmptyVisibleListGivesEmptyStrings) {
  Send(SirfFrame(Message13({})));
  const auto cb = ComandoB();
  ASSERT_EQ(cb.size(), 1u);
  EXPECT_EQ(cb[0].numSat, 0);
  EXPECT_TRUE(cb[0].ids.empty());
  EXPECT_TRUE(cb[0].sint.empty());
  EXPECT_TRUE(cb[0].azim.empty());
  EXPECT_TRUE(cb[0].elev.empty());
}

TEST_F(SirfMessages, LongVisibleListIsDeliveredWhole) {
  std::vector<testing::Visible> list;
  for (int i = 0; i < 30; ++i) list.push_back({static_cast<std::uint8_t>(i + 1), 10, 20});
  Send(SirfFrame(Message13(list)));
  const auto cb = ComandoB();
  ASSERT_EQ(cb.size(), 1u);
  EXPECT_EQ(cb[0].numSat, 30);
  EXPECT_EQ(cb[0].ids.size(), 30u);
  EXPECT_EQ(cb[0].elev, std::u16string(30, 20));
}

TEST_F(SirfMessages, MessageTwoWithMoreThanTwelveSatellitesKeepsTwelve) {
  Fix fix = Adelboden();
  fix.satellites.clear();
  for (std::uint8_t id = 1; id <= 13; ++id) fix.satellites.push_back(id);
  Send(Frame2(fix));
  EXPECT_EQ(Sirf().at(0).values.NumSat, 13);
  Send(SirfFrame(Message13({{12, 1, 1}, {13, 1, 1}})));
  EXPECT_EQ(ComandoB().at(0).sint, (std::u16string{1, 2}));
}

TEST_F(SirfMessages, MessagesTooShortForTheirFieldsAreIgnored) {
  // A long frame first, so that stale bytes would be there to read.
  Send(Frame28(9, 60));
  Send(SirfFrame(Message13({{1, 1, 1}, {2, 2, 2}, {3, 3, 3}})));
  ASSERT_EQ(ComandoB().size(), 1u);
  const std::int8_t counted = s->messagesSinceFix;

  Bytes short2 = Message2(Adelboden());
  short2.resize(28);
  Bytes fewIds = Message2(Adelboden());  // claims 5 satellites, holds 2
  fewIds.resize(31);
  Bytes short13 = Message13({{1, 1, 1}, {2, 2, 2}, {3, 3, 3}});
  short13.resize(16);
  Bytes short28 = Message28(11, {});
  short28.resize(47);
  Send(Concat({SirfFrame(short2), SirfFrame(fewIds), SirfFrame(short13), SirfFrame(short28)}));

  EXPECT_TRUE(Sirf().empty());
  EXPECT_EQ(ComandoB().size(), 1u);
  EXPECT_EQ(s->messagesSinceFix, counted);
  EXPECT_EQ(s->signalTable[11], 1);
  EXPECT_EQ(s->signalTable[9], 61);
}

TEST_F(SirfMessages, MoreThanTwelveSatellitesKeepTheFirstTwelve) {
  const std::vector<std::uint8_t> twelve{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  for (const std::uint8_t announced : {13, 20, 255}) {
    s = testing::StartedState();
    out = {};
    Bytes payload = Message2(Fix{4360953, 579351, 4604558, 7, 302, 39810200, twelve});
    ASSERT_EQ(payload.size(), 41u);  // the standard payload: room for 12 identifiers
    payload[28] = announced;
    Send(SirfFrame(payload));
    ASSERT_EQ(Sirf().size(), 1u) << int{announced};
    EXPECT_EQ(s->timeOfWeek, 39810200) << int{announced};
    EXPECT_TRUE(std::equal(twelve.begin(), twelve.end(), s->usedSatellites.begin()));
  }
}

TEST_F(SirfMessages, HeightOutOfRangeIsClampedInLatLongReports) {
  s->coordType = state::COORDS_LATLONG;
  Send(Frame2(Fix{6378137 + 3000, 0, 0, 0, 302, 39810000, {}}));
  Send(Frame2(Fix{6378137 - 3000, 0, 0, 0, 302, 39810100, {}}));
  Send(Frame2(Fix{6378137 + 1000, 0, 0, 0, 302, 39810200, {}}));
  const auto sirf = Sirf();
  ASSERT_EQ(sirf.size(), 3u);
  EXPECT_EQ(sirf[0].values.X, 0);
  EXPECT_EQ(sirf[0].values.Y, 0);
  EXPECT_EQ(sirf[0].values.Z, std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(sirf[1].values.Z, std::numeric_limits<std::int32_t>::min());
  EXPECT_NEAR(sirf[2].values.Z, 1000000000, 1000);
}

TEST_F(SirfMessages, LatLongReportIsInMillionthsOfDegrees) {
  s->coordType = state::COORDS_UTM;  // any value but 0 reports latitude and longitude
  Send(Frame2(Adelboden()));
  const state::SirfEvent e = Sirf().at(0).values;
  EXPECT_NEAR(e.X / 1e6, 46.498287177, 2e-6);
  EXPECT_NEAR(e.Y / 1e6, 7.567411672, 2e-6);
  EXPECT_NEAR(e.Z / 1e6, 1390.58, 0.01);
}

TEST_F(SirfMessages, DatumShiftedReport) {
  // WGS 84 to the International 1924 ellipsoid with a translation, as Datum(6000, 200, 4100,
  // 6378388, 297000000) sets it.
  const geodesy::DatumParameters datum =
      geodesy::DatumFromArguments(6000, 200, 4100, 6378388, 297000000);
  const Fix fix{4046600, -4294148, -2415689, 4, 1200, 39810000, {2}};  // 22.4 S 46.7 W, 700 m

  double lat = 0.0, lon = 0.0, h = 0.0;
  geodesy::EcefToGeodetic(fix.x, fix.y, fix.z, lat, lon, h);
  double latR = geodesy::DegToRad(lat), lonR = geodesy::DegToRad(lon);
  geodesy::ShiftDatum(datum, latR, lonR, h);
  const double shiftedLat = geodesy::RadToDeg(latR), shiftedLon = geodesy::RadToDeg(lonR);
  double n = 0.0, e = 0.0;
  geodesy::GeodeticToUtm(geodesy::DegToRad(shiftedLat), geodesy::DegToRad(shiftedLon), h, datum.a,
                         datum.f, n, e);
  double nWgs = 0.0, eWgs = 0.0;
  geodesy::GeodeticToUtm(geodesy::DegToRad(shiftedLat), geodesy::DegToRad(shiftedLon), h,
                         geodesy::kWgs84A, geodesy::wgs84Flattening, nWgs, eWgs);
  ASSERT_GT(std::abs(n - nWgs), 10.0);  // the ellipsoid matters here

  for (std::int32_t coords : {state::COORDS_XYZ, state::COORDS_LATLONG}) {
    s = testing::StartedState();
    out = {};
    s->datumDx = datum.dx;
    s->datumDy = datum.dy;
    s->datumDz = datum.dz;
    s->datumA = datum.a;
    s->datumF = datum.f;
    s->coordType = coords;
    Send(Frame2(fix));
    const state::SirfEvent ev = Sirf().at(0).values;
    EXPECT_EQ(ev.utm_N, static_cast<std::int32_t>(n * 10.0)) << coords;
    EXPECT_EQ(ev.utm_E, static_cast<std::int32_t>(e * 10.0)) << coords;
    if (coords == state::COORDS_XYZ) {
      EXPECT_EQ(ev.X, fix.x);  // Earth-centred values stay on WGS 84
      EXPECT_EQ(ev.Y, fix.y);
      EXPECT_EQ(ev.Z, fix.z);
    } else {
      EXPECT_EQ(ev.X, static_cast<std::int32_t>(shiftedLat * 1e6));
      EXPECT_EQ(ev.Y, static_cast<std::int32_t>(shiftedLon * 1e6));
      EXPECT_EQ(ev.Z, static_cast<std::int32_t>(h * 1e6));
    }
  }
}

TEST_F(SirfMessages, WithoutShiftTheProjectionIsOnWgs84) {
  s->datumA = 6378388;  // an ellipsoid alone does not enable the shift
  s->datumF = 1 / 297.0;
  const Fix fix{4046600, -4294148, -2415689, 4, 1200, 39810000, {2}};
  Send(Frame2(fix));
  double lat = 0.0, lon = 0.0, h = 0.0;
  geodesy::EcefToGeodetic(fix.x, fix.y, fix.z, lat, lon, h);
  double n = 0.0, e = 0.0;
  geodesy::GeodeticToUtm(geodesy::DegToRad(lat), geodesy::DegToRad(lon), h, geodesy::kWgs84A,
                         geodesy::wgs84Flattening, n, e);
  EXPECT_EQ(Sirf().at(0).values.utm_N, static_cast<std::int32_t>(n * 10.0));
  EXPECT_EQ(Sirf().at(0).values.utm_E, static_cast<std::int32_t>(e * 10.0));
}

}  // namespace
}  // namespace kvora::gps
