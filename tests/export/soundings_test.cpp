// kvora-export soundings: echo files read line by line, exported as XYZ, CSV, GeoPackage and
// Shapefile on the grid they were written in, and refused with one sentence without a zone.
#include "export/gis/soundings.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "tests/export/read_back.hpp"
#include "tests/export/survey_files.hpp"

namespace kvora::exporting::gis {
namespace {

namespace fs = std::filesystem;
using testing::ReadBack;
using testing::ReadFeature;

// As the control writes it: speed, draft, week, then "%10.2f, " five times.
constexpr const char* kEcho =
    "1480\n"
    "0.50\n"
    "402\n"
    "    11880.70,       0.00,       0.00,       0.00,       5.36,\n"
    "    11881.70, 7469694.76,  688772.21,       2.60,       5.54,\n"
    "    11882.80, 7469695.04,  688772.90,       2.70,       5.71,\n"
    "    11883.70, garbled line\n"
    "    11883.90, 7469695.96,  688774.32,       2.80,       5.88,\n";

TEST(Soundings, EchoFilesAreReadLineByLine) {
  struct Case {
    const char* legend;
    std::string text;
    bool ok;
    std::size_t lines, withoutPosition, unreadable;
    const char* says;
  } cases[] = {
      {"as written", kEcho, true, 3, 1, 1, ""},
      {"carriage returns", "1500\r\n0.00\r\n0\r\n1.00, 2.00, 3.00, 4.00, 5.00,\r\n", true, 1, 0, 0,
       ""},
      {"header only", "1500\n0.00\n402\n", true, 0, 0, 0, ""},
      {"empty", "", false, 0, 0, 0, "speed of sound"},
      {"no draft", "1500\nabc\n402\n", false, 0, 0, 0, "draft"},
      {"no week", "1500\n0.50\n\n", false, 0, 0, 0, "GPS week"},
      {"binary", std::string("\x01\x0c\xf3\x92", 4), false, 0, 0, 0, "speed of sound"},
      {"a value too few", "1500\n0.5\n1\n1.00, 2.00, 3.00, 4.00,\n", true, 0, 0, 1, ""},
      {"a value too many", "1500\n0.5\n1\n1, 2, 3, 4, 5, 6,\n", true, 0, 0, 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.legend);
    EchoFile e;
    std::string error;
    ASSERT_EQ(ParseEchoFile(c.text, e, error), c.ok) << error;
    if (!c.ok) {
      EXPECT_NE(error.find(c.says), std::string::npos) << error;
      continue;
    }
    EXPECT_EQ(e.lines.size(), c.lines);
    EXPECT_EQ(e.withoutPosition, c.withoutPosition);
    EXPECT_EQ(e.unreadable, c.unreadable);
  }
  EchoFile e;
  std::string error;
  ASSERT_TRUE(ParseEchoFile(kEcho, e, error));
  EXPECT_EQ(e.soundSpeed, 1480);
  EXPECT_DOUBLE_EQ(e.draftM, 0.5);
  EXPECT_EQ(e.week, 402);
  EXPECT_EQ(e.firstUnreadable, 7u);
  EXPECT_EQ(e.lines[2].number, 8u);
  EXPECT_DOUBLE_EQ(e.lines[0].easting, 688772.21);
  EXPECT_DOUBLE_EQ(e.lines[0].depthM, 5.54);
}

struct Exported {
  int status;
  std::string error, summary;
};

Exported Export(const std::string& input, const std::string& output,
                const std::vector<std::string>& extra) {
  SoundingsOptions o;
  o.input = input;
  o.output = output;
  o.notBefore = "2026-01-01";
  for (std::size_t i = 0; i + 1 < extra.size(); i += 2) {
    if (extra[i] == "--utm-zone") o.utmZone = extra[i + 1];
    if (extra[i] == "--crs") o.crs = extra[i + 1];
    if (extra[i] == "--survey") o.survey = extra[i + 1];
    if (extra[i] == "--not-before") o.notBefore = extra[i + 1];
  }
  std::ostringstream out;
  const Outcome r = RunSoundings(o, out);
  return Exported{r.status, r.error, out.str()};
}

TEST(Soundings, EveryFormatHoldsTheDepthsWhereTheyWereSounded) {
  e2e::TempDir dir;
  e2e::WriteText(dir.File("echo.txt"), kEcho);
  const Exported xyz = Export(dir.File("echo.txt"), dir.File("d.xyz"), {"--utm-zone", "23S"});
  ASSERT_EQ(xyz.status, 0) << xyz.error;
  // Depths below the water surface: the sounder's plus the draft, 0.50 m.
  EXPECT_EQ(e2e::ReadText(dir.File("d.xyz")),
            "688772.21 7469694.76 6.04\n"
            "688772.90 7469695.04 6.21\n"
            "688774.32 7469695.96 6.38\n");
  EXPECT_NE(xyz.summary.find("1 lines with no position"), std::string::npos) << xyz.summary;
  EXPECT_NE(xyz.summary.find("1 unreadable lines, the first line 7"), std::string::npos);
  EXPECT_NE(xyz.summary.find("EPSG:32723"), std::string::npos);

  for (const char* file : {"d.gpkg", "d.csv", "d.shp"}) {
    SCOPED_TRACE(file);
    const Exported r = Export(dir.File("echo.txt"), dir.File(file), {"--utm-zone", "23S"});
    ASSERT_EQ(r.status, 0) << r.error;
    const std::vector<ReadFeature> all = ReadBack(dir.File(file));
    ASSERT_EQ(all.size(), 3u);
    const ReadFeature& f = all[1];
    EXPECT_DOUBLE_EQ(std::stod(f.Field("depth_m")), 6.21);
    EXPECT_DOUBLE_EQ(std::stod(f.Field("sounder_m")), 5.71);
    EXPECT_EQ(f.Field("sound_spee").empty() ? f.Field("sound_speed") : f.Field("sound_spee"),
              "1480");
    EXPECT_DOUBLE_EQ(std::stod(f.Field("draft_m")), 0.5);
    // Week 402 one rollover on, TOW 11882.80 s, 18 leap seconds off: a date-time as OGR gives
    // one (a shapefile keeps the text, its date beside it).
    if (std::string(file) == "d.shp") {
      EXPECT_EQ(f.Field("utc"), "2026-12-20T03:17:44.800Z");
      EXPECT_EQ(f.Field("date"), "2026/12/20");
    } else {
      EXPECT_EQ(f.Field("utc"), "2026/12/20 03:17:44.800+00");
    }
    if (std::string(file) != "d.csv") {
      ASSERT_EQ(f.type, wkbPoint);
      EXPECT_DOUBLE_EQ(f.parts[0][0].x, 688772.90);
      EXPECT_DOUBLE_EQ(f.parts[0][0].y, 7469695.04);
      EXPECT_DOUBLE_EQ(f.parts[0][0].z, 6.21);  // Z: the depth, positive down
    } else {
      EXPECT_DOUBLE_EQ(std::stod(f.Field("easting")), 688772.90);
    }
  }
}

TEST(Soundings, AnEarthCentredZIsNoHeight) {
  e2e::TempDir dir;
  e2e::WriteText(dir.File("sirf.txt"),
                 "1500\n0.00\n402\n"
                 "    11881.70, 7469694.76,  688772.21, -2463460.00,       5.54,\n");
  e2e::WriteText(dir.File("garmin.txt"),
                 "1500\n0.00\n402\n"
                 "    11881.70, 7469694.76,  688772.21,       2.60,       5.54,\n");
  for (const auto& [file, height] : {std::pair{"sirf.txt", ""}, std::pair{"garmin.txt", "2.6"}}) {
    const std::string out = dir.File(std::string(file) + ".gpkg");
    const Exported r = Export(dir.File(file), out, {"--utm-zone", "23S"});
    ASSERT_EQ(r.status, 0) << r.error;
    EXPECT_EQ(r.summary.find("Earth-centred Z") != std::string::npos, *height == '\0');
    const std::vector<ReadFeature> all = ReadBack(out);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].Field("height"), height);
  }
}

TEST(Soundings, TheZoneComesFromTheCommandLineOrASurveyOfTheSession) {
  e2e::TempDir dir;
  e2e::WriteText(dir.File("echo.txt"), kEcho);
  // An echo file opened before the first fix has week 0: the survey gives zone and week.
  std::string weekless = kEcho;
  weekless.replace(weekless.find("402\n"), 4, "0\n");
  e2e::WriteText(dir.File("weekless.txt"), weekless);
  testing::SurveyBuilder b(testing::SurveyBuilder::Family::kGarmin, false);
  b.Fix(-22.87, -43.16, 3, 11880);
  e2e::WriteText(dir.File("s.pgl"), std::string(b.bytes.begin(), b.bytes.end()));

  struct Case {
    const char* legend;
    const char* input;
    std::vector<std::string> extra;
    int status;
    const char* says;
  } cases[] = {
      {"no zone", "echo.txt", {}, 2, "--utm-zone"},
      {"a bad zone", "echo.txt", {"--utm-zone", "61S"}, 2, "1 to 60"},
      {"a bad hemisphere", "echo.txt", {"--utm-zone", "23X"}, 2, "S or N"},
      {"two sources", "echo.txt", {"--utm-zone", "23S", "--crs", "EPSG:31983"}, 2, "one of"},
      {"a geographic CRS", "echo.txt", {"--crs", "EPSG:4326"}, 2, "no projected CRS"},
      {"an unknown CRS", "echo.txt", {"--crs", "EPSG:99999"}, 2, "EPSG:99999"},
      {"no echo file", "s.pgl", {"--utm-zone", "23S"}, 2, "no echo file"},
      {"a legacy grid", "echo.txt", {"--crs", "EPSG:22523"}, 0, "Corrego Alegre"},
      {"the survey's zone", "weekless.txt", {"--survey", dir.File("s.pgl")}, 0, "zone 23S of"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.legend);
    const std::string out = dir.File(std::string("o") + std::to_string(&c - cases) + ".gpkg");
    const Exported r = Export(dir.File(c.input), out, c.extra);
    EXPECT_EQ(r.status, c.status) << r.error;
    EXPECT_NE((c.status == 0 ? r.summary : r.error).find(c.says), std::string::npos)
        << r.error << r.summary;
    EXPECT_EQ(fs::exists(out), c.status == 0);
  }
  const std::vector<ReadFeature> all = ReadBack(dir.File("o8.gpkg"));
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].Field("utc"), "2026/12/20 03:17:43.700+00");
}

}  // namespace
}  // namespace kvora::exporting::gis
