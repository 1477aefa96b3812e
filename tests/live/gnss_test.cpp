// The outputs' parts without their peers: the fix report read from events (modes, what is the
// receiver's and what is worked out), NMEA sentences, the gpsd requests and answers, and the
// streaming server against many clients and one that stops reading.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <nlohmann/json.hpp>
#include <thread>

#include "host/fix_report.hpp"
#include "live/gnss_outputs.hpp"
#include "live/gpsd_protocol.hpp"
#include "live/nmea_sentences.hpp"
#include "live/stream_server.hpp"
#include "tests/live/gnss_events.hpp"

namespace kvora::live {
namespace {

using host::FixTracker;
using host::FormatContext;
using host::Source;
using json = nlohmann::json;
using testing::GarminFix;
using testing::Place;
using testing::SatelliteList;
using testing::SirfFix;

// Moves a place by metres north and east.
Place Moved(Place p, double north, double east) {
  // The sphere has the WGS 84 equatorial radius, so 1 m north is about 0.000009 degrees. That is
  // good for moves of a few metres, which is why the speeds checked against it carry tolerances.
  const double r = 6378137.0;
  p.latDeg += north / r * 180.0 / M_PI;
  // A degree of longitude shrinks with the cosine of the latitude, so the east step is divided by
  // it. The latitude is already the moved one here, which makes no visible difference over metres,
  // but the division fails at the poles.
  p.lonDeg += east / (r * std::cos(p.latDeg * M_PI / 180.0)) * 180.0 / M_PI;
  return p;
}

// The tracker gets no velocity from these events and must difference positions, so the order and
// spacing of the four events matter: first fix, 2 s later, 1 s later, 60 s later.
TEST(FixReport, SirfSpeedCourseAndClimbComeFromSuccessiveFixes) {
  FixTracker t;
  const FormatContext c;
  const std::int64_t g = testing::GpsSecondsNow();
  Place p;
  t.OnEvent(SirfFix(g, p), c);
  EXPECT_FALSE(t.Fix().speedMps) << "one fix tells no speed";
  // 3 m north and 4 m east in 2 s, 1 m up: 2.5 m/s at 53.13 degrees, climbing 0.5 m/s.
  Place q = Moved(p, 3.0, 4.0);
  // The height rises 1 m over the same 2 s, which gives the climb of 0.5 m/s.
  q.heightM += 1.0;
  const auto u = t.OnEvent(SirfFix(g + 2, q), c);
  EXPECT_TRUE(u.fix);
  const host::FixReport& f = t.Fix();
  EXPECT_EQ(f.mode, host::kMode3D);
  EXPECT_EQ(f.velocitySource, Source::kSuccessiveFixes);
  // The three values are optionals, so the test must stop here when one is missing, before they
  // are dereferenced below.
  ASSERT_TRUE(f.speedMps && f.trackDeg && f.climbMps);
  EXPECT_NEAR(*f.speedMps, 2.5, 0.08);
  EXPECT_NEAR(*f.trackDeg, 53.13, 1.5);
  EXPECT_NEAR(*f.climbMps, 0.5, 0.01);
  // The leap seconds from the table; the HDOP is the receiver's (the event's PDOP / 10).
  EXPECT_EQ(f.leapSeconds, 18);
  // The event brings no leap seconds of its own, so the source has to say that the value was
  // looked up. The Garmin test expects the same 18 marked as the receiver's.
  EXPECT_EQ(f.leapSource, Source::kTable);
  EXPECT_DOUBLE_EQ(*t.Sky().dops.hdop, 1.2);
  // Standing still: a speed near 0 and no course.
  t.OnEvent(SirfFix(g + 3, q), c);
  // The place is exactly the previous one, so the distance is zero and a direction would be
  // meaningless. The speed stays present as 0 while the course is empty.
  EXPECT_NEAR(*t.Fix().speedMps, 0.0, 1e-9);
  EXPECT_FALSE(t.Fix().trackDeg);
  // A fix a minute later says nothing of the speed now.
  t.OnEvent(SirfFix(g + 63, p), c);
  // The places lie about 5 m apart, so dividing by the 60 s would give some 0.08 m/s. The tracker
  // must leave the speed empty instead of reporting such an average.
  EXPECT_FALSE(t.Fix().speedMps);
}

// Each row feeds a single event to a tracker and checks that mode, position and height agree. A 2D
// fix keeps its position but offers no height, and no fix offers neither.
TEST(FixReport, ModesOfTheReceivers) {
  const FormatContext c;
  const std::int64_t g = testing::GpsSecondsNow();
  struct Case {
    const char* legend;
    host::HostEvent event;
    int mode;
    bool position, height;
  };
  // The third argument of SirfFix is the satellite count, from which the mode follows: four or
  // more give 3D, three give 2D. The last argument of GarminFix is the receiver's own fix code,
  // where 3 and 5 both mean 3D.
  const Case cases[] = {
      {"SiRF, 7 satellites", SirfFix(g, {}, 7), host::kMode3D, true, true},
      {"SiRF, 4 satellites", SirfFix(g, {}, 4), host::kMode3D, true, true},
      {"SiRF, 3 satellites: altitude held", SirfFix(g, {}, 3), host::kMode2D, true, false},
      {"SiRF, no satellites", SirfFix(g, {}, 0), host::kModeNoFix, false, false},
      {"Garmin 3D", GarminFix(g, {}, 0, 0, 0, 3), host::kMode3D, true, true},
      {"Garmin 3D differential", GarminFix(g, {}, 0, 0, 0, 5), host::kMode3D, true, true},
      {"Garmin 2D", GarminFix(g, {}, 0, 0, 0, 2), host::kMode2D, true, false},
      {"Garmin invalid", GarminFix(g, {}, 0, 0, 0, 1), host::kModeNoFix, false, false},
  };
  for (const Case& k : cases) {
    // A new tracker for each row keeps the position or height of one case from showing up in the
    // next.
    FixTracker t;
    t.OnEvent(k.event, c);
    EXPECT_EQ(t.Fix().mode, k.mode) << k.legend;
    EXPECT_EQ(t.Fix().hasPosition, k.position) << k.legend;
    EXPECT_EQ(t.Fix().altHaeM.has_value(), k.height) << k.legend;
  }
  // A silent receiver's report is no fix.
  FixTracker t;
  // Starts from a good fix and blanks only the text and the status, so the mode must come from the
  // status and not from the satellite count still in the event.
  host::HostEvent silent = SirfFix(g, {});
  silent.strings = {u""};
  silent.ints[11] = host::kStatusNoData;
  // The update still counts as a fix report: clients have to hear that the fix was lost, so the
  // mode changes and the event is not swallowed.
  EXPECT_TRUE(t.OnEvent(silent, c).fix);
  EXPECT_EQ(t.Fix().mode, host::kModeNoFix);
}

TEST(FixReport, GarminVelocityErrorsGeoidAndLeapSecondsAreTheReceivers) {
  // The model returns 99 m, far from what the receiver says. Had it been used, the height above
  // sea would be 12.5 - 99 = -86.5 m, so a wrong choice of source cannot slip through.
  FixTracker t([](double, double) { return std::optional<double>(99.0); });
  const FormatContext c;
  // The velocity arguments are east, north and up in m/s. One Garmin event updates both reports,
  // because the signal levels come along with the fix.
  const auto u = t.OnEvent(GarminFix(testing::GpsSecondsNow(), {}, -3.0, 0.0, -0.25), c);
  EXPECT_TRUE(u.fix && u.sky);
  const host::FixReport& f = t.Fix();
  EXPECT_EQ(f.velocitySource, Source::kReceiver);
  EXPECT_DOUBLE_EQ(*f.speedMps, 3.0);
  // Due west is 270 and not -90: courses are given from 0 up to 360 degrees, clockwise from north.
  EXPECT_DOUBLE_EQ(*f.trackDeg, 270.0);
  EXPECT_DOUBLE_EQ(*f.climbMps, -0.25);
  EXPECT_DOUBLE_EQ(*f.ephM, 3.1);
  EXPECT_DOUBLE_EQ(*f.epvM, 5.2);
  EXPECT_DOUBLE_EQ(*f.sepM, 4.2);
  // The receiver's geoid wins over the model's: 12.5 m above the ellipsoid, 18.1 m above sea.
  EXPECT_EQ(f.geoidSource, Source::kReceiver);
  // Height above sea is the ellipsoid height less the geoid separation, so the receiver's
  // separation here is 12.5 - 18.1 = -5.6 m.
  EXPECT_NEAR(*f.AltMslM(), 18.1, 1e-9);
  EXPECT_EQ(f.leapSeconds, 18);
  EXPECT_EQ(f.leapSource, Source::kReceiver);
  // Garmin sends no satellite list: the signals alone, used not known.
  ASSERT_EQ(t.Sky().satellites.size(), 2u);
  EXPECT_EQ(t.Sky().satellites[0].prn, 3);
  EXPECT_EQ(t.Sky().satellites[0].signalDbHz, 44);
  // Without this flag a reader of the report could take satellites not marked as used for
  // satellites the receiver rejected.
  EXPECT_FALSE(t.Sky().usedKnown);
}

TEST(FixReport, SirfHeightAboveSeaFromTheGeoidModel) {
  // A separation of -5.44 m puts the geoid below the ellipsoid, so the height above sea is the
  // larger one: 12.5 + 5.44 = 17.94 m.
  FixTracker t([](double, double) { return std::optional<double>(-5.44); });
  t.OnEvent(SirfFix(testing::GpsSecondsNow(), {}), FormatContext{});
  EXPECT_EQ(t.Fix().geoidSource, Source::kTable);
  EXPECT_NEAR(*t.Fix().AltMslM(), 12.5 + 5.44, 1e-6);
  // On another datum the model's WGS 84 geoid does not apply.
  FixTracker shifted([](double, double) { return std::optional<double>(-5.44); });
  FormatContext sad;
  // This model still returns a value, so the empty height below can only come from the datum's
  // name. The name itself must pass through to the report for the outputs to show.
  sad.datum = "SAD 69";
  shifted.OnEvent(SirfFix(testing::GpsSecondsNow(), {}), sad);
  EXPECT_FALSE(shifted.Fix().AltMslM());
  EXPECT_EQ(shifted.Fix().datum, "SAD 69");
}

TEST(FixReport, DopsFromTheSatelliteGeometry) {
  // One at the zenith and three on the horizon 120 degrees apart (worked by hand): the normal
  // matrix is diag(1.5, 1.5) beside [[1, 1], [1, 4]] for up and clock.
  const auto d = host::GeometryDops({{0, 90}, {0, 0}, {120, 0}, {240, 0}});
  ASSERT_TRUE(d);
  EXPECT_NEAR(*d->xdop, std::sqrt(2.0 / 3.0), 1e-9);
  // The DOPs are roots of sums of those variances: horizontal 2/3 + 2/3 = 4/3, position 4/3 + 4/3
  // = 8/3, and all four unknowns 8/3 + 1/3 = 3.
  EXPECT_NEAR(*d->hdop, std::sqrt(4.0 / 3.0), 1e-9);
  EXPECT_NEAR(*d->vdop, std::sqrt(4.0 / 3.0), 1e-9);
  EXPECT_NEAR(*d->pdop, std::sqrt(8.0 / 3.0), 1e-9);
  EXPECT_NEAR(*d->tdop, std::sqrt(1.0 / 3.0), 1e-9);
  EXPECT_NEAR(*d->gdop, std::sqrt(3.0), 1e-9);
  // Three satellites cannot settle four unknowns, namely three coordinates and the receiver's
  // clock, so the result is empty.
  EXPECT_FALSE(host::GeometryDops({{0, 90}, {0, 0}, {120, 0}}));
  // Four satellites in one direction: singular.
  EXPECT_FALSE(host::GeometryDops({{10, 30}, {10, 30}, {10, 30}, {10, 30}}));

  // The tracker: the receiver's HDOP stands, the others come from the used satellites.
  FixTracker t;
  const FormatContext c;
  // The last argument is the HDOP in tenths, 17 for 1.7. A value other than the usual 12 shows
  // that the figure checked below came from this event.
  t.OnEvent(SirfFix(testing::GpsSecondsNow(), {}, 4, 17), c);
  // The list comes after the fix because its satellites take their signal levels from the fix's
  // table. The list alone updates the sky and must not announce a fix.
  const auto u = t.OnEvent(SatelliteList(testing::SixSatellites()), c);
  EXPECT_TRUE(u.sky && !u.fix);
  const host::SkyReport& s = t.Sky();
  EXPECT_EQ(s.dops.hdopSource, Source::kReceiver);
  EXPECT_DOUBLE_EQ(*s.dops.hdop, 1.7);
  EXPECT_TRUE(s.dops.pdop && s.dops.vdop && s.dops.gdop);
  ASSERT_EQ(s.satellites.size(), 6u);
  EXPECT_EQ(s.satellites[0].signalDbHz, 45);  // from the fix's signal table
  // A satellite below the horizon stays in the list with its negative elevation, and as the fix
  // holds no signal for it, the level is empty and not 0.
  EXPECT_EQ(s.satellites[5].elevationDeg, -3);
  EXPECT_FALSE(s.satellites[5].signalDbHz);
}

TEST(NmeaSentences, ChecksumsAndFields) {
  // Checksums of sentences with known ones.
  EXPECT_EQ(NmeaChecksum("GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,"), 0x47u);
  // The sentence writer adds the dollar sign, the star, the checksum as two hexadecimal digits and
  // CR LF. This checksum is below 0x10, so it also proves that the leading zero is kept.
  EXPECT_EQ(NmeaSentence("SDDBT,1.0,f,0.3,M,0.2,F"), "$SDDBT,1.0,f,0.3,M,0.2,F*06\r\n");

  FixTracker t([](double, double) { return std::optional<double>(-5.4); });
  const FormatContext c;
  const std::int64_t g = testing::GpsSecondsNow();
  t.OnEvent(SirfFix(g, {}), c);
  t.OnEvent(SatelliteList(testing::SixSatellites()), c);
  // The second fix, 1 s later and 1 m further north, is what gives RMC and VTG a speed and a
  // course. The satellite list in between supplies the used satellites for GSA and the elevations
  // for GSV.
  t.OnEvent(SirfFix(g + 1, Moved({}, 1.0, 0.0)), c);
  const std::string all = FixSentences(t.Fix(), t.Sky());
  // Every sentence: $, talker GP, its checksum right, CR LF.
  std::size_t count = 0;
  // Walks the text one sentence at a time. Every round moves past one CR LF, so the count ends as
  // the number of sentences.
  for (std::size_t at = 0; at < all.size(); ++count) {
    const std::size_t end = all.find("\r\n", at);
    // Must be an ASSERT: with no line end found, the substring and the next start would be
    // computed from npos.
    ASSERT_NE(end, std::string::npos);
    const std::string s = all.substr(at, end - at);
    ASSERT_EQ(s.substr(0, 3), "$GP") << s;
    const std::size_t star = s.find('*');
    // The star has to stand third from the end, which leaves room for exactly two checksum digits.
    ASSERT_EQ(star, s.size() - 3) << s;
    // The checksum covers what lies between the dollar sign and the star, both left out, hence the
    // start at 1 and the length star - 1.
    EXPECT_EQ(std::stoul(s.substr(star + 1), nullptr, 16), NmeaChecksum(s.substr(1, star - 1)))
        << s;
    at = end + 2;
  }
  EXPECT_EQ(count, 7u);  // GGA, GSA, two GSV, RMC, VTG, ZDA
  const std::string gga = Gga(t.Fix(), t.Sky());
  // 22 degrees 52.20018 minutes is 22.870003 degrees south, 1 m north of the first place at
  // 22.870012. The 07 is the count from the fix event, not the four used satellites of the list,
  // and 17.9 is 12.5 + 5.4.
  EXPECT_NE(gga.find(",2252.20018,S,04309.59928,W,1,07,1.2,17.9,M,-5.4,M,,*"), std::string::npos)
      << gga;
  const std::string gsa = Gsa(t.Fix(), t.Sky());
  // GSA has twelve satellite slots, and the empty ones must keep their commas or the DOPs behind
  // them would shift. Only the four used satellites of the six are named.
  EXPECT_EQ(gsa.substr(0, 30), "$GPGSA,A,3,02,05,12,17,,,,,,,,");
  // Four satellites fit in one GSV sentence, so six need two; this is the first of them. Its first
  // satellite is number 02 at 60 degrees elevation and 40 azimuth with signal 45.
  EXPECT_NE(Gsv(t.Sky()).find("$GPGSV,2,1,06,02,60,040,45,05,35,130,38,"), std::string::npos);
  // The last satellite has no signal, so its field stays empty before the star.
  EXPECT_NE(Gsv(t.Sky()).find(",29,-3,180,*"), std::string::npos);
  const std::string rmc = Rmc(t.Fix());
  EXPECT_NE(rmc.find(",A,2252.20"), std::string::npos) << rmc;
  EXPECT_NE(rmc.find(",1.94,0.0,"), std::string::npos) << rmc;  // 1 m/s north
  // The magnetic variation and its direction are not known and stay empty, and the A after them is
  // the mode indicator of an autonomous fix.
  EXPECT_NE(rmc.find(",,,A*"), std::string::npos) << rmc;
  // The variation is unknown here too, so the magnetic course is empty while its unit letter
  // stays. The speed worked out from positions lies just under 1 m/s, so the km/h start with 3.5
  // and not 3.6.
  EXPECT_NE(Vtg(t.Fix()).find("$GPVTG,0.0,T,,M,1.94,N,3.5"), std::string::npos) << Vtg(t.Fix());
}

TEST(NmeaSentences, NoFixLeavesTheFieldsEmpty) {
  FixTracker t;
  t.OnEvent(SirfFix(testing::GpsSecondsNow(), {}, 0), FormatContext{});
  // Position, hemispheres and heights are empty and the quality is 0, but the commas and the unit
  // letters stay so that fields keep their places. The receiver's HDOP is still passed on.
  EXPECT_NE(Gga(t.Fix(), t.Sky()).find(",,,,,0,00,1.2,,M,,M,,*"), std::string::npos)
      << Gga(t.Fix(), t.Sky());
  EXPECT_NE(Rmc(t.Fix()).find(",V,,,,,,,"), std::string::npos) << Rmc(t.Fix());
  EXPECT_NE(Vtg(t.Fix()).find("$GPVTG,,T,,M,,N,,K,N*"), std::string::npos);
  // Minutes that round up to 60 carry into the degrees.
  host::FixReport f;
  f.hasPosition = true;
  f.mode = host::kMode2D;
  // The minutes are 59.999999994, which at five decimals would print as 1060.00000, a value with
  // 60 minutes. The carry must turn it into 1100.00000.
  f.latDeg = 10.9999999999;
  // A tiny western longitude comes to 0.000006 minutes and rounds to 0.00001. The hemisphere must
  // come from the sign, which the degrees alone, being 0, no longer show.
  f.lonDeg = -0.0000001;
  EXPECT_NE(Gga(f, {}).find(",1100.00000,N,00000.00001,W,"), std::string::npos) << Gga(f, {});
}

// Each piece stands for one arrival from the socket, which may end anywhere in a request. The
// cutter must give the same commands however the bytes are split, and find its way again after
// junk.
TEST(GpsdRequests, CutFromTheStreamInAnyPieces) {
  struct Case {
    const char* legend;
    std::vector<std::string> pieces;
    std::vector<std::string> commands;
    std::size_t errors;
  };
  // The last number counts complaints, not bad bytes: 2000 characters of junk in one line give one
  // error. In each faulty row the request after the line end must still be answered, which shows
  // that a bad line spoils only itself.
  const Case cases[] = {
      {"libgps's watch, no line end", {"?WATCH={\"enable\":true,\"json\":true};"}, {"WATCH"}, 0},
      {"a line with two", {"?WATCH={\"enable\":true};?POLL;\n"}, {"WATCH", "POLL"}, 0},
      {"split inside the name and the object",
       {"?WA", "TCH={\"enable\":", "true}", "\r\n?DEVI", "CES;"},
       {"WATCH", "DEVICES"},
       0},
      {"a brace inside a string", {"?WATCH={\"device\":\"/dev/}x\"}\n"}, {"WATCH"}, 0},
      {"a name before a line end", {"?VERSION\n"}, {"VERSION"}, 0},
      {"no question mark", {"WATCH;\n?POLL;"}, {"POLL"}, 1},
      {"junk after a name", {"?POLL!x\n?VERSION;"}, {"VERSION"}, 1},
      {"an object cut by the line end", {"?WATCH={\"enable\":\n?POLL;"}, {"POLL"}, 1},
      {"a line of junk", {std::string(2000, 'x'), "\n?POLL;"}, {"POLL"}, 1},
      {"a name too long, then a good one", {"?" + std::string(2000, 'A'), "\n?POLL;"}, {"POLL"}, 1},
  };
  for (const Case& c : cases) {
    // One cutter serves all pieces of a row, since it holds the unfinished request between calls;
    // a new one per row keeps leftovers out of the next.
    RequestCutter cutter;
    std::vector<std::string> commands, errors;
    for (const std::string& p : c.pieces) {
      for (const GpsdRequest& r : cutter.Feed(p, errors)) commands.push_back(r.command);
    }
    EXPECT_EQ(commands, c.commands) << c.legend;
    EXPECT_EQ(errors.size(), c.errors) << c.legend;
  }
}

TEST(GpsdRequests, AnswersAndWatchPolicies) {
  GpsdDevice d;
  d.path = "/dev/ttyUSB0";
  d.driver = "SiRF binary";
  d.activated = "2026-01-01T00:00:00.000Z";
  // The cutter lives for one call, but the policy belongs to the caller, so several calls with the
  // same policy act like one client sending several requests. Complaints from the cutter are
  // dropped, so the text returned is purely what Answer wrote.
  auto ask = [&](const char* text, WatchPolicy& p) {
    RequestCutter cutter;
    std::vector<std::string> errors;
    std::string out;
    for (const GpsdRequest& r : cutter.Feed(text, errors)) {
      out +=
          Answer(r, p, d, "kvora-host 1.0", "2026-01-01T00:00:01.000Z", "{\"class\":\"TPV\"}", "")
              .lines;
    }
    return out;
  };
  WatchPolicy p;
  std::string out = ask("?WATCH={\"enable\":true,\"json\":true};", p);
  EXPECT_TRUE(p.enable && p.json && !p.nmea);
  // DEVICES first, then WATCH, each a line.
  ASSERT_EQ(out.find("{\"class\":\"DEVICES\""), 0u) << out;
  EXPECT_NE(out.find("\r\n{\"class\":\"WATCH\",\"enable\":true,\"json\":true"), std::string::npos);
  EXPECT_TRUE(out.ends_with("\r\n"));
  // Only the members named change: enable is left out and stays true from the request before. The
  // request also has neither semicolon nor line end, so the closing brace is enough to complete
  // it.
  ask("?WATCH={\"nmea\":true,\"json\":false}", p);
  EXPECT_TRUE(p.enable && p.nmea && !p.json);
  ask("?WATCH={\"enable\":false}", p);
  EXPECT_FALSE(p.enable);
  // An enabled watch that names no form gets JSON.
  WatchPolicy q;
  ask("?WATCH={\"enable\":true}", q);
  EXPECT_TRUE(q.json);

  struct Bad {
    const char* request;
    const char* said;
  };
  // These requests all get through the cutter whole, and it is Answer that turns them down. A
  // DEVICE request with only a path is a question and is answered further down; with a speed in
  // it, it asks for a change and is refused.
  for (const Bad& b : {Bad{"?WATCH={\"enable\":1}", "enable must be true or false"},
                       Bad{"?WATCH={\"bogus\":true}", "unknown attribute bogus"},
                       Bad{"?WATCH={\"raw\":7}", "raw must be 0, 1 or 2"},
                       Bad{"?WATCH={\"device\":\"/dev/ttyS9\"}", "No such device: /dev/ttyS9"},
                       Bad{"?WATCH={\"enable\":true,}", "not a JSON object"},
                       Bad{"?DEVICE={\"path\":\"/dev/ttyUSB0\",\"bps\":9600}", "cannot be changed"},
                       Bad{"?FOO;", "Unrecognized request '?FOO'"}}) {
    // The policy starts disabled, so the check after the answer shows that a refused request
    // changes nothing, even where its text contained enable with true.
    WatchPolicy before;
    const std::string answer = ask(b.request, before);
    // The parse takes exactly one JSON value, so an error followed by a second line, such as a
    // WATCH answer, would make the test fail as well.
    const json j = json::parse(answer);
    EXPECT_EQ(j["class"], "ERROR") << b.request;
    EXPECT_NE(j["message"].get<std::string>().find(b.said), std::string::npos) << answer;
    EXPECT_FALSE(before.enable) << b.request;
  }
  // This policy never had a watch enabled, and the requests below are answered all the same.
  WatchPolicy r;
  const json poll = json::parse(ask("?POLL;", r));
  EXPECT_EQ(poll["class"], "POLL");
  EXPECT_EQ(poll["active"], 1);
  // The last report text given to Answer is placed inside the array as it is. The sky text was
  // empty, so its array must be empty too and not hold an empty entry.
  EXPECT_EQ(poll["tpv"][0]["class"], "TPV");
  EXPECT_TRUE(poll["sky"].empty());
  const json device = json::parse(ask("?DEVICE={\"path\":\"/dev/ttyUSB0\"}", r));
  EXPECT_EQ(device["driver"], "SiRF binary");
  EXPECT_EQ(json::parse(ask("?VERSION;", r))["proto_major"], 3);
}

TEST(GpsdReports, TpvAndSkyCarryWhatIsKnown) {
  GpsdDevice d;
  d.path = "/dev/pts/9";
  FixTracker t([](double, double) { return std::optional<double>(-5.4); });
  const FormatContext c;
  const std::int64_t g = testing::GpsSecondsNow();
  t.OnEvent(SirfFix(g, {}), c);
  // 2 m east in 1 s gives the speed of 2 and the course of 90 degrees below, and leaves the
  // latitude as it was.
  t.OnEvent(SirfFix(g + 1, Moved({}, 0.0, 2.0)), c);
  t.OnEvent(SatelliteList(testing::SixSatellites()), c);
  const json tpv = json::parse(TpvJson(t.Fix(), d));
  EXPECT_EQ(tpv["class"], "TPV");
  EXPECT_EQ(tpv["device"], "/dev/pts/9");
  EXPECT_EQ(tpv["mode"], 3);
  EXPECT_TRUE(tpv["time"].get<std::string>().ends_with("Z"));
  EXPECT_EQ(tpv["leapseconds"], 18);
  EXPECT_NEAR(tpv["lat"].get<double>(), -22.870012, 1e-6);
  EXPECT_NEAR(tpv["altHAE"].get<double>(), 12.5, 1e-3);
  EXPECT_NEAR(tpv["altMSL"].get<double>(), 17.9, 1e-3);
  EXPECT_NEAR(tpv["speed"].get<double>(), 2.0, 0.1);
  EXPECT_NEAR(tpv["track"].get<double>(), 90.0, 3.0);
  // An unknown value is left out of the object altogether, so that a client cannot mistake a 0 or
  // a null for a measurement.
  EXPECT_FALSE(tpv.contains("eph")) << "SiRF's event carries no error estimate";
  EXPECT_FALSE(tpv.contains("datum"));
  const json sky = json::parse(SkyJson(t.Sky(), d));
  EXPECT_EQ(sky["nSat"], 6);
  // This counts the satellites marked as used in the list, four of the six, and so differs from
  // the 07 that GGA takes from the fix event.
  EXPECT_EQ(sky["uSat"], 4);
  EXPECT_DOUBLE_EQ(sky["hdop"].get<double>(), 1.2);
  EXPECT_TRUE(sky.contains("pdop") && sky.contains("vdop") && sky.contains("gdop"));
  EXPECT_EQ(sky["satellites"][0]["PRN"], 2);
  EXPECT_EQ(sky["satellites"][0]["ss"], 45);
  EXPECT_EQ(sky["satellites"][0]["used"], true);
  EXPECT_FALSE(sky["satellites"][5].contains("ss"));
  // Nothing seen yet: class, device and mode only.
  EXPECT_EQ(TpvJson(host::FixReport{}, d),
            "{\"class\":\"TPV\",\"device\":\"/dev/pts/9\",\"mode\":0}");
}

// A TCP client of the server under test.
class Client {
 public:
  // The receive buffer has to be set before connect, because TCP settles its window scaling in the
  // handshake. With 0 the system's own size stays.
  explicit Client(int port, int receiveBuffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receiveBuffer > 0) {
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Client() { ::close(fd_); }
  bool Connected() const { return connected_; }
  // MSG_NOSIGNAL turns a send to a closed connection into an error; without it SIGPIPE would end
  // the whole test program. The result is dropped on purpose, and a lost request shows up in the
  // reads that follow.
  void Send(const std::string& s) { (void)!::send(fd_, s.data(), s.size(), MSG_NOSIGNAL); }
  /// Reads until `until` has arrived or `timeoutMs` passed.
  std::string ReadUntil(const std::string& until, int timeoutMs = 3000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // The search runs over everything received since the connection began, so text that already
    // came ends the wait at once. Callers that wait for something new must name text that has not
    // appeared before.
    while (got_.find(until) == std::string::npos && std::chrono::steady_clock::now() < end) {
      pollfd p{fd_, POLLIN, 0};
      // Short waits of 50 ms let the loop look at the deadline again even when nothing arrives.
      if (::poll(&p, 1, 50) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      // An orderly close (0) and an error (-1) both count as closed, since a server dropping a
      // client with unread data may cause a reset.
      if (n <= 0) {
        closed_ = true;
        break;
      }
      got_.append(buf, static_cast<std::size_t>(n));
    }
    return got_;
  }
  /// Reads everything until the server closes; true when it did within `timeoutMs`.
  bool DrainUntilClosed(int timeoutMs) {
    // The server sends text without NUL bytes, so this pattern cannot match and only a close or
    // the deadline ends the read. The NUL needs its own string because a literal would end at it.
    ReadUntil(std::string(1, '\0') + "never", timeoutMs);
    return closed_;
  }

 private:
  int fd_ = -1;
  bool connected_ = false, closed_ = false;
  std::string got_;
};

TEST(GpsdPortServer, ManyClientsEachWithItsOwnWatch) {
  GpsdPort port("kvora-host test");
  std::string error;
  StreamServer::Options o;
  ASSERT_TRUE(port.Start(o, error)) << error;
  GpsdDevice d;
  d.path = "/dev/pts/7";
  port.SetDevice(d);
  // Within this test the name json means these clients and hides the alias for the JSON type.
  std::vector<std::unique_ptr<Client>> json, nmea;
  for (int i = 0; i < 10; ++i) {
    json.push_back(std::make_unique<Client>(port.Port()));
    nmea.push_back(std::make_unique<Client>(port.Port()));
  }
  for (auto& c : json) {
    ASSERT_NE(c->ReadUntil("\r\n").find("\"class\":\"VERSION\""), std::string::npos);
    c->Send("?WATCH={\"enable\":true,\"json\":true};");
    // Waits for the answer so that the watch is in force before the report goes out below; a
    // report sent earlier would miss this client.
    c->ReadUntil("\"class\":\"WATCH\"");
  }
  for (auto& c : nmea) {
    c->Send("?WATCH={\"enable\":true,\"nmea\":true}\n");
    c->ReadUntil("\"class\":\"WATCH\"");
  }
  Client idle(port.Port());
  idle.ReadUntil("VERSION");
  // Ten JSON clients, ten NMEA clients and the idle one. Each has been answered by now, so the
  // server has accepted them all.
  EXPECT_EQ(port.ClientCount(), 21u);
  host::FixReport f;
  f.mode = host::kMode3D;
  f.hasPosition = true;
  // One call carries both forms, and the server picks by each client's watch. The null pointer
  // means that there is no new sky report.
  port.Report(&f, nullptr, "$GPGGA,x*00\r\n");
  for (auto& c : json) {
    const std::string got = c->ReadUntil("\"class\":\"TPV\"");
    EXPECT_NE(got.find("\"device\":\"/dev/pts/7\",\"mode\":3"), std::string::npos);
    EXPECT_EQ(got.find("$GPGGA"), std::string::npos);
  }
  for (auto& c : nmea) {
    const std::string got = c->ReadUntil("$GPGGA");
    EXPECT_NE(got.find("$GPGGA,x*00\r\n"), std::string::npos);
    EXPECT_EQ(got.find("\"class\":\"TPV\""), std::string::npos);
  }
  // The client that never watched got its greeting only.
  EXPECT_EQ(idle.ReadUntil("TPV", 200).find("TPV"), std::string::npos);
  // Destroying the clients closes their sockets, but the server notices in its own time, so the
  // count is polled for up to 50 x 20 ms = 1 s.
  json.clear();
  for (int i = 0; i < 50 && port.ClientCount() > 11; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(port.ClientCount(), 11u);
}

TEST(GpsdPortServer, AClientThatStopsReadingIsDroppedWithoutWaiting) {
  GpsdPort port("kvora-host test");
  std::string error;
  StreamServer::Options o;
  // Small limits on both ends make the stuck client overflow soon: at over 900 bytes a report, 16
  // KiB of queue holds about eighteen beyond what the sockets take.
  o.maxQueuedBytes = 16 * 1024;
  o.sendBufferBytes = 4096;
  ASSERT_TRUE(port.Start(o, error)) << error;
  Client stuck(port.Port(), 4096);
  Client reader(port.Port());
  for (Client* c : {&stuck, &reader}) {
    c->ReadUntil("VERSION");
    c->Send("?WATCH={\"enable\":true,\"json\":true};");
    c->ReadUntil("\"class\":\"WATCH\"");
  }
  // Reports far beyond what the stuck client's buffers hold; every Report returns at once.
  host::FixReport f;
  f.mode = host::kMode3D;
  f.hasPosition = true;
  const std::string big(900, 'x');
  std::chrono::nanoseconds longest{0};
  for (int i = 0; i < 2000 && port.DroppedCount() == 0; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    // The datum is free text that appears in the report, so it serves both as padding and as the
    // carrier of a running number that tells the reports apart.
    f.datum = big + std::to_string(i);
    port.Report(&f, nullptr, {});
    // Only the Report call is timed; the reader's wait comes after, so its delays do not count.
    longest = std::max(longest, std::chrono::steady_clock::now() - t0);
    // The reader takes each report before the next is sent. Otherwise it could fall behind as
    // well, and the drop would no longer be the stuck client's alone.
    reader.ReadUntil(std::to_string(i) + "\"", 1000);
  }
  EXPECT_EQ(port.DroppedCount(), 1u);
  EXPECT_LT(longest, std::chrono::milliseconds(100));
  // The dropped client may still find old data in its buffers, so it has to read through that
  // before it sees the close.
  EXPECT_TRUE(stuck.DrainUntilClosed(3000));
  EXPECT_EQ(port.ClientCount(), 1u) << "the reading client stays";
}

TEST(NmeaTargets, PathsAndTcpAndTheConsentRule) {
  NmeaTarget t;
  std::string error;
  EXPECT_TRUE(ParseNmeaTarget("/tmp/kvora-nmea", t, error));
  // The same target is filled again below, so parsing must set the kind each time and not rely on
  // a fresh object.
  EXPECT_FALSE(t.tcp);
  EXPECT_TRUE(ParseNmeaTarget("tcp:10110", t, error));
  EXPECT_TRUE(t.tcp);
  EXPECT_EQ(t.listen, "10110");
  EXPECT_FALSE(ParseNmeaTarget("tcp:", t, error));
  EXPECT_FALSE(ParseNmeaTarget("", t, error));
  // A port alone stays on the loopback address and needs no consent. An address that others can
  // reach needs the flag, and the error must name that flag so the user knows what to add.
  EXPECT_TRUE(CheckListenConsent("2947", false, "--gpsd", "--gpsd-public", error));
  EXPECT_TRUE(CheckListenConsent("[::1]:2947", false, "--gpsd", "--gpsd-public", error));
  EXPECT_FALSE(CheckListenConsent("0.0.0.0:2947", false, "--gpsd", "--gpsd-public", error));
  EXPECT_NE(error.find("--gpsd-public"), std::string::npos);
  EXPECT_TRUE(CheckListenConsent("0.0.0.0:2947", true, "--gpsd", "--gpsd-public", error));
  // One terminal and one TCP port: a second of either would replace the first.
  EXPECT_EQ(CheckNmeaTargets({{false, "/a", ""}, {true, "", "10110"}}), "");
  EXPECT_NE(CheckNmeaTargets({{false, "/a", ""}, {false, "/b", ""}}), "");
  EXPECT_NE(CheckNmeaTargets({{true, "", "1"}, {true, "", "2"}}), "");
}

TEST(Egm96Geoid, SeparationsAtKnownPlaces) {
  Egm96Geoid g;
  // The grid belongs to another package, so its absence skips the test and does not fail it.
  if (!g.Available()) GTEST_SKIP() << "PROJ's egm96_15.gtx (Debian proj-data) is not installed";
  // EGM96 undulations (NGA's calculator, rounded to 0.1 m).
  EXPECT_NEAR(*g.SeparationM(0.0, 0.0), 17.2, 0.1);
  // The separation is negative where the geoid lies below the ellipsoid. The tolerance is wider in
  // high mountains, where the geoid is steep.
  EXPECT_NEAR(*g.SeparationM(27.988, 86.925), -29.0, 0.5);
  EXPECT_NEAR(*g.SeparationM(-22.87, -43.16), -5.4, 0.3);
  // There is no latitude 95, so the answer is empty and not the value at the nearest edge of the
  // grid.
  EXPECT_FALSE(g.SeparationM(95.0, 0.0));
}

}  // namespace
}  // namespace kvora::live
