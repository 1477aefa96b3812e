// kvora-export features: survey data files with known features, attributes and fixes (both
// families, plain and scrambled) exported into every format and read back with OGR; coordinates
// in other CRS checked against PROJ's cs2cs; the errors that must leave nothing behind.
#include "export/gis/features.hpp"

#include <gtest/gtest.h>
#include <ogr_spatialref.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <sstream>

#include "platform/kernel/ascii.hpp"
#include "tests/export/read_back.hpp"
#include "tests/export/survey_files.hpp"

namespace kvora::exporting::gis {
namespace {

namespace fs = std::filesystem;
using testing::KnownFix;
using testing::ReadBack;
using testing::ReadFeature;
using testing::SurveyBuilder;

constexpr double kPi = 3.14159265358979323846;

struct Want {
  std::string name;
  int startCode;
  OGRwkbGeometryType type;  // wkbNone: no fixes
  std::vector<KnownFix> fixes;
  std::map<std::string, std::string> attributes;
};

struct Mean {
  double lat = 0, lon = 0, h = 0;
};
Mean MeanOf(const std::vector<KnownFix>& fixes) {
  Mean m;
  for (const KnownFix& f : fixes) {
    m.lat += f.latDeg;
    m.lon += f.lonDeg;
    m.h += f.heightM;
  }
  const auto n = static_cast<double>(fixes.size());
  return Mean{m.lat / n, m.lon / n, m.h / n};
}

// Metres between two longitude/latitude positions a few metres apart.
double GroundDistanceM(double lon1, double lat1, double lon2, double lat2) {
  const double dn = (lat2 - lat1) * kPi / 180 * 6378137.0;
  const double de = (lon2 - lon1) * kPi / 180 * 6378137.0 * std::cos(lat1 * kPi / 180);
  return std::hypot(dn, de);
}

// A point feature with attributes (one typed in after its end), a line, an area, a feature
// without fixes and an action of its own.
testing::Bytes Survey(SurveyBuilder::Family family, bool plain, std::vector<Want>& want) {
  SurveyBuilder b(family, plain);
  double tow = 11880;
  b.Fix(-22.8690, -43.1590, 3.0, tow++);  // before any feature
  Want poste{"Poste São João", 5, wkbPoint, {}, {{"Material", "Concreto"}, {"Estado", "Bom"}}};
  b.Start(5, 1, 150, u"Poste São João");
  b.Attribute(1, u"Material", u"Concreto");
  poste.fixes.push_back(b.Fix(-22.870000, -43.160000, 3.0, tow++));
  poste.fixes.push_back(b.Fix(-22.870004, -43.160003, 3.4, tow++));
  poste.fixes.push_back(b.Fix(-22.869996, -43.159997, 2.6, tow++));
  b.Other(6, 1);
  b.Attribute(1, u"Estado", u"Bom");
  b.Other(3, 7);  // an action: a point of its own at the latest fix
  Want cerca{"Cerca", 9, wkbLineString, {}, {}};
  b.Start(9, 2, 0, u"Cerca");
  for (int i = 0; i < 4; ++i) cerca.fixes.push_back(b.Fix(-22.8710 - i * 1e-4, -43.16, 4, tow++));
  b.Other(10, 2);
  Want lago{"Lago", 17, wkbPolygon, {}, {{"Cor", "Azul"}}};
  b.Start(17, 3, 0, u"Lago");
  b.Attribute(3, u"Cor", u"Azul");
  for (const auto& [dlat, dlon] : {std::pair{0.0, 0.0}, {0.0, 2e-4}, {2e-4, 2e-4}, {2e-4, 0.0}}) {
    lago.fixes.push_back(b.Fix(-22.8730 + dlat, -43.1620 + dlon, 1.0, tow++));
  }
  b.Other(18, 3);
  Want vazio{"Vazio", 5, wkbNone, {}, {}};
  b.Start(5, 4, 0, u"Vazio");
  b.Other(6, 4);
  want = {poste, cerca, lago, vazio};
  return b.bytes;
}

struct Exported {
  int status = 0;
  std::string error;
  std::string summary;
};

Exported Export(const std::string& input, const std::string& output,
                std::vector<std::string> extra = {},
                std::vector<std::string> geometry = {"17=area"}) {
  FeaturesOptions o;
  o.input = input;
  o.output = output;
  o.geometry = geometry;
  for (std::size_t i = 0; i < extra.size(); ++i) {
    if (extra[i] == "--crs") o.crs = extra[++i];
    if (extra[i] == "--datum") o.datum = extra[++i];
    if (extra[i] == "--format") o.format = extra[++i];
    if (extra[i] == "--overwrite") o.overwrite = true;
    if (extra[i] == "--skip-damaged") o.skipDamaged = true;
  }
  o.notBefore = "2026-01-01";
  std::ostringstream out;
  const Outcome r = RunFeatures(o, out);
  return Exported{r.status, r.error, out.str()};
}

struct FormatCase {
  const char* file;      // output name; its extension chooses the format
  const char* readPath;  // what to open again ("" the file itself, "." the folder)
  bool attributes;       // keeps the attribute fields
  bool noGeometry;       // writes features that have no position
  bool polygons;         // areas as polygons (GPX: closed routes)
  bool geoid;            // heights above the EGM96 geoid (elevations) rather than the ellipsoid
  const char* crs;       // the CRS of the coordinates (CAD: the survey's UTM zone)
};

constexpr FormatCase kFormats[] = {
    {"out.gpkg", "", true, true, true, false, "EPSG:4979"},
    {"out.shp", ".", true, true, true, false, "EPSG:4979"},
    {"out.geojson", "", true, true, true, false, "EPSG:4979"},
    {"out.kml", "", true, true, true, true, "EPSG:4979"},
    {"out.gpx", "", true, false, false, true, "EPSG:4979"},
    {"out.dxf", "", false, false, false, false, "EPSG:31983"},
    {"out.csv", "", true, true, true, false, "EPSG:4979"},
};

// A WGS 84 position (degrees, metres above the ellipsoid) in `crs` as PROJ's cs2cs gives it,
// longitude or easting first; heights above the EGM96 geoid with `geoid`.
Xyz Oracle(const char* crs, bool geoid, double lat, double lon, double h) {
  if (geoid) {
    const std::vector<double> o = testing::Cs2cs("EPSG:4979", "EPSG:9707", lat, lon, h);
    return o.size() == 3 ? Xyz{o[1], o[0], o[2]} : Xyz{};
  }
  if (std::string(crs) == "EPSG:4979") return Xyz{lon, lat, h};
  const std::vector<double> o = testing::Cs2cs("EPSG:4979", crs, lat, lon, h);
  return o.size() == 3 ? Xyz{o[0], o[1], o[2]} : Xyz{};
}

// The distance of a read-back position from the oracle's, metres on the ground.
double MetresFrom(const FormatCase& c, const Xyz& oracle, const Xyz& p) {
  if (std::string(c.crs) == "EPSG:4979") return GroundDistanceM(oracle.x, oracle.y, p.x, p.y);
  return std::hypot(oracle.x - p.x, oracle.y - p.y);
}

struct FamilyCase {
  const char* legend;
  SurveyBuilder::Family family;
  bool plain;
};

class FeaturesEveryFormat : public ::testing::TestWithParam<FamilyCase> {};

const ReadFeature* Named(const std::vector<ReadFeature>& all, const std::string& name,
                         bool dxfLabel = false) {
  for (const ReadFeature& f : all) {
    const bool labelled = !f.Field("text").empty();
    if (dxfLabel ? (labelled && f.Field("text") == name) : (!labelled && f.Field("name") == name)) {
      return &f;
    }
  }
  return nullptr;
}

TEST_P(FeaturesEveryFormat, NamesAttributesGeometriesAndCoordinatesComeBack) {
  const FamilyCase& fc = GetParam();
  e2e::TempDir dir;
  std::vector<Want> want;
  e2e::WriteText(dir.File("survey.pgl"), [&] {
    const testing::Bytes b = Survey(fc.family, fc.plain, want);
    return std::string(b.begin(), b.end());
  }());

  for (const FormatCase& c : kFormats) {
    SCOPED_TRACE(c.file);
    const std::string folder = dir.File(std::string("f-") + (std::strchr(c.file, '.') + 1));
    fs::create_directory(folder);
    const Exported r = Export(dir.File("survey.pgl"), folder + "/" + c.file);
    ASSERT_EQ(r.status, 0) << r.error;
    const std::string readPath = *c.readPath == '.' ? folder : folder + "/" + c.file;
    const std::vector<ReadFeature> all = ReadBack(readPath);
    ASSERT_FALSE(all.empty());
    const bool dxf = std::string(c.file) == "out.dxf";

    for (const Want& w : want) {
      SCOPED_TRACE(w.name);
      const ReadFeature* f = dxf ? nullptr : Named(all, w.name);
      if (dxf) {
        // CAD: the geometry on a layer named after the feature, the name as text beside it.
        for (const ReadFeature& e : all) {
          if (e.Field("layer") == (w.name == "Poste São João" ? "Poste Sao Joao" : w.name) &&
              e.Field("text").empty()) {
            f = &e;
          }
        }
        if (w.type != wkbNone) {
          const ReadFeature* label = Named(all, w.name, true);
          ASSERT_NE(label, nullptr);
        }
      }
      if (w.type == wkbNone) {
        if (c.noGeometry) {
          ASSERT_NE(f, nullptr);
          EXPECT_EQ(f->type, wkbNone);
        } else {
          EXPECT_EQ(f, nullptr);
        }
        continue;
      }
      ASSERT_NE(f, nullptr);
      OGRwkbGeometryType type = w.type;
      if (type == wkbPolygon && !c.polygons) type = wkbLineString;
      EXPECT_EQ(f->type, type);
      if (!dxf) {
        EXPECT_EQ(f->Field("start_code"), std::to_string(w.startCode));
        EXPECT_EQ(f->Field("fixes"), std::to_string(w.fixes.size()));
        if (c.attributes) {
          for (const auto& [name, value] : w.attributes) {
            EXPECT_EQ(f->Field(platform::AsciiLower(name)), value) << name;
          }
        }
      }
      ASSERT_FALSE(f->parts.empty());
      if (w.type == wkbPoint) {
        // The mark: the post's antenna stood 1.50 m above it.
        const Mean m = MeanOf(w.fixes);
        const Xyz& p = f->parts[0][0];
        const Xyz o = Oracle(c.crs, c.geoid, m.lat, m.lon, m.h - 1.5);
        EXPECT_LT(MetresFrom(c, Oracle(c.crs, false, m.lat, m.lon, 0), p), 0.001);
        const std::string ele = f->Field("ele");  // GPX keeps heights as elevations
        EXPECT_NEAR(ele.empty() ? p.z : std::stod(ele), o.z, 0.001);
        if (!ele.empty()) {
          EXPECT_NEAR(std::stod(f->Field("geoidheight")), m.h - 1.5 - o.z, 0.001);
        }
      } else {
        // Lines through every fix in order; areas through every fix (a format may turn the
        // ring round, and closes it).
        const std::vector<Xyz>& path = f->parts[0];
        ASSERT_GE(path.size(), w.fixes.size());
        for (std::size_t i = 0; i < w.fixes.size(); ++i) {
          double nearest = 1e9;
          for (std::size_t k = 0; k < path.size(); ++k) {
            if (w.type == wkbLineString && k != i) continue;
            nearest = std::min(
                nearest,
                MetresFrom(c, Oracle(c.crs, false, w.fixes[i].latDeg, w.fixes[i].lonDeg, 0),
                           path[k]));
          }
          EXPECT_LT(nearest, 0.001) << i;
        }
      }
    }
    if (!dxf) {
      // The action: its code, at the latest fix before it.
      const auto action = std::find_if(
          all.begin(), all.end(), [](const ReadFeature& f) { return f.Field("kind") == "action"; });
      ASSERT_NE(action, all.end());
      EXPECT_EQ(action->Field("start_code"), "3");
      EXPECT_LT(
          MetresFrom(c, Oracle(c.crs, false, want[0].fixes[2].latDeg, want[0].fixes[2].lonDeg, 0),
                     action->parts[0][0]),
          0.001);
    }
    // Nothing left over beside the output.
    for (const auto& e : fs::directory_iterator(folder)) {
      EXPECT_EQ(e.path().filename().string().rfind(".kvora-export", 0), std::string::npos);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Features, FeaturesEveryFormat,
    ::testing::Values(FamilyCase{"SirfPlain", SurveyBuilder::Family::kSirf, true},
                      FamilyCase{"SirfScrambled", SurveyBuilder::Family::kSirf, false},
                      FamilyCase{"GarminPlain", SurveyBuilder::Family::kGarmin, true},
                      FamilyCase{"GarminScrambled", SurveyBuilder::Family::kGarmin, false}),
    [](const auto& info) { return std::string(info.param.legend); });

TEST(Features, ASurveyWithoutFeaturesStillGivesAFileThatOpens) {
  e2e::TempDir dir;
  const testing::Bytes header = recording::samples::Header();
  e2e::WriteText(dir.File("none.pgl"), std::string(header.begin(), header.end()));
  for (const FormatCase& c : kFormats) {
    SCOPED_TRACE(c.file);
    const Exported r = Export(dir.File("none.pgl"), dir.File(c.file));
    ASSERT_EQ(r.status, 0) << r.error;
    EXPECT_NE(r.summary.find("features: 0"), std::string::npos) << r.summary;
    std::unique_ptr<GDALDataset> ds(
        GDALDataset::Open(dir.File(c.file).c_str(), GDAL_OF_VECTOR | GDAL_OF_READONLY));
    ASSERT_NE(ds, nullptr);
    EXPECT_TRUE(ReadBack(dir.File(c.file)).empty());
  }
}

TEST(Features, OtherCrsAgreeWithCs2cs) {
  e2e::TempDir dir;
  std::vector<Want> want;
  const testing::Bytes b = Survey(SurveyBuilder::Family::kGarmin, false, want);
  e2e::WriteText(dir.File("survey.pgl"), std::string(b.begin(), b.end()));
  const Mean m = MeanOf(want[0].fixes);

  struct Case {
    const char* crs;
    const char* oracle;  // the CRS as cs2cs gets it
    bool latitudeFirst;  // the oracle's axis order
    const char* transformation;
  } cases[] = {
      {"EPSG:31983", "EPSG:31983", false, "SIRGAS 2000"},
      {"utm", "EPSG:31983", false, "UTM zone 23S"},
      {"EPSG:4618", "EPSG:4618", true, "SAD69"},
      {"EPSG:4225", "EPSG:4225", true, "Corrego Alegre"},
      {"+proj=utm +zone=23 +south +datum=WGS84 +units=m +no_defs", "EPSG:32723", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.crs);
    const std::string out = dir.File(std::string("out-") + std::to_string(&c - cases) + ".gpkg");
    const Exported r = Export(dir.File("survey.pgl"), out, {"--crs", c.crs});
    ASSERT_EQ(r.status, 0) << r.error;
    EXPECT_NE(r.summary.find(c.transformation), std::string::npos) << r.summary;
    const std::vector<ReadFeature> all = ReadBack(out);
    const ReadFeature* f = Named(all, "Poste São João");
    ASSERT_NE(f, nullptr);
    // The mark's height: the post's antenna stood 1.50 m above it.
    const std::vector<double> o = testing::Cs2cs("EPSG:4979", c.oracle, m.lat, m.lon, m.h - 1.5);
    ASSERT_EQ(o.size(), 3u);
    const Xyz& p = f->parts[0][0];
    if (c.latitudeFirst) {
      EXPECT_LT(GroundDistanceM(o[1], o[0], p.x, p.y), 0.001);
    } else {
      EXPECT_NEAR(p.x, o[0], 0.001);
      EXPECT_NEAR(p.y, o[1], 0.001);
    }
    EXPECT_NEAR(p.z, o[2], 0.001);  // the mark's height passes through, above the ellipsoid
  }
}

TEST(Features, BadInputGetsOneSentenceAndLeavesNothing) {
  e2e::TempDir dir;
  std::vector<Want> want;
  const testing::Bytes good = Survey(SurveyBuilder::Family::kSirf, false, want);
  e2e::WriteText(dir.File("survey.pgl"), std::string(good.begin(), good.end()));
  testing::Bytes damaged = good;
  damaged[152 + 100] ^= 0x5A;  // inside the first message 28
  e2e::WriteText(dir.File("damaged.pgl"), std::string(damaged.begin(), damaged.end()));
  e2e::WriteText(dir.File("stream.pgl"), [&] {
    testing::Bytes s = recording::samples::SirfRawStream();
    return std::string(s.begin(), s.end());
  }());
  e2e::WriteText(dir.File("exists.gpkg"), "keep me");
  fs::create_directory(dir.File("locked"));
  fs::permissions(dir.File("locked"), fs::perms::owner_read | fs::perms::owner_exec);
  const bool root = ::geteuid() == 0;  // root writes anywhere

  struct Case {
    const char* legend;
    std::string input, output;
    std::vector<std::string> extra;
    std::vector<std::string> geometry;
    int status;
    const char* says;
  } cases[] = {
      {"unknown CRS", "survey.pgl", "a.gpkg", {"--crs", "EPSG:99999"}, {}, 2, "EPSG:99999"},
      {"existing output", "survey.pgl", "exists.gpkg", {}, {}, 2, "--overwrite"},
      {"no such input", "missing.pgl", "a.gpkg", {}, {}, 2, "cannot open"},
      {"damaged input", "damaged.pgl", "a.gpkg", {}, {}, 2, "--skip-damaged"},
      {"a raw-stream file", "stream.pgl", "a.gpkg", {}, {}, 2, "kvora-export track"},
      {"WGS 84 formats", "survey.pgl", "a.geojson", {"--crs", "EPSG:31983"}, {}, 2, "WGS 84"},
      {"unknown extension", "survey.pgl", "a.dwg", {}, {}, 2, ".dwg"},
      {"unknown format", "survey.pgl", "a.out", {"--format", "dwg"}, {}, 2, "dwg"},
      {"bad geometry code", "survey.pgl", "a.gpkg", {}, {"6=line"}, 2, "start code"},
      {"bad geometry kind", "survey.pgl", "a.gpkg", {}, {"5=circle"}, 2, "point, line or area"},
      {"unwritable folder", "survey.pgl", "locked/a.gpkg", {}, {}, root ? 0 : 1, "locked"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.legend);
    const Exported r = Export(dir.File(c.input), dir.File(c.output), c.extra, c.geometry);
    EXPECT_EQ(r.status, c.status) << r.error;
    if (c.status != 0) {
      EXPECT_NE(r.error.find(c.says), std::string::npos) << r.error;
      EXPECT_EQ(r.error.find('\n'), std::string::npos) << r.error;
    }
  }
  EXPECT_EQ(e2e::ReadText(dir.File("exists.gpkg")), "keep me");
  EXPECT_FALSE(fs::exists(dir.File("a.gpkg")));
  std::size_t left = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir.Path())) {
    left += e.path().filename().string().rfind(".kvora-export", 0) == 0;
  }
  EXPECT_EQ(left, 0u);

  // What checks out of a damaged file, on request; --overwrite replaces.
  const Exported skipped =
      Export(dir.File("damaged.pgl"), dir.File("exists.gpkg"), {"--skip-damaged", "--overwrite"});
  EXPECT_EQ(skipped.status, 0) << skipped.error;
  EXPECT_NE(skipped.summary.find("damaged at offset"), std::string::npos) << skipped.summary;
  EXPECT_FALSE(ReadBack(dir.File("exists.gpkg")).empty());
  fs::permissions(dir.File("locked"), fs::perms::owner_all);
}

TEST(Features, GeometryFollowsTheSpreadOfTheFixesUnlessChosen) {
  e2e::TempDir dir;
  std::vector<Want> want;
  const testing::Bytes b = Survey(SurveyBuilder::Family::kGarmin, true, want);
  e2e::WriteText(dir.File("survey.pgl"), std::string(b.begin(), b.end()));
  struct Case {
    std::vector<std::string> geometry;
    OGRwkbGeometryType poste, cerca, lago;
  } cases[] = {
      {{}, wkbPoint, wkbLineString, wkbLineString},
      {{"17=area"}, wkbPoint, wkbLineString, wkbPolygon},
      {{"5=line", "9=point", "17=point"}, wkbLineString, wkbPoint, wkbPoint},
  };
  for (const Case& c : cases) {
    const std::string out = dir.File("g" + std::to_string(&c - cases) + ".gpkg");
    const Exported r = Export(dir.File("survey.pgl"), out, {}, c.geometry);
    ASSERT_EQ(r.status, 0) << r.error;
    const std::vector<ReadFeature> all = ReadBack(out);
    EXPECT_EQ(Named(all, "Poste São João")->type, c.poste);
    EXPECT_EQ(Named(all, "Cerca")->type, c.cerca);
    EXPECT_EQ(Named(all, "Lago")->type, c.lago);
  }
  // A point's spread: the fixes of "Poste" lie within half a metre of their mean.
  const std::vector<ReadFeature> all = ReadBack(dir.File("g0.gpkg"));
  const ReadFeature* poste = Named(all, "Poste São João");
  EXPECT_GT(std::stod(poste->Field("sd_h_m")), 0.2);
  EXPECT_LT(std::stod(poste->Field("sd_h_m")), 0.6);
  EXPECT_NEAR(std::stod(poste->Field("sd_v_m")), 0.4, 1e-4);
  EXPECT_EQ(poste->Field("antenna_m"), "1.5");
  // Date-times, as OGR writes a UTC date-time field.
  EXPECT_EQ(poste->Field("start_utc"), "2026/12/20 03:17:43+00");
  EXPECT_EQ(poste->Field("end_utc"), "2026/12/20 03:17:45+00");
  EXPECT_EQ(poste->Field("height_ref"),
            "mark (antenna less the antenna height 1.50 m), above the WGS 84 ellipsoid");
}

// The value of a DXF header variable: group 9 names it, the next group holds it.
std::string DxfHeaderValue(const std::string& text, const std::string& variable) {
  std::istringstream in(text);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) {
    if (!l.empty() && l.back() == '\r') l.pop_back();
    lines.push_back(l.erase(0, l.find_first_not_of(' ')));
  }
  for (std::size_t i = 0; i + 3 < lines.size(); i += 2) {
    if (lines[i] == "9" && lines[i + 1] == variable) return lines[i + 3];
  }
  return "";
}

// GPX holds its waypoints before its routes: a survey whose first feature is a line still
// gives one (GDAL refused the waypoints that came after it).
TEST(Features, GpxTakesAPointAfterALine) {
  e2e::TempDir dir;
  std::vector<Want> want;
  const testing::Bytes b = Survey(SurveyBuilder::Family::kSirf, true, want);
  e2e::WriteText(dir.File("survey.pgl"), std::string(b.begin(), b.end()));
  const Exported r = Export(dir.File("survey.pgl"), dir.File("f.gpx"), {}, {"5=line"});
  ASSERT_EQ(r.status, 0) << r.error;
  const std::vector<ReadFeature> all = ReadBack(dir.File("f.gpx"));
  ASSERT_NE(Named(all, "Poste São João"), nullptr);
  EXPECT_EQ(Named(all, "Poste São João")->type, wkbLineString);
  EXPECT_NE(std::count_if(all.begin(), all.end(),
                          [](const ReadFeature& f) { return f.type == wkbPoint; }),
            0);
}

// Features are written as they end, so an attribute typed in to a feature after a later one
// ended still lands on its own row, its value joined to the earlier one, and its name orders the
// columns by the feature it belongs to.
TEST(Features, LateAttributesAfterALaterFeatureLandOnTheirOwn) {
  e2e::TempDir dir;
  SurveyBuilder b(SurveyBuilder::Family::kSirf, true);
  double tow = 11880;
  b.Start(5, 1, 0, u"A");
  b.Attribute(1, u"Cor", u"Azul");
  b.Fix(-22.870000, -43.160000, 3.0, tow++);
  b.Fix(-22.870001, -43.160001, 3.0, tow++);
  b.Other(6, 1);
  b.Start(5, 2, 0, u"B");
  b.Attribute(2, u"Estado", u"Bom");
  b.Fix(-22.871000, -43.160000, 3.0, tow++);
  b.Other(6, 2);
  b.Fix(-22.872000, -43.160000, 3.0, tow++);
  b.Attribute(1, u"Cor", u"Verde");
  b.Attribute(1, u"Dono", u"Ana");
  e2e::WriteText(dir.File("survey.pgl"), std::string(b.bytes.begin(), b.bytes.end()));
  const Exported r = Export(dir.File("survey.pgl"), dir.File("f.csv"), {}, {});
  ASSERT_EQ(r.status, 0) << r.error;
  std::istringstream csv(e2e::ReadText(dir.File("f.csv")));
  std::vector<std::string> lines;
  for (std::string l; std::getline(csv, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[0].ends_with(",Cor,Dono,Estado")) << lines[0];
  EXPECT_TRUE(lines[1].ends_with(",\"Azul; Verde\",Ana,")) << lines[1];
  EXPECT_TRUE(lines[1].find(",A,point,1,") != std::string::npos) << lines[1];
  EXPECT_TRUE(lines[2].ends_with(",,,Bom")) << lines[2];
  EXPECT_TRUE(lines[2].find(",B,point,2,") != std::string::npos) << lines[2];
}

TEST(Features, MarksAreBelowThePoleAndAreasAreValidOrLines) {
  e2e::TempDir dir;
  SurveyBuilder b(SurveyBuilder::Family::kGarmin, false);
  double tow = 11880;
  std::vector<KnownFix> fence, pond, bowTie, flat;
  b.Start(9, 1, 200, u"Cerca");  // a line on a 2.00 m pole
  for (int i = 0; i < 3; ++i) fence.push_back(b.Fix(-22.871 - i * 1e-4, -43.16, 4.0 + i, tow++));
  b.Other(10, 1);
  const auto ring = [&](int counter, const char16_t* name, std::vector<KnownFix>& fixes,
                        std::vector<std::pair<double, double>> corners) {
    b.Start(17, counter, 0, name);
    for (const auto& [dlat, dlon] : corners) {
      fixes.push_back(b.Fix(-22.873 + dlat, -43.162 + dlon, 1.0, tow++));
    }
    b.Other(18, counter);
  };
  ring(2, u"Lago", pond, {{0, 0}, {0, 2e-4}, {2e-4, 2e-4}, {2e-4, 0}});
  ring(3, u"Laço", bowTie, {{0, 0}, {2e-4, 2e-4}, {0, 2e-4}, {2e-4, 0}});  // edges cross
  ring(4, u"Reta", flat, {{0, 0}, {1e-4, 1e-4}, {2e-4, 2e-4}});            // on one line
  e2e::WriteText(dir.File("s.pgl"), std::string(b.bytes.begin(), b.bytes.end()));

  const Exported r = Export(dir.File("s.pgl"), dir.File("f.gpkg"), {}, {"9=line", "17=area"});
  ASSERT_EQ(r.status, 0) << r.error;
  EXPECT_NE(r.summary.find("\"Laço\" is no valid area: its edges cross"), std::string::npos)
      << r.summary;
  EXPECT_NE(r.summary.find("\"Reta\" is no valid area: no area"), std::string::npos);
  const std::vector<ReadFeature> all = ReadBack(dir.File("f.gpkg"));
  const ReadFeature* cerca = Named(all, "Cerca");
  ASSERT_NE(cerca, nullptr);
  ASSERT_EQ(cerca->parts.size(), 1u);
  ASSERT_EQ(cerca->parts[0].size(), fence.size());
  for (std::size_t i = 0; i < fence.size(); ++i) {
    EXPECT_NEAR(cerca->parts[0][i].z, fence[i].heightM - 2.0, 1e-6) << i;  // vertex by vertex
  }
  EXPECT_EQ(cerca->Field("antenna_m"), "2");
  EXPECT_EQ(Named(all, "Laço")->type, wkbLineString);
  EXPECT_EQ(Named(all, "Reta")->type, wkbLineString);
  EXPECT_EQ(Named(all, "Lago")->type, wkbPolygon);
  // What is written as an area is valid to GEOS.
  GDALAllRegister();
  std::unique_ptr<GDALDataset> ds(GDALDataset::Open(dir.File("f.gpkg").c_str(), GDAL_OF_VECTOR));
  ASSERT_TRUE(ds);
  OGRLayer* areas = ds->GetLayerByName("areas");
  ASSERT_NE(areas, nullptr);
  EXPECT_EQ(areas->GetFeatureCount(), 1);
  for (const auto& f : *areas) EXPECT_TRUE(f->GetGeometryRef()->IsValid());
}

TEST(Features, CadDrawingsAreInMetresOnTheSurveysZone) {
  e2e::TempDir dir;
  std::vector<Want> want;
  const testing::Bytes b = Survey(SurveyBuilder::Family::kSirf, false, want);
  e2e::WriteText(dir.File("s.pgl"), std::string(b.begin(), b.end()));
  struct Case {
    const char* legend;
    std::vector<std::string> extra;
    const char* insUnits;  // 6 metres, 0 unitless
    const char* measurement;
    const char* crs;
  } cases[] = {
      {"default", {}, "6", "1", "SIRGAS 2000 / UTM zone 23S"},
      {"utm", {"--crs", "utm"}, "6", "1", "SIRGAS 2000 / UTM zone 23S"},
      {"degrees asked for", {"--crs", "EPSG:4326"}, "0", "1", "WGS 84 (EPSG:4326)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.legend);
    const std::string out = dir.File(std::string("d") + std::to_string(&c - cases) + ".dxf");
    const Exported r = Export(dir.File("s.pgl"), out, c.extra);
    ASSERT_EQ(r.status, 0) << r.error;
    EXPECT_NE(r.summary.find(c.crs), std::string::npos) << r.summary;
    const std::string text = e2e::ReadText(out);
    EXPECT_EQ(DxfHeaderValue(text, "$INSUNITS"), c.insUnits);
    EXPECT_EQ(DxfHeaderValue(text, "$MEASUREMENT"), c.measurement);
    EXPECT_FALSE(ReadBack(out).empty());  // GDAL still reads the drawing
  }
}

// --datum: the field's own numbers, in a CRS that GDAL takes back to WGS 84; PROJ's reading
// of the same datum named beside it.
TEST(Features, TheFieldsDatumComesBackToWgs84) {
  e2e::TempDir dir;
  std::vector<Want> want;
  const testing::Bytes b = Survey(SurveyBuilder::Family::kGarmin, false, want);
  e2e::WriteText(dir.File("survey.pgl"), std::string(b.begin(), b.end()));
  const Mean m = MeanOf(want[0].fixes);
  struct Case {
    std::vector<std::string> extra;
    int status;
    const char* says;
  } cases[] = {
      {{"--datum", "SAD69", "--crs", "utm"}, 0, "this file holds the field's numbers"},
      {{"--datum", "SAD69"}, 0, "this file holds the field's numbers"},
      {{"--crs", "EPSG:4618"}, 0, "this file holds PROJ's (--datum SAD69"},
      {{"--datum", "Nowhere 1900"}, 2, "SAD69"},  // the names are listed
      {{"--datum", "SAD69", "--crs", "EPSG:31983"}, 2, "leave out --datum"},
  };
  GDALAllRegister();
  OGRSpatialReference wgs;
  wgs.importFromEPSG(4326);
  wgs.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extra[1]);
    const std::string out = dir.File("d" + std::to_string(&c - cases) + ".gpkg");
    const Exported r = Export(dir.File("survey.pgl"), out, c.extra);
    ASSERT_EQ(r.status, c.status) << r.error;
    EXPECT_NE((c.status == 0 ? r.summary : r.error).find(c.says), std::string::npos)
        << r.summary << r.error;
    if (c.status != 0) continue;
    EXPECT_NE(r.summary.find("SAD69 two ways"), std::string::npos);
    std::unique_ptr<GDALDataset> ds(GDALDataset::Open(out.c_str(), GDAL_OF_VECTOR));
    ASSERT_TRUE(ds);
    OGRLayer* points = ds->GetLayerByName("points");
    ASSERT_NE(points, nullptr);
    std::unique_ptr<OGRCoordinateTransformation> t(
        OGRCreateCoordinateTransformation(points->GetSpatialRef(), &wgs));
    ASSERT_TRUE(t);
    std::unique_ptr<OGRFeature> f(points->GetNextFeature());
    ASSERT_TRUE(f);
    const OGRPoint* p = f->GetGeometryRef()->toPoint();
    double x = p->getX(), y = p->getY();
    ASSERT_TRUE(t->Transform(1, &x, &y));
    // The field's shift and the bound CRS's translation undo each other within millimetres;
    // PROJ's own SAD69 both ways is the same transformation.
    EXPECT_LT(GroundDistanceM(m.lon, m.lat, x, y), 0.005);
  }
}

}  // namespace
}  // namespace kvora::exporting::gis
