// kvora-export track: segments split at pauses, every format read back with OGR, UTM columns
// against cs2cs, captures and raw-stream files as input.
#include "export/gis/track.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "export/gis/common.hpp"
#include "tests/export/read_back.hpp"
#include "tests/export/survey_files.hpp"

namespace kvora::exporting::gis {
namespace {

namespace fs = std::filesystem;
using testing::KnownFix;
using testing::ReadBack;
using testing::ReadFeature;
using testing::SurveyBuilder;

double GroundDistanceM(double lon1, double lat1, double lon2, double lat2) {
  const double k = 3.14159265358979323846 / 180 * 6378137.0;
  return std::hypot((lat2 - lat1) * k, (lon2 - lon1) * k * std::cos(lat1 * k / 6378137.0));
}

struct Exported {
  int status;
  std::string error, summary;
};

Exported Export(const std::string& input, const std::string& output,
                std::vector<std::string> extra = {}) {
  TrackOptions o;
  o.input = input;
  o.output = output;
  o.notBefore = "2026-01-01";
  for (std::size_t i = 0; i + 1 < extra.size(); i += 2) {
    if (extra[i] == "--crs") o.crs = extra[i + 1];
    if (extra[i] == "--not-before") o.notBefore = extra[i + 1];
    if (extra[i] == "--gap") o.gapS = std::stod(extra[i + 1]);
  }
  std::ostringstream out;
  const Outcome r = RunTrack(o, out);
  return Exported{r.status, r.error, out.str()};
}

// Five fixes a second apart, a pause of 16 s, three more: two segments.
std::vector<KnownFix> Walk(SurveyBuilder& b) {
  std::vector<KnownFix> fixes;
  for (int i = 0; i < 5; ++i) fixes.push_back(b.Fix(-22.87 - i * 2e-5, -43.16, 3 + i, 100 + i));
  for (int i = 0; i < 3; ++i) fixes.push_back(b.Fix(-22.86 + i * 2e-5, -43.15, 5, 120 + i));
  return fixes;
}

TEST(Track, SegmentsStartAtPausesAndAtTimeGoingBack) {
  struct Case {
    const char* legend;
    std::vector<double> seconds;
    double gap;
    std::vector<std::size_t> starts;
  } cases[] = {
      {"no fixes", {}, 3, {}},
      {"steady", {0, 1, 2, 3}, 3, {0}},
      {"a pause just within", {0, 1, 4, 5}, 3, {0}},
      {"a pause beyond", {0, 1, 4.5, 5}, 3, {0, 2}},
      {"time going back", {10, 11, 2, 3}, 3, {0, 2}},
  };
  for (const Case& c : cases) {
    std::vector<survey::Fix> fixes;
    for (const double s : c.seconds) {
      survey::Fix f;
      f.utc = static_cast<platform::FileTime>(s * 1e7);
      fixes.push_back(f);
    }
    EXPECT_EQ(SegmentStarts(fixes, c.gap), c.starts) << c.legend;
  }
}

TEST(Track, EveryFormatHoldsTheSegmentsAndEveryFix) {
  e2e::TempDir dir;
  SurveyBuilder b(SurveyBuilder::Family::kSirf, false);
  const std::vector<KnownFix> fixes = Walk(b);
  e2e::WriteText(dir.File("s.pgl"), std::string(b.bytes.begin(), b.bytes.end()));

  struct Case {
    const char* file;
    bool folder;  // shapefiles: read the folder
  } cases[] = {{"t.gpkg", false}, {"t.gpx", false}, {"t.geojson", false}, {"t.kml", false},
               {"t.shp", true},   {"t.dxf", false}, {"t.csv", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string folder = dir.File(std::string("out-") + c.file);
    fs::create_directory(folder);
    const Exported r = Export(dir.File("s.pgl"), folder + "/" + c.file);
    ASSERT_EQ(r.status, 0) << r.error;
    EXPECT_NE(r.summary.find("8 fixes in 2 segments"), std::string::npos) << r.summary;
    const std::vector<ReadFeature> all = ReadBack(c.folder ? folder : folder + "/" + c.file);
    std::vector<const ReadFeature*> points, lines;
    for (const ReadFeature& f : all) {
      if (f.type == wkbPoint) points.push_back(&f);
      if (f.type == wkbLineString || f.type == wkbMultiLineString) lines.push_back(&f);
    }
    const bool csv = std::string(c.file) == "t.csv";
    const bool gpx = std::string(c.file) == "t.gpx";
    if (csv) {
      // Rows of fixes with their coordinates as columns, UTM beside them.
      ASSERT_EQ(all.size(), fixes.size());
      for (std::size_t i = 0; i < fixes.size(); ++i) {
        const ReadFeature& f = all[i];
        EXPECT_NEAR(std::stod(f.Field("latitude")), fixes[i].latDeg, 1e-8);
        EXPECT_NEAR(std::stod(f.Field("longitude")), fixes[i].lonDeg, 1e-8);
        EXPECT_NEAR(std::stod(f.Field("height")), fixes[i].heightM, 0.001);
        EXPECT_EQ(f.Field("utm_zone"), "23S");
        EXPECT_EQ(f.Field("satellites"), "4");
        EXPECT_EQ(f.Field("hdop"), "1.2");
        EXPECT_EQ(f.Field("segment"), i < 5 ? "0" : "1");
        const std::vector<double> o = testing::Cs2cs("EPSG:4979", "EPSG:32723", fixes[i].latDeg,
                                                     fixes[i].lonDeg, fixes[i].heightM);
        ASSERT_EQ(o.size(), 3u);
        EXPECT_NEAR(std::stod(f.Field("easting")), o[0], 0.001);
        EXPECT_NEAR(std::stod(f.Field("northing")), o[1], 0.001);
      }
      // ISO 8601 text in the rows, typed DateTime by the .csvt, so OGR reads a date-time.
      EXPECT_EQ(all[0].Field("utc"), "2026/12/20 00:01:22+00");
      EXPECT_NE(e2e::ReadText(folder + "/t.csv").find("2026-12-20T00:01:22Z"), std::string::npos);
      continue;
    }
    // GPX: one track of two segments; elsewhere a line per segment.
    if (gpx) {
      ASSERT_EQ(lines.size(), 1u);
      ASSERT_EQ(lines[0]->parts.size(), 2u);
    } else {
      ASSERT_EQ(lines.size(), 2u);
    }
    const std::size_t firstPart = gpx ? lines[0]->parts[0].size() : lines[0]->parts[0].size();
    EXPECT_EQ(firstPart, 5u);
    EXPECT_EQ(gpx ? lines[0]->parts[1].size() : lines[1]->parts[0].size(), 3u);
    ASSERT_EQ(points.size(), fixes.size());
    // Elevations (GPX, KML) are above the EGM96 geoid, CAD is drawn on the survey's UTM zone.
    const bool elevations = gpx || std::string(c.file) == "t.kml";
    const bool cad = std::string(c.file) == "t.dxf";
    for (std::size_t i = 0; i < fixes.size(); ++i) {
      const ReadFeature& p = *points[i];
      const std::vector<double> o =
          testing::Cs2cs("EPSG:4979",
                         elevations ? "EPSG:9707"
                         : cad      ? "EPSG:31983"
                                    : "EPSG:4979",
                         fixes[i].latDeg, fixes[i].lonDeg, fixes[i].heightM);
      ASSERT_EQ(o.size(), 3u);
      if (cad) {
        EXPECT_LT(std::hypot(o[0] - p.parts[0][0].x, o[1] - p.parts[0][0].y), 0.001) << i;
      } else {
        EXPECT_LT(
            GroundDistanceM(fixes[i].lonDeg, fixes[i].latDeg, p.parts[0][0].x, p.parts[0][0].y),
            0.001)
            << i;
      }
      const std::string ele = p.Field("ele");
      EXPECT_NEAR(ele.empty() ? p.parts[0][0].z : std::stod(ele), o[2], 0.001) << i;
      if (gpx) {
        EXPECT_NEAR(std::stod(p.Field("geoidheight")), fixes[i].heightM - o[2], 0.001) << i;
      }
      if (std::string(c.file) == "t.kml") {
        // LIBKML reads KML's own TimeStamp and altitudeMode back into these fields.
        EXPECT_FALSE(p.Field("timestamp").empty()) << i;
        EXPECT_EQ(p.Field("altitudemode"), "absolute") << i;
      }
      if (gpx) {
        EXPECT_EQ(p.Field("sat"), "4");
        EXPECT_EQ(p.Field("hdop"), "1.2");
        EXPECT_FALSE(p.Field("time").empty());
      }
    }
  }
}

TEST(Track, CapturesAndRawStreamsAreTracksToo) {
  e2e::TempDir dir;
  // A receiver capture (another decoder's positions beside it) and a raw-stream file.
  const Exported capture = Export(std::string(KVORA_TEST_DATA_DIR) + "/sirf/bu303-moving.bin",
                                  dir.File("c.gpx"), {"--not-before", "2005-01-01"});
  ASSERT_EQ(capture.status, 0) << capture.error;
  EXPECT_NE(capture.summary.find("receiver capture, SiRF"), std::string::npos);
  std::vector<const ReadFeature*> points;
  const std::vector<ReadFeature> all = ReadBack(dir.File("c.gpx"));
  for (const ReadFeature& f : all) {
    if (f.layer == "track_points") points.push_back(&f);
  }
  std::ifstream ref(std::string(KVORA_TEST_DATA_DIR) + "/sirf/bu303-moving.fixes.csv");
  std::string line;
  std::getline(ref, line);
  std::size_t n = 0;
  for (; std::getline(ref, line); ++n) {
    ASSERT_LT(n, points.size());
    std::vector<std::string> cols;
    std::stringstream ss(line);
    for (std::string c; std::getline(ss, c, ',');) cols.push_back(c);
    EXPECT_LT(GroundDistanceM(std::stod(cols[8]), std::stod(cols[7]), points[n]->parts[0][0].x,
                              points[n]->parts[0][0].y),
              0.001)
        << n;
  }
  EXPECT_EQ(n, points.size());
  EXPECT_EQ(points.front()->Field("time"), "2005/06/09 14:34:49.280+00");

  const testing::Bytes stream = recording::samples::GarminRawStream();
  e2e::WriteText(dir.File("teste.pgl"), std::string(stream.begin(), stream.end()));
  const Exported raw = Export(dir.File("teste.pgl"), dir.File("r.gpkg"));
  ASSERT_EQ(raw.status, 0) << raw.error;
  EXPECT_NE(raw.summary.find("raw-stream file, Garmin"), std::string::npos) << raw.summary;
  EXPECT_NE(raw.summary.find("2 fixes"), std::string::npos) << raw.summary;
}

TEST(Track, RefusesWhatItCannotRead) {
  e2e::TempDir dir;
  e2e::WriteText(dir.File("text.txt"), "nothing a receiver sends\n");
  const Exported r = Export(dir.File("text.txt"), dir.File("t.gpkg"));
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.error.find("holds no"), std::string::npos) << r.error;
  EXPECT_FALSE(fs::exists(dir.File("t.gpkg")));
  const Exported gap = Export(dir.File("text.txt"), dir.File("t.gpkg"), {"--gap", "-1"});
  EXPECT_EQ(gap.status, 2);
}

// A store of plain files in a folder, as the export's own keeps its unnamed ones.
class FolderStore final : public FileStore {
 public:
  explicit FolderStore(std::string folder) : folder_(std::move(folder)) {}
  ~FolderStore() override {
    for (const auto& [name, fd] : fds_) ::close(fd);
  }
  int Create(const std::string& name, std::string&) override {
    Remove(name);
    const int fd = ::open(Path(name).c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) fds_[name] = fd;
    return fd;
  }
  int Find(const std::string& name) const override {
    const auto it = fds_.find(name);
    return it == fds_.end() ? -1 : it->second;
  }
  bool Remove(const std::string& name) override {
    const auto it = fds_.find(name);
    if (it == fds_.end()) return false;
    ::close(it->second);
    fds_.erase(it);
    return true;
  }
  std::vector<std::string> Names() const override {
    std::vector<std::string> names;
    for (const auto& [name, fd] : fds_) names.push_back(name);
    return names;
  }
  std::string Path(const std::string& name) const override { return folder_ + "/" + name; }

 private:
  std::string folder_;
  std::map<std::string, int> fds_;
};

// The DXF's units are set in the file GDAL wrote: in place when the values keep their width,
// else with everything after them moved, which a long drawing must come through whole.
TEST(DxfUnits, AreSetInTheWrittenFileWhateverTheWidthOfTheOldValues) {
  std::string tail = "0\nENDSEC\n0\nSECTION\n2\nENTITIES\n";
  for (int i = 0; tail.size() < 300000; ++i) tail += "0\nPOINT\n10\n" + std::to_string(i) + "\n";
  tail += "0\nEOF\n";
  struct Case {
    const char* units;  // as the header template has them
    const char* measurement;
  };
  for (const Case& c : {Case{"     1", "     0"}, Case{"1", "0"}, Case{"            1", "  0"}}) {
    e2e::TempDir dir;
    FolderStore store(dir.Path());
    std::string error;
    const int fd = store.Create("d.dxf", error);
    ASSERT_GE(fd, 0);
    const std::string head = std::string("0\nSECTION\n2\nHEADER\n9\n$MEASUREMENT\n 70\n") +
                             c.measurement + "\n9\n$INSUNITS\n 70\n" + c.units + "\n";
    const std::string before = head + tail;
    ASSERT_EQ(::pwrite(fd, before.data(), before.size(), 0), static_cast<ssize_t>(before.size()));
    ASSERT_TRUE(SetDxfUnits(store, 0.3048, error)) << error;
    EXPECT_EQ(
        e2e::ReadText(store.Path("d.dxf")),
        "0\nSECTION\n2\nHEADER\n9\n$MEASUREMENT\n 70\n     0\n9\n$INSUNITS\n 70\n     2\n" + tail)
        << "units \"" << c.units << "\"";
  }
}

}  // namespace
}  // namespace kvora::exporting::gis
