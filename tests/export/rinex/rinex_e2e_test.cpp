// The whole chain as an office meets it: kvora-sim ranges to its orbits, kvora-host records a
// survey data file from it, kvora-export rinex converts the file, and RTKLIB's rnx2rtkp solves
// every epoch with the simulator's navigation file, close to the simulator's true position;
// convbin re-reads the 3.04 files. Our strict check reads every file written.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "sim/trajectory.hpp"
#include "tests/e2e/process.hpp"
#include "tests/export/rinex/rinex_check.hpp"

namespace kvora::e2e {
namespace {

// Model time 0 of every simulator run; the epochs follow it in real time.
constexpr int kYear = 2024, kMonth = 5, kDay = 15, kHour = 12;
constexpr const char* kStartTime = "2024-05-15T12:00:00";

struct Case {
  const char* name;
  const char* family;  // sirf | garmin
  bool plain;
  std::vector<std::string> simArgs;
  const char* rinex;   // 2.11 | 3.04
  const char* clock;   // raw | corrected
  bool rawStream;      // convert the raw-stream file instead
  double boundM;       // every solution within this of the truth
  const char* expect;  // a line the summary must hold
};

std::ostream& operator<<(std::ostream& os, const Case& c) { return os << c.name; }

struct Solution {
  double gpsSeconds = 0;  // since model time 0
  double x = 0, y = 0, z = 0;
  int quality = 0;
};

std::vector<Solution> ReadSolutions(const std::string& text) {
  std::vector<Solution> out;
  std::istringstream in(text);
  const std::int64_t startMs = sim::GpsMsFromUtc(kYear, kMonth, kDay, kHour, 0, 0);
  for (std::string l; std::getline(in, l);) {
    if (l.empty() || l[0] == '%') continue;
    int y = 0, mo = 0, d = 0, h = 0, mi = 0;
    double s = 0;
    Solution sol;
    if (std::sscanf(l.c_str(), "%d/%d/%d %d:%d:%lf %lf %lf %lf %d", &y, &mo, &d, &h, &mi, &s,
                    &sol.x, &sol.y, &sol.z, &sol.quality) != 10) {
      continue;
    }
    // The solutions are in GPS time: no leap seconds.
    const double gps =
        static_cast<double>((sim::DaysFromCivil(y, mo, d) - sim::kGpsEpochDays) * 86400 + h * 3600 +
                            mi * 60) +
        s;
    sol.gpsSeconds = gps - static_cast<double>(startMs) / 1000.0;
    out.push_back(sol);
  }
  return out;
}

class RinexEndToEnd : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    const std::string failed = PrepareSession(dir_, env_, KVORA_REGSVR, KVORA_LIBRARY);
    ASSERT_TRUE(failed.empty()) << failed;
  }

  // kvora-sim with its navigation file; the link to its terminal once it is there.
  std::string StartSimulator(const Case& c) {
    std::vector<std::string> args = {
        KVORA_SIM, c.family, "--link",    dir_.File("gps"),   "--time",     kStartTime,
        "--seed",  "7",      "--nav-out", dir_.File("nav.n"), "--duration", "60"};
    args.insert(args.end(), c.simArgs.begin(), c.simArgs.end());
    if (!sim_.Start(args, env_, dir_.File("sim.out"), dir_.File("sim.err"))) return {};
    struct stat st {};
    const std::string link = dir_.File("gps");
    if (!WaitUntil(10, [&] { return ::lstat(link.c_str(), &st) == 0; })) return {};
    return link;
  }

  int Run(const std::vector<std::string>& args, const std::string& tag, double timeoutS = 60) {
    Process p;
    if (!p.Start(args, env_, dir_.File(tag + ".out"), dir_.File(tag + ".err"))) return -1;
    return p.Wait(timeoutS);
  }
  std::string Out(const std::string& tag) { return ReadText(dir_.File(tag + ".out")); }
  std::string Err(const std::string& tag) { return ReadText(dir_.File(tag + ".err")); }

  // Converts, checks the file strictly, solves it; returns the solutions.
  std::vector<Solution> ConvertAndSolve(const Case& c, const std::string& input,
                                        rinexcheck::Checked& checked) {
    const bool v3 = std::string(c.rinex) == "3.04";
    const std::string obs = dir_.File(v3 ? "survey.rnx" : "survey.24o");
    std::vector<std::string> args = {KVORA_EXPORT, "rinex",   input,   "-o",       obs,  "--rinex",
                                     c.rinex,      "--clock", c.clock, "--marker", "SIM"};
    EXPECT_EQ(Run(args, "export"), 0) << Err("export") << Out("export");
    summary_ = Out("export");
    checked = rinexcheck::Check(ReadText(obs), v3);
    for (const std::string& p : checked.problems) ADD_FAILURE() << obs << ": " << p;

    WriteText(dir_.File("spp.conf"),
              "pos1-posmode =single\npos1-ionoopt =off\npos1-tropopt =off\npos1-navsys =1\n"
              "pos1-elmask =0\n");
    const int rc = Run({RNX2RTKP, "-k", dir_.File("spp.conf"), "-p", "0", "-m", "0", "-e", "-o",
                        dir_.File("survey.pos"), obs, dir_.File("nav.n")},
                       "rnx2rtkp");
    EXPECT_EQ(rc, 0) << Err("rnx2rtkp");
    if (v3) {
      EXPECT_EQ(
          Run({CONVBIN, "-r", "rinex", obs, "-v", "3.04", "-o", dir_.File("again.obs")}, "convbin"),
          0)
          << Err("convbin");
      const rinexcheck::Checked again = rinexcheck::Check(ReadText(dir_.File("again.obs")), true);
      EXPECT_EQ(again.observationEpochs, checked.observationEpochs) << "convbin lost epochs";
    }
    return ReadSolutions(ReadText(dir_.File("survey.pos")));
  }

  TempDir dir_;
  std::map<std::string, std::string> env_;
  Process sim_;
  std::string summary_;
};

TEST_P(RinexEndToEnd, EveryEpochSolvesNearTheTruePosition) {
  const Case& c = GetParam();
  const std::string port = StartSimulator(c);
  ASSERT_FALSE(port.empty()) << Err("sim");
  const std::string survey = dir_.File("survey.pgl");
  std::vector<std::string> host = {
      KVORA_HOST,     "--sensor",         c.family, "--port",     port, "--record",   survey,
      "--continuous", "--antenna-height", "150",    "--duration", "9",  "--no-status"};
  if (c.plain) host.push_back("--plain");
  ASSERT_EQ(Run(host, "host"), 0) << Err("host");
  const std::string input = c.rawStream ? dir_.File("data/dados/teste.pgl") : survey;

  rinexcheck::Checked checked;
  const std::vector<Solution> solutions = ConvertAndSolve(c, input, checked);
  EXPECT_NE(summary_.find(c.expect), std::string::npos) << summary_;
  ASSERT_GE(checked.observationEpochs, 5u) << summary_;
  EXPECT_EQ(solutions.size(), checked.observationEpochs) << "every epoch solved\n" << summary_;
  const sim::Trajectory path;
  double worst = 0;
  for (const Solution& s : solutions) {
    const sim::Ecef truth = sim::PositionAt(path, s.gpsSeconds).position;
    const double e = std::hypot(s.x - truth.xM, s.y - truth.yM, s.z - truth.zM);
    worst = std::max(worst, e);
    EXPECT_EQ(s.quality, 5) << "a single-point solution";
  }
  EXPECT_LT(worst, c.boundM) << summary_;
  // kvora-dump shows the same measurements as numbers with their units.
  if (!c.rawStream) {
    ASSERT_EQ(Run({KVORA_DUMP, "--json", survey}, "dump"), 0) << Err("dump");
    std::istringstream lines(Out("dump"));
    int measured = 0;
    for (std::string l; std::getline(lines, l);) {
      const auto j = nlohmann::json::parse(l);
      if (j.contains("pseudorange")) {
        ++measured;
        EXPECT_GT(j["pseudorange"].get<double>(), 1.5e7) << l;
        EXPECT_LT(j["pseudorange"].get<double>(), 8.0e7) << l;  // with 150 ms of clock
        EXPECT_GE(j["gpsSoftwareTime"].get<double>(), 0.0) << l;
      }
      for (const auto& m : j.value("measurements", nlohmann::json::array())) {
        ++measured;
        EXPECT_GT(m["pseudorange"].get<double>(), 1.5e7) << l;
        EXPECT_LT(m["pseudorange"].get<double>(), 3.5e7) << l;
      }
    }
    EXPECT_GT(measured, 20);
  }
  // The header: the antenna height recorded (150 cm), the clock convention chosen.
  EXPECT_EQ(checked.header["ANTENNA: DELTA H/E/N"].front().substr(0, 14), "        1.5000");
  EXPECT_EQ(std::atoi(checked.header["RCV CLOCK OFFS APPL"].front().c_str()),
            std::string(c.clock) == "corrected" ? 1 : 0);
}

// SiRF firmware "231.000.000" sends its doubles with the halves exchanged and the control puts
// them back; a receiver reporting that version but sending plain big-endian ones ends up with
// exchanged halves in the file, as does a "220.006.000" receiver that sends them exchanged.
INSTANTIATE_TEST_SUITE_P(
    Chains, RinexEndToEnd,
    ::testing::Values(Case{"SirfScrambled231Corrected",
                           "sirf",
                           false,
                           {"--clock-bias", "149.75"},
                           "2.11",
                           "corrected",
                           false,
                           0.05,
                           "clock jumps: 1"},
                      Case{"SirfPlainExchangedInFileRaw304",
                           "sirf",
                           true,
                           {"--double-order", "big-endian"},
                           "3.04",
                           "raw",
                           false,
                           0.05,
                           "4-byte halves exchanged"},
                      Case{"SirfOtherFirmwareScrambledRaw",
                           "sirf",
                           false,
                           {"--firmware", "220.006.000", "--double-order", "exchanged"},
                           "2.11",
                           "raw",
                           false,
                           0.05,
                           "4-byte halves exchanged"},
                      Case{"SirfRawStream",
                           "sirf",
                           false,
                           {},
                           "3.04",
                           "corrected",
                           true,
                           0.05,
                           "input: raw-stream file"},
                      Case{"SirfCodeNoise",
                           "sirf",
                           true,
                           {"--code-noise", "1"},
                           "2.11",
                           "corrected",
                           false,
                           12.0,
                           "message 28 doubles: big-endian"},
                      Case{"GarminPlainCorrected",
                           "garmin",
                           true,
                           {},
                           "2.11",
                           "corrected",
                           false,
                           0.05,
                           "carrier phase sign: against the pseudorange"},
                      Case{"GarminScrambledRaw304",
                           "garmin",
                           false,
                           {"--clock-bias", "0.9"},
                           "3.04",
                           "raw",
                           false,
                           0.05,
                           "input: survey data file, Garmin receiver"},
                      Case{"GarminCodeNoise304",
                           "garmin",
                           false,
                           {"--code-noise", "1"},
                           "3.04",
                           "corrected",
                           false,
                           12.0,
                           "gaps: 0"}),
    [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

// Stop and go: a feature recorded in the field is a site occupation in the file, with its name
// and antenna height, its attribute a comment, its end the start of moving, each between the
// epochs recorded before and after it.
class RinexStopAndGo : public RinexEndToEnd {};

TEST_F(RinexStopAndGo, FeaturesBecomeEventsWhereTheyWereRecorded) {
  const Case c{"StopAndGo", "sirf", true, {}, "2.11", "corrected", false, 0.05, "events: 3"};
  const std::string port = StartSimulator(c);
  ASSERT_FALSE(port.empty()) << Err("sim");
  WriteText(dir_.File("session.kvs"), R"(Inicia 1
IniciaSerial 100, "${GPS_PORT}", 1
IniciaArq "1${OUT}/survey.pgl", 1, 150, 1
Wait 3
GravaFeicao 5, 1, 180, "marco 7"
GravaAtrib 1, "estado", "bom"
Wait 3
GravaFeicao 6, 1, 0, ""
Wait 3
Termina
)");
  ASSERT_EQ(Run({KVORA_HOST, "--port", port, "--script", dir_.File("session.kvs"), "--no-status"},
                "host"),
            0)
      << Err("host");
  rinexcheck::Checked checked;
  const std::vector<Solution> solutions = ConvertAndSolve(c, dir_.File("survey.pgl"), checked);
  EXPECT_EQ(solutions.size(), checked.observationEpochs);
  EXPECT_NE(summary_.find("events: 3"), std::string::npos) << summary_;

  // The records in order, each event with the epochs counted before it.
  std::vector<std::pair<int, std::size_t>> events;  // flag, observation epochs before
  std::size_t seen = 0;
  const rinexcheck::Epoch* occupation = nullptr;
  const rinexcheck::Epoch* attribute = nullptr;
  for (const rinexcheck::Epoch& e : checked.epochs) {
    if (e.flag == 0) {
      ++seen;
      continue;
    }
    events.emplace_back(e.flag, seen);
    if (e.flag == 3) occupation = &e;
    if (e.flag == 4) attribute = &e;
  }
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].first, 3);
  EXPECT_EQ(events[1].first, 4);
  EXPECT_EQ(events[2].first, 2);
  // About three seconds of one-second epochs before the start and inside the feature.
  EXPECT_GE(events[0].second, 1u);
  EXPECT_LE(events[0].second, 4u);
  EXPECT_GE(events[2].second - events[0].second, 2u);
  EXPECT_LE(events[2].second - events[0].second, 4u);
  EXPECT_LT(events[2].second, checked.observationEpochs);
  ASSERT_NE(occupation, nullptr);
  ASSERT_GE(occupation->records.size(), 2u);
  EXPECT_EQ(occupation->records[0].substr(0, 8), "marco 7 ");
  EXPECT_EQ(occupation->records[0].substr(60), "MARKER NAME         ");
  EXPECT_EQ(occupation->records[1].substr(0, 14), "        1.8000");
  EXPECT_EQ(occupation->records[1].substr(60), "ANTENNA: DELTA H/E/N");
  ASSERT_NE(attribute, nullptr);
  ASSERT_EQ(attribute->records.size(), 1u);
  EXPECT_NE(attribute->records[0].find("ATTRIBUTE estado = bom"), std::string::npos);
}

// The files saved in tests/data/rinex, made before the export streamed, are what it still
// writes, byte for byte but for the date of the file's making.
TEST(RinexCommandLine, WritesTheSavedFilesAgain) {
  TempDir dir;
  const std::string data = std::string(KVORA_TEST_DATA_DIR) + "/rinex/";
  const std::vector<std::vector<std::string>> cases = {
      {"sirf-survey.11o", "sirf-survey.pgl"},
      {"sirf-survey-raw.rnx", "sirf-survey.pgl", "--rinex", "3.04", "--clock", "raw", "--marker",
       "PILAR 7"},
      {"sirf-raw-interval.11o", "sirf-raw.pgl", "--interval", "5"},
      {"sirf-capture.rnx", "sirf-capture.bin", "--rinex", "3.04"},
      {"garmin-survey-raw.11o", "garmin-survey.pgl", "--clock", "raw"},
      {"garmin-capture.rnx", "garmin-capture.bin", "--rinex", "3.04"},
  };
  // Line 2 ends with the date of the making: columns 41 to 60.
  auto undated = [](std::string text) {
    const std::size_t line2 = text.find('\n') + 1;
    if (text.size() > line2 + 60) text.replace(line2 + 40, 20, 20, '-');
    return text;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c[0]);
    std::vector<std::string> args = {KVORA_EXPORT, "rinex", data + c[1], "-o", dir.File(c[0])};
    args.insert(args.end(), c.begin() + 2, c.end());
    Process p;
    ASSERT_TRUE(p.Start(args, {}, dir.File("out"), dir.File("err")));
    ASSERT_EQ(p.Wait(60), 0) << ReadText(dir.File("err"));
    const std::string want = undated(ReadText(data + c[0]));
    const std::string got = undated(ReadText(dir.File(c[0])));
    ASSERT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want);
    // The same on standard output.
    args[4] = "-";
    ASSERT_TRUE(p.Start(args, {}, dir.File("stdout"), dir.File("err")));
    ASSERT_EQ(p.Wait(60), 0) << ReadText(dir.File("err"));
    EXPECT_TRUE(undated(ReadText(dir.File("stdout"))) == want);
  }
}

// What an office user gets wrong: clear messages and the exit statuses of the other tools.
TEST(RinexCommandLine, RefusesBadInputWithTheRightStatus) {
  TempDir dir;
  WriteText(dir.File("empty.pgl"), "");
  WriteText(dir.File("noise.bin"), std::string(5000, '\x55'));
  WriteText(dir.File("survey.pgl"),
            ReadText(std::string(KVORA_TEST_DATA_DIR) + "/rinex/sirf-survey.pgl"));
  struct Bad {
    std::vector<std::string> args;
    int status;
    const char* message;
  };
  const std::vector<Bad> cases = {
      {{"rinex", dir.File("missing.pgl")}, 2, "cannot read"},
      {{"rinex", dir.Path()}, 2, "is a folder"},
      {{"rinex", dir.File("empty.pgl")}, 1, "no SiRF message 28"},
      {{"rinex", dir.File("noise.bin"), "--garmin"}, 1, "no Garmin packet 52"},
      {{"rinex", dir.File("noise.bin"), "--rinex", "2.10"}, 2, "--rinex"},
      {{"rinex", dir.File("noise.bin"), "--clock", "fast"}, 2, "--clock"},
      {{"rinex", dir.File("noise.bin"), "--sirf", "--garmin"}, 2, "excludes"},
      {{"rinex"}, 2, "FILE is required"},
      // The input is read again while the output is written.
      {{"rinex", dir.File("survey.pgl"), "-o", dir.File("survey.pgl")}, 2, "overwrite the input"},
  };
  for (const Bad& b : cases) {
    std::vector<std::string> args = b.args;
    args.insert(args.begin(), KVORA_EXPORT);
    Process p;
    ASSERT_TRUE(p.Start(args, {}, dir.File("out"), dir.File("err")));
    EXPECT_EQ(p.Wait(30), b.status) << args[2];
    const std::string said = ReadText(dir.File("err")) + ReadText(dir.File("out"));
    EXPECT_NE(said.find(b.message), std::string::npos) << said;
  }
}

}  // namespace
}  // namespace kvora::e2e
