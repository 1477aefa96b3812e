// kvora-export loads GDAL and PROJ (through its GIS module) for features, track and soundings
// only: rinex and report run without them, and a program whose module is missing or wrong still
// runs those and says, for the GIS subcommands, which file it wanted.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/e2e/process.hpp"

namespace kvora::exporting {
namespace {

namespace fs = std::filesystem;
using e2e::Process;
using e2e::ReadText;
using e2e::TempDir;

const std::string kData = KVORA_TEST_DATA_DIR;
const std::string kCapture = kData + "/rinex/sirf-capture.bin";
const std::string kRawStream = kData + "/rinex/sirf-raw.pgl";

bool Ended(pid_t pid) {
  const std::string stat = ReadText("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t paren = stat.rfind(')');
  return paren == std::string::npos || stat.compare(paren + 1, 3, " Z ") == 0;
}

struct Seen {
  std::string maps;  // the child's mappings once it had opened its input
  int status = -1;
  std::string err;
};

// Runs `argv` (its "FIFO" the input) on a FIFO: once the child has opened it, it is past its
// start and its subcommand's set-up and has read nothing yet; then `input` is fed through.
Seen RunOnFifo(const TempDir& dir, std::vector<std::string> argv, const std::string& input) {
  Seen seen;
  const std::string fifo = dir.File("input");
  fs::remove(fifo);
  if (::mkfifo(fifo.c_str(), 0600) != 0) return seen;
  for (std::string& a : argv) {
    if (a == "FIFO") a = fifo;
  }
  Process p;
  if (!p.Start(argv, {}, dir.File("out"), dir.File("err"))) return seen;
  // Not blocking: a child that fails before opening its input would leave a blocking open hung.
  int fd = -1;
  e2e::WaitUntil(30, [&] {
    fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    return fd >= 0 || Ended(p.Pid());
  });
  if (fd >= 0) {
    seen.maps = ReadText("/proc/" + std::to_string(p.Pid()) + "/maps");
    ::fcntl(fd, F_SETFL, 0);
    const std::string bytes = ReadText(input);
    EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
  }
  seen.status = p.Wait(60);
  seen.err = ReadText(dir.File("err"));
  return seen;
}

TEST(GisModule, LoadedForTheGisSubcommandsOnly) {
  TempDir dir;
  ASSERT_FALSE(dir.Path().empty());
  struct Case {
    std::vector<std::string> argv;
    std::string input;
    bool gis;
  };
  const std::string out = dir.File("output");
  const Case cases[] = {
      {{KVORA_EXPORT, "rinex", "FIFO", "--sirf", "-q", "-o", out + ".obs"}, kCapture, false},
      {{KVORA_EXPORT, "report", "FIFO", "-o", out + ".html"}, kRawStream, false},
      {{KVORA_EXPORT, "track", "FIFO", "--input", "raw-stream", "-o", out + ".csv"},
       kRawStream,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argv[1]);
    const Seen seen = RunOnFifo(dir, c.argv, c.input);
    ASSERT_FALSE(seen.maps.empty()) << seen.err;
    for (const char* library : {"libgdal", "libproj", "kvora-export-gis.so"}) {
      EXPECT_EQ(seen.maps.find(library) != std::string::npos, c.gis) << library;
    }
    EXPECT_EQ(seen.status, 0) << seen.err;
  }
}

struct Ran {
  int status = -1;
  std::string out, err;
};

Ran RunProgram(const TempDir& dir, const std::vector<std::string>& argv) {
  Ran r;
  Process p;
  if (!p.Start(argv, {}, dir.File("out"), dir.File("err"))) return r;
  r.status = p.Wait(60);
  r.out = ReadText(dir.File("out"));
  r.err = ReadText(dir.File("err"));
  return r;
}

TEST(GisModule, WithoutItsModuleTheProgramRunsTheRestAndNamesTheFile) {
  TempDir dir;
  ASSERT_FALSE(dir.Path().empty());
  const std::string bin = dir.File("bin");
  fs::create_directory(bin);
  const std::string program = bin + "/kvora-export";
  fs::copy_file(KVORA_EXPORT, program);
  const std::string module = bin + "/kvora-export-gis.so";
  struct Case {
    const char* what;
    std::string beside;  // copied to where the module belongs; empty: nothing there
    std::string said;
  };
  const Case cases[] = {
      {"missing", "", "the GIS module kvora-export-gis.so is missing: not at " + module},
      {"not a library", kRawStream, "cannot load the GIS module " + module},
      {"another library", KVORA_OTHER_LIBRARY,
       module + " is not the GIS module of this kvora-export"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(module);
    if (!c.beside.empty()) fs::copy_file(c.beside, module);

    const Ran track = RunProgram(dir, {program, "track", kRawStream, "-o", dir.File("t.csv")});
    EXPECT_EQ(track.status, 1);
    EXPECT_NE(track.err.find("kvora-export track: " + c.said), std::string::npos) << track.err;
    EXPECT_FALSE(fs::exists(dir.File("t.csv")));

    const Ran rinex =
        RunProgram(dir, {program, "rinex", kCapture, "-q", "-o", dir.File("c.obs"), "--overwrite"});
    EXPECT_EQ(rinex.status, 0) << rinex.err;
    EXPECT_GT(fs::file_size(dir.File("c.obs")), 1000u);
    // The GIS subcommands' help is the program's own.
    const Ran help = RunProgram(dir, {program, "soundings", "--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("gpkg, xyz, csv, shp"), std::string::npos) << help.out;
  }
}

}  // namespace
}  // namespace kvora::exporting
