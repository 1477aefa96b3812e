// kvora-export report: echo files read line by line, the page's embedded document built from a
// survey file (names that try to break out of the page stay text), a long session kept in
// bounded state with its extremes and gaps, and a whole recorded session
// of kvora-host turned into a report that headless Chromium draws; its screenshot is left in the
// build folder.
#include "export/report/report.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "export/files/input_files.hpp"
#include "export/report/accumulator.hpp"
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

// An echo file read a line at a time from disk gives what the whole text gives, lines across
// the reader's pieces and all; a line far too long is refused unread, a device never opened.
TEST(ReportEchoFile, ALineAtATimeReadsAsTheWholeText) {
  e2e::TempDir dir;
  const std::string header = "1500\n0.30\n2345\n";
  std::string many = header;
  for (int i = 0; i < 3000; ++i) {
    many += std::to_string((604000 + i * 3) % 604800) + ".00, 7469695.04, 688772.90, 12.5, " +
            std::to_string(5 + i % 7) + ".25,\n";  // past the week's end after a while
  }
  struct Case {
    std::string_view legend;
    std::string text;
  };
  const Case cases[] = {
      {"lines across pieces, a new week", many},
      {"a damaged time between good lines",
       header + "100.00, 1, 2, 3, 4,\n300000.00, 1, 2, 3, 4,\n101.00, 1, 2, 3, 4,\n"},
      {"refused lines, blank lines, returns, no last feed",
       "1500\r\n0.00\r\n2345\r\n\r\n1.0, 2.0,\r\n 5.00, 1, 2, 3, 4,\r\n\n6.00, 1, 2, 3, 4,"},
      {"one sounding alone", header + "400000.00, 1, 2, 3, 4,\n"},
      {"a line far too long", header + "7.00, 1, 2, 3, 4," + std::string(10000, 'x') + "\n"},
  };
  for (const Case& c : cases) {
    const std::string path = dir.File("echo.txt");
    e2e::WriteText(path, c.text);
    survey::EchoRecording whole, lines;
    std::string error;
    ASSERT_TRUE(survey::ParseEchoRecording(c.text, whole, error)) << c.legend << ": " << error;
    struct Collect : survey::EchoLineParser::Sink {
      survey::EchoRecording& r;
      explicit Collect(survey::EchoRecording& into) : r(into) {}
      void Sounding(const survey::EchoSounding& s) override { r.soundings.push_back(s); }
      void Refused(survey::RefusedLine l) override { r.refused.push_back(std::move(l)); }
    } collect(lines);
    survey::EchoLineParser parser(collect);
    ASSERT_TRUE(files::ReadInputLines(
        path, files::EchoFileInputRules(1 << 20), 4096,
        [&](std::string_view line, bool cut) { EXPECT_TRUE(parser.Line(line, error, cut)); },
        error))
        << c.legend << ": " << error;
    ASSERT_TRUE(parser.Finish(error)) << c.legend;
    std::sort(lines.refused.begin(), lines.refused.end(),
              [](const auto& a, const auto& b) { return a.line < b.line; });
    ASSERT_EQ(lines.soundings.size(), whole.soundings.size()) << c.legend;
    for (std::size_t i = 0; i < whole.soundings.size(); ++i) {
      EXPECT_EQ(lines.soundings[i].line, whole.soundings[i].line) << c.legend;
      EXPECT_EQ(lines.soundings[i].timeOfWeekS, whole.soundings[i].timeOfWeekS) << c.legend;
      EXPECT_EQ(lines.soundings[i].weeksOn, whole.soundings[i].weeksOn) << c.legend;
      EXPECT_EQ(lines.soundings[i].depthM, whole.soundings[i].depthM) << c.legend;
    }
    ASSERT_EQ(lines.refused.size(), whole.refused.size()) << c.legend;
    for (std::size_t i = 0; i < whole.refused.size(); ++i) {
      EXPECT_EQ(lines.refused[i].line, whole.refused[i].line) << c.legend;
    }
    if (c.legend == "a line far too long") {
      EXPECT_EQ(lines.refused.at(0).why, "the line is far too long");
      EXPECT_EQ(whole.refused.at(0).why, "more than five values");
    }
  }
  EXPECT_GT(many.size(), std::size_t{2} << 16);  // several of the reader's pieces

  std::string error;
  EXPECT_FALSE(files::ReadInputLines(
      "/dev/zero", files::EchoFileInputRules(1 << 20), 4096, [](std::string_view, bool) {}, error));
  EXPECT_NE(error.find("it is a device"), std::string::npos) << error;
  e2e::WriteText(dir.File("text.txt"), std::string(5000, 'x'));
  EXPECT_FALSE(files::ReadInputLines(
      dir.File("text.txt"), files::EchoFileInputRules(1 << 20), 4096,
      [](std::string_view, bool) { ADD_FAILURE() << "a line of no echo file"; }, error));
  EXPECT_NE(error.find("no header of three lines"), std::string::npos) << error;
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

// Fixes as a receiver's model would give them: 1 Hz from `start`, on a line to and fro.
survey::Fix SyntheticFix(platform::FileTime utc, std::size_t i) {
  survey::Fix f;
  f.utc = utc;
  const double along = static_cast<double>(i % 1200 < 600 ? i % 600 : 600 - i % 600);
  f.latDeg = -22.87 + 2e-5 * along;
  f.lonDeg = -43.16 + 1e-4 * static_cast<double>((i / 600) % 20);
  f.x = f.y = f.z = 1;
  f.pdop = 1.0 + 0.1 * static_cast<double>(i % 5);
  f.satellitesUsed = 6 + static_cast<int>(i % 4);
  f.inView = {{7, static_cast<int>(i / 60 % 360), static_cast<int>(10 + i / 3600 % 80),
               40.0 + static_cast<double>(i % 3), true}};
  return f;
}

// A long session, fed a record at a time: the page stays the same size whatever the length,
// and its charts still hold the first and last fix, every extreme, both sides of every gap with
// a row of no value in it, a fix far off the track, and the sky trail's ends.
TEST(ReportAccumulator, ALongSessionStaysBoundedAndKeepsExtremesAndGaps) {
  const double silenceS[] = {60, 300, 10};
  std::size_t previousPage = 0;
  for (const std::size_t fixes : {std::size_t{20000}, std::size_t{200000}}) {
    ReportAccumulator acc(1);
    // The fixes after which it is silent.
    const std::size_t kSilences[] = {fixes * 3 / 20, fixes * 9 / 20, fixes * 15 / 20};
    const platform::FileTime start = 134000000000000000LL;
    double shift = 0;
    std::vector<double> silenceMiddles;
    double lastT = 0, offT = 0;
    for (std::size_t i = 0; i < fixes; ++i) {
      for (std::size_t k = 0; k < 3; ++k) {
        if (i == kSilences[k] + 1) shift += silenceS[k];
      }
      const double second = static_cast<double>(i) + shift;
      survey::Fix f = SyntheticFix(start + static_cast<platform::FileTime>(second * 1e7), i);
      const double t = std::round((static_cast<double>(f.utc) - 116444736000000000.0) / 1e4) / 1000;
      for (std::size_t k = 0; k < 3; ++k) {
        if (i == kSilences[k] + 1) silenceMiddles.push_back(lastT + (t - lastT) / 2);
      }
      if (i == fixes / 2 + 3) {
        f.lonDeg += 0.005;  // half a kilometre off the line
        offT = t;
      }
      if (i == fixes / 3) f.pdop = 25.0;
      if (i == fixes / 4) f.satellitesUsed = 3;
      if (i == fixes / 5) f.inView[0].cn0DbHz = 51.5;
      if (i >= fixes - 500 && i < fixes - 400) f.x = f.y = f.z = 0;  // no position
      acc.Fix(f);
      lastT = t;
    }
    acc.Echo(0, 0.5);
    for (std::size_t i = 0; i < fixes; ++i) {
      survey::EchoSounding d;
      d.timeOfWeekS = 100000.0 + static_cast<double>(i) / 2;
      d.depthM = i == fixes / 7 ? 80.0 : i == fixes / 6 ? 0.25 : 5.0 + static_cast<double>(i % 9);
      acc.Sounding(d);
    }
    const std::string page = acc.Page(InputTotals{}, "long.pgl");
    const json doc = EmbeddedDocument(page);
    ASSERT_TRUE(doc.is_object());
    const json& samples = doc["samples"];
    SCOPED_TRACE(std::to_string(fixes) + " fixes: " + std::to_string(page.size()) + " bytes, " +
                 std::to_string(samples.size()) + " rows, " + std::to_string(doc["depth"].size()) +
                 " depths");
    EXPECT_LE(acc.samplesForTest().bucketsForTest(), kChartBuckets);
    EXPECT_LT(page.size(), std::size_t{400000});
    EXPECT_LT(samples.size(), std::size_t{6000});
    EXPECT_LT(doc["depth"].size(), std::size_t{4 * kChartBuckets});
    if (previousPage != 0) {
      EXPECT_LT(page.size(), previousPage * 2);  // ten times the fixes
    }
    previousPage = page.size();

    auto rowAt = [](const json& rows, double t) {
      return std::find_if(rows.begin(), rows.end(),
                          [&](const json& r) { return r[0].get<double>() == t; });
    };
    auto has = [](const json& rows, std::size_t column, double value) {
      return std::any_of(rows.begin(), rows.end(), [&](const json& r) {
        return r[column].is_number() && r[column].get<double>() == value;
      });
    };
    EXPECT_TRUE(has(samples, 3, 25.0));
    EXPECT_TRUE(has(samples, 3, 1.0));
    EXPECT_TRUE(has(samples, 4, 3));
    EXPECT_TRUE(has(samples, 5, 51.5));
    EXPECT_TRUE(has(doc["depth"], 1, 80.5));
    EXPECT_TRUE(has(doc["depth"], 1, 0.75));
    EXPECT_NE(rowAt(samples, offT), samples.end()) << "the fix off the track";
    EXPECT_EQ(samples.front()[0].get<double>(),
              (static_cast<double>(start) - 116444736000000000.0) / 1e7);
    EXPECT_EQ(samples.back()[0].get<double>(), lastT);
    EXPECT_EQ(doc["thinnedUntil"].get<double>(), lastT);
    // Each silence: a row of no value in its middle, between the fixes on both sides of it.
    std::size_t silences = 0;
    for (std::size_t k = 0; k < silenceMiddles.size(); ++k) {
      const auto none = rowAt(samples, std::round(silenceMiddles[k] * 1000) / 1000);
      ASSERT_NE(none, samples.end()) << "silence " << k;
      ASSERT_TRUE(none != samples.begin() && none + 1 != samples.end());
      EXPECT_TRUE((*none)[1].is_null() && (*none)[3].is_null() && (*none)[5].is_null());
      EXPECT_NEAR((none + 1)->at(0).get<double>() - (none - 1)->at(0).get<double>(),
                  silenceS[k] + 1, 1e-6);
      ++silences;
    }
    // And nowhere else.
    EXPECT_EQ(static_cast<std::size_t>(
                  std::count_if(samples.begin(), samples.end(),
                                [](const json& r) { return r[3].is_null() && r[4].is_null(); })),
              silences);
    EXPECT_EQ(silences, 3u);
    const std::string summary = doc["summary"].dump();
    EXPECT_NE(summary.find(std::to_string(fixes) + " (" + std::to_string(fixes - 100) +
                           " with a position)"),
              std::string::npos)
        << summary;
    EXPECT_NE(summary.find(std::to_string(silences) + " over 3.0 s (UTC)"), std::string::npos)
        << summary;
    // The trail: thinned, from where the satellite was first seen to where it was last.
    const json& trail = doc["skyTrails"]["7"];
    EXPECT_LE(trail.size(), kMaxTrailPoints + 1);
    EXPECT_EQ(trail.front(), json::array({0, 10}));
    const survey::Fix last = SyntheticFix(0, fixes - 1);
    EXPECT_EQ(trail.back(),
              json::array({*last.inView[0].azimuthDeg, *last.inView[0].elevationDeg}));
  }
}

// Post-processed: a dot per fix up to kWholeRows; beyond, fewer dots but every change of class
// on both sides, the first and the last fix, and the legend's counts of every fix.
TEST(ReportAccumulator, PostProcessedDotsStayBoundedAndKeepEveryChangeOfClass) {
  using ppk::SolutionClass;
  ppk::Result corrected;
  corrected.applied = true;
  for (const std::size_t fixes : {std::size_t{3000}, std::size_t{200000}}) {
    SCOPED_TRACE(fixes);
    ReportAccumulator acc(1);
    std::vector<SolutionClass> runs;  // the classes, one a run
    std::array<std::size_t, 4> counts{};
    for (std::size_t i = 0; i < fixes; ++i) {
      SolutionClass c = SolutionClass::kFixed;
      if (i < 40) c = SolutionClass::kFloat;
      if (i >= fixes / 3 && i < fixes / 3 + 100) c = SolutionClass::kDgps;
      if (i == fixes / 2) c = SolutionClass::kFloat;  // one fix alone
      if (i >= fixes - 10) c = SolutionClass::kNone;
      if (runs.empty() || runs.back() != c) runs.push_back(c);
      ++counts[static_cast<std::size_t>(c)];
      acc.Fix(SyntheticFix(134000000000000000LL + static_cast<platform::FileTime>(i) * 10000000, i),
              c);
    }
    const json doc = EmbeddedDocument(acc.Page(InputTotals{}, "ppk.pgl", &corrected));
    const json& dots = doc["solutions"];
    std::vector<std::string> seen;
    for (const json& d : dots) {
      if (seen.empty() || seen.back() != d[2]) seen.push_back(d[2]);
    }
    std::vector<std::string> expected;
    for (const SolutionClass c : runs) expected.push_back(ppk::ClassName(c));
    EXPECT_EQ(seen, expected);
    if (fixes <= kWholeRows) {
      EXPECT_EQ(dots.size(), fixes);
      EXPECT_FALSE(doc.contains("solutionCounts")) << "every dot drawn: the page counts them";
      continue;
    }
    EXPECT_LE(dots.size(), kWholeRows + 2);
    EXPECT_GE(dots.size(), kWholeRows / 4);
    for (std::size_t c = 0; c < counts.size(); ++c) {
      const char* name = ppk::ClassName(static_cast<SolutionClass>(c));
      EXPECT_EQ(doc["solutionCounts"].value(name, std::size_t{0}), counts[c]) << name;
    }
    // The first and last fix's dots: where a whole session's list starts and ends.
    ReportAccumulator two(1);
    two.Fix(SyntheticFix(134000000000000000LL, 0), SolutionClass::kFloat);
    two.Fix(
        SyntheticFix(134000000000000000LL + static_cast<platform::FileTime>(fixes - 1) * 10000000,
                     fixes - 1),
        SolutionClass::kNone);
    const json ends = EmbeddedDocument(two.Page(InputTotals{}, "two.pgl", &corrected));
    EXPECT_EQ(dots.front(), ends["solutions"][0]);
    EXPECT_EQ(dots.back(), ends["solutions"][1]);
  }
}

// Features overlap, start before the first fix, hold no fix, or are never ended: each gets its
// place, times and fixes, in the order they started, fed a record at a time as the file has them.
TEST(ReportPage, FeaturesAreSummarisedInTheOrderTheyStarted) {
  survey::Survey s;
  s.hasHeader = true;
  s.intervalS = 1;
  for (std::size_t i = 0; i < 10; ++i) {
    s.fixes.push_back(
        SyntheticFix(134000000000000000LL + static_cast<platform::FileTime>(i) * 10000000, i));
  }
  s.fixes[5].x = s.fixes[5].y = s.fixes[5].z = 0;  // no position: not in the mean
  auto feature = [&](std::uint16_t counter, std::string name, std::size_t first, std::size_t count,
                     int endCode) {
    survey::Feature f;
    f.counter = counter;
    f.name = std::move(name);
    f.firstFix = first;
    f.fixCount = count;
    f.endCode = endCode;
    f.startOffset = 100 + s.features.size();
    s.features.push_back(f);
  };
  feature(1, "before any fix", 0, 0, 6);
  feature(2, "outer", 0, 8, 6);
  feature(3, "inner", 2, 2, 6);
  feature(4, "between fixes", 6, 0, 6);
  feature(5, "never ended", 7, 3, 0);
  const json doc = EmbeddedDocument(BuildReport(s, nullptr, "f.pgl"));
  ASSERT_TRUE(doc.is_object());
  const json& rows = doc["samples"];
  ASSERT_EQ(rows.size(), 10u);
  const json& f = doc["features"];
  ASSERT_EQ(f.size(), 5u);
  const std::string names[] = {"before any fix", "outer", "inner", "between fixes", "never ended"};
  for (std::size_t k = 0; k < 5; ++k) EXPECT_EQ(f[k]["name"], names[k]);
  // Placed at its first fix; without one, at the latest fix before it, or the first of all.
  const std::size_t placedAt[] = {0, 0, 2, 5, 7};
  for (std::size_t k = 0; k < 5; ++k) {
    EXPECT_EQ(f[k]["e"], rows[placedAt[k]][1]) << names[k];
    EXPECT_EQ(f[k]["n"], rows[placedAt[k]][2]) << names[k];
  }
  EXPECT_TRUE(f[3]["e"].is_null());  // the fix before it has no position
  EXPECT_TRUE(f[0]["start"].is_null());
  EXPECT_EQ(f[1]["start"], rows[0][0]);
  EXPECT_EQ(f[1]["end"], rows[7][0]);
  EXPECT_EQ(f[2]["start"], rows[2][0]);
  EXPECT_EQ(f[2]["end"], rows[3][0]);
  EXPECT_TRUE(f[4]["end"].is_null());
  EXPECT_TRUE(f[4]["open"].get<bool>());
  EXPECT_FALSE(f[1]["open"].get<bool>());
  const std::size_t fixes[] = {0, 8, 2, 0, 3};
  for (std::size_t k = 0; k < 5; ++k) EXPECT_EQ(f[k]["fixes"], fixes[k]) << names[k];
  // The outer feature's mean and spread are of its seven positioned fixes.
  double e = 0, n = 0;
  for (const std::size_t i : {0, 1, 2, 3, 4, 6, 7}) {
    e += rows[i][1].get<double>() / 7;
    n += rows[i][2].get<double>() / 7;
  }
  EXPECT_NEAR(f[1]["meanE"].get<double>(), e, 0.01);
  EXPECT_NEAR(f[1]["meanN"].get<double>(), n, 0.01);
  double squares = 0;
  for (const std::size_t i : {0, 1, 2, 3, 4, 6, 7}) {
    squares +=
        std::pow(rows[i][1].get<double>() - e, 2) + std::pow(rows[i][2].get<double>() - n, 2);
  }
  EXPECT_NEAR(f[1]["sdM"].get<double>(), std::sqrt(squares / 6), 0.01);
  EXPECT_TRUE(f[0].find("meanE") == f[0].end());
}

// A track that runs into the next zone, or across the equator, is drawn on the first fix's zone:
// neighbouring fixes stay metres apart on the page, not a zone's width or 10 000 km.
TEST(ReportPage, ATrackAcrossAZoneEdgeOrTheEquatorIsDrawnWhole) {
  for (const auto& [lat0, lon0, lat1, lon1] :
       {std::array{-22.87, -42.0001, -22.87, -41.9999}, std::array{-0.0001, 3.0, 0.0001, 3.0}}) {
    survey::Survey s;
    s.intervalS = 1;
    for (int i = 0; i < 2; ++i) {
      survey::Fix f = SyntheticFix(134000000000000000LL + i * 10000000LL, 0);
      f.latDeg = i == 0 ? lat0 : lat1;
      f.lonDeg = i == 0 ? lon0 : lon1;
      s.fixes.push_back(f);
    }
    const json doc = EmbeddedDocument(BuildReport(s, nullptr, "edge.pgl"));
    ASSERT_TRUE(doc.is_object());
    const json& rows = doc["samples"];
    ASSERT_EQ(rows.size(), 2u);
    const double apart = std::hypot(rows[1][1].get<double>() - rows[0][1].get<double>(),
                                    rows[1][2].get<double>() - rows[0][2].get<double>());
    EXPECT_NEAR(apart, 22.2, 2.0) << lat0 << " " << lon0;
  }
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
                     "GravaAtrib 2, \"estado\", \"novo\"\n"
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
  // Read as a stream, the page holds what the whole model gives, the late attribute included.
  {
    survey::Survey whole;
    EchoFile echo;
    std::string error;
    ASSERT_TRUE(survey::ReadSurveyFile(dir.File("survey.pgl"), {}, whole, error)) << error;
    ASSERT_TRUE(ParseEchoFile(e2e::ReadText(dir.File("echo.txt")), echo, error)) << error;
    EXPECT_EQ(doc, EmbeddedDocument(BuildReport(whole, &echo, "survey.pgl")));
    EXPECT_NE(doc.dump().find("novo"), std::string::npos);
  }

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
  // Each row has a cell under every heading: its fixes, their mean and scatter.
  EXPECT_EQ(number("document.querySelector('#features tbody tr').cells.length"),
            number("document.querySelector('#features thead tr').cells.length"));
  EXPECT_EQ(number("document.querySelector('#features tbody tr').cells[4].textContent"),
            std::to_string(doc["features"][0]["fixes"].get<int>()));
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

// A Garmin file with one measurement packet draws its signal chart from one row, and a few
// seconds of fixes span less than a tick's width: every time axis still names distinct times.
TEST(ReportPage, TimeAxesOfAShortSessionNameDistinctTimes) {
  if (::access(KVORA_CHROMIUM, X_OK) != 0) GTEST_SKIP() << "no browser at " KVORA_CHROMIUM;
  samples::Bytes file = samples::Header(1, 150, 1);
  samples::Append(file, samples::GarminRecord(recording::kGarminPacket52,
                                              samples::Packet52(1234, {{42, 3}, {38, 16}}), true));
  for (int i = 0; i < 3; ++i) {
    samples::Append(
        file, samples::GarminRecord(recording::kGarminPacket51,
                                    samples::Packet51(100000.0 + i, -0.399, -0.753, 3.0F), true));
  }
  e2e::TempDir dir;
  const std::string input = dir.File("short.pgl"), html = dir.File("short.html");
  e2e::WriteText(input, std::string(file.begin(), file.end()));
  e2e::Process exporter;
  ASSERT_TRUE(exporter.Start({KVORA_EXPORT, "report", input, "-o", html}, {}, dir.File("x.out"),
                             dir.File("x.err")));
  ASSERT_EQ(exporter.Wait(60), 0) << e2e::ReadText(dir.File("x.err"));
  live::testing::Browser b;
  ASSERT_TRUE(b.Start(KVORA_CHROMIUM, dir.File("profile"), dir.File("browser.err"), 1200, 1150));
  ASSERT_TRUE(b.Open("file://" + html));
  ASSERT_TRUE(b.WaitFor("document.body && document.body.dataset.drawn === 'yes'", 30))
      << e2e::ReadText(dir.File("browser.err"));
  const json got = b.Evaluate(R"((() => {
    const out = {};
    for (const id of ['snr', 'epe']) {
      const svg = document.getElementById(id);
      const ticks = [...svg.querySelectorAll('text.tick')].map(t => t.textContent)
                        .filter(t => /^\d\d:\d\d:\d\d$/.test(t));
      out[id] = {ticks: ticks.length, distinct: new Set(ticks).size};
    }
    return out;
  })())");
  ASSERT_TRUE(got.is_object()) << got;
  for (const char* id : {"snr", "epe"}) {
    EXPECT_GE(got[id]["ticks"], 1) << id << " " << got;
    EXPECT_EQ(got[id]["ticks"], got[id]["distinct"]) << id << " " << got;
  }
}

}  // namespace
}  // namespace kvora::exporting::report
