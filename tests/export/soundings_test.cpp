// kvora-export soundings: echo files read line by line, exported as XYZ, CSV, GeoPackage and
// Shapefile on the grid they were written in, and refused with one sentence without a zone.
#include "export/gis/soundings.hpp"

#include <gtest/gtest.h>
#include <ogr_spatialref.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <random>
#include <sstream>

#include "export/gis/echo_grid.hpp"
#include "export/gis/field_datum.hpp"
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

TEST(Soundings, DamagedLinesAreRefusedAndNamedNotReadAsData) {
  const std::string header = "1500\n0.50\n402\n";
  const std::string good = "    11881.70, 7469694.76,  688772.21,       2.60,       5.54,\n";
  struct Case {
    const char* legend;
    std::string line;
    const char* why;  // empty: a sounding
  } cases[] = {
      {"as written", good, ""},
      {"a NUL in the northing",
       std::string("    11881.70, 7469") + '\0' + "694.76, 688772.21, 2.60, 5.54,\n",
       "northing is not a number"},
      {"an exponent", "11881.70, 7469694.76, 688772.21, 2.60, 1e308,\n", "depth is not a number"},
      {"a depth no sea has", "11881.70, 7469694.76, 688772.21, 2.60, 99999.00,\n",
       "depth 99999 is out of range"},
      {"a time past the week", "999999.00, 7469694.76, 688772.21, 2.60, 5.54,\n",
       "time 999999 is out of range"},
      {"a negative northing", "11881.70, -5.00, 688772.21, 2.60, 5.54,\n", "northing -5"},
      {"infinity", "11881.70, inf, 688772.21, 2.60, 5.54,\n", "northing is not a number"},
      {"hexadecimal", "11881.70, 0x10, 688772.21, 2.60, 5.54,\n", "northing is not a number"},
      {"two points", "11881.70, 74.69.4, 688772.21, 2.60, 5.54,\n", "northing is not a number"},
      {"four values", "11881.70, 7469694.76, 688772.21, 2.60,\n", "4 values, not five"},
      {"a sixth", "11881.70, 7469694.76, 688772.21, 2.60, 5.54, 6,\n", "more than five"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.legend);
    EchoFile e;
    std::string error;
    ASSERT_TRUE(ParseEchoFile(header + good + c.line + good, e, error)) << error;
    if (*c.why == 0) {
      EXPECT_EQ(e.lines.size(), 3u);
      EXPECT_TRUE(e.refused.empty());
      continue;
    }
    EXPECT_EQ(e.lines.size(), 2u);
    ASSERT_EQ(e.refused.size(), 1u);
    EXPECT_EQ(e.refused[0].line, 5u);
    EXPECT_NE(e.refused[0].why.find(c.why), std::string::npos) << e.refused[0].why;
  }

  // Headers no control writes: the file is refused, with what its line should hold.
  for (const auto& [text, says] :
       std::vector<std::pair<std::string, std::string>>{{"0\n0.50\n402\n", "speed of sound"},
                                                        {"-1500\n0.50\n402\n", "speed of sound"},
                                                        {"1500\n0.50\n99999999\n", "GPS week"},
                                                        {"1500\n5e3\n402\n", "draft"}}) {
    EchoFile e;
    std::string error;
    EXPECT_FALSE(ParseEchoFile(text + good, e, error)) << text;
    EXPECT_NE(error.find(says), std::string::npos) << error;
  }
}

TEST(Soundings, TheWeekMovesOnWhereTheTimesStartOverNotAtOneLine) {
  const auto line = [](double tow) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "%10.2f, 7469694.76,  688772.21, 2.60, 5.54,\n", tow);
    return std::string(buf);
  };
  // One damaged time in the middle: refused, the lines after it stay in their week.
  std::string text =
      "1500\n0.50\n402\n" + line(302000) + line(302001) + line(100) + line(302003) + line(302004);
  EchoFile e;
  std::string error;
  ASSERT_TRUE(ParseEchoFile(text, e, error)) << error;
  ASSERT_EQ(e.lines.size(), 4u);
  for (const EchoFile::Line& l : e.lines) EXPECT_EQ(l.weeksOn, 0) << l.number;
  ASSERT_EQ(e.refused.size(), 1u);
  EXPECT_EQ(e.refused[0].line, 6u);
  EXPECT_NE(e.refused[0].why.find("more than a day from the lines around it"), std::string::npos);

  // The week's end: the times start over and go on from there.
  text = "1500\n0.50\n402\n" + line(604798) + line(604799.5) + line(0.5) + line(1.5);
  ASSERT_TRUE(ParseEchoFile(text, e, error)) << error;
  ASSERT_EQ(e.lines.size(), 4u);
  EXPECT_TRUE(e.refused.empty());
  EXPECT_EQ(e.lines[1].weeksOn, 0);
  EXPECT_EQ(e.lines[2].weeksOn, 1);
  EXPECT_EQ(e.lines[3].weeksOn, 1);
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
    if (extra[i] == "--datum") o.datum = extra[i + 1];
    if (extra[i] == "--tide") o.tide = extra[i + 1];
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

// A session of five fixes a second apart and its echo file at the same seconds, written on
// the grid the control used for `datum` (null: WGS 84).
struct Session {
  std::vector<testing::KnownFix> fixes;
};
Session WriteSession(e2e::TempDir& dir, const char* datum, const std::string& echoName,
                     double draftM = 0.5) {
  testing::SurveyBuilder b(testing::SurveyBuilder::Family::kGarmin, false);
  Session session;
  std::optional<FieldDatum> d;
  if (datum != nullptr) {
    FieldDatum parsed;
    std::string error;
    EXPECT_TRUE(ParseFieldDatum(datum, parsed, error)) << error;
    d = parsed;
  }
  char line[160];
  std::snprintf(line, sizeof line, "1500\n%.2f\n402\n", draftM);
  std::string echo = line;
  for (int i = 0; i < 5; ++i) {
    const testing::KnownFix k = b.Fix(-22.87 + i * 2e-5, -43.16 + i * 3e-5, 3.0, 11880 + i);
    session.fixes.push_back(k);
    const ControlPosition p = ControlPositionOf(d ? &*d : nullptr, k.latDeg, k.lonDeg, k.heightM);
    std::snprintf(line, sizeof line, "%12.2f, %10.2f, %10.2f, %10.2f, %10.2f,\n", k.towS,
                  p.northingM, p.eastingM, k.heightM, 5.0 + i);
    echo += line;
  }
  e2e::WriteText(dir.File("s.pgl"), std::string(b.bytes.begin(), b.bytes.end()));
  e2e::WriteText(dir.File(echoName), echo);
  return session;
}

// Positions of a written layer taken to WGS 84 by GDAL from the layer's own CRS.
std::vector<Xyz> InWgs84(const std::string& path) {
  GDALAllRegister();
  std::vector<Xyz> out;
  std::unique_ptr<GDALDataset> ds(GDALDataset::Open(path.c_str(), GDAL_OF_VECTOR));
  if (!ds) return out;
  OGRLayer* layer = ds->GetLayer(0);
  OGRSpatialReference wgs;
  wgs.importFromEPSG(4326);
  wgs.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
  std::unique_ptr<OGRCoordinateTransformation> t(
      OGRCreateCoordinateTransformation(layer->GetSpatialRef(), &wgs));
  if (!t) return out;
  for (const auto& f : *layer) {
    const OGRPoint* p = f->GetGeometryRef()->toPoint();
    double x = p->getX(), y = p->getY(), z = 0;
    if (t->Transform(1, &x, &y, &z)) out.push_back(Xyz{x, y, p->getZ()});
  }
  return out;
}

TEST(Soundings, AGridOnTheFieldsDatumIsLabelledSoOrRefused) {
  e2e::TempDir dir;
  const Session session = WriteSession(dir, "SAD69", "sad69.txt");
  WriteSession(dir, nullptr, "wgs84.txt");  // the same fixes: s.pgl is the same file
  const std::string survey = dir.File("s.pgl");
  struct Case {
    const char* legend;
    const char* echo;
    std::vector<std::string> extra;
    int status;
    const char* says;
  } cases[] = {
      {"SAD69 read as WGS 84", "sad69.txt", {"--survey", survey}, 2, "--datum SAD69"},
      {"SAD69 labelled",
       "sad69.txt",
       {"--survey", survey, "--datum", "SAD69"},
       0,
       "on SAD69's grid"},
      {"the wrong datum",
       "sad69.txt",
       {"--survey", survey, "--datum", "Corrego Alegre"},
       2,
       "they are on SAD69"},
      {"WGS 84 given a datum",
       "wgs84.txt",
       {"--survey", survey, "--datum", "SAD69"},
       2,
       "on WGS 84"},
      {"WGS 84", "wgs84.txt", {"--survey", survey}, 0, "on the WGS 84 grid"},
      {"a datum beside a CRS",
       "sad69.txt",
       {"--crs", "EPSG:22523", "--datum", "SAD69"},
       2,
       "both say"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.legend);
    const std::string out = dir.File(std::string("o") + std::to_string(&c - cases) + ".gpkg");
    const Exported r = Export(dir.File(c.echo), out, c.extra);
    EXPECT_EQ(r.status, c.status) << r.error;
    EXPECT_NE((c.status == 0 ? r.summary : r.error).find(c.says), std::string::npos)
        << r.error << r.summary;
    if (c.status != 0) continue;
    // GDAL takes the written grid back to WGS 84 onto the fixes of the same seconds.
    const std::vector<Xyz> back = InWgs84(out);
    ASSERT_EQ(back.size(), session.fixes.size());
    for (std::size_t i = 0; i < back.size(); ++i) {
      const testing::KnownFix& k = session.fixes[i];
      const double northM = (back[i].y - k.latDeg) * testing::kDegToRad * 6378137.0;
      const double eastM = (back[i].x - k.lonDeg) * testing::kDegToRad * 6378137.0 *
                           std::cos(k.latDeg * testing::kDegToRad);
      // The echo file keeps centimetres; the field's shift and PROJ's undo agree far closer.
      EXPECT_LT(std::hypot(eastM, northM), 0.01) << i;
    }
  }
  // The field's shift and PROJ's SAD69 are named side by side.
  const Exported r =
      Export(dir.File("sad69.txt"), dir.File("n.gpkg"), {"--survey", survey, "--datum", "SAD69"});
  EXPECT_NE(r.summary.find("SAD69 two ways"), std::string::npos) << r.summary;
  EXPECT_NE(r.summary.find("this file holds the field's numbers"), std::string::npos);
}

TEST(Soundings, DepthsAreBelowTheSurfaceOrWithATideBelowChartDatum) {
  e2e::TempDir dir;
  WriteSession(dir, nullptr, "e.txt", 0.3);
  // Times of week 11880..11884 of week 402 (one rollover on) are 03:17:42..46 UTC.
  e2e::WriteText(dir.File("tide.txt"),
                 "# gauge, metres above chart datum\n"
                 "2026-12-20T03:17:40Z 1.00\n"
                 "2026-12-20 03:17:44 1.40\n");
  e2e::WriteText(dir.File("bad.txt"), "2026-12-20T03:17:40Z 1.00\nhigh water\n");
  const Exported surface = Export(dir.File("e.txt"), dir.File("s.gpkg"), {"--utm-zone", "23S"});
  ASSERT_EQ(surface.status, 0) << surface.error;
  EXPECT_NE(surface.summary.find("below the water surface"), std::string::npos);
  const Exported chart = Export(dir.File("e.txt"), dir.File("c.gpkg"),
                                {"--utm-zone", "23S", "--tide", dir.File("tide.txt")});
  ASSERT_EQ(chart.status, 0) << chart.error;
  EXPECT_NE(chart.summary.find("refused: 2 soundings"), std::string::npos) << chart.summary;
  const Exported bad = Export(dir.File("e.txt"), dir.File("b.gpkg"),
                              {"--utm-zone", "23S", "--tide", dir.File("bad.txt")});
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.error.find("line 2"), std::string::npos) << bad.error;
  for (const std::string& junk :
       {std::string("\x00\xff\x01 9e999\n", 10), std::string("2026-12-20T03:17:40Z nan\n"),
        std::string("2026-12-20T03:17:44Z 1\n2026-12-20T03:17:40Z 2\n"), std::string()}) {
    e2e::WriteText(dir.File("junk.txt"), junk);
    const Exported r = Export(dir.File("e.txt"), dir.File("j.gpkg"),
                              {"--utm-zone", "23S", "--tide", dir.File("junk.txt")});
    EXPECT_EQ(r.status, 2) << junk;
    EXPECT_FALSE(fs::exists(dir.File("j.gpkg")));
  }

  const std::vector<ReadFeature> s = ReadBack(dir.File("s.gpkg"));
  const std::vector<ReadFeature> c = ReadBack(dir.File("c.gpkg"));
  ASSERT_EQ(s.size(), 5u);
  ASSERT_EQ(c.size(), 3u);  // 03:17:45 and :46 lie after the last level
  for (std::size_t i = 0; i < s.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_NEAR(s[i].parts[0][0].z, 5.0 + i + 0.3, 1e-9);  // sounder plus draft
    EXPECT_EQ(s[i].Field("depth_ref").find("below the water surface"), 0u);
    if (i < c.size()) {
      const double level = 1.0 + 0.1 * (static_cast<double>(i) + 2);  // linear, 0.1 m a second
      EXPECT_NEAR(c[i].parts[0][0].z, 5.0 + i + 0.3 - level, 1e-6);
      EXPECT_NEAR(std::stod(c[i].Field("tide_m")), level, 1e-6);
    }
  }
}

TEST(Soundings, SoundingsOfOneTimeAreFlagged) {
  e2e::TempDir dir;
  // Two at 11882.80: the second written while a receiver transfer held the tick.
  std::string echo = kEcho;
  echo += "    11883.90, 7469698.96,  688777.32,       2.80,       5.90,\n";
  e2e::WriteText(dir.File("e.txt"), echo);
  const Exported r = Export(dir.File("e.txt"), dir.File("d.gpkg"), {"--utm-zone", "23S"});
  ASSERT_EQ(r.status, 0) << r.error;
  EXPECT_NE(r.summary.find("flagged: 2 soundings share a time"), std::string::npos) << r.summary;
  const std::vector<ReadFeature> all = ReadBack(dir.File("d.gpkg"));
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0].Field("shared_time"), "0");
  EXPECT_EQ(all[2].Field("shared_time"), "1");
  EXPECT_EQ(all[3].Field("shared_time"), "1");

  // With a tide that covers only the shared pair, the first flagged is still named by its own
  // line (the whole-file reading looked it up among the written ones by the wrong index).
  e2e::WriteText(dir.File("tide.txt"), "2026-12-20T03:17:45Z 1.00\n2026-12-20T03:17:47Z 1.20\n");
  const Exported tide = Export(dir.File("e.txt"), dir.File("t.gpkg"),
                               {"--utm-zone", "23S", "--tide", dir.File("tide.txt")});
  ASSERT_EQ(tide.status, 0) << tide.error;
  EXPECT_NE(tide.summary.find("flagged: 2 soundings share a time with another (shared_time 1; "
                              "the first at 11883.90 s, line 8)"),
            std::string::npos)
      << tide.summary;
  EXPECT_EQ(ReadBack(dir.File("t.gpkg")).size(), 2u);
}

// The grid check's medians, read as often as they need: the middle of the sorted values, as
// nth_element gives it, however many share their leading bits.
TEST(Soundings, TheGridCheckFindsExactMediansInBoundedReadings) {
  std::mt19937_64 random(25);
  std::normal_distribution<double> near(0.3, 0.05);
  std::uniform_real_distribution<double> wide(-1e6, 1e6);
  const auto values = [&](std::size_t n, const std::function<double(std::size_t)>& f) {
    std::vector<double> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = f(i);
    return v;
  };
  const struct {
    const char* legend;
    std::vector<double> v;
  } cases[] = {
      {"none", {}},
      {"one", {2.5}},
      {"a few, an even count", {4, 1, 3, 2}},
      {"a short session, kept at once", values(3000, [&](std::size_t) { return near(random); })},
      {"a long session close together", values(300000, [&](std::size_t) { return near(random); })},
      {"both signs far apart", values(100001, [&](std::size_t) { return wide(random); })},
      {"all the same", values(50000, [](std::size_t) { return 0.25; })},
      {"a few values many times", values(60000, [](std::size_t i) { return 0.1 * (i % 3); })},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.legend);
    StreamMedian m;
    int readings = 0;
    while (!m.Known() && readings < 8) {
      for (const double v : c.v) m.Add(v);
      m.EndReading();
      ++readings;
    }
    ASSERT_TRUE(m.Known());
    EXPECT_LE(readings, 5);
    std::vector<double> sorted = c.v;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(m.Value(), sorted.empty() ? 0.0 : sorted[sorted.size() / 2]);
  }
}

// --crs utm: the CRS features and track choose for the place, by PROJ from the echo grid.
TEST(Soundings, UtmTakesTheRuleOfFeaturesAndTrack) {
  e2e::TempDir dir;
  WriteSession(dir, nullptr, "e.txt");
  const Exported r = Export(dir.File("e.txt"), dir.File("u.gpkg"),
                            {"--survey", dir.File("s.pgl"), "--crs", "utm"});
  ASSERT_EQ(r.status, 0) << r.error;
  EXPECT_NE(r.summary.find("SIRGAS 2000 / UTM zone 23S (EPSG:31983)"), std::string::npos)
      << r.summary;
  const std::vector<ReadFeature> all = ReadBack(dir.File("u.gpkg"));
  ASSERT_EQ(all.size(), 5u);
  EchoFile echo;
  std::string error;
  ASSERT_TRUE(ParseEchoFile(e2e::ReadText(dir.File("e.txt")), echo, error));
  for (std::size_t i = 0; i < all.size(); ++i) {
    const std::vector<double> o = testing::Cs2cs("EPSG:32723", "EPSG:31983", echo.lines[i].easting,
                                                 echo.lines[i].northing, 0);
    ASSERT_EQ(o.size(), 3u);
    EXPECT_NEAR(all[i].parts[0][0].x, o[0], 0.001);
    EXPECT_NEAR(all[i].parts[0][0].y, o[1], 0.001);
  }
}

TEST(Soundings, WithTheSurveyEachSoundingCarriesItsTimeSinceItsFix) {
  // The fixes in time order, and the same fixes with their times going back in the file: the
  // ages count from the last fix in time either way.
  for (const std::vector<int>& order : {std::vector<int>{0, 1, 2, 3, 4}, {0, 1, 4, 2, 3}}) {
    SCOPED_TRACE(order[2]);
    e2e::TempDir dir;
    testing::SurveyBuilder b(testing::SurveyBuilder::Family::kGarmin, false);
    for (const int i : order) b.Fix(-22.87, -43.16, 3, 11880 + i);
    e2e::WriteText(dir.File("s.pgl"), std::string(b.bytes.begin(), b.bytes.end()));
    // Before the first fix, with the fixes, then on through a GPS outage after the last one.
    e2e::WriteText(dir.File("echo.txt"),
                   "1500\n0.50\n402\n"
                   "    11879.00, 7469694.00,  688772.00,       2.60,       5.10,\n"
                   "    11880.50, 7469694.50,  688772.50,       2.60,       5.20,\n"
                   "    11884.50, 7469695.00,  688773.00,       2.60,       5.30,\n"
                   "    11890.00, 7469700.00,  688778.00,       2.60,       5.40,\n"
                   "    11899.00, 7469709.00,  688787.00,       2.60,       5.50,\n");
    const Exported r =
        Export(dir.File("echo.txt"), dir.File("d.csv"), {"--survey", dir.File("s.pgl")});
    ASSERT_EQ(r.status, 0) << r.error;
    EXPECT_NE(r.summary.find("fix age: 2 soundings placed more than 5.0 s after the fix"),
              std::string::npos)
        << r.summary;
    EXPECT_NE(r.summary.find("the longest 15.0 s"), std::string::npos) << r.summary;
    const std::vector<ReadFeature> all = ReadBack(dir.File("d.csv"));
    ASSERT_EQ(all.size(), 5u);
    EXPECT_EQ(all[0].Field("fix_age_s"), "");  // no fix before it
    const std::pair<double, const char*> want[] = {{0.5, "0"}, {0.5, "0"}, {6, "1"}, {15, "1"}};
    for (std::size_t i = 0; i < 4; ++i) {
      EXPECT_DOUBLE_EQ(std::stod(all[i + 1].Field("fix_age_s")), want[i].first) << i;
      EXPECT_EQ(all[i + 1].Field("stale"), want[i].second) << i;
    }
  }
}

}  // namespace
}  // namespace kvora::exporting::gis
