// kvora-replay as a user runs it: events as JSON lines from real captures, the files it records,
// the echo sounder path and its answers to bad input.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "recording/records.hpp"
#include "tests/gps/sirf_frames.hpp"

namespace kvora::replay {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using testing::Bytes;
using testing::SirfFrame;

const std::string kData = std::string(KVORA_TEST_DATA_DIR) + "/sirf/";

struct Result {
  int status;
  std::string out;
  std::string err;
};

class Replay : public ::testing::Test {
 protected:
  fs::path dir;

  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir = fs::temp_directory_path() /
          ("kvora-replay-test-" + std::to_string(::getpid()) + "-" + info->name());
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }

  Result Run(const std::string& args) const {
    const fs::path errFile = dir / "stderr.txt";
    const std::string cmd =
        std::string("'") + KVORA_REPLAY + "' " + args + " 2>'" + errFile.string() + "'";
    Result r{-1, {}, {}};
    std::FILE* p = ::popen(cmd.c_str(), "r");
    if (p == nullptr) return r;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) r.out.append(buf, n);
    const int raw = ::pclose(p);
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    r.err = ReadText(errFile);
    return r;
  }

  static std::string ReadText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }
  static Bytes ReadBytes(const fs::path& path) {
    const std::string t = ReadText(path);
    return Bytes(t.begin(), t.end());
  }
  fs::path Write(const std::string& name, const Bytes& bytes) const {
    const fs::path path = dir / name;
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    return path;
  }

  static std::vector<Json> Lines(const std::string& out) {
    std::vector<Json> lines;
    std::stringstream ss(out);
    for (std::string line; std::getline(ss, line);) lines.push_back(Json::parse(line));
    return lines;
  }
  static std::vector<Json> Only(const std::vector<Json>& lines, const char* event) {
    std::vector<Json> out;
    for (const Json& j : lines)
      if (j["event"] == event) out.push_back(j);
    return out;
  }
};

/// Week, time of week and ECEF of each row of a capture's reference.
std::vector<std::vector<long>> ReferenceRows(const std::string& csv) {
  std::ifstream in(csv);
  std::vector<std::vector<long>> rows;
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::vector<long> row;
    std::stringstream ss(line);
    std::string cell;
    for (int i = 0; i < 7 && std::getline(ss, cell, ','); ++i) row.push_back(std::stol(cell));
    rows.push_back(row);
  }
  return rows;
}

std::vector<std::string> Keys(const Json& j) {
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  return keys;
}

TEST_F(Replay, CaptureGivesOneJsonLinePerEventInTheInterfaceOrder) {
  const Result r = Run("--json --coords xyz '" + kData + "sirf2.bin'");
  ASSERT_EQ(r.status, 0) << r.err;
  const auto lines = Lines(r.out);
  const auto sirf = Only(lines, "Sirf");
  const auto lists = Only(lines, "Comando_B");
  EXPECT_EQ(sirf.size() + lists.size(), lines.size());
  EXPECT_EQ(lists.size(), 39u);

  const auto rows = ReferenceRows(kData + "sirf2.fixes.csv");
  ASSERT_EQ(sirf.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(sirf[i]["WN"], rows[i][1]) << i;
    EXPECT_EQ(sirf[i]["TOW"], rows[i][2]) << i;
    EXPECT_EQ(sirf[i]["NumSat"], rows[i][3]) << i;
    EXPECT_EQ(sirf[i]["X"], rows[i][4]) << i;
    EXPECT_EQ(sirf[i]["Y"], rows[i][5]) << i;
    EXPECT_EQ(sirf[i]["Z"], rows[i][6]) << i;
  }
  EXPECT_EQ(Keys(sirf[0]),
            (std::vector<std::string>{"event", "X", "Y", "Z", "utm_N", "utm_E", "PDOP", "WN", "TOW",
                                      "NumSat", "TamArq", "SN", "Ping", "Prof"}));
  EXPECT_EQ(sirf.back()["SN"], Json(std::vector<int>(40, 1)));
  EXPECT_EQ(Keys(lists[0]),
            (std::vector<std::string>{"event", "NumSat", "IDs", "Sint", "Azim", "Elev"}));
  EXPECT_EQ(lists[0]["NumSat"], 11);
  EXPECT_EQ(lists[0]["IDs"], Json({27, 4, 15, 16, 9, 28, 26, 7, 21, 31, 18}));
}

TEST_F(Replay, IntervalCoordinatesAndIdleTicks) {
  const Result r = Run("--json --coords latlong --interval 5 --chunk 100 --idle-ticks 21 '" +
                       kData + "bu303-moving.bin'");
  ASSERT_EQ(r.status, 0) << r.err;
  const auto sirf = Only(Lines(r.out), "Sirf");
  // Fixes on seconds 398105 and 398110, then one event for the silent port.
  ASSERT_EQ(sirf.size(), 3u);
  EXPECT_EQ(sirf[0]["TOW"], 39810528);
  EXPECT_EQ(sirf[1]["TOW"], 39811028);
  EXPECT_NEAR(sirf[0]["X"].get<int>() / 1e6, 46.498306886, 2e-6);
  EXPECT_NEAR(sirf[0]["Y"].get<int>() / 1e6, 7.567400477, 2e-6);
  EXPECT_EQ(sirf[2]["Ping"], 8);
  EXPECT_EQ(sirf[2]["SN"], Json::array());
  EXPECT_EQ(sirf[2]["X"], 0);
}

TEST_F(Replay, DatumShiftMovesTheUtmValuesOnly) {
  const Result plain = Run("--json --coords xyz '" + kData + "bu303-moving.bin'");
  const Result shifted = Run("--json --coords xyz --datum 6000,200,4100,6378388,297000000 '" +
                             kData + "bu303-moving.bin'");
  ASSERT_EQ(shifted.status, 0) << shifted.err;
  const auto a = Only(Lines(plain.out), "Sirf");
  const auto b = Only(Lines(shifted.out), "Sirf");
  ASSERT_EQ(a.size(), b.size());
  EXPECT_EQ(a[0]["X"], b[0]["X"]);
  EXPECT_NE(a[0]["utm_N"], b[0]["utm_N"]);
}

TEST_F(Replay, RecordsTheSurveyDataAndRawStreamFiles) {
  const Bytes nav = testing::Message28(5, {40, 40, 40, 40, 40, 40, 40, 40, 40, 40});
  const Bytes fix = testing::Message2({4360953, 579351, 4604558, 7, 302, 39810200, {5}});
  const Bytes fix2 = testing::Message2({4360953, 579351, 4604558, 7, 302, 39810300, {5}});
  const Bytes stream = testing::Concat(
      {SirfFrame(nav), SirfFrame(fix), SirfFrame(testing::Message7()), SirfFrame(fix2)});
  const fs::path in = Write("built.bin", stream);
  const fs::path data = dir / "survey.dat";
  const fs::path raw = dir / "teste.pgl";

  Result r = Run("--json --record '" + data.string() + "' --plain --continuous 1 " +
                 "--antenna-height 150 --raw-stream '" + raw.string() + "' '" + in.string() + "'");
  ASSERT_EQ(r.status, 0) << r.err;
  std::array<std::uint8_t, recording::kHeaderRecordLength> header{};
  recording::BuildHeaderRecord(header, 1, 150, 1);
  const Bytes head(header.begin(), header.end());
  const Bytes block =
      testing::Concat({SirfFrame(nav), SirfFrame(fix), SirfFrame(testing::Message7())});
  EXPECT_EQ(ReadBytes(data), testing::Concat({head, block}));
  EXPECT_EQ(ReadBytes(raw), testing::Concat({head, stream}));
  const auto sirf = Only(Lines(r.out), "Sirf");
  ASSERT_EQ(sirf.size(), 2u);
  EXPECT_EQ(sirf[1]["TamArq"], block.size());
  EXPECT_EQ(sirf[0]["Ping"], 2);  // a message 28 but no 7 before the first fix
  EXPECT_EQ(sirf[1]["Ping"], 1);  // a message 7 but no 28 before the second

  // Without --plain the records are scrambled; the header is not.
  r = Run("--record '" + data.string() + "' --continuous 1 '" + in.string() + "'");
  ASSERT_EQ(r.status, 0) << r.err;
  recording::BuildHeaderRecord(header, 1, 0, 1);
  Bytes want(header.begin(), header.end());
  for (const Bytes* p : {&nav, &fix}) {
    Bytes rec(p->size() + recording::kSirfRecordOverhead);
    recording::BuildSirfRecord(rec, *p, testing::SirfChecksum(*p), false);
    want = testing::Concat({want, rec});
  }
  Bytes rec7(testing::Message7().size() + recording::kSirfRecordOverhead);
  recording::BuildSirfRecord(rec7, testing::Message7(), testing::SirfChecksum(testing::Message7()),
                             false);
  EXPECT_EQ(ReadBytes(data), testing::Concat({want, rec7}));

  // Without --continuous no feature is open: only the header.
  r = Run("--record '" + data.string() + "' '" + in.string() + "'");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadBytes(data).size(), recording::kHeaderRecordLength);
}

TEST_F(Replay, EchoSounderDepthTravelsWithTheFixes) {
  std::string sentences;
  for (int i = 0; i < 40; ++i) sentences += "$SDDBT,40.5,f,12.34,M,6.7,F\r\n";
  const fs::path echoIn = Write("sounder.txt", Bytes(sentences.begin(), sentences.end()));
  const fs::path echoOut = dir / "echo.txt";
  const Result r =
      Run("--json --echo '" + echoIn.string() + "' --echo-chunk 30 --echo-file '" +
          echoOut.string() + "' --sound-speed 1480 --draft 150 '" + kData + "bu303-moving.bin'");
  ASSERT_EQ(r.status, 0) << r.err;
  const auto sirf = Only(Lines(r.out), "Sirf");
  ASSERT_FALSE(sirf.empty());
  EXPECT_EQ(sirf[0]["Prof"], 0);  // the first tick's GPS bytes come before its echo bytes
  EXPECT_EQ(sirf.back()["Prof"], 1217);
  const std::string echo = ReadText(echoOut);
  EXPECT_EQ(echo.rfind("1480\n1.50\n0\n", 0), 0u) << echo;
  EXPECT_NE(echo.find("     12.17,\n"), std::string::npos) << echo;
}

TEST_F(Replay, ExplainsItselfAndRefusesBadInput) {
  Result r = Run("--help");
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("GPSFILE"), std::string::npos);
  EXPECT_NE(r.out.find("--json"), std::string::npos);

  struct Case {
    const char* legend;
    std::string args;
    const char* wantInError;
  };
  const std::string capture = "'" + kData + "bu303-moving.bin'";
  const Case cases[] = {
      {"no input", "", "GPSFILE"},
      {"missing input", "'" + (dir / "none.bin").string() + "'", "none.bin"},
      {"chunk 0", "--chunk 0 " + capture, "--chunk"},
      {"chunk beyond a read", "--chunk 10241 " + capture, "--chunk"},
      {"four datum values", "--datum 1,2,3,4 " + capture, "--datum"},
      {"datum not numbers", "--datum 1,2,3,x,5 " + capture, "--datum"},
      {"unknown coordinates", "--coords polar " + capture, "--coords"},
      {"unknown firmware", "--firmware 230 " + capture, "--firmware"},
      {"plain without record", "--plain " + capture, "--record"},
      {"sound speed without a sounder", "--sound-speed 1480 " + capture, "--echo"},
      {"data file in a missing folder",
       "--record '" + (dir / "no" / "such.dat").string() + "' " + capture, "such.dat"},
  };
  for (const Case& c : cases) {
    r = Run(c.args);
    EXPECT_NE(r.status, 0) << c.legend;
    EXPECT_NE(r.err.find(c.wantInError), std::string::npos) << c.legend << ": " << r.err;
    EXPECT_TRUE(r.out.empty()) << c.legend;
  }

  // What kvora-host would refuse, and inputs that are no capture: 2 and a sentence, not a
  // silent run that looks like a receiver that never spoke.
  const std::string empty = "'" + Write("empty.bin", {}).string() + "'";
  const std::string text = "'" + Write("notes.txt", Bytes(5000, 'x')).string() + "'";
  const Case refused[] = {
      {"interval 7", "--interval 7 " + capture, "--interval"},
      {"interval 0", "--interval 0 " + capture, "--interval"},
      {"an empty file", empty, "empty"},
      {"empty standard input", "- < " + empty, "standard input is empty"},
      {"text", text, "no SiRF capture"},
      {"zeros", "--garmin /dev/zero", "no Garmin capture"},
      {"a SiRF capture read as Garmin", "--garmin " + capture, "no Garmin capture"},
  };
  for (const Case& c : refused) {
    r = Run(c.args);
    EXPECT_EQ(r.status, 2) << c.legend;
    EXPECT_NE(r.err.find(c.wantInError), std::string::npos) << c.legend << ": " << r.err;
    EXPECT_TRUE(r.out.empty()) << c.legend;
  }
}

}  // namespace
}  // namespace kvora::replay

namespace kvora::replay {
namespace {

TEST_F(Replay, ReadsStandardInputAndReportsAnUnreadableInputAsJsonToo) {
  const std::string capture = "'" + kData + "bu303-moving.bin'";
  const Result fromFile = Run(capture);
  const Result fromStdin = Run("- < " + capture);
  ASSERT_EQ(fromFile.status, 0) << fromFile.err;
  EXPECT_EQ(fromStdin.status, 0) << fromStdin.err;
  EXPECT_FALSE(fromFile.out.empty());
  EXPECT_TRUE(fromStdin.out == fromFile.out);

  // Input that cannot be read: status 2, one sentence, and with --json one object.
  const Result missing = Run("--json '" + (dir / "none.bin").string() + "'");
  EXPECT_EQ(missing.status, 2);
  EXPECT_NE(missing.err.find("none.bin"), std::string::npos) << missing.err;
  const Json j = Json::parse(missing.out, nullptr, false);
  ASSERT_TRUE(j.is_object()) << missing.out;
  EXPECT_NE(j.value("error", "").find("none.bin"), std::string::npos);
  EXPECT_EQ(j.value("exitStatus", 0), 2);
}

TEST_F(Replay, GarminCaptureReportsEveryPacket51AtTheReferencePosition) {
  const std::string garmin = std::string(KVORA_TEST_DATA_DIR) + "/garmin/";
  const Result r = Run("--garmin --json '" + garmin + "garmin18x-bin.bin'");
  ASSERT_EQ(r.status, 0) << r.err;
  const auto fixes = Only(Lines(r.out), "Garmin");
  std::ifstream csv(garmin + "garmin18x-bin.fixes.csv");
  std::string line;
  std::getline(csv, line);
  std::size_t rows = 0;
  for (; std::getline(csv, line); ++rows) {
    std::vector<std::string> cells;
    std::stringstream ss(line);
    for (std::string cell; std::getline(ss, cell, ',');) cells.push_back(cell);
    ASSERT_LT(rows, fixes.size());
    const Json& e = fixes[rows];
    EXPECT_EQ(e["GpsTow"].get<long>(), std::lround(std::stod(cells[1]) * 100)) << line;
    EXPECT_NEAR(e["Lat"].get<long>() / 1e6, std::stod(cells[6]), 2e-6) << line;
    EXPECT_NEAR(e["Lon"].get<long>() / 1e6, std::stod(cells[7]), 2e-6) << line;
    EXPECT_EQ(e["Status"].get<int>(), 0);
  }
  EXPECT_EQ(rows, 29u);
  EXPECT_EQ(fixes.size(), rows);
}

}  // namespace
}  // namespace kvora::replay

namespace kvora::replay {
namespace {

/// Runs kvora-replay on `input` with stdout to /dev/null; returns its peak resident memory in
/// kilobytes (the child's own, from wait4), or -1 when it did not succeed.
long PeakKilobytes(const std::string& input) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::freopen("/dev/null", "w", stdout);
    ::execl(KVORA_REPLAY, KVORA_REPLAY, "--json", input.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  rusage usage{};
  if (pid < 0 || ::wait4(pid, &status, 0, &usage) != pid) return -1;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return usage.ru_maxrss;
}

TEST_F(Replay, ReadsItsInputInPiecesFromFilesAndPipes) {
  // Memory does not follow the input: 48 MB take what 1.5 MB take, give or take a megabyte.
  const Bytes unit = ReadBytes(kData + "sirf2.bin");
  Bytes small;
  for (int i = 0; i < 4; ++i) small.insert(small.end(), unit.begin(), unit.end());
  const fs::path smallFile = Write("small.bin", small);
  const fs::path largeFile = dir / "large.bin";
  {
    std::ofstream out(largeFile, std::ios::binary);
    for (int i = 0; i < 32; ++i)
      out.write(reinterpret_cast<const char*>(small.data()),
                static_cast<std::streamsize>(small.size()));
  }
  const long smallPeak = PeakKilobytes(smallFile.string());
  const long largePeak = PeakKilobytes(largeFile.string());
  ASSERT_GT(smallPeak, 0);
  ASSERT_GT(largePeak, 0);
  EXPECT_LT(largePeak - smallPeak, 1024) << smallPeak << " kB against " << largePeak << " kB";

  // A pipe, whose size nobody knows beforehand, gives the lines the file gives.
  const fs::path fifo = dir / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::thread writer([&] {
    std::ofstream out(fifo, std::ios::binary);
    out.write(reinterpret_cast<const char*>(small.data()),
              static_cast<std::streamsize>(small.size()));
  });
  const Result fromPipe = Run("'" + fifo.string() + "'");
  writer.join();
  const Result fromFile = Run("'" + smallFile.string() + "'");
  ASSERT_EQ(fromFile.status, 0) << fromFile.err;
  EXPECT_EQ(fromPipe.status, 0) << fromPipe.err;
  EXPECT_FALSE(fromFile.out.empty());
  EXPECT_TRUE(fromPipe.out == fromFile.out)
      << fromPipe.out.size() << " bytes against " << fromFile.out.size();
}

}  // namespace
}  // namespace kvora::replay
