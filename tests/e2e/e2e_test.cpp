// kvora-host end to end: the host program drives the control library (registered into a
// temporary hive) over pseudo-terminals against the receiver and sounder simulators, in the
// host's own process or as kvora-sim with faults; the files it leaves are read back.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "recording/reader.hpp"
#include "tests/e2e/process.hpp"

namespace kvora::e2e {
namespace {

using json = nlohmann::json;

struct Result {
  int status = -1;
  std::string out, err;
  std::vector<json> lines;  ///< standard output, one JSON object a line (--json)
};

// Everything the file reader saw, in order.
struct Collected final : recording::RecordVisitor {
  std::vector<recording::Record> records;
  std::vector<std::size_t> problemOffsets;
  std::vector<std::size_t> problemEnds;
  void OnRecord(const recording::Record& r) override { records.push_back(r); }
  void OnProblem(const recording::Problem& p) override {
    problemOffsets.push_back(p.offset);
    problemEnds.push_back(p.offset + p.skipped);
  }
  std::size_t Count(recording::RecordKind kind) const {
    return static_cast<std::size_t>(std::count_if(
        records.begin(), records.end(), [kind](const auto& r) { return r.kind == kind; }));
  }
};

std::string NameOf(const recording::NameField& f) {
  std::string s(f.begin(), f.end());
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

class HostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string failed = PrepareSession(dir_, env_, KVORA_REGSVR, KVORA_LIBRARY);
    ASSERT_TRUE(failed.empty()) << failed;
  }

  std::vector<std::string> HostArgs(std::vector<std::string> args) const {
    args.insert(args.begin(), KVORA_HOST);
    return args;
  }

  // Runs the host to its end; with --json among the arguments its output is parsed.
  Result RunHost(const std::vector<std::string>& args, double timeoutS = 40) {
    Process host;
    const std::string out = dir_.File("host.out"), err = dir_.File("host.err");
    Result r;
    if (!host.Start(HostArgs(args), env_, out, err)) return r;
    r.status = host.Wait(timeoutS);
    Collect(r);
    return r;
  }

  void Collect(Result& r) {
    r.out = ReadText(dir_.File("host.out"));
    r.err = ReadText(dir_.File("host.err"));
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
      json j = json::parse(line, nullptr, false);
      if (!j.is_discarded()) r.lines.push_back(std::move(j));
    }
  }

  // kvora-sim with a symbolic link in the temporary folder; the link's path, once it is there.
  std::string StartSimulator(std::vector<std::string> args) {
    const std::string link = dir_.File("gps");
    args.insert(args.begin(), KVORA_SIM);
    args.insert(args.end(), {"--link", link, "--seed", "7"});
    if (!sim_.Start(args, env_, dir_.File("sim.out"), dir_.File("sim.err"))) return {};
    struct stat st {};
    if (!WaitUntil(10, [&] { return ::lstat(link.c_str(), &st) == 0; })) return {};
    return link;
  }

  static std::vector<json> Reports(const Result& r, const std::string& event,
                                   const std::string& report) {
    std::vector<json> out;
    for (const json& j : r.lines) {
      if (j.value("event", "") == event && j.value("report", "") == report) out.push_back(j);
    }
    return out;
  }

  static const json* Call(const Result& r, const std::string& name) {
    for (const json& j : r.lines) {
      if (j.value("call", "") == name) return &j;
    }
    return nullptr;
  }

  static Collected ReadSurvey(const std::string& path) {
    Collected c;
    const std::vector<std::uint8_t> bytes = ReadBytes(path);
    recording::ReadSurveyDataFile(bytes, c);
    return c;
  }

  // kvora-dump's verdict on a file: 0 when it reads back clean.
  int Dump(const std::string& path, std::string* summary = nullptr) {
    Process dump;
    if (!dump.Start({KVORA_DUMP, "--summary", path}, env_, dir_.File("dump.out"),
                    dir_.File("dump.err"))) {
      return -1;
    }
    const int status = dump.Wait(30);
    if (summary) *summary = ReadText(dir_.File("dump.out"));
    return status;
  }

  TempDir dir_;
  std::map<std::string, std::string> env_;
  Process sim_;
};

// Fixes in a --json output so far whose TamArq shows blocks in the file.
std::size_t RecordedFixes(const std::string& outPath) {
  std::istringstream lines(ReadText(outPath));
  std::size_t n = 0;
  for (std::string line; std::getline(lines, line);) {
    const json j = json::parse(line, nullptr, false);
    if (!j.is_discarded() && j.value("report", "") == "fix" && j.value("TamArq", 0) > 0) ++n;
  }
  return n;
}

// A fix near the simulators' start point in Guanabara Bay, with its sky.
void ExpectPlausibleSirfFix(const json& j) {
  EXPECT_NEAR(j["X"].get<int>() / 1e6, -22.87, 0.01) << j;
  EXPECT_NEAR(j["Y"].get<int>() / 1e6, -43.16, 0.01) << j;
  EXPECT_NEAR(j["Z"].get<int>() / 1e6, 3.0, 15.0) << j;
  EXPECT_NEAR(j["utm_N"].get<int>() / 10.0, 7469695.0, 2000.0) << j;
  EXPECT_NEAR(j["utm_E"].get<int>() / 10.0, 688772.0, 2000.0) << j;
  EXPECT_GE(j["NumSat"].get<int>(), 4) << j;
  EXPECT_LE(j["NumSat"].get<int>(), 12) << j;
  EXPECT_GT(j["PDOP"].get<int>(), 0) << j;
  EXPECT_EQ(j["SN"].size(), 40u) << j;
  EXPECT_EQ(j["Ping"].get<int>() & 12, 0) << j;  // neither "no data" nor "overdue"
}

void ExpectPlausibleGarminFix(const json& j) {
  EXPECT_NEAR(j["Lat"].get<int>() / 1e6, -22.87, 0.01) << j;
  EXPECT_NEAR(j["Lon"].get<int>() / 1e6, -43.16, 0.01) << j;
  EXPECT_NEAR(j["Alt"].get<int>() / 100.0, 3.0, 15.0) << j;
  EXPECT_NEAR(j["utm_N"].get<int>() / 10.0, 7469695.0, 2000.0) << j;
  EXPECT_EQ(j["Fx"].get<int>(), 300) << j;  // a 3-D fix
  EXPECT_EQ(j["SN"].size(), 40u) << j;
}

// Reports follow each other by the interval, on the receiver's clock and (roughly) on ours. A
// method call that writes a record while a frame is half read loses that frame, so one report
// in a run may be missing.
void ExpectOneReportPerInterval(const std::vector<json>& fixes, const char* tow, int interval) {
  int longer = 0;
  for (std::size_t i = 1; i < fixes.size(); ++i) {
    const int step = fixes[i][tow].get<int>() - fixes[i - 1][tow].get<int>();
    EXPECT_GT(step, 0) << fixes[i - 1] << "\n" << fixes[i];
    EXPECT_EQ(step % (interval * 100), 0) << fixes[i - 1] << "\n" << fixes[i];
    longer += step > interval * 100 ? 1 : 0;
    // The first report may come late, from what queued while the set-up calls blocked.
    if (i >= 2) {
      EXPECT_NEAR(fixes[i]["t"].get<double>() - fixes[i - 1]["t"].get<double>(), step / 100.0, 0.7);
    }
  }
  EXPECT_LE(longer, 1);
  for (const json& f : fixes) EXPECT_EQ(f[tow].get<int>() % (interval * 100), 0) << f;
}

// The five values of an echo-file line, "%10.2f, " each (the last with a bare comma); false
// for anything else.
bool ParseEchoLine(const std::string& line, double (&values)[5]) {
  std::size_t at = 0;
  for (int k = 0; k < 5; ++k) {
    while (at < line.size() && line[at] == ' ') ++at;
    const std::size_t start = at;
    if (at < line.size() && line[at] == '-') ++at;
    while (at < line.size() && std::isdigit(static_cast<unsigned char>(line[at]))) ++at;
    // Two decimals, then the comma.
    if (at + 3 >= line.size() || line[at] != '.' ||
        !std::isdigit(static_cast<unsigned char>(line[at + 1])) ||
        !std::isdigit(static_cast<unsigned char>(line[at + 2])) || line[at + 3] != ',') {
      return false;
    }
    values[k] = std::stod(line.substr(start, at + 3 - start));
    at += 4;
    if (k < 4 && (at >= line.size() || line[at] != ' ')) return false;
  }
  return at == line.size();
}

void ExpectEchoFile(const std::string& text, const std::string& header, std::size_t minLines,
                    double depthFrom, double depthTo) {
  ASSERT_EQ(text.compare(0, header.size(), header), 0) << text;
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n') << "the last line is cut";
  std::istringstream lines(text.substr(header.size()));
  std::string l;
  std::getline(lines, l);  // the week
  EXPECT_FALSE(l.empty());
  EXPECT_EQ(l.find_first_not_of("0123456789"), std::string::npos) << l;
  // Then time, northing, easting, height and depth.
  std::size_t count = 0;
  for (; std::getline(lines, l); ++count) {
    double v[5];
    ASSERT_TRUE(ParseEchoLine(l, v)) << "line " << count << ": " << l;
    EXPECT_GE(v[4], depthFrom) << l;
    EXPECT_LE(v[4], depthTo) << l;
  }
  EXPECT_GE(count, minLines);
}

TEST_F(HostTest, SirfScriptRecordsItsFeaturesAndSoundings) {
  WriteText(dir_.File("session.kvs"),
            R"(' A SiRF survey with the echo sounder, as a field crew scripts it
Inicia 1
TipoCoordComando_A = COORDS_LATLONG
IniciaSerial 100, "${GPS_PORT}", 1
IniciaEcho "${ECHO_PORT}", 150, 1480
IniciaArqEcho "${OUT}/echo.txt", 0
IniciaArq "1${OUT}/survey.pgl", 1, 150, 0   # plain raw data, only inside features
Wait 2.5
GravaFeicao 5, 1, 150, "poste"
GravaAtrib 1, "material", "concreto"
Wait 3
GravaFeicao 6, 1, 0, ""
Wait 1.2
Termina
)");
  const Result r = RunHost({"--script", dir_.File("session.kvs"), "--json"});
  ASSERT_EQ(r.status, 0) << r.err << r.out;

  const std::vector<json> fixes = Reports(r, "Sirf", "fix");
  ASSERT_GE(fixes.size(), 5u) << r.out;
  for (const json& f : fixes) ExpectPlausibleSirfFix(f);
  ExpectOneReportPerInterval(fixes, "TOW", 1);
  EXPECT_GT(fixes.back()["Prof"].get<int>(), 0) << "the echo depth travels with the fixes";
  EXPECT_GE(Reports(r, "Comando_B", "satellites").size(), 4u);
  ASSERT_NE(Call(r, "IniciaSerial"), nullptr);
  EXPECT_EQ((*Call(r, "IniciaSerial"))["pVal"], 1);
  ASSERT_NE(Call(r, "GravaAtrib"), nullptr);

  const Collected c = ReadSurvey(dir_.File("survey.pgl"));
  EXPECT_TRUE(c.problemOffsets.empty());
  ASSERT_GE(c.records.size(), 5u);
  EXPECT_EQ(c.records[0].kind, recording::RecordKind::kHeader);
  EXPECT_EQ(c.records[0].header.interval, 1);
  EXPECT_EQ(c.records[0].header.altAnt10, 1500);
  // Feature start, attribute, the raw data recorded inside the feature, feature end.
  EXPECT_EQ(c.records[1].kind, recording::RecordKind::kFeature);
  EXPECT_EQ(c.records[1].feature.acao, 5);
  EXPECT_EQ(c.records[1].feature.altura, 150);
  EXPECT_EQ(NameOf(c.records[1].feature.feicao), "poste");
  EXPECT_EQ(c.records[2].kind, recording::RecordKind::kAttribute);
  EXPECT_EQ(NameOf(c.records[2].attribute.atributo), "material");
  EXPECT_EQ(NameOf(c.records[2].attribute.valor), "concreto");
  const recording::Record& last = c.records.back();
  EXPECT_EQ(last.kind, recording::RecordKind::kFeature);
  EXPECT_EQ(last.feature.acao, 6);
  EXPECT_GE(c.Count(recording::RecordKind::kSirf), 8u);
  for (const auto& rec : c.records) {
    if (rec.kind == recording::RecordKind::kSirf) {
      EXPECT_FALSE(rec.sirf.scrambled);
      EXPECT_TRUE(rec.sirf.checksumOk);
    }
  }
  std::string summary;
  EXPECT_EQ(Dump(dir_.File("survey.pgl"), &summary), 0) << summary;

  // 1480 m/s shrinks the simulated 5 to 20 m depths by 1480/1500.
  ExpectEchoFile(ReadText(dir_.File("echo.txt")), "1480\n1.50\n", 5, 4.5, 20.0);
}

TEST_F(HostTest, GarminOptionsReportEveryIntervalAndRecordTheTransfer) {
  const Result r =
      RunHost({"--sensor", "garmin", "--interval", "2", "--record", dir_.File("survey.pgl"),
               "--plain", "--echo-file", dir_.File("echo.txt"), "--face", dir_.File("face.svg"),
               "--duration", "7.5", "--json"});
  ASSERT_EQ(r.status, 0) << r.err << r.out;
  const std::vector<json> fixes = Reports(r, "Garmin", "fix");
  ASSERT_GE(fixes.size(), 2u) << r.out;
  for (const json& f : fixes) ExpectPlausibleGarminFix(f);
  ExpectOneReportPerInterval(fixes, "GpsTow", 2);
  EXPECT_GT(fixes.back()["TamArq"].get<int>(), 0);
  ASSERT_FALSE(r.lines.empty());
  EXPECT_EQ(r.lines.back()["summary"]["end"], "--duration elapsed");

  const Collected c = ReadSurvey(dir_.File("survey.pgl"));
  EXPECT_TRUE(c.problemOffsets.empty());
  ASSERT_GE(c.records.size(), 6u);
  EXPECT_EQ(c.records[0].kind, recording::RecordKind::kHeader);
  EXPECT_EQ(c.records[0].header.interval, 2);
  // The receiver's stored records, the transfer-complete packet, then the packets.
  for (std::size_t i = 1; i <= 3; ++i)
    EXPECT_EQ(c.records[i].kind, recording::RecordKind::kTransfer);
  EXPECT_EQ(c.records[4].kind, recording::RecordKind::kTransferComplete);
  EXPECT_GE(c.Count(recording::RecordKind::kGarmin), 2u);
  for (const auto& rec : c.records) {
    if (rec.kind == recording::RecordKind::kGarmin) {
      EXPECT_FALSE(rec.garmin.scrambled);
    }
  }
  EXPECT_EQ(Dump(dir_.File("survey.pgl")), 0);

  // The host opens the echo file after the first fix, so that its header has the week.
  const std::string echo = ReadText(dir_.File("echo.txt"));
  ExpectEchoFile(echo, "1500\n0.00\n", 2, 4.5, 22.0);
  std::istringstream header(echo);
  std::string speed, draft, week;
  std::getline(header, speed);
  std::getline(header, draft);
  std::getline(header, week);
  EXPECT_GT(std::atoi(week.c_str()), 0) << echo;
  EXPECT_NE(ReadText(dir_.File("face.svg")).find(">ComKVORA - Brevonix</text>"), std::string::npos);
}

// Faults of the line, by receiver family: the good frames come through garbage and bad sums.
class HostFaultTest : public HostTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(HostFaultTest, GarbageAndBadChecksumsLetTheGoodFramesThrough) {
  const std::string family = GetParam();
  const std::string port = StartSimulator({family, "--fault", "garbage,bad-checksum"});
  ASSERT_FALSE(port.empty()) << ReadText(dir_.File("sim.err"));
  const Result r = RunHost({"--sensor", family, "--port", port, "--duration", "6", "--json"});
  ASSERT_EQ(r.status, 0) << r.err << r.out;
  const bool sirf = family == "sirf";
  const std::vector<json> fixes = Reports(r, sirf ? "Sirf" : "Garmin", "fix");
  EXPECT_GE(fixes.size(), 3u) << r.out;
  for (const json& f : fixes) {
    if (sirf) {
      ExpectPlausibleSirfFix(f);
    } else {
      ExpectPlausibleGarminFix(f);
    }
  }
  EXPECT_TRUE(Reports(r, sirf ? "Sirf" : "Garmin", "no-data").empty());
}

INSTANTIATE_TEST_SUITE_P(Families, HostFaultTest, ::testing::Values("sirf", "garmin"));

TEST_F(HostTest, SilenceReportsNoDataEvery2Point1Seconds) {
  const std::string port =
      StartSimulator({"sirf", "--fault", "silence", "--silence-at", "4", "--silence-for", "7.5"});
  ASSERT_FALSE(port.empty()) << ReadText(dir_.File("sim.err"));
  const Result r = RunHost({"--port", port, "--duration", "12", "--json"});
  ASSERT_EQ(r.status, 0) << r.err << r.out;
  const std::vector<json> silent = Reports(r, "Sirf", "no-data");
  ASSERT_GE(silent.size(), 3u) << r.out;
  for (const json& j : silent) {
    EXPECT_EQ(j["Ping"], 8);
    EXPECT_EQ(j["X"], 0);
    EXPECT_TRUE(j["SN"].empty());
  }
  for (std::size_t i = 1; i < silent.size(); ++i) {
    // 21 empty polls of 100 ms; a loaded machine may stretch the ticks, never shorten them.
    const double gap = silent[i]["t"].get<double>() - silent[i - 1]["t"].get<double>();
    EXPECT_GE(gap, 1.9);
    EXPECT_LE(gap, 3.0);
  }
  // Fixes before the silence and after it.
  const std::vector<json> fixes = Reports(r, "Sirf", "fix");
  ASSERT_FALSE(fixes.empty());
  EXPECT_LT(fixes.front()["t"].get<double>(), silent.front()["t"].get<double>());
  EXPECT_GT(fixes.back()["t"].get<double>(), silent.back()["t"].get<double>());
}

TEST_F(HostTest, VanishedDeviceLeavesTheHostRunningAndTheFilesWhole) {
  const std::string port = StartSimulator({"sirf", "--fault", "vanish", "--vanish-at", "5"});
  ASSERT_FALSE(port.empty()) << ReadText(dir_.File("sim.err"));
  const Result r =
      RunHost({"--port", port, "--echo-port", "sim", "--echo-file", dir_.File("echo.txt"),
               "--record", dir_.File("survey.pgl"), "--continuous", "--duration", "10", "--json"});
  ASSERT_EQ(r.status, 0) << r.err << r.out;
  EXPECT_GE(Reports(r, "Sirf", "fix").size(), 2u);
  const std::vector<json> silent = Reports(r, "Sirf", "no-data");
  EXPECT_GE(silent.size(), 2u) << r.out;
  ASSERT_FALSE(r.lines.empty());
  EXPECT_EQ(r.lines.back()["summary"]["end"], "--duration elapsed");

  const Collected c = ReadSurvey(dir_.File("survey.pgl"));
  EXPECT_TRUE(c.problemOffsets.empty());
  EXPECT_GE(c.Count(recording::RecordKind::kSirf), 4u);
  EXPECT_EQ(Dump(dir_.File("survey.pgl")), 0);
  // The sounder went on after the receiver vanished; its file ends with a whole line.
  ExpectEchoFile(ReadText(dir_.File("echo.txt")), "1500\n0.00\n", 6, 4.5, 22.0);
}

TEST_F(HostTest, InterruptEndsWithTerminaAndWholeFiles) {
  Process host;
  ASSERT_TRUE(host.Start(HostArgs({"--record", dir_.File("survey.pgl"), "--continuous", "--json"}),
                         env_, dir_.File("host.out"), dir_.File("host.err")));
  ASSERT_TRUE(WaitUntil(20, [&] { return RecordedFixes(dir_.File("host.out")) >= 2; }))
      << ReadText(dir_.File("host.out")) << ReadText(dir_.File("host.err"));
  host.Signal(SIGINT);
  Result r;
  r.status = host.Wait(15);
  Collect(r);
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_FALSE(r.lines.empty());
  EXPECT_EQ(r.lines.back()["summary"]["end"], "interrupted (Ctrl-C)");
  const Collected c = ReadSurvey(dir_.File("survey.pgl"));
  EXPECT_TRUE(c.problemOffsets.empty());
  EXPECT_GE(c.Count(recording::RecordKind::kSirf), 1u);
}

TEST_F(HostTest, KilledHostLeavesAFileThatReadsBackToItsLastBlock) {
  Process host;
  ASSERT_TRUE(host.Start(HostArgs({"--record", dir_.File("survey.pgl"), "--continuous", "--json"}),
                         env_, dir_.File("host.out"), dir_.File("host.err")));
  // Killed once a few blocks are in the file, in the middle of the recording.
  ASSERT_TRUE(WaitUntil(20, [&] { return RecordedFixes(dir_.File("host.out")) >= 3; }))
      << ReadText(dir_.File("host.out")) << ReadText(dir_.File("host.err"));
  std::this_thread::sleep_for(std::chrono::milliseconds(450));
  host.Kill(SIGKILL);

  const std::vector<std::uint8_t> bytes = ReadBytes(dir_.File("survey.pgl"));
  Collected c;
  recording::ReadSurveyDataFile(bytes, c);
  ASSERT_FALSE(c.records.empty());
  EXPECT_EQ(c.records[0].kind, recording::RecordKind::kHeader);
  EXPECT_GE(c.Count(recording::RecordKind::kSirf), 3u);
  // Whole blocks up to the end; at most a cut tail, which is where reading stops.
  for (std::size_t i = 0; i < c.problemOffsets.size(); ++i) {
    EXPECT_EQ(c.problemEnds[i], bytes.size())
        << "damage inside the file at " << c.problemOffsets[i];
  }
  for (const auto& rec : c.records) {
    if (rec.kind == recording::RecordKind::kSirf) {
      EXPECT_TRUE(rec.sirf.checksumOk);
    }
  }
}

// The surveyor's session: features typed while the receiver runs, each acknowledged, in the
// file with raw data only inside them; the first line says what the recording keeps.
TEST_F(HostTest, TypedFeaturesAreRecordedBetweenTicks) {
  const std::string fifo = dir_.File("commands");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Held open for reading and writing, so that neither side's open waits for the other.
  const int commands = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(commands, 0);
  Process host;
  ASSERT_TRUE(host.Start(HostArgs({"--record", dir_.File("survey.pgl"), "--features-only",
                                   "--antenna-height", "180", "--json", "--duration", "9"}),
                         env_, dir_.File("host.out"), dir_.File("host.err"), fifo));
  auto type = [&](const std::string& line) {
    ASSERT_EQ(::write(commands, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  };
  ASSERT_TRUE(WaitUntil(20, [&] {
    return ReadText(dir_.File("host.out")).find("\"report\":\"fix\"") != std::string::npos;
  })) << ReadText(dir_.File("host.err"));
  type(
      "end\nstart poste de luz\nattr material concreto armado de primeira\nattr material "
      "concreto armado\nstart cerca\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(3500));
  type("end\nfly away\n");
  ::close(commands);
  Result r;
  r.status = host.Wait(30);
  Collect(r);
  ASSERT_EQ(r.status, 0) << r.err << r.out;

  ASSERT_FALSE(r.lines.empty());
  EXPECT_NE(r.lines.front().value("note", "").find("raw data only inside features"),
            std::string::npos)
      << r.lines.front();
  std::vector<std::string> results;
  for (const json& j : r.lines) {
    if (j.contains("command"))
      results.push_back(j["command"].get<std::string>() + " -> " + j["result"].get<std::string>());
  }
  ASSERT_EQ(results.size(), 7u) << r.out;
  EXPECT_EQ(results[0].rfind("end -> not done: no feature is open", 0), 0u) << results[0];
  EXPECT_EQ(results[1], "start poste de luz -> ok");
  // A value the file would cut is refused with the reason, as the live view's form refuses it.
  EXPECT_EQ(results[2],
            "attr material concreto armado de primeira -> not done: the attribute's value "
            "\"concreto armado de primeira\" is 27 characters long: the file keeps 16; nothing was "
            "stored");
  EXPECT_EQ(results[3], "attr material concreto armado -> ok");
  EXPECT_EQ(
      results[4].rfind("start cerca -> not done: feature 1 \"poste de luz\" is still open", 0), 0u)
      << results[4];
  EXPECT_EQ(results[5], "end -> ok");
  EXPECT_EQ(results[6].rfind("fly away -> not done:", 0), 0u) << results[6];

  const Collected c = ReadSurvey(dir_.File("survey.pgl"));
  EXPECT_TRUE(c.problemOffsets.empty());
  std::vector<recording::RecordKind> kinds;
  for (const auto& rec : c.records) {
    if (kinds.empty() || kinds.back() != rec.kind) kinds.push_back(rec.kind);
  }
  using K = recording::RecordKind;
  // Raw data only between the start and the end.
  EXPECT_EQ(kinds, (std::vector<K>{K::kHeader, K::kFeature, K::kAttribute, K::kSirf, K::kFeature}));
  EXPECT_GE(c.Count(K::kSirf), 2u);
  ASSERT_GE(c.records.size(), 3u);
  EXPECT_EQ(c.records[1].feature.acao, 5);
  EXPECT_EQ(c.records[1].feature.contador, 1);
  EXPECT_EQ(c.records[1].feature.altura, 180);
  EXPECT_EQ(NameOf(c.records[1].feature.feicao), "poste de luz");
  EXPECT_EQ(NameOf(c.records[2].attribute.valor), "concreto armado");
  EXPECT_EQ(c.records.back().feature.acao, 6);
}

// Options alone record raw data all the time; earlier work is never replaced unasked, the
// raw-stream file's earlier recording is kept under its time, and a data folder that cannot
// take the raw-stream file stops the session before it starts.
TEST_F(HostTest, RecordingKeepsEarlierWork) {
  const std::string survey = dir_.File("survey.pgl");
  Result r = RunHost({"--record", survey, "--duration", "3", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.lines.front().value("note", "").find("raw data all the time"), std::string::npos);
  EXPECT_GE(ReadSurvey(survey).Count(recording::RecordKind::kSirf), 1u);
  const std::string first = ReadText(survey);
  const std::string firstRaw = ReadText(dir_.File("data/dados/teste.pgl"));
  ASSERT_GT(firstRaw.size(), 152u);

  r = RunHost({"--record", survey, "--duration", "2"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "kvora-host: the survey data file " + survey +
                       " exists already: name a new file, or give --overwrite to replace it.\n");
  EXPECT_EQ(ReadText(survey), first);
  WriteText(dir_.File("echo.txt"), "earlier soundings\n");
  r = RunHost({"--record", dir_.File("other.pgl"), "--echo-file", dir_.File("echo.txt"),
               "--duration", "2"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("the echo file " + dir_.File("echo.txt") + " exists already"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(ReadText(dir_.File("echo.txt")), "earlier soundings\n");

  r = RunHost({"--record", survey, "--overwrite", "--duration", "2", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> kept;
  for (const auto& entry : std::filesystem::directory_iterator(dir_.File("data/dados"))) {
    kept.push_back(entry.path().filename().string());
  }
  std::sort(kept.begin(), kept.end());
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[1], "teste.pgl");
  EXPECT_EQ(kept[0].size(), std::string("teste-20261220T174312Z.pgl").size()) << kept[0];
  EXPECT_EQ(ReadText(dir_.File("data/dados/" + kept[0])), firstRaw);

  WriteText(dir_.File("a-file"), "");
  env_["KVORA_DATA_DIR"] = dir_.File("a-file/data");
  r = RunHost({"--record", dir_.File("third.pgl"), "--duration", "2"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("kvora-host: the data folder " + dir_.File("a-file/data/dados"), 0), 0u)
      << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_FALSE(std::filesystem::exists(dir_.File("third.pgl")));
}

// One family: --version from the build, --help that states the exit statuses, and status 2 for
// a command line CLI11 refuses, in every program.
TEST_F(HostTest, EveryProgramSharesVersionHelpAndExitStatuses) {
  const std::pair<const char*, const char*> programs[] = {
      {KVORA_HOST, "kvora-host"},     {KVORA_SIM, "kvora-sim"},
      {KVORA_DUMP, "kvora-dump"},     {KVORA_REGSVR, "kvora-regsvr"},
      {KVORA_REPLAY, "kvora-replay"}, {KVORA_EXPORT, "kvora-export"},
  };
  for (const auto& [path, name] : programs) {
    SCOPED_TRACE(name);
    const std::string out = dir_.File("p.out"), err = dir_.File("p.err");
    Process p;
    ASSERT_TRUE(p.Start({path, "--version"}, env_, out, err));
    EXPECT_EQ(p.Wait(20), 0);
    EXPECT_EQ(ReadText(out), std::string(name) + " " + KVORA_VERSION_TEXT + "\n");
    ASSERT_TRUE(p.Start({path, "--help"}, env_, out, err));
    EXPECT_EQ(p.Wait(20), 0);
    EXPECT_NE(ReadText(out).find("Exit status: 0"), std::string::npos) << ReadText(out);
    ASSERT_TRUE(p.Start({path, "--no-such-option"}, env_, out, err));
    EXPECT_EQ(p.Wait(20), 2) << ReadText(err);
    EXPECT_FALSE(ReadText(err).empty());
  }
}

// With --json a failure is a JSON object on standard output as well as a sentence on standard
// error; --set-clock without the right to set the clock stops before the receiver is touched.
TEST_F(HostTest, FailuresReachJsonReadersAndClockRightsAreCheckedFirst) {
  struct Case {
    std::vector<std::string> command;
    int status;
    std::string says;
  };
  std::vector<Case> cases = {
      {{KVORA_HOST, "--json", "--interval", "7"}, 2, "--interval must be one of"},
      {{KVORA_HOST, "--json", "--bogus"}, 2, "--bogus"},
      {{KVORA_HOST, "--json", "--port", "/dev/kvora-no-such-port"}, 1, "no such port"},
      {{KVORA_DUMP, "--json", "/no/such/survey.pgl"}, 2, "cannot open /no/such/survey.pgl"},
      {{KVORA_DUMP, "--json", "--bogus", "x"}, 2, "--bogus"},
  };
  if (::access("/usr/bin/setpriv", X_OK) == 0) {
    cases.push_back({{"/usr/bin/setpriv", "--bounding-set=-sys_time", "--inh-caps=-sys_time",
                      KVORA_HOST, "--json", "--set-clock", "--duration", "1"},
                     1,
                     "--set-clock needs the right to set the system clock"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command.back());
    Process host;
    ASSERT_TRUE(host.Start(c.command, env_, dir_.File("host.out"), dir_.File("host.err")));
    EXPECT_EQ(host.Wait(30), c.status);
    Result r;
    Collect(r);
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    ASSERT_FALSE(r.lines.empty()) << r.out;
    EXPECT_NE(r.lines.back().value("error", "").find(c.says), std::string::npos) << r.out;
  }
}

// The status screen on a real terminal (tmux): refreshed in place at the top, the important
// lines first and within 80 columns, positions as --coords asks; the terminal given back with
// the summary at the end.
TEST_F(HostTest, StatusScreenOnATerminal) {
  if (std::system("tmux -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "no tmux";
  const std::string socket = "kvora-e2e-" + std::to_string(::getpid());
  const std::string tmux = "tmux -L " + socket + " ";
  std::string command = "env";
  for (const auto& [name, value] : env_) command += " " + name + "=" + value;
  command += std::string(" ") + KVORA_HOST + " --coords utm --record " + dir_.File("s.pgl") +
             " --duration 6; echo exit=$?; sleep 20";
  ASSERT_EQ(std::system((tmux + "new-session -d -s kv -x 80 -y 24 '" + command + "'").c_str()), 0);
  auto capture = [&] {
    const std::string out = dir_.File("pane.txt");
    std::system((tmux + "capture-pane -t kv -p > " + out).c_str());
    return ReadText(out);
  };
  std::string first;
  EXPECT_TRUE(WaitUntil(20, [&] {
    first = capture();
    return first.find("Fixes     2,") != std::string::npos;
  })) << first;
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const std::string later = capture();
  std::string done;
  EXPECT_TRUE(WaitUntil(20, [&] {
    done = capture();
    return done.find("exit=") != std::string::npos;
  })) << done;
  std::system((tmux + "kill-server").c_str());

  std::vector<std::string> rows;
  std::istringstream in(later);
  for (std::string l; std::getline(in, l);) rows.push_back(l);
  ASSERT_GE(rows.size(), 12u) << later;
  EXPECT_EQ(rows[0].rfind("0:00:0", 0), 0u) << "the screen is drawn from the top: " << rows[0];
  EXPECT_NE(rows[0].find("receiver ok"), std::string::npos) << rows[0];
  EXPECT_EQ(rows[1].rfind("Recording " + dir_.File("s.pgl") + ", raw data all the time", 0), 0u)
      << rows[1];
  EXPECT_EQ(rows[2], "Feature   none open");
  EXPECT_NE(later.find("Position  UTM 23 south 74696"), std::string::npos) << later;
  EXPECT_NE(later.find("  PRN   Az   El  SNR  Used"), std::string::npos) << later;
  EXPECT_NE(later.find("   Y"), std::string::npos) << later;
  for (const std::string& row : rows) EXPECT_LE(row.size(), 80u) << row;
  EXPECT_EQ(later.find("Fixes     2,"), std::string::npos) << "not refreshed: " << later;
  // Back on the ordinary screen: the summary, and a clean exit.
  EXPECT_NE(done.find("Summary:"), std::string::npos) << done;
  EXPECT_NE(done.find("exit=0"), std::string::npos) << done;
  EXPECT_EQ(done.find("PRN"), std::string::npos) << done;
}

// A second Ctrl-C ends the program within 2 s even while a long Garmin transfer blocks the
// control; the survey data file keeps what was written.
TEST_F(HostTest, SecondInterruptEndsABlockedCall) {
  const std::string port = StartSimulator({"garmin", "--records", "99999"});
  ASSERT_FALSE(port.empty()) << ReadText(dir_.File("sim.err"));
  Process host;
  ASSERT_TRUE(host.Start(
      HostArgs({"--port", port, "--sensor", "garmin", "--record", dir_.File("g.pgl"), "--json"}),
      env_, dir_.File("host.out"), dir_.File("host.err")));
  ASSERT_TRUE(WaitUntil(20, [&] {
    return ReadText(dir_.File("host.out")).find("\"call\":\"IniciaSerial\"") != std::string::npos;
  })) << ReadText(dir_.File("host.err"));
  std::this_thread::sleep_for(std::chrono::milliseconds(700));  // inside IniciaArq's transfer
  host.Signal(SIGINT);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  host.Signal(SIGINT);
  EXPECT_EQ(host.Wait(2.0), 1);
  const std::string err = ReadText(dir_.File("host.err"));
  EXPECT_NE(err.find("a second Ctrl-C stops at once"), std::string::npos) << err;
  EXPECT_NE(err.find("stopped at once"), std::string::npos) << err;
  const Collected c = ReadSurvey(dir_.File("g.pgl"));
  ASSERT_FALSE(c.records.empty());
  EXPECT_EQ(c.records[0].kind, recording::RecordKind::kHeader);
}

// A receiver with software the decoder does not know is named as such, version and all.
TEST_F(HostTest, AnUnknownReceiverSoftwareIsNamed) {
  const std::string port = StartSimulator({"sirf", "--firmware", "233.000.000"});
  ASSERT_FALSE(port.empty()) << ReadText(dir_.File("sim.err"));
  const Result r = RunHost({"--port", port, "--duration", "3"});
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.err.find("answers in SiRF binary with software version \"233.000.000\"; the "
                       "control knows only 231.000.000 and 220.006.000"),
            std::string::npos)
      << r.err;
}

// A receiver unplugged and plugged back (its device node goes and comes again) is set up again
// by the host, and the recording goes on in the same file.
TEST_F(HostTest, AReceiverPluggedBackIsSetUpAgain) {
  const std::string port = StartSimulator({"sirf"});
  ASSERT_FALSE(port.empty()) << ReadText(dir_.File("sim.err"));
  Process host;
  ASSERT_TRUE(host.Start(
      HostArgs({"--port", port, "--record", dir_.File("survey.pgl"), "--json", "--duration", "16"}),
      env_, dir_.File("host.out"), dir_.File("host.err")));
  ASSERT_TRUE(WaitUntil(20, [&] { return RecordedFixes(dir_.File("host.out")) >= 2; }))
      << ReadText(dir_.File("host.err"));
  sim_.Signal(SIGTERM);  // unplugged: the node goes
  ASSERT_EQ(sim_.Wait(10), 0);
  ASSERT_TRUE(WaitUntil(10, [&] {
    return ReadText(dir_.File("host.out")).find("has gone (unplugged?)") != std::string::npos;
  })) << ReadText(dir_.File("host.out"));
  const std::size_t before = RecordedFixes(dir_.File("host.out"));
  ASSERT_FALSE(StartSimulator({"sirf"}).empty());  // plugged back: a new node, the same name
  Result r;
  r.status = host.Wait(40);
  Collect(r);
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> notes;
  for (const json& j : r.lines) {
    if (j.contains("note")) notes.push_back(j["note"]);
  }
  auto said = [&](const std::string& text) {
    return std::any_of(notes.begin(), notes.end(),
                       [&](const std::string& n) { return n.find(text) != std::string::npos; });
  };
  EXPECT_TRUE(said("has gone (unplugged?)"));
  EXPECT_TRUE(said("is back: setting the receiver up again"));
  EXPECT_TRUE(said("recording goes on into the same files"));
  EXPECT_GE(std::count_if(r.lines.begin(), r.lines.end(),
                          [](const json& j) { return j.value("call", "") == "IniciaSerial"; }),
            2);
  EXPECT_GT(RecordedFixes(dir_.File("host.out")), before + 1) << "no fixes after the return";
  const Collected c = ReadSurvey(dir_.File("survey.pgl"));
  EXPECT_TRUE(c.problemOffsets.empty());
  EXPECT_EQ(c.Count(recording::RecordKind::kHeader), 1u) << "one recording, not two";
  EXPECT_GE(c.Count(recording::RecordKind::kSirf), before + 2);
}

// The same words for the same things across the tools: --sensor, --coords (latlong by default),
// datum names, --firmware as the receiver names it, and - for standard input.
TEST_F(HostTest, OneVocabularyAcrossTheTools) {
  const std::string sirf = std::string(KVORA_TEST_DATA_DIR) + "/sirf/sirf2.bin";
  const std::string garmin = std::string(KVORA_TEST_DATA_DIR) + "/garmin/garmin18x-bin.bin";
  struct Case {
    std::vector<std::string> command;
    std::string in;
    int status;
    std::string says;  // on standard output, or on standard error for a failure
  };
  WriteText(dir_.File("s.kvs"), "Inicia 1\nPegaVersao\n");
  const Case cases[] = {
      // Latitude, longitude and height by default: the capture's first reports, at the origin,
      // have a height of -6378137 m, beyond what the event carries; X, Y, Z there are 0.
      {{KVORA_REPLAY, "--json", sirf}, "", 0, "\"Z\":-2147483648"},
      {{KVORA_REPLAY, "--json", "--coords", "xyz", sirf}, "", 0, "\"Z\":0,"},
      {{KVORA_REPLAY, "--datum", "SAD69", "--firmware", "231.000.000", sirf}, "", 0, "Sirf"},
      {{KVORA_REPLAY, "--datum", "Atlantis", sirf}, "", 2, "unknown datum \"Atlantis\""},
      {{KVORA_REPLAY, "--sensor", "garmin", "--json", garmin}, "", 0, "\"event\":\"Garmin\""},
      {{KVORA_SIM, "sirf", "--firmware", "231.000.000", "--duration", "0.2"}, "", 0, "/dev/pts/"},
      {{KVORA_HOST, "--script", "-"}, dir_.File("s.kvs"), 0, "PegaVersao -> pVal = 1201"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command[1]);
    Process p;
    ASSERT_TRUE(p.Start(c.command, env_, dir_.File("t.out"), dir_.File("t.err"),
                        c.in.empty() ? "/dev/null" : c.in));
    EXPECT_EQ(p.Wait(30), c.status) << ReadText(dir_.File("t.err"));
    const std::string text = ReadText(dir_.File(c.status == 0 ? "t.out" : "t.err"));
    EXPECT_NE(text.find(c.says), std::string::npos) << text.substr(0, 2000);
  }
  // -v: the set-up dialogue, from the simulated receiver's side.
  const Result verbose = RunHost({"-v", "--duration", "1"});
  EXPECT_EQ(verbose.status, 0) << verbose.err;
  EXPECT_NE(verbose.err.find("version poll answered with \"231.000.000\""), std::string::npos)
      << verbose.err;
  // kvora-dump reads a file from standard input, and names the raw-stream family as --sensor.
  ASSERT_EQ(RunHost({"--record", dir_.File("s.pgl"), "--duration", "2"}).status, 0);
  Process dump;
  ASSERT_TRUE(dump.Start({KVORA_DUMP, "--summary", "-"}, env_, dir_.File("d.out"),
                         dir_.File("d.err"), dir_.File("s.pgl")));
  EXPECT_EQ(dump.Wait(30), 0) << ReadText(dir_.File("d.err"));
  ASSERT_TRUE(dump.Start({KVORA_DUMP, "--raw-stream", "--sensor", "sirf", "--summary",
                          dir_.File("data/dados/teste.pgl")},
                         env_, dir_.File("d.out"), dir_.File("d.err")));
  EXPECT_EQ(dump.Wait(30), 0) << ReadText(dir_.File("d.err"));
}

// Driving east across 42 degrees west: the zone changes, and the host says so before the fix
// that lies in the new one.
TEST_F(HostTest, AZoneCrossingIsAnnounced) {
  const std::string port =
      StartSimulator({"sirf", "--start", "-22.87,-42.003,3", "--heading", "90", "--speed", "50"});
  ASSERT_FALSE(port.empty()) << ReadText(dir_.File("sim.err"));
  const Result r = RunHost({"--port", port, "--json", "--duration", "9"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<int> zones;
  bool announced = false;
  for (const json& j : r.lines) {
    if (j.value("note", "") == "crossed from UTM zone 23 south into zone 24 south") {
      announced = true;
      EXPECT_FALSE(zones.empty());
      if (!zones.empty()) {
        EXPECT_EQ(zones.back(), 23);
      }
    }
    if (j.value("report", "") == "fix") {
      zones.push_back(j["utmZone"].get<int>());
      if (zones.back() == 24) {
        EXPECT_TRUE(announced) << "a fix in the new zone came first";
      }
      EXPECT_EQ(j["hemisphere"], "south");
    }
  }
  EXPECT_TRUE(announced) << r.out;
  ASSERT_FALSE(zones.empty());
  EXPECT_EQ(zones.back(), 24);
}

// Every failure is one sentence on standard error and a failing exit status.
TEST_F(HostTest, FailuresAreOneSentenceAndAFailingStatus) {
  // A pseudo-terminal with nothing behind it: a receiver that does not answer.
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const std::string silentPort = ::ptsname(master);
  WriteText(dir_.File("not-a-port"), "");
  ASSERT_EQ(::mkfifo(dir_.File("fifo.pgl").c_str(), 0644), 0);
  WriteText(dir_.File("misspelt.kvs"), "Inicia 1\n' fine so far\nIniciaSerail 100, \"x\", 1\n");
  WriteText(dir_.File("broken.kvs"), "Inicia 1\nDatum 1, 2, \"three\n");
  WriteText(dir_.File("count.kvs"), "Inicia 1\nWait 1\nIniciaSerial 100, \"x\"\n");
  WriteText(dir_.File("type.kvs"), "Inicia 1\nGravaAtrib 1, 2, \"concreto\"\n");
  WriteText(dir_.File("get.kvs"), "Inicia 1\nPegaVersao = 3\n");

  struct Case {
    const char* legend;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    int status;
    std::string says;
  };
  const std::vector<Case> cases = {
      {"not registered",
       {"--duration", "1"},
       {{"KVORA_REGISTRY", dir_.File("empty.reg")}},
       1,
       "is not registered in the hive"},
      {"no such port", {"--port", "/dev/kvora-no-such-port"}, {}, 1, "no such port"},
      {"not a port", {"--port", dir_.File("not-a-port")}, {}, 1, "is not a serial port"},
      {"no answer",
       {"--port", silentPort},
       {},
       1,
       "no receiver answers on " + silentPort + ": no bytes at all from " + silentPort},
      {"no such folder",
       {"--record", dir_.File("none/survey.pgl")},
       {},
       1,
       "the folder " + dir_.File("none") + " does not exist"},
      // The control takes regular files only (a FIFO would have held it for ever).
      {"a FIFO to record into",
       {"--record", dir_.File("fifo.pgl")},
       {},
       1,
       dir_.File("fifo.pgl") + " is a FIFO, not a regular file"},
      {"a device to record into",
       {"--record", "/dev/full"},
       {},
       1,
       "/dev/full is a device or socket, not a regular file"},
      {"misspelt member",
       {"--script", dir_.File("misspelt.kvs")},
       {},
       2,
       "misspelt.kvs:3: the control has no method or property named IniciaSerail"},
      {"broken script",
       {"--script", dir_.File("broken.kvs")},
       {},
       2,
       "broken.kvs:2: Datum, argument 3: a string is not closed"},
      {"argument count",
       {"--script", dir_.File("count.kvs")},
       {},
       2,
       "count.kvs:3: IniciaSerial takes 3 arguments (Elev, Porta, pIntervGrav), not 2"},
      {"argument type",
       {"--script", dir_.File("type.kvs")},
       {},
       2,
       "type.kvs:2: argument 2 (Atributo) of GravaAtrib must be a \"string\""},
      {"method written as a property",
       {"--script", dir_.File("get.kvs")},
       {},
       2,
       "get.kvs:2: PegaVersao is not a property that can be written"},
      {"bad interval", {"--interval", "7"}, {}, 2, "--interval must be one of"},
      {"unknown datum", {"--datum", "Atlantis"}, {}, 2, "unknown datum \"Atlantis\""},
      {"NMEA for a Garmin",
       {"--sensor", "garmin", "--restore-nmea"},
       {},
       2,
       "--restore-nmea: a Garmin receiver cannot be handed back in NMEA by the host"},
  };
  for (const Case& k : cases) {
    std::map<std::string, std::string> env = env_;
    for (const auto& [name, value] : k.env) env[name] = value;
    Process host;
    ASSERT_TRUE(host.Start(HostArgs(k.args), env, dir_.File("host.out"), dir_.File("host.err")));
    EXPECT_EQ(host.Wait(30), k.status) << k.legend;
    const std::string err = ReadText(dir_.File("host.err"));
    EXPECT_NE(err.find(k.says), std::string::npos) << k.legend << ": " << err;
    // A script is checked whole before its first line runs.
    if (k.status == 2) {
      EXPECT_EQ(ReadText(dir_.File("host.out")).find("call"), std::string::npos) << k.legend;
    }
    if (std::string(k.legend) == "not registered") {
      EXPECT_NE(err.find("kvora-regsvr"), std::string::npos) << err;
      EXPECT_NE(err.find("libComKVORAax.so"), std::string::npos) << err;
    }
  }
  ::close(master);
}

// A small file system of its own, unmounted however the test ends.
class SmallDisk {
 public:
  SmallDisk(const std::string& path, const char* size) : path_(path) {
    std::filesystem::create_directories(path);
    const std::string options = std::string("size=") + size;
    if (::mount("tmpfs", path.c_str(), "tmpfs", 0, options.c_str()) == 0) {
      mounted_ = true;
    } else {
      error_ = std::strerror(errno);
    }
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
  bool Mounted() const { return mounted_; }
  const std::string& Error() const { return error_; }
  /// Fills what is left with one file, to the last byte; its size.
  std::size_t Fill(const std::string& name) {
    const int fd =
        ::open((path_ + "/" + name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return 0;
    std::size_t total = 0;
    std::vector<char> block(4096, 'x');
    for (std::size_t n = block.size(); n > 0; n /= 2) {
      for (;;) {
        const ssize_t w = ::write(fd, block.data(), n);
        if (w <= 0) break;
        total += static_cast<std::size_t>(w);
      }
    }
    ::close(fd);
    return total;
  }

 private:
  std::string path_;
  bool mounted_ = false;
  std::string error_;
};

bool OutputHas(const std::string& path, const std::string& text) {
  return ReadText(path).find(text) != std::string::npos;
}

// The disk under every file of the session fills to the edge and is freed again: the failure
// is said at once (an error line naming each file, the reason), writing resumes with whole
// records, the summary names the span lost, and the session exits 1.
TEST_F(HostTest, AFullDiskIsSaidAtOnceAndWritingResumesWithWholeRecords) {
  const std::string small = dir_.File("small");
  SmallDisk disk(small, "384k");
  if (!disk.Mounted()) {
    GTEST_SKIP() << "a tmpfs cannot be mounted here (" << disk.Error()
                 << "); the full-disk test needs root or CAP_SYS_ADMIN";
  }
  env_["KVORA_DATA_DIR"] = small + "/data";
  const std::string survey = small + "/s.pgl", echo = small + "/e.txt";
  const std::string out = dir_.File("host.out");
  Process host;
  ASSERT_TRUE(host.Start(HostArgs({"--record", survey, "--continuous", "--echo-port", "sim",
                                   "--echo-file", echo, "--json"}),
                         env_, out, dir_.File("host.err")));
  ASSERT_TRUE(WaitUntil(20, [&] { return RecordedFixes(out) >= 2; })) << ReadText(out);
  ASSERT_GT(disk.Fill("fill"), 0u);
  ASSERT_TRUE(WaitUntil(5, [&] {
    return OutputHas(out,
                     "survey data file " + survey + " cannot be written (No space left on device)");
  })) << ReadText(out);
  EXPECT_TRUE(WaitUntil(5, [&] { return OutputHas(out, "raw-stream file"); })) << ReadText(out);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  ASSERT_EQ(::unlink((small + "/fill").c_str()), 0);
  ASSERT_TRUE(WaitUntil(5, [&] {
    return OutputHas(out, "survey data file " + survey + " takes records again");
  })) << ReadText(out);
  const std::size_t before = RecordedFixes(out);
  ASSERT_TRUE(WaitUntil(10, [&] { return RecordedFixes(out) >= before + 2; }));
  host.Signal(SIGTERM);
  Result r;
  r.status = host.Wait(15);
  Collect(r);
  EXPECT_EQ(r.status, 1) << r.err;
  ASSERT_FALSE(r.lines.empty());
  const json& summary = r.lines.back()["summary"];
  EXPECT_NE(summary["end"].get<std::string>().find("stopped by SIGTERM"), std::string::npos)
      << summary;
  ASSERT_TRUE(summary.contains("writeFailures")) << summary;
  bool surveyLost = false;
  for (const json& f : summary["writeFailures"]) {
    EXPECT_EQ(f["error"], "No space left on device") << f;
    EXPECT_FALSE(f["stillFailing"].get<bool>()) << f;
    if (f["file"] == "survey") {
      surveyLost = true;
      EXPECT_GE(f["lostSeconds"].get<double>(), 1.0) << f;
      EXPECT_GT(f["to"].get<double>(), f["from"].get<double>()) << f;
    }
  }
  EXPECT_TRUE(surveyLost) << summary;
  EXPECT_NE(r.err.find("cannot be written"), std::string::npos) << r.err;

  // Whole records on either side of the gap, and what came after it.
  std::string dumped;
  EXPECT_EQ(Dump(survey, &dumped), 0) << dumped;
  const Collected c = ReadSurvey(survey);
  EXPECT_TRUE(c.problemOffsets.empty());
  EXPECT_GE(c.Count(recording::RecordKind::kSirf), 8u);
  ExpectEchoFile(ReadText(echo), "1500\n0.00\n", 4, 4.5, 22.0);
  EXPECT_GT(ReadBytes(small + "/data/dados/teste.pgl").size(), 152u);
}

// A service manager's SIGTERM and a lost terminal's SIGHUP end the session with whole files,
// the summary saying which, and an exit status that is not success.
TEST_F(HostTest, SigtermAndSighupAreSaidAndFailTheExitStatus) {
  for (const int signal : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signal);
    Process host;
    const std::string out = dir_.File("host.out");
    ASSERT_TRUE(host.Start(
        HostArgs({"--record", dir_.File("s.pgl"), "--overwrite", "--continuous", "--json"}), env_,
        out, dir_.File("host.err")));
    ASSERT_TRUE(WaitUntil(20, [&] { return RecordedFixes(out) >= 2; })) << ReadText(out);
    host.Signal(signal);
    Result r;
    r.status = host.Wait(15);
    Collect(r);
    EXPECT_EQ(r.status, 128 + signal) << r.err;
    ASSERT_FALSE(r.lines.empty());
    EXPECT_NE(r.lines.back()["summary"]["end"].get<std::string>().find(
                  signal == SIGTERM ? "SIGTERM" : "SIGHUP"),
              std::string::npos)
        << r.lines.back();
    EXPECT_EQ(Dump(dir_.File("s.pgl")), 0);
  }
}

// Forgetting --port records the built-in simulator: every event, the recording's start and end
// and the summary say so; a receiver on a port (kvora-sim here) is not marked.
TEST_F(HostTest, ASimulatedSessionCannotBeMistakenForARealOne) {
  const std::string survey = dir_.File("sim.pgl");
  const Result r = RunHost({"--record", survey, "--duration", "3", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> notes;
  std::size_t events = 0;
  for (const json& j : r.lines) {
    if (j.contains("note")) notes.push_back(j["note"]);
    if (j.contains("event")) {
      ++events;
      EXPECT_EQ(j.value("simulated", false), true) << j;
    }
  }
  EXPECT_GE(events, 2u);
  auto said = [&](const std::string& text) {
    return std::any_of(notes.begin(), notes.end(),
                       [&](const std::string& n) { return n.find(text) != std::string::npos; });
  };
  EXPECT_TRUE(said("SIMULATED receiver: the built-in simulator, not a real device")) << r.out;
  EXPECT_TRUE(said("recording the SIMULATED receiver into " + survey)) << r.out;
  EXPECT_TRUE(said("holds the SIMULATED receiver only")) << r.out;
  EXPECT_EQ(r.lines.back()["summary"].value("simulated", ""), "SIMULATED receiver");

  const std::string port = StartSimulator({"sirf"});
  ASSERT_FALSE(port.empty()) << ReadText(dir_.File("sim.err"));
  const Result real = RunHost({"--port", port, "--duration", "3", "--json"});
  ASSERT_EQ(real.status, 0) << real.err;
  EXPECT_EQ(real.out.find("SIMULATED"), std::string::npos) << real.out;
  EXPECT_EQ(real.out.find("\"simulated\""), std::string::npos);
}

// Base and rover on one laptop: two kvora-host processes on one data folder. The first keeps
// dados/teste.pgl, the second its own raw-stream file beside it, each said; both summaries name
// the file that holds their bytes, and as many bytes as it holds.
TEST_F(HostTest, TwoSessionsOnOneDataFolderKeepTwoRawStreams) {
  Process first, second;
  const std::string out1 = dir_.File("first.out"), out2 = dir_.File("second.out");
  ASSERT_TRUE(first.Start(
      HostArgs({"--record", dir_.File("base.pgl"), "--continuous", "--duration", "6", "--json"}),
      env_, out1, dir_.File("first.err")));
  ASSERT_TRUE(WaitUntil(20, [&] { return RecordedFixes(out1) >= 1; })) << ReadText(out1);
  ASSERT_TRUE(second.Start(HostArgs({"--sensor", "garmin", "--record", dir_.File("rover.pgl"),
                                     "--duration", "4", "--json"}),
                           env_, out2, dir_.File("second.err")));
  Result r1, r2;
  r2.status = second.Wait(30);
  r1.status = first.Wait(30);
  std::istringstream l1(ReadText(out1)), l2(ReadText(out2));
  for (std::string line; std::getline(l1, line);)
    r1.lines.push_back(json::parse(line, nullptr, false));
  for (std::string line; std::getline(l2, line);)
    r2.lines.push_back(json::parse(line, nullptr, false));
  ASSERT_EQ(r1.status, 0) << ReadText(dir_.File("first.err"));
  ASSERT_EQ(r2.status, 0) << ReadText(dir_.File("second.err"));
  const std::string data = env_["KVORA_DATA_DIR"] + "/dados/";
  const json& s1 = r1.lines.back()["summary"];
  const json& s2 = r2.lines.back()["summary"];
  EXPECT_EQ(s1["rawStreamFile"], data + "teste.pgl");
  EXPECT_EQ(s2["rawStreamFile"], data + "teste-2.pgl");
  EXPECT_NE(ReadText(out2).find("another session holds " + data + "teste.pgl"), std::string::npos)
      << ReadText(out2);
  for (const json* s : {&s1, &s2}) {
    const std::vector<std::uint8_t> bytes = ReadBytes((*s)["rawStreamFile"].get<std::string>());
    EXPECT_EQ((*s)["rawStreamFileBytes"].get<std::int64_t>(),
              static_cast<std::int64_t>(bytes.size()));
    EXPECT_GT(bytes.size(), 152u);
    EXPECT_FALSE(s->contains("writeFailures")) << *s;
  }
  // Each raw stream holds its own receiver: SiRF frames in one, Garmin packets in the other.
  const std::vector<std::uint8_t> base = ReadBytes(data + "teste.pgl"),
                                  rover = ReadBytes(data + "teste-2.pgl");
  EXPECT_EQ(recording::DetectStreamFamily(base), recording::StreamFamily::kSirf);
  EXPECT_EQ(recording::DetectStreamFamily(rover), recording::StreamFamily::kGarmin);
}

// The sounder unplugged and plugged back on the same link: announced, its depth shown as stale
// (with its age) while it is away, opened again with the same call, and the echo file goes on
// with whole lines and one header.
TEST_F(HostTest, ASounderPluggedBackIsOpenedAgainAndItsDepthAgesMeanwhile) {
  const std::string link = dir_.File("echo");
  auto startSounder = [&](Process& p) {
    struct stat st {};
    return p.Start({KVORA_SIM, "echo", "--link", link, "--rate", "2"}, env_,
                   dir_.File("echo-sim.out"), dir_.File("echo-sim.err")) &&
           WaitUntil(10, [&] { return ::lstat(link.c_str(), &st) == 0; });
  };
  Process sounder;
  ASSERT_TRUE(startSounder(sounder)) << ReadText(dir_.File("echo-sim.err"));
  const std::string out = dir_.File("host.out"), echo = dir_.File("echo.txt");
  Process host;
  ASSERT_TRUE(host.Start(HostArgs({"--echo-port", link, "--echo-file", echo, "--record",
                                   dir_.File("s.pgl"), "--json", "--duration", "24"}),
                         env_, out, dir_.File("host.err")));
  ASSERT_TRUE(WaitUntil(20, [&] { return OutputHas(out, "\"depthStale\":false"); }))
      << ReadText(out);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  sounder.Signal(SIGTERM);  // unplugged: the node goes
  ASSERT_EQ(sounder.Wait(10), 0);
  ASSERT_TRUE(WaitUntil(10, [&] {
    return OutputHas(out, "the echo sounder has given no depth for");
  })) << ReadText(out);
  Process back;
  ASSERT_TRUE(startSounder(back));  // plugged back: a new node, the same name
  Result r;
  r.status = host.Wait(40);
  back.Signal(SIGTERM);
  back.Wait(10);
  Collect(r);
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> notes;
  for (const json& j : r.lines) {
    if (j.contains("note")) notes.push_back(j["note"]);
  }
  auto said = [&](const std::string& text) {
    return std::any_of(notes.begin(), notes.end(),
                       [&](const std::string& n) { return n.find(text) != std::string::npos; });
  };
  EXPECT_TRUE(said("the echo sounder's port " + link + " has gone (unplugged?)")) << r.out;
  EXPECT_TRUE(said("is back: opening it again")) << r.out;
  EXPECT_TRUE(said("soundings go on into the same echo file")) << r.out;
  EXPECT_TRUE(said("the echo sounder gives depths again")) << r.out;
  EXPECT_EQ(std::count_if(r.lines.begin(), r.lines.end(),
                          [](const json& j) { return j.value("call", "") == "IniciaEcho"; }),
            2);
  // The fixes carry the depth's age: fresh, then stale and growing, then fresh again.
  std::vector<json> fixes = Reports(r, "Sirf", "fix");
  std::string pattern;
  double staleAge = 0;
  for (const json& f : fixes) {
    if (!f.contains("depthStale")) continue;
    const char c = f["depthStale"].get<bool>() ? 's' : 'f';
    if (pattern.empty() || pattern.back() != c) pattern.push_back(c);
    if (c == 's' && !f["depthAgeS"].is_null())
      staleAge = std::max(staleAge, f["depthAgeS"].get<double>());
  }
  // (A first fix may come before the sounder's first depth: none yet, stale as well.)
  EXPECT_NE(pattern.find("fsf"), std::string::npos) << pattern << "\n" << r.out;
  EXPECT_EQ(pattern.back(), 'f') << pattern;
  EXPECT_GT(staleAge, 5.0);
  // One echo file: its header once, whole sounding lines from before and after.
  const std::string text = ReadText(echo);
  ExpectEchoFile(text, "1500\n0.00\n", 10, 4.5, 22.0);
  EXPECT_EQ(text.find("1500\n", 1), std::string::npos) << "a second header";
}

}  // namespace
}  // namespace kvora::e2e
