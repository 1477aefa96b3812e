// The live view's parts without a network: the checks of addresses, tokens and command bodies,
// the document's JSON, the session document gathered from the control's events and the host's
// calls, and the board and command queue between the two threads.
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <set>
#include <thread>

#include "document/decimation.hpp"
#include "document/document.hpp"
#include "host/observer.hpp"
#include "live/board.hpp"
#include "live/live_state.hpp"
#include "live/requests.hpp"
#include "live/worker_pool.hpp"

namespace kvora::live {
namespace {

TEST(LiveRequests, ListenAddresses) {
  struct Case {
    std::string_view text;
    bool ok;
    std::string_view address;
    int port;
  };
  const Case cases[] = {
      {"8080", true, "127.0.0.1", 8080},
      {"0", true, "127.0.0.1", 0},
      {"0.0.0.0:80", true, "0.0.0.0", 80},
      {"localhost:65535", true, "localhost", 65535},
      {"[::1]:9000", true, "::1", 9000},
      {"65536", false, "", 0},
      {"-1", false, "", 0},
      {"80a", false, "", 0},
      {"", false, "", 0},
      {":80", false, "", 0},
      {"::1:80", false, "", 0},
      {"[::1]80", false, "", 0},
      {"example.org:80", false, "", 0},
      {"1.2.3:80", false, "", 0},
  };
  for (const Case& c : cases) {
    std::string address, error;
    int port = -1;
    EXPECT_EQ(ParseListen(c.text, address, port, error), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(address, c.address) << c.text;
      EXPECT_EQ(port, c.port) << c.text;
    } else {
      EXPECT_FALSE(error.empty()) << c.text;
    }
  }
  for (const char* a : {"127.0.0.1", "127.1.2.3", "::1", "localhost"}) {
    EXPECT_TRUE(IsLoopback(a)) << a;
  }
  for (const char* a : {"0.0.0.0", "192.168.1.2", "::", "128.0.0.1", "::ffff:127.0.0.1"}) {
    EXPECT_FALSE(IsLoopback(a)) << a;
  }
}

TEST(LiveRequests, HostHeadersThatNameThisMachine) {
  for (const char* h : {"localhost", "LocalHost:8080", "localhost.", "127.0.0.1", "127.0.0.1:80",
                        "127.9.9.9:1", "[::1]", "[::1]:8080"}) {
    EXPECT_TRUE(IsLoopbackHost(h)) << h;
  }
  for (const char* h : {"", "evil.example", "localhost.evil.example", "192.168.1.2:8080", "[::1",
                        "[::1]x", "[::2]:80", "127.0.0.1.evil.example", "::1"}) {
    EXPECT_FALSE(IsLoopbackHost(h)) << h;
  }
}

TEST(LiveRequests, Tokens) {
  const std::string a = MakeToken(), b = MakeToken();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, b);
  EXPECT_TRUE(TokenMatches(a, a));
  EXPECT_FALSE(TokenMatches(a.substr(0, 31), a));
  EXPECT_FALSE(TokenMatches(a + "0", a));
  EXPECT_FALSE(TokenMatches("", ""));
  EXPECT_EQ(BearerToken("Bearer abc"), "abc");
  EXPECT_EQ(BearerToken("bearer abc"), "abc");
  EXPECT_EQ(BearerToken("Basic abc"), "");
  EXPECT_EQ(BearerToken("Bearer "), "");
}

TEST(LiveRequests, NamesAreShortPrintableLatin1) {
  struct Case {
    std::string_view utf8;
    bool ok;
    std::string_view latin1;
  };
  const Case cases[] = {
      {"poste", true, "poste"},
      {"S\xC3\xA3o Jo\xC3\xA3o", true, "S\xE3o Jo\xE3o"},
      {"abcdefghijklmnop", true, "abcdefghijklmnop"},
      {"abcdefghijklmnopq", false, ""},
      {"\xC3\xA3\xC3\xA3\xC3\xA3\xC3\xA3\xC3\xA3\xC3\xA3\xC3\xA3\xC3\xA3", true,
       "\xE3\xE3\xE3\xE3\xE3\xE3\xE3\xE3"},
      {"tab\there", false, ""},
      {"\xC2\x85", false, ""},      // a C1 control
      {"\xC4\x80", false, ""},      // U+0100
      {"\xC0\xAF", false, ""},      // overlong
      {"\xE2\x82\xAC", false, ""},  // the euro sign
      {"\xC3", false, ""},          // cut short
  };
  for (const Case& c : cases) {
    std::string out;
    EXPECT_EQ(Latin1Text(c.utf8, 16, out), c.ok) << c.utf8;
    if (c.ok) {
      EXPECT_EQ(out, c.latin1);
    }
  }
}

TEST(LiveRequests, CommandBodies) {
  Command c;
  std::string error;
  ASSERT_TRUE(
      ParseCommand(Command::Kind::kStartFeature, R"({"name":"poste","height":150})", c, error));
  EXPECT_EQ(c.name, "poste");
  EXPECT_EQ(c.heightCm, 150);
  ASSERT_TRUE(ParseCommand(Command::Kind::kEndFeature, "", c, error));
  EXPECT_EQ(c.kind, Command::Kind::kEndFeature);
  ASSERT_TRUE(ParseCommand(Command::Kind::kAttribute, R"({"value":"","name":"cor"})", c, error));
  EXPECT_EQ(c.name, "cor");
  EXPECT_EQ(c.value, "");
  EXPECT_FALSE(ParseCommand(Command::Kind::kStartFeature,
                            std::string(kMaxBodyBytes + 1, ' ') + "{}", c, error));
  // Deep nesting is refused as a whole, without trouble.
  EXPECT_FALSE(ParseCommand(Command::Kind::kEndFeature,
                            std::string(2000, '[') + std::string(2000, ']'), c, error));
}

TEST(LiveDocument, ScriptSafeTextCannotCloseTheScript) {
  const std::string text = Json{{"name", "</script><!--\xE2\x80\xA8&"}}.dump();
  const std::string safe = ScriptSafe(text);
  EXPECT_EQ(safe.find('<'), std::string::npos);
  EXPECT_EQ(safe.find('>'), std::string::npos);
  EXPECT_EQ(safe.find("\xE2\x80\xA8"), std::string::npos);
  EXPECT_EQ(Json::parse(safe), Json::parse(text));
}

TEST(LiveDocument, ZonesAndTimes) {
  EXPECT_EQ(UtmZone(-22.87, -43.16), "23K");
  EXPECT_EQ(UtmZone(51.5, -0.1), "30U");
  EXPECT_EQ(UtmZone(0, 180), "60N");
  EXPECT_EQ(UtmZone(83.9, 10), "32X");
  EXPECT_EQ(UtmZone(85, 10), "");
  EXPECT_EQ(UtmZone(NAN, 10), "");
  EXPECT_EQ(UtcText(0), "1970-01-01 00:00:00");
  EXPECT_EQ(UtcText(1797794106.4), "2026-12-20 19:15:06");
  EXPECT_EQ(UtcText(-1), "");
}

TEST(LiveTime, FixTimesInUtc) {
  // Week 402 after the 1999 rollover lies 1024 weeks back: the rollover is resolved forwards.
  EXPECT_DOUBLE_EQ(SirfUtc(402, 6931700), 1797794099.0);
  // Garmin: 2024-05-12 is day 12551 after 1989-12-31; Sunday 00:00 plus 1 h, 18 leap seconds.
  EXPECT_DOUBLE_EQ(GarminUtc(1255100, 360000 + 1800, 1800), 1715472000.0 + 3600.0);
}

host::HostEvent Sirf(int latMicro, int lonMicro, int utmN10, int utmE10, int pdop10, int used,
                     std::u16string sn, int ping = 0, int depthCm = 0) {
  host::HostEvent e;
  e.kind = host::EventKind::kSirf;
  e.ints = {latMicro, lonMicro, 3000000, utmN10, utmE10, pdop10, 402,
            6931700,  used,     0,       0,      ping,   depthCm};
  e.strings = {std::move(sn)};
  return e;
}

host::HostEvent SkyList(std::u16string ids, std::u16string sint, std::u16string az,
                        std::u16string el) {
  host::HostEvent e;
  e.kind = host::EventKind::kComandoB;
  e.ints = {static_cast<int>(ids.size()), 0, 0, 0, 0};
  e.strings = {std::move(ids), std::move(sint), std::move(az), std::move(el)};
  return e;
}

std::u16string Signals(std::initializer_list<std::pair<int, int>> entries) {
  std::u16string sn(40, u'\x01');
  for (const auto& [id, db] : entries)
    sn[static_cast<std::size_t>(id)] = static_cast<char16_t>(db + 1);
  return sn;
}

// The stream's texts written directly are the trees' texts, byte for byte.
TEST(LiveDocument, TextsWrittenDirectlyAreTheTreesTexts) {
  host::HostEvent garmin;
  garmin.kind = host::EventKind::kGarmin;
  garmin.ints.assign(host::DescOf(host::EventKind::kGarmin).args.size(), 0);
  garmin.ints[0] = -22870012;
  garmin.ints[2] = 320;
  garmin.ints[12] = 360000;
  garmin.ints[15] = 1255100;
  garmin.strings = {Signals({{3, 41}})};
  garmin.seconds = 12.3456;
  host::HostEvent silent = Sirf(0, 0, 0, 0, 0, 0, u"", 8);
  silent.depthStale = true;
  silent.seconds = std::nan("");
  host::HostEvent odd = Sirf(-22870000, -43160000, 74697000, 6887000, 18, 2, Signals({{5, 44}}));
  odd.depthAgeS = 0.25;
  odd.badArguments = {"TOW", "quo\"te\n"};
  odd.seconds = 1e17;
  for (const host::HostEvent& e :
       {Sirf(-22870000, -43160000, 74697000, 6887000, 18, 2, Signals({{5, 44}, {30, 31}}), 0, 1234),
        SkyList({5, 12, 30}, {1, 2, 1}, {1, 90, 1}, {45, 1, 0xFFFB}), garmin, silent, odd}) {
    EXPECT_EQ(host::EventText(e), host::EventJson(e).dump());
  }

  Sample full;
  full.t = 1772323207.0004;
  full.hasPosition = true;
  full.eastingM = 688777.815;
  full.northingM = -0.004;
  full.pdop = 1.25;
  full.used = 9;
  full.meanSnrDbHz = 39.66;
  full.depthM = 1e-9;
  Sample gap;
  gap.t = 0.1 + 0.2;
  gap.pdop = std::numeric_limits<double>::infinity();
  for (const Sample& x : {full, gap, Sample{}}) EXPECT_EQ(SampleText(x), SampleJson(x).dump());

  const std::vector<Satellite> sky = {
      {21, 56, 66, 46, true, true}, {3, 0, -5, 0, false, true}, {7, 0, 0, 30, true, false}};
  EXPECT_EQ(SkyText(sky), SkyJson(sky).dump());
  EXPECT_EQ(SkyText({}), SkyJson({}).dump());
}

TEST(LiveState, GathersTheSessionFromEventsAndCalls) {
  LiveState s(1, true);
  Snapshot snap;
  std::vector<StreamEvent> events;
  const std::vector<std::string> record = {"1/tmp/x.pgl", "2", "0", "0"};
  s.OnCall(host::ReadControlCall("IniciaArq", false, record), 0);
  s.OnEvent(SkyList({5, 12, 30}, {1, 2, 1}, {1, 90, 1}, {45, 1, 0xFFFB}), 0.5);
  s.OnEvent(
      Sirf(-22870000, -43160000, 74697000, 6887000, 18, 2, Signals({{5, 44}, {30, 31}}), 0, 1234),
      1.0);
  const std::vector<std::string> start = {"5", "3", "150", "poste"};
  s.OnCall(host::ReadControlCall("GravaFeicao", false, start), 1.1);
  const std::vector<std::string> attr = {"3", "material", "madeira"};
  s.OnCall(host::ReadControlCall("GravaAtrib", false, attr), 1.2);
  ASSERT_TRUE(s.TakeUpdate(1.3, snap, events));

  EXPECT_EQ(snap.session.recordIntervalS, 2);
  EXPECT_TRUE(snap.status.recording);
  EXPECT_EQ(snap.status.file, "/tmp/x.pgl");
  EXPECT_EQ(snap.status.fix, "fix");
  EXPECT_EQ(snap.status.zone, "23K");
  EXPECT_EQ(snap.status.used, 2);
  EXPECT_EQ(snap.status.inView, 3);
  EXPECT_DOUBLE_EQ(*snap.status.pdop, 1.8);
  EXPECT_DOUBLE_EQ(*snap.status.depthM, 12.34);
  EXPECT_EQ(snap.status.featureCounter, 3);
  ASSERT_EQ(snap.sky.size(), 3u);
  EXPECT_TRUE(snap.sky[0].used);
  EXPECT_EQ(snap.sky[0].snrDbHz, 44);
  EXPECT_FALSE(snap.sky[1].used);
  EXPECT_EQ(snap.sky[1].elevationDeg, 0);  // sent as 1
  EXPECT_EQ(snap.sky[2].elevationDeg, -5);
  ASSERT_EQ(snap.tail.size(), 1u);
  EXPECT_TRUE(snap.tail[0].hasPosition);
  EXPECT_DOUBLE_EQ(snap.tail[0].eastingM, 688700.0);
  EXPECT_DOUBLE_EQ(*snap.tail[0].meanSnrDbHz, 37.5);
  ASSERT_EQ(snap.features.size(), 1u);
  EXPECT_EQ(snap.features[0].name, "poste");
  EXPECT_TRUE(snap.features[0].open);
  EXPECT_DOUBLE_EQ(*snap.features[0].northingM, 7469700.0);
  ASSERT_EQ(snap.features[0].attributes.size(), 1u);
  EXPECT_EQ(snap.features[0].attributes[0].second, "madeira");
  EXPECT_EQ(s.OpenFeature(), 3);
  EXPECT_EQ(s.NextCounter(), 4);

  std::vector<std::string> names;
  for (const StreamEvent& e : events) names.push_back(e.name);
  EXPECT_EQ(std::count(names.begin(), names.end(), "event"), 2);
  EXPECT_EQ(std::count(names.begin(), names.end(), "sample"), 1);
  EXPECT_EQ(names.back(), "status");

  // Nothing new: nothing to hand over until the status is a second old.
  EXPECT_FALSE(s.TakeUpdate(1.5, snap, events));
  EXPECT_TRUE(s.TakeUpdate(2.4, snap, events));

  // A silent receiver: the status says so and the series get a gap.
  s.OnEvent(Sirf(0, 0, 0, 0, 0, 0, u"", 8, 1234), 3.1);
  const std::vector<std::string> end = {"6", "3", "0", ""};
  s.OnCall(host::ReadControlCall("GravaFeicao", false, end), 3.2);
  ASSERT_TRUE(s.TakeUpdate(3.3, snap, events));
  EXPECT_EQ(snap.status.fix, "no data");
  EXPECT_EQ(snap.status.receiver, "no data from the receiver");
  ASSERT_EQ(snap.tail.size(), 2u);
  EXPECT_FALSE(snap.tail[1].hasPosition);
  EXPECT_FALSE(snap.features[0].open);
  EXPECT_FALSE(s.OpenFeature());

  // Long sessions hand over frozen chunks and a short tail.
  for (std::size_t i = 0; i < kChunkSamples + 10; ++i) {
    s.OnEvent(Sirf(1, 1, 1, 1, 10, 4, Signals({{1, 40}})), 4.0 + static_cast<double>(i));
  }
  ASSERT_TRUE(s.TakeUpdate(5000, snap, events));
  ASSERT_EQ(snap.frozen.size(), 1u);
  EXPECT_EQ(snap.frozen[0]->size(), kChunkSamples);
  EXPECT_EQ(snap.tail.size(), 12u);
  EXPECT_EQ(DocumentJson(snap)["samples"].size(), kChunkSamples + 12);
}

// The chunk being filled is handed over as shared pieces and a short tail; the document holds
// every sample in order all the same.
TEST(LiveState, TheChunkBeingFilledGoesOverInPieces) {
  LiveState s(1, false);
  Snapshot snap;
  std::vector<StreamEvent> events;
  constexpr std::size_t kSamples = 3 * kPieceSamples + 8;
  for (std::size_t i = 0; i < kSamples; ++i) {
    host::HostEvent e = Sirf(1, 1, 1, 1, 10, 4, Signals({{1, 40}}));
    e.ints[7] += static_cast<int>(100 * i);  // the time of week, a second on
    s.OnEvent(e, static_cast<double>(i));
  }
  ASSERT_TRUE(s.TakeUpdate(kSamples, snap, events));
  EXPECT_TRUE(snap.frozen.empty());
  ASSERT_EQ(snap.pieces.size(), 3u);
  EXPECT_EQ(snap.tail.size(), 8u);
  const Json samples = DocumentJson(snap)["samples"];
  ASSERT_EQ(samples.size(), kSamples);
  for (std::size_t i = 1; i < kSamples; ++i) {
    EXPECT_LT(samples[i - 1][0].get<double>(), samples[i][0].get<double>()) << i;
  }
  DocumentWriter writer;
  EXPECT_EQ(writer.Text(snap), DocumentJson(snap).dump());
}

// A day at a sample a second, sounding lines 500 m long 20 m apart with a feature a minute:
// the last hour or so whole, the rest thinned to its turns and extremes, and the document
// (written from parts as the server writes it) well under a megabyte.
TEST(LiveState, ADaysDocumentKeepsTheRecentPastWholeAndStaysSmall) {
  constexpr int kSeconds = 86400;
  constexpr int kLeg = 500;
  LiveState s(1, true);
  Snapshot snap;
  std::vector<StreamEvent> events;
  std::set<std::pair<double, double>> corners;
  int lowest = 1 << 30, deepest = 0;
  for (int i = 0; i < kSeconds; ++i) {
    const int leg = i / kLeg, along = i % kLeg;
    const int east = 6887000 + 10 * (leg % 2 == 0 ? along : kLeg - 1 - along);
    const int north = 74697000 + 200 * leg;
    if (along == 0 || along == kLeg - 1) corners.emplace(east / 10.0, north / 10.0);
    const int depthCm = 1000 + (i * 37) % 900 + (i == 5000 ? 3000 : 0);
    lowest = std::min(lowest, depthCm);
    deepest = std::max(deepest, depthCm);
    s.OnEvent(Sirf(-22870000, -43160000, north, east, 12 + i % 7, 8, Signals({{1, 40 + i % 5}}),
                   i + 1, depthCm),
              i);
    if (i % 60 == 0) {
      const std::vector<std::string> start = {"5", std::to_string(i / 60 + 1), "150", "ponto"};
      s.OnCall(host::ReadControlCall("GravaFeicao", false, start), i + 0.5);
    }
    if (i % 1000 == 999) s.TakeUpdate(i + 0.9, snap, events);
  }
  ASSERT_TRUE(s.TakeUpdate(kSeconds, snap, events));

  ASSERT_GT(snap.frozen.size(), kWholeChunks);
  std::size_t samples = snap.tail.size();
  for (std::size_t k = 0; k < snap.frozen.size(); ++k) {
    const bool recent = k + kWholeChunks >= snap.frozen.size();
    EXPECT_EQ(snap.frozen[k]->size() == kChunkSamples, recent) << k;
    samples += snap.frozen[k]->size();
  }
  EXPECT_LT(samples, static_cast<std::size_t>(kSeconds / 8));
  ASSERT_TRUE(snap.thinnedUntil.has_value());
  EXPECT_EQ(*snap.thinnedUntil, snap.frozen[snap.frozen.size() - 1 - kWholeChunks]->back().t);

  // Every turn of the older track, and the day's shallowest and deepest sounding.
  std::set<std::pair<double, double>> kept;
  bool low = false, deep = false;
  for (std::size_t k = 0; k < snap.frozen.size(); ++k) {
    for (const Sample& x : *snap.frozen[k]) {
      kept.emplace(x.eastingM, x.northingM);
      low = low || std::lround(*x.depthM * 100) == lowest;
      deep = deep || std::lround(*x.depthM * 100) == deepest;
    }
  }
  const std::size_t olderCorners = 2 * ((snap.frozen.size() - kWholeChunks) * kChunkSamples / kLeg);
  std::size_t found = 0;
  for (const auto& c : corners) found += kept.count(c);
  EXPECT_GE(found, olderCorners);
  EXPECT_TRUE(low);
  EXPECT_TRUE(deep);

  DocumentWriter writer;
  const std::string text = writer.Text(snap);
  EXPECT_EQ(text, DocumentJson(snap).dump());
  EXPECT_LT(text.size(), 700'000u);
  EXPECT_EQ(writer.Text(snap), text);  // from the chunk texts kept
}

// A boat that runs out 500 m and comes back 300 m along the same line: its far end lies on the
// line through the ends, but it is the turn the drawing must keep.
TEST(LiveDecimation, AnOutAndBackTrackKeepsItsFarEnd) {
  SampleChunk c;
  for (int i = 0; i <= 800; ++i) {
    Sample s;
    s.t = 1.7e9 + i;
    s.hasPosition = true;
    s.eastingM = 688000 + (i <= 500 ? i : 1000 - i) * 1.0;
    s.northingM = 7469000;
    c.push_back(s);
  }
  double farthest = 0;
  for (const Sample& s : Decimated(c)) farthest = std::max(farthest, s.eastingM - 688000);
  EXPECT_EQ(farthest, 500.0);
}

TEST(LiveWorkerPool, GrowsWithTheWorkAndShrinksBack) {
  using namespace std::chrono_literals;
  WorkerPool pool(8, 1, 50ms);
  EXPECT_EQ(pool.Threads(), 0u);
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> started{0}, done{0};
  for (int i = 0; i < 12; ++i) {
    pool.Run([&] {
      ++started;
      std::unique_lock lock(m);
      cv.wait(lock, [&] { return release; });
      ++done;
    });
  }
  auto until = [](const std::function<bool()>& ok) {
    for (int i = 0; i < 1000 && !ok(); ++i) std::this_thread::sleep_for(10ms);
    return ok();
  };
  ASSERT_TRUE(until([&] { return started == 8; }));
  EXPECT_EQ(pool.Threads(), 8u);  // the limit: four wait for a thread
  {
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(until([&] { return done == 12; }));
  EXPECT_TRUE(until([&] { return pool.Threads() == 1; }));
  pool.Run([&] { ++done; });
  EXPECT_TRUE(until([&] { return done == 13; }));
  EXPECT_LE(pool.Threads(), 2u);
  pool.Shutdown();
  EXPECT_EQ(pool.Threads(), 0u);
  pool.Run([&] { ++done; });  // after the end: never run
  EXPECT_EQ(done, 13);
}

// What the session must not let anyone miss reaches the page's status and stays until it ends;
// a simulated receiver marks the whole session.
TEST(LiveState, AlertsAndASimulatedSessionReachTheStatus) {
  LiveState s(1, false);
  Snapshot snap;
  std::vector<StreamEvent> events;
  s.OnAlert(host::kAlertSimulated, "SIMULATED receiver (built in, not a real device)", 0.1);
  s.OnAlert("survey", "WRITE FAILED: survey data file s.pgl (No space left on device)", 0.2);
  ASSERT_TRUE(s.TakeUpdate(0.3, snap, events));
  EXPECT_TRUE(snap.session.simulated);
  ASSERT_EQ(snap.status.alerts.size(), 2u);
  EXPECT_EQ(snap.status.alerts[1],
            "WRITE FAILED: survey data file s.pgl (No space left on device)");
  bool sessionSaysSo = false;
  for (const StreamEvent& e : events) {
    if (e.name == "session")
      sessionSaysSo = e.Data().find("\"simulated\":true") != std::string::npos;
    if (e.name == "status") {
      EXPECT_NE(e.Data().find("WRITE FAILED"), std::string::npos) << e.Data();
    }
  }
  EXPECT_TRUE(sessionSaysSo);
  s.OnAlert("survey", "", 0.4);
  ASSERT_TRUE(s.TakeUpdate(0.5, snap, events));
  ASSERT_EQ(snap.status.alerts.size(), 1u);
  EXPECT_TRUE(snap.session.simulated);
}

// The page's depth has its age, growing between events, and is stale past the limit.
TEST(LiveState, TheDepthAgesAndGoesStale) {
  LiveState s(1, true);
  s.OnCall(host::ReadControlCall("IniciaEcho", false, {"/dev/ttyS1", "0", "1500"}), 0.0);
  Snapshot snap;
  std::vector<StreamEvent> events;
  host::HostEvent e;
  e.kind = host::EventKind::kSirf;
  e.ints.assign(host::DescOf(host::EventKind::kSirf).args.size(), 0);
  e.depthAgeS = 0.5;
  s.OnEvent(e, 10.0);
  ASSERT_TRUE(s.TakeUpdate(10.2, snap, events));
  EXPECT_NEAR(*snap.status.depthAgeS, 0.7, 1e-9);
  EXPECT_FALSE(snap.status.depthStale);
  ASSERT_TRUE(s.TakeUpdate(16.0, snap, events));
  EXPECT_NEAR(*snap.status.depthAgeS, 6.5, 1e-9);
  EXPECT_TRUE(snap.status.depthStale);
  bool said = false;
  for (const StreamEvent& ev : events)
    said = said || ev.Data().find("\"depthStale\":true") != std::string::npos;
  EXPECT_TRUE(said);
}

TEST(LiveBoard, EventsAfterAPointAndClosing) {
  Board b;
  b.Publish(Snapshot{}, {StreamEvent{0, "a", "1"}, StreamEvent{0, "b", "2"}});
  EXPECT_EQ(b.Latest()->seq, 2u);
  std::vector<StreamEvent> out;
  EXPECT_EQ(b.EventsAfter(0, std::chrono::milliseconds(0), 10, out), Board::Wait::kEvents);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1].seq, 2u);
  out.clear();
  EXPECT_EQ(b.EventsAfter(2, std::chrono::milliseconds(10), 10, out), Board::Wait::kTimeout);
  std::thread later([&] { b.Publish(Snapshot{}, {StreamEvent{0, "c", "3"}}); });
  EXPECT_EQ(b.EventsAfter(2, std::chrono::seconds(5), 10, out), Board::Wait::kEvents);
  later.join();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].name, "c");
  for (std::size_t i = 0; i < Board::kKeptEvents; ++i) b.Publish(Snapshot{}, {StreamEvent{}});
  out.clear();
  EXPECT_EQ(b.EventsAfter(1, std::chrono::milliseconds(0), 10, out), Board::Wait::kTooOld);
  b.Close();
  EXPECT_EQ(b.EventsAfter(b.LastSeq(), std::chrono::seconds(5), 10, out), Board::Wait::kClosed);
}

// An event's text is made once for every client, and only when there is one: a session nobody
// watches writes none, ten browsers cost one. Each stream gets the events after its start.
TEST(LiveBoard, AnEventsTextIsMadeOnceForAllStreams) {
  Board b;
  int made = 0;
  const auto lazy = [&made](std::string text) {
    return StreamEvent{0, "status", {}, [&made, text] {
                         ++made;
                         return text;
                       }};
  };
  b.Publish(Snapshot{}, {StreamEvent{0, "sample", "[1]"}, lazy("{\"n\":2}")});
  EXPECT_EQ(made, 0);
  const auto early = b.Listen(0), late = b.Listen(1), now = b.Listen(2);
  std::string text;
  std::uint64_t last = 0;
  EXPECT_EQ(b.StreamText(*early, std::chrono::milliseconds(0), 10, text, last),
            Board::Wait::kEvents);
  EXPECT_EQ(text, "id: 1\nevent: sample\ndata: [1]\n\nid: 2\nevent: status\ndata: {\"n\":2}\n\n");
  EXPECT_EQ(last, 2u);
  text.clear();
  EXPECT_EQ(b.StreamText(*late, std::chrono::milliseconds(0), 10, text, last),
            Board::Wait::kEvents);
  EXPECT_EQ(text, "id: 2\nevent: status\ndata: {\"n\":2}\n\n");
  EXPECT_EQ(made, 1);
  EXPECT_EQ(b.StreamText(*now, std::chrono::milliseconds(0), 10, text, last),
            Board::Wait::kTimeout);

  // With streams open the text is written as it is published, once.
  b.Publish(Snapshot{}, {lazy("{\"n\":3}")});
  EXPECT_EQ(made, 2);
  for (const auto& l : {early, late, now}) {
    text.clear();
    EXPECT_EQ(b.StreamText(*l, std::chrono::seconds(5), 10, text, last), Board::Wait::kEvents);
    EXPECT_EQ(text, "id: 3\nevent: status\ndata: {\"n\":3}\n\n");
  }
  EXPECT_EQ(made, 2);
  b.Leave(late);
  b.Leave(now);

  // A stream too far behind is told so; closing ends the others once they have read all.
  for (std::size_t i = 0; i <= Board::kKeptEvents; ++i) b.Publish(Snapshot{}, {StreamEvent{}});
  EXPECT_EQ(b.StreamText(*early, std::chrono::milliseconds(0), 10, text, last),
            Board::Wait::kTooOld);
  EXPECT_EQ(b.StreamText(*b.Listen(1), std::chrono::milliseconds(0), 10, text, last),
            Board::Wait::kTooOld);
  const auto open = b.Listen(b.LastSeq() - 1);
  b.Close();
  text.clear();
  EXPECT_EQ(b.StreamText(*open, std::chrono::seconds(5), 10, text, last), Board::Wait::kEvents);
  EXPECT_EQ(last, b.LastSeq());
  EXPECT_EQ(b.StreamText(*open, std::chrono::seconds(5), 10, text, last), Board::Wait::kClosed);
}

// A parked stream is written by Publish itself, in order, until its writer hands it back; what
// comes after that waits for the stream's own thread, and so do the end and events kept before.
TEST(LiveBoard, APublicationGoesToAParkedStreamsWriterUntilItHandsTheStreamBack) {
  struct Writer final : Board::Writer {
    bool Write(std::string_view text) override {
      texts.emplace_back(text);
      return take;
    }
    void Wake() override { ++wakes; }
    std::vector<std::string> texts;
    bool take = true;
    int wakes = 0;
  } w;
  Board b;
  b.Publish(Snapshot{}, {StreamEvent{0, "a", "1"}});
  const auto l = b.Listen(0);
  EXPECT_FALSE(b.Park(*l, w)) << "an event waits for the stream's thread";
  std::string text;
  std::uint64_t last = 0;
  ASSERT_EQ(b.StreamText(*l, std::chrono::milliseconds(0), 10, text, last), Board::Wait::kEvents);

  ASSERT_TRUE(b.Park(*l, w));
  b.Publish(Snapshot{}, {StreamEvent{0, "b", "2"}, StreamEvent{0, "c", "3"}});
  b.Publish(Snapshot{}, {StreamEvent{0, "d", "4"}});
  EXPECT_EQ(w.texts,
            (std::vector<std::string>{"id: 2\nevent: b\ndata: 2\n\nid: 3\nevent: c\ndata: 3\n\n",
                                      "id: 4\nevent: d\ndata: 4\n\n"}));
  EXPECT_EQ(w.wakes, 0);
  text.clear();
  EXPECT_EQ(b.StreamText(*l, std::chrono::milliseconds(0), 10, text, last), Board::Wait::kTimeout)
      << "nothing written twice";

  // Handed back: woken once, and the next events are queued for the thread.
  w.take = false;
  b.Publish(Snapshot{}, {StreamEvent{0, "e", "5"}});
  b.Publish(Snapshot{}, {StreamEvent{0, "f", "6"}});
  EXPECT_EQ(w.texts.size(), 3u);
  EXPECT_EQ(w.wakes, 1);
  ASSERT_EQ(b.StreamText(*l, std::chrono::milliseconds(0), 10, text, last), Board::Wait::kEvents);
  EXPECT_EQ(text, "id: 6\nevent: f\ndata: 6\n\n");

  // Unparked, Publish no longer writes; closing wakes a parked stream and ends it.
  w.take = true;
  ASSERT_TRUE(b.Park(*l, w));
  b.Unpark(*l);
  b.Publish(Snapshot{}, {StreamEvent{0, "g", "7"}});
  EXPECT_EQ(w.texts.size(), 3u);
  text.clear();
  ASSERT_EQ(b.StreamText(*l, std::chrono::milliseconds(0), 10, text, last), Board::Wait::kEvents);
  ASSERT_TRUE(b.Park(*l, w));
  b.Close();
  EXPECT_EQ(w.wakes, 2);
  EXPECT_FALSE(b.Park(*l, w));
  EXPECT_EQ(b.StreamText(*l, std::chrono::milliseconds(0), 10, text, last), Board::Wait::kClosed);
}

TEST(LiveCommands, AnsweredInOrderAbandonedOrRefusedWhenClosed) {
  CommandQueue q;
  std::vector<std::string> ran;
  std::thread loop([&] {
    while (ran.size() < 2) {
      q.Drain([&](const Command& c) {
        ran.push_back(c.name);
        return CommandResult{200, "ok " + c.name, 1};
      });
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  Command a;
  a.name = "a";
  Command b;
  b.name = "b";
  EXPECT_EQ(q.Submit(a, std::chrono::seconds(5)).message, "ok a");
  EXPECT_EQ(q.Submit(b, std::chrono::seconds(5)).message, "ok b");
  loop.join();
  EXPECT_EQ(ran, (std::vector<std::string>{"a", "b"}));

  // Nobody drains: the caller gives up, and the loop then skips what it gave up on.
  EXPECT_EQ(q.Submit(a, std::chrono::milliseconds(20)).status, 503);
  EXPECT_EQ(q.Drain([](const Command&) { return CommandResult{}; }), 0u);
  q.Close();
  EXPECT_EQ(q.Submit(a, std::chrono::seconds(5)).status, 503);
}

TEST(LiveCommands, TheWakeDescriptorIsReadableWhileCommandsWait) {
  CommandQueue q;
  const auto readable = [&q](int timeoutMs) {
    pollfd p{q.WakeDescriptor(), POLLIN, 0};
    return ::poll(&p, 1, timeoutMs) == 1 && (p.revents & POLLIN) != 0;
  };
  ASSERT_GE(q.WakeDescriptor(), 0);
  EXPECT_FALSE(readable(0));
  std::string answer;
  std::thread page([&] {
    Command a;
    a.name = "a";
    answer = q.Submit(a, std::chrono::seconds(10)).message;
  });
  // The host's loop sleeps on the descriptor, not in slices: the command wakes it.
  ASSERT_TRUE(readable(10'000));
  EXPECT_EQ(q.Drain([](const Command& c) { return CommandResult{200, "ok " + c.name, 1}; }), 1u);
  page.join();
  EXPECT_EQ(answer, "ok a");
  EXPECT_FALSE(readable(0));  // drained: quiet again
}

}  // namespace
}  // namespace kvora::live
