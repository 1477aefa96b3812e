// kvora-export report: echo files read line by line, the page's embedded document built from a
// survey file (names that try to break out of the page stay text), and a whole recorded session
// of kvora-host turned into a report that headless Chromium draws; its screenshot is left in the
// build folder.
#include "export/report/report.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "tests/e2e/process.hpp"
#include "tests/live/browser.hpp"
#include "tests/recording/sample_files.hpp"

namespace kvora::exporting::report {
namespace {

namespace samples = recording::samples;
using json = nlohmann::json;

TEST(ReportEchoFile, HeaderAndSoundings) {
  struct Case {
    std::string_view legend;
    std::string text;
    bool ok;
    std::size_t soundings, unreadable;
  };
  const std::string header = "1500\n0.00\n2345\n";
  const std::string line = "  70264.00, 7469695.04,  688772.90, -2463460.00,       5.54,\n";
  const Case cases[] = {
      {"header only", header, true, 0, 0},
      {"two soundings", header + line + line, true, 2, 0},
      {"carriage returns", "1500\r\n0.00\r\n2345\r\n" + line, true, 1, 0},
      {"last line without feed", header + line.substr(0, line.size() - 1), true, 1, 0},
      {"short line", header + "1.0, 2.0,\n" + line, true, 1, 1},
      {"text in a field", header + "1.0, 2.0, x, 4.0, 5.0,\n", true, 0, 1},
      {"trailing text", header + line.substr(0, line.size() - 1) + " 6,\n", true, 0, 1},
      {"not a number in the header", "1500\nabc\n2345\n", false, 0, 0},
      {"too short", "1500\n0.00\n", false, 0, 0},
      {"binary", std::string("\x00\x01\x02\n\n\n", 6), false, 0, 0},
      {"empty", "", false, 0, 0},
  };
  for (const Case& c : cases) {
    EchoFile e;
    std::string error;
    EXPECT_EQ(ParseEchoFile(c.text, e, error), c.ok) << c.legend;
    if (!c.ok) {
      EXPECT_FALSE(error.empty()) << c.legend;
      continue;
    }
    EXPECT_EQ(e.soundings.size(), c.soundings) << c.legend;
    EXPECT_EQ(e.unreadable, c.unreadable) << c.legend;
  }
  EchoFile e;
  std::string error;
  ASSERT_TRUE(ParseEchoFile(header + line, e, error));
  EXPECT_EQ(e.soundSpeed, 1500);
  EXPECT_EQ(e.week, 2345);
  EXPECT_DOUBLE_EQ(e.soundings[0].timeOfWeekS, 70264.0);
  EXPECT_DOUBLE_EQ(e.soundings[0].depthM, 5.54);
}

json EmbeddedDocument(const std::string& page) {
  const std::string open = "<script type=\"application/json\" id=\"report-data\">";
  const std::size_t a = page.find(open);
  const std::size_t b = page.find("</script>", a);
  if (a == std::string::npos || b == std::string::npos) return nullptr;
  return json::parse(page.substr(a + open.size(), b - a - open.size()), nullptr, false);
}

TEST(ReportPage, EmbedsTheSurveyAndKeepsNamesAsText) {
  samples::Bytes file = samples::Header(1, 150, 1);
  const std::u16string hostile = u"</script><b>x";
  samples::Append(file, samples::SirfRecord(samples::Message2(402, 6931700, {5, 9}), true));
  samples::Append(file, samples::Feature(5, 1, 150, hostile));
  samples::Append(file, samples::Attribute(1, u"cor", u"<!-- & -->"));
  samples::Append(file, samples::SirfRecord(samples::Message2(402, 6931800, {5, 9}), true));
  samples::Append(file, samples::Feature(6, 1, 0, u""));
  const survey::Survey s = survey::ReadSurvey(file);
  ASSERT_EQ(s.fixes.size(), 2u);

  EchoFile echo;
  std::string error;
  ASSERT_TRUE(ParseEchoFile("1500\n0.00\n402\n69317.00, 1, 2, 3, 4.50,\n", echo, error));
  const std::string page = BuildReport(s, &echo, "a<b>.pgl");
  // One closing script tag for each of the three scripts: nothing in the data closes one.
  std::size_t closings = 0;
  for (std::size_t at = page.find("</script>"); at != std::string::npos;
       at = page.find("</script>", at + 1)) {
    ++closings;
  }
  EXPECT_EQ(closings, 3u);
  EXPECT_EQ(page.find("http://"), page.find("http://www.w3.org/2000/svg"));
  EXPECT_EQ(page.find("https://"), std::string::npos);

  const json doc = EmbeddedDocument(page);
  ASSERT_TRUE(doc.is_object());
  EXPECT_EQ(doc["title"], "a<b>.pgl");
  ASSERT_EQ(doc["samples"].size(), 2u);
  EXPECT_FALSE(doc["samples"][0][1].is_null());  // projected to UTM
  ASSERT_EQ(doc["features"].size(), 1u);
  EXPECT_EQ(doc["features"][0]["name"], "</script><b>x");
  EXPECT_EQ(doc["features"][0]["attributes"][0][1], "<!-- & -->");
  EXPECT_FALSE(doc["features"][0]["open"]);
  ASSERT_EQ(doc["depth"].size(), 1u);
  EXPECT_DOUBLE_EQ(doc["depth"][0][1].get<double>(), 4.5);
  EXPECT_EQ(doc["dopName"], "HDOP (the input carries no PDOP)");
}

// Garmin sends no count of satellites used and no DOP but an estimated position error: the
// page says so instead of drawing zeros and "no data"; gaps are listed with their times.
TEST(ReportPage, DrawsWhatEachReceiverReports) {
  samples::Bytes file = samples::Header(1, 150, 1);
  for (const double tow : {100.0, 101.0, 102.0, 110.0, 111.0}) {
    samples::Append(file,
                    samples::GarminRecord(recording::kGarminPacket52,
                                          samples::Packet52(1234, {{42, 3}, {38, 16}}), true));
    samples::Append(
        file, samples::GarminRecord(recording::kGarminPacket51,
                                    samples::Packet51(tow, -22.87 * 3.14159265358979323846 / 180,
                                                      -43.16 * 3.14159265358979323846 / 180, 3.0F),
                                    true));
  }
  const survey::Survey garmin = survey::ReadSurvey(file);
  ASSERT_EQ(garmin.fixes.size(), 5u);
  EchoFile echo;
  std::string error;
  ASSERT_TRUE(ParseEchoFile("1500\n0.50\n1234\n100.00, 1, 2, 3, 4.50,\n", echo, error));
  const json doc = EmbeddedDocument(BuildReport(garmin, &echo, "g.pgl"));
  ASSERT_TRUE(doc.is_object());
  for (const json& row : doc["samples"]) {
    EXPECT_TRUE(row[4].is_null());                // no count of satellites used
    EXPECT_DOUBLE_EQ(row[7].get<double>(), 2.5);  // EPH
  }
  EXPECT_NE(doc["absent"]["used"].get<std::string>().find("Garmin receiver sends no count"),
            std::string::npos);
  EXPECT_NE(doc["absent"]["dop"].get<std::string>().find("no dilution of precision"),
            std::string::npos);
  EXPECT_TRUE(doc["epe"].get<bool>());
  EXPECT_DOUBLE_EQ(doc["depth"][0][1].get<double>(), 5.0);  // 4.50 below the transducer + 0.50
  std::map<std::string, std::string> rows;
  for (const json& r : doc["summary"]) rows[r[0]] = r[1];
  EXPECT_NE(rows["datum"].find("UTM zone 23 south"), std::string::npos) << rows["datum"];
  // Seconds 102 to 110 of the week, 18 leap seconds off.
  EXPECT_NE(rows["gaps"].find("1 over 3.0 s (UTC): "), std::string::npos) << rows["gaps"];
  EXPECT_NE(rows["gaps"].find(":01:24 to "), std::string::npos) << rows["gaps"];
  EXPECT_NE(rows["gaps"].find(":01:32 (8 s)"), std::string::npos) << rows["gaps"];

  // SiRF counts its satellites and sends HDOP: both are drawn.
  samples::Bytes sirf = samples::Header(1, 150, 1);
  samples::Append(sirf, samples::SirfRecord(samples::Message2(402, 6931700, {5, 9, 12}), true));
  const json sdoc = EmbeddedDocument(BuildReport(survey::ReadSurvey(sirf), nullptr, "s.pgl"));
  ASSERT_EQ(sdoc["samples"].size(), 1u);
  EXPECT_EQ(sdoc["samples"][0][4], 3);
  EXPECT_TRUE(sdoc["absent"]["used"].is_null());
  EXPECT_TRUE(sdoc["absent"]["dop"].is_null());
  EXPECT_FALSE(sdoc["epe"].get<bool>());
}

// Six hours at a fix a second, and soundings, with a silence of two minutes: the charts get a
// few thousand points, with the first and last fix, the worst dilution of precision, the deepest
// sounding and a row of no value in the silence, where the thinned lines break.
TEST(ReportPage, LongSeriesAreThinnedToWhatShapesThem) {
  constexpr int kFixes = 6 * 3600;
  survey::Survey s;
  s.hasHeader = true;
  s.intervalS = 1;
  s.family = survey::Family::kSirf;
  EchoFile echo;
  echo.week = 2400;
  for (int i = 0; i < kFixes; ++i) {
    survey::Fix f;
    const int second = i < 10000 ? i : i + 120;
    f.utc = 134000000000000000LL + static_cast<platform::FileTime>(second) * 10000000;
    f.latDeg = -22.87 + 1e-5 * (i % 600);
    f.lonDeg = -43.16 + 1e-5 * (i / 600);
    f.hdop = i == 7777 ? 9.5 : 1.0 + 0.1 * (i % 3);
    f.satellitesUsed = 8;
    s.fixes.push_back(f);
    echo.soundings.push_back({100000.0 + i, 0, 0, 0, i == 12345 ? 40.0 : 5.0 + (i % 7) * 0.1});
  }
  const json doc = EmbeddedDocument(BuildReport(s, &echo, "long.pgl"));
  ASSERT_TRUE(doc.is_object());
  const json& samples = doc["samples"];
  EXPECT_LT(samples.size(), static_cast<std::size_t>(kFixes / 8));
  EXPECT_LT(doc["depth"].size(), static_cast<std::size_t>(kFixes / 8));
  auto has = [](const json& rows, std::size_t column, double value) {
    return std::any_of(rows.begin(), rows.end(), [&](const json& r) {
      return r[column].is_number() && r[column].get<double>() == value;
    });
  };
  EXPECT_TRUE(has(samples, 3, 9.5));
  EXPECT_TRUE(has(doc["depth"], 1, 40.0));
  const double first = samples.front()[0].get<double>(), last = samples.back()[0].get<double>();
  EXPECT_DOUBLE_EQ(last - first, kFixes - 1.0 + 120);
  ASSERT_TRUE(doc["thinnedUntil"].is_number());
  const double silence = first + 9999 + 60.5;  // the middle of the two minutes
  EXPECT_TRUE(std::any_of(samples.begin(), samples.end(), [&](const json& r) {
    return r[0].get<double>() == silence && r[3].is_null() && r[1].is_null();
  }));
  // The summary still counts every fix.
  EXPECT_NE(doc["summary"].dump().find(std::to_string(kFixes) + " ("), std::string::npos);
}

// kvora-host records a session with the simulators; the report of it in a browser.
TEST(ReportPage, RecordedSessionDrawsInABrowser) {
  if (::access(KVORA_CHROMIUM, X_OK) != 0) GTEST_SKIP() << "no browser at " KVORA_CHROMIUM;
  e2e::TempDir dir;
  std::map<std::string, std::string> env{{"KVORA_REGISTRY", dir.File("classes.reg")},
                                         {"KVORA_DATA_DIR", dir.File("data")}};
  e2e::Process regsvr;
  ASSERT_TRUE(regsvr.Start({KVORA_REGSVR, "--silent", KVORA_LIBRARY}, env, dir.File("r.out"),
                           dir.File("r.err")));
  ASSERT_EQ(regsvr.Wait(30), 0);
  e2e::WriteText(dir.File("session.txt"),
                 "Inicia 1\n"
                 "TipoCoordComando_A = COORDS_LATLONG\n"
                 "IniciaSerial 50, \"${GPS_PORT}\", 1\n"
                 "IniciaEcho \"${ECHO_PORT}\", 0, 1500\n"
                 "WaitFix 30\n"
                 "IniciaArqEcho \"" +
                     dir.File("echo.txt") +
                     "\", 0\n"
                     "IniciaArq \"1" +
                     dir.File("survey.pgl") +
                     "\", 1, 150, 1\n"
                     "Wait 3\n"
                     "GravaFeicao 5, 1, 150, \"poste\"\n"
                     "GravaAtrib 1, \"material\", \"madeira\"\n"
                     "Wait 3\n"
                     "GravaFeicao 6, 1, 0, \"\"\n"
                     "Wait 2\n"
                     "GravaFeicao 5, 2, 0, \"cerca\"\n"
                     "Wait 3\n"
                     "GravaFeicao 6, 2, 0, \"\"\n"
                     "Wait 2\n"
                     "Termina\n");
  e2e::Process host;
  ASSERT_TRUE(host.Start({KVORA_HOST, "--script", dir.File("session.txt"), "--no-status"}, env,
                         dir.File("host.out"), dir.File("host.err")));
  ASSERT_EQ(host.Wait(90), 0) << e2e::ReadText(dir.File("host.err"));

  const std::string html = dir.File("report.html");
  e2e::Process exporter;
  ASSERT_TRUE(exporter.Start(
      {KVORA_EXPORT, "report", dir.File("survey.pgl"), "--echo", dir.File("echo.txt"), "-o", html},
      env, dir.File("x.out"), dir.File("x.err")));
  ASSERT_EQ(exporter.Wait(60), 0) << e2e::ReadText(dir.File("x.err"));
  const json doc = EmbeddedDocument(e2e::ReadText(html));
  ASSERT_TRUE(doc.is_object());

  live::testing::Browser b;
  ASSERT_TRUE(b.Start(KVORA_CHROMIUM, dir.File("profile"), dir.File("browser.err"), 1200, 1150));
  ASSERT_TRUE(b.Open("file://" + html));
  ASSERT_TRUE(b.WaitFor("document.body && document.body.dataset.drawn === 'yes'", 30))
      << e2e::ReadText(dir.File("browser.err"));
  auto number = [&](const std::string& expression) { return b.Evaluate(expression); };
  EXPECT_EQ(number("+document.getElementById('track').dataset.points"),
            json(doc["samples"].size()));
  EXPECT_EQ(number("document.querySelectorAll('#track polyline.track').length"), 1);
  EXPECT_EQ(number("document.querySelectorAll('#track g.feature').length"), 2);
  EXPECT_EQ(number("[...document.querySelectorAll('#track g.feature text')].map(t => "
                   "t.textContent).join(',')"),
            "poste,cerca");
  for (const char* series : {"snr", "used", "dop", "depth"}) {
    EXPECT_GT(number(std::string("+document.getElementById('") + series + "').dataset.samples"),
              json(2))
        << series;
  }
  EXPECT_EQ(number("document.getElementById('depth-section').hidden"), false);
  EXPECT_EQ(number("document.querySelectorAll('#features tbody tr').length"), 2);
  EXPECT_EQ(number("document.querySelector('#features tbody tr').textContent.includes('material "
                   "= madeira')"),
            true);
  EXPECT_GE(number("document.querySelectorAll('#summary tr').length"), json(8));
  std::filesystem::create_directories(KVORA_SCREENSHOT_DIR);
  EXPECT_TRUE(b.Screenshot(std::string(KVORA_SCREENSHOT_DIR) + "/report.png"));

  // The raw-stream file of the same session keeps the satellites' places: the sky is drawn.
  const std::string raw = dir.File("raw.html");
  e2e::Process again;
  ASSERT_TRUE(again.Start({KVORA_EXPORT, "report", dir.File("data/dados/teste.pgl"), "-o", raw},
                          env, dir.File("x.out"), dir.File("x.err")));
  ASSERT_EQ(again.Wait(60), 0) << e2e::ReadText(dir.File("x.err"));
  const json rawDoc = EmbeddedDocument(e2e::ReadText(raw));
  ASSERT_TRUE(rawDoc.is_object());
  ASSERT_FALSE(rawDoc["sky"].empty());
  ASSERT_TRUE(b.Open("file://" + raw));
  ASSERT_TRUE(b.WaitFor("document.body && document.body.dataset.drawn === 'yes'", 30));
  EXPECT_EQ(b.Evaluate("document.querySelectorAll('#sky circle.sat').length"),
            json(rawDoc["sky"].size()));
}

// A day of a surveyor walking a meander through a field and marking a post every minute: 1440
// features, most of them too close together to name. No two labels drawn overlap or leave the
// plot, every post keeps its mark, and the plot says how many names it left out.
TEST(ReportPage, ADaysFeatureLabelsDoNotOverlap) {
  if (::access(KVORA_CHROMIUM, X_OK) != 0) GTEST_SKIP() << "no browser at " KVORA_CHROMIUM;
  constexpr double kPi = 3.14159265358979323846;
  constexpr int kSeconds = 86400, kFeatureEvery = 60;
  samples::Bytes file = samples::Header(1, 150, 1);
  samples::Append(file, samples::GarminRecord(recording::kGarminPacket52,
                                              samples::Packet52(1234, {{42, 3}, {38, 16}}), true));
  for (int i = 0; i < kSeconds; ++i) {
    // Rows 40 m apart, 400 m long, walked at a metre a second.
    const int row = i / 400, along = row % 2 == 0 ? i % 400 : 399 - i % 400;
    const double north = (row % 10) * 40.0, east = along * 1.0;
    samples::Append(file,
                    samples::GarminRecord(
                        recording::kGarminPacket51,
                        samples::Packet51(100000.0 + i, (-22.87 + north / 111320.0) * kPi / 180,
                                          (-43.16 + east / 102600.0) * kPi / 180, 3.0F),
                        true));
    if (i % kFeatureEvery == 0) {
      const int n = i / kFeatureEvery + 1;
      if (n > 1) samples::Append(file, samples::Feature(6, n - 1, 0, u""));
      const std::string name = "poste " + std::to_string(n);
      samples::Append(file, samples::Feature(5, n, 150, std::u16string(name.begin(), name.end())));
    }
  }
  e2e::TempDir dir;
  const std::string input = dir.File("day.pgl"), html = dir.File("day.html");
  e2e::WriteText(input, std::string(file.begin(), file.end()));
  e2e::Process exporter;
  ASSERT_TRUE(exporter.Start({KVORA_EXPORT, "report", input, "-o", html}, {}, dir.File("x.out"),
                             dir.File("x.err")));
  ASSERT_EQ(exporter.Wait(120), 0) << e2e::ReadText(dir.File("x.err"));

  live::testing::Browser b;
  ASSERT_TRUE(b.Start(KVORA_CHROMIUM, dir.File("profile"), dir.File("browser.err"), 1200, 1150));
  ASSERT_TRUE(b.Open("file://" + html));
  ASSERT_TRUE(b.WaitFor("document.body && document.body.dataset.drawn === 'yes'", 60))
      << e2e::ReadText(dir.File("browser.err"));
  const json got = b.Evaluate(R"((() => {
    const svg = document.getElementById('track');
    const texts = [...svg.querySelectorAll('g.feature text, text.hidden-labels')];
    const boxes = texts.map(t => t.getBBox());
    let overlaps = 0, outside = 0;
    boxes.forEach((a, i) => {
      if (a.x < 0 || a.y < 0 || a.x + a.width > 480 || a.y + a.height > 360) ++outside;
      for (let j = i + 1; j < boxes.length; ++j) {
        const c = boxes[j];
        if (a.x < c.x + c.width && c.x < a.x + a.width && a.y < c.y + c.height &&
            c.y < a.y + a.height) ++overlaps;
      }
    });
    const note = svg.querySelector('text.hidden-labels');
    return {marks: svg.querySelectorAll('g.feature rect').length,
            shown: svg.querySelectorAll('g.feature text').length,
            hidden: +svg.dataset.labelsHidden, note: note ? note.textContent : '',
            overlaps: overlaps, outside: outside};
  })())");
  ASSERT_TRUE(got.is_object()) << got;
  const int features = kSeconds / kFeatureEvery;
  EXPECT_EQ(got["marks"], features);
  EXPECT_EQ(got["overlaps"], 0);
  EXPECT_EQ(got["outside"], 0);
  EXPECT_GT(got["shown"], 20);
  EXPECT_EQ(got["shown"].get<int>() + got["hidden"].get<int>(), features);
  EXPECT_EQ(got["note"], "+" + std::to_string(got["hidden"].get<int>()) + " labels not shown");
  std::filesystem::create_directories(KVORA_SCREENSHOT_DIR);
  EXPECT_TRUE(b.Screenshot(std::string(KVORA_SCREENSHOT_DIR) + "/report-day.png"));
}

}  // namespace
}  // namespace kvora::exporting::report
