// The office workflow end to end: a session against the simulated SiRF receiver and echo
// sounder records features, attributes and soundings; kvora-export turns the files into a
// GeoPackage of features, a GPX track and XYZ soundings, read back with ogrinfo and OGR.
#include <gtest/gtest.h>
#include <proj.h>

#include <cmath>
#include <filesystem>
#include <sstream>
#include <string>

#include "tests/e2e/process.hpp"
#include "tests/export/read_back.hpp"

namespace kvora::exporting {
namespace {

using e2e::PrepareSession;
namespace fs = std::filesystem;
using e2e::Process;
using e2e::ReadText;
using e2e::TempDir;
using e2e::WriteText;

struct Ran {
  int status = -1;
  std::string out, err;
};

class OfficeWorkflow : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string failed = PrepareSession(dir_, env_, KVORA_REGSVR, KVORA_LIBRARY);
    ASSERT_TRUE(failed.empty()) << failed;
  }

  Ran Start(const std::vector<std::string>& args, double timeoutS = 60) {
    Process p;
    Ran r;
    if (!p.Start(args, env_, dir_.File("run.out"), dir_.File("run.err"))) return r;
    r.status = p.Wait(timeoutS);
    r.out = ReadText(dir_.File("run.out"));
    r.err = ReadText(dir_.File("run.err"));
    return r;
  }

  TempDir dir_;
  std::map<std::string, std::string> env_;
};

std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
    ++n;
  }
  return n;
}

TEST_F(OfficeWorkflow, ASimulatedSessionBecomesFeaturesTrackAndSoundings) {
  WriteText(dir_.File("session.kvs"),
            R"(' A SiRF survey with the echo sounder: a post, a fence, an action
Inicia 1
TipoCoordComando_A = COORDS_LATLONG
IniciaSerial 100, "${GPS_PORT}", 1
IniciaEcho "${ECHO_PORT}", 50, 1500
WaitFix 30
IniciaArqEcho "${OUT}/echo.txt", 0
IniciaArq "0${OUT}/survey.pgl", 1, 150, 1
Wait 1.5
GravaFeicao 5, 1, 150, "Poste São João"
GravaAtrib 1, "Material", "Concreto"
Wait 3
GravaFeicao 6, 1, 0, ""
GravaFeicao 9, 2, 150, "Cerca"
Wait 4
GravaFeicao 10, 2, 0, ""
GravaFeicao 3, 7, 0, ""
Wait 1.5
Termina
)");
  const Ran host = Start({KVORA_HOST, "--script", dir_.File("session.kvs"), "--no-status"});
  ASSERT_EQ(host.status, 0) << host.err << host.out;

  // Features: a GeoPackage in the survey's UTM zone, read back by ogrinfo.
  const Ran features = Start({KVORA_EXPORT, "features", dir_.File("survey.pgl"), "-o",
                              dir_.File("survey.gpkg"), "--crs", "utm", "--geometry", "9=line"});
  ASSERT_EQ(features.status, 0) << features.err;
  EXPECT_NE(features.out.find("survey data file, SiRF"), std::string::npos) << features.out;
  EXPECT_NE(features.out.find("SIRGAS 2000 / UTM zone 23S (EPSG:31983)"), std::string::npos)
      << features.out;
  EXPECT_NE(features.out.find("1 point, 1 line"), std::string::npos) << features.out;
  const Ran info = Start({KVORA_OGRINFO, "-al", "-q", dir_.File("survey.gpkg")});
  ASSERT_EQ(info.status, 0) << info.err;
  EXPECT_NE(info.out.find("name (String) = Poste São João"), std::string::npos) << info.out;
  EXPECT_NE(info.out.find("Material (String) = Concreto"), std::string::npos) << info.out;
  EXPECT_NE(info.out.find("name (String) = Cerca"), std::string::npos) << info.out;
  EXPECT_NE(info.out.find("Layer name: lines"), std::string::npos) << info.out;
  EXPECT_NE(info.out.find("Layer name: actions"), std::string::npos) << info.out;
  EXPECT_NE(info.out.find("POINT Z ("), std::string::npos) << info.out;
  EXPECT_NE(info.out.find("LINESTRING Z ("), std::string::npos) << info.out;
  // The post stands where the simulated receiver was: near 688772 E 7469695 N.
  const std::vector<testing::ReadFeature> all = testing::ReadBack(dir_.File("survey.gpkg"));
  ASSERT_FALSE(all.empty());
  EXPECT_NEAR(all[0].parts[0][0].x, 688772.0, 2000.0);
  EXPECT_NEAR(all[0].parts[0][0].y, 7469695.0, 2000.0);
  EXPECT_EQ(all[0].Field("antenna_m"), "1.5");

  // The track: every fix of the recording (raw data all the time), as GPX.
  const Ran track =
      Start({KVORA_EXPORT, "track", dir_.File("survey.pgl"), "-o", dir_.File("track.gpx")});
  ASSERT_EQ(track.status, 0) << track.err;
  const std::string gpx = ReadText(dir_.File("track.gpx"));
  EXPECT_GE(Count(gpx, "<trkpt "), 8u) << gpx;
  EXPECT_EQ(Count(gpx, "<trkpt "), Count(gpx, "<ele>"));
  EXPECT_EQ(Count(gpx, "<trkpt "), Count(gpx, "<time>"));
  // Elevations above EGM96 with the geoid's height; without a geoid grid none, and the summary
  // says how to install one rather than give ellipsoidal heights as elevations.
  EXPECT_EQ(Count(gpx, "<trkpt "), Count(gpx, "<geoidheight>"));
  EXPECT_NE(track.out.find("EGM96"), std::string::npos) << track.out;
  std::string projDb;
  for (std::string rest = proj_info().searchpath; !rest.empty() && projDb.empty();) {
    const std::size_t colon = rest.find(':');
    const std::string folder = rest.substr(0, colon);
    if (fs::exists(folder + "/proj.db")) projDb = folder + "/proj.db";
    rest = colon == std::string::npos ? std::string() : rest.substr(colon + 1);
  }
  ASSERT_FALSE(projDb.empty()) << proj_info().searchpath;
  fs::create_directory(dir_.File("bare-proj"));
  fs::copy_file(projDb, dir_.File("bare-proj/proj.db"));
  std::map<std::string, std::string> saved = env_;
  env_["PROJ_DATA"] = dir_.File("bare-proj");
  env_["PROJ_LIB"] = dir_.File("bare-proj");
  env_["PROJ_NETWORK"] = "OFF";
  const Ran bare =
      Start({KVORA_EXPORT, "track", dir_.File("survey.pgl"), "-o", dir_.File("bare.gpx")});
  env_ = saved;
  ASSERT_EQ(bare.status, 0) << bare.err;
  EXPECT_NE(bare.out.find("no geoid grid is installed"), std::string::npos) << bare.out;
  EXPECT_NE(bare.out.find("apt-get install proj-data"), std::string::npos) << bare.out;
  EXPECT_EQ(Count(ReadText(dir_.File("bare.gpx")), "<ele>"), 0u);

  // Soundings: the zone and the week from the survey of the same session.
  const Ran soundings = Start({KVORA_EXPORT, "soundings", dir_.File("echo.txt"), "-o",
                               dir_.File("depths.xyz"), "--survey", dir_.File("survey.pgl")});
  ASSERT_EQ(soundings.status, 0) << soundings.err;
  EXPECT_NE(soundings.out.find("from zone 23S of"), std::string::npos) << soundings.out;
  std::istringstream xyz(ReadText(dir_.File("depths.xyz")));
  std::size_t lines = 0;
  for (double e = 0, n = 0, d = 0; xyz >> e >> n >> d; ++lines) {
    EXPECT_NEAR(e, 688772.0, 2000.0);
    EXPECT_NEAR(n, 7469695.0, 2000.0);
    EXPECT_GT(d, 0.0);
  }
  EXPECT_GE(lines, 5u);

  // The same again refuses to replace what is there, in one sentence.
  const Ran again = Start({KVORA_EXPORT, "soundings", dir_.File("echo.txt"), "-o",
                           dir_.File("depths.xyz"), "--utm-zone", "23S"});
  EXPECT_EQ(again.status, 2);
  EXPECT_EQ(Count(again.err, "\n"), 1u) << again.err;
  EXPECT_NE(again.err.find("--overwrite"), std::string::npos) << again.err;
}

TEST_F(OfficeWorkflow, TheProgramAnswersHelpAndRefusesABadCommandLine) {
  for (const char* sub : {"features", "track", "soundings"}) {
    const Ran help = Start({KVORA_EXPORT, sub, "--help"});
    EXPECT_EQ(help.status, 0) << sub;
    EXPECT_NE(help.out.find("--output"), std::string::npos) << sub;
  }
  EXPECT_EQ(Start({KVORA_EXPORT, "features"}).status, 2);
  EXPECT_EQ(Start({KVORA_EXPORT, "soundings", "x", "-o", dir_.File("y.xyz")}).status, 2);
}

}  // namespace
}  // namespace kvora::exporting
