// kvora-host's --gpsd and --nmea against gpsd's own programs, unchanged: gpspipe -w and Python's
// gps module on the port, gpsd -N reading the NMEA terminal with gpspipe on that gpsd, and the
// survey data file holding every fix while clients come and go (one of them never reading).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "recording/reader.hpp"
#include "tests/e2e/process.hpp"
#include "tests/live/gpsd_clients.hpp"
#include "tests/live/http_client.hpp"

namespace kvora::live {
namespace {

using e2e::FreeLoopbackPort;
using e2e::Process;
using e2e::ReadBytes;
using e2e::ReadText;
using e2e::TempDir;
using e2e::WaitUntil;
using json = nlohmann::json;

using testing::Executable;
using testing::First;
using testing::JsonLines;

// Runs the real host program in a temporary directory and learns all it knows from the JSON lines
// the host prints. SetUp registers the library, StartHost waits until both ports and a first fix
// are known, and StopHost ends the session and returns its summary. Tests that pass other
// arguments start their own process with the same environment.
class HostGnss : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.Path().empty());
    // Registry, data and home all point into the temporary directory, so a run neither reads nor
    // changes the user's own settings.
    env_["KVORA_REGISTRY"] = dir_.File("classes.reg");
    env_["KVORA_DATA_DIR"] = dir_.File("data");
    env_["HOME"] = dir_.Path();
    Process regsvr;
    ASSERT_TRUE(regsvr.Start({KVORA_REGSVR, "--silent", KVORA_LIBRARY}, env_,
                             dir_.File("regsvr.out"), dir_.File("regsvr.err")));
    // Registration must have finished before a host starts, as the host is given the same registry
    // file.
    ASSERT_EQ(regsvr.Wait(30), 0) << ReadText(dir_.File("regsvr.err"));
    link_ = dir_.File("gps0");
  }

  // Starts kvora-host with both outputs; their addresses once it has said them.
  void StartHost(std::vector<std::string> extra = {}) {
    // Port 0 lets the system choose free ports, so that runs side by side do not collide; the host
    // then prints which it got. The duration is only an upper limit in case a test never stops the
    // host.
    std::vector<std::string> args = {KVORA_HOST,
                                     "--gpsd",
                                     "0",
                                     "--nmea",
                                     link_,
                                     "--nmea",
                                     "tcp:0",
                                     "--json",
                                     "--no-status",
                                     "--duration",
                                     "120",
                                     "--record",
                                     dir_.File("survey.pgl")};
    args.insert(args.end(), extra.begin(), extra.end());
    ASSERT_TRUE(host_.Start(args, env_, dir_.File("host.out"), dir_.File("host.err")));
    // The output file is read anew at each try until the line with the addresses is there.
    ASSERT_TRUE(WaitUntil(20, [&] {
      for (const json& j : Lines()) {
        if (j.contains("gpsd")) {
          const std::string g = j["gpsd"];
          gpsdPort_ = std::stoi(g.substr(g.rfind(':') + 1));
          for (const json& n : j["nmea"]) {
            const std::string t = n;
            // The list also names the terminal's path, which has no port and is passed over.
            if (t.starts_with("tcp:")) nmeaPort_ = std::stoi(t.substr(t.rfind(':') + 1));
          }
          return true;
        }
      }
      return false;
    })) << ReadText(dir_.File("host.err"));
    ASSERT_GT(gpsdPort_, 0);
    ASSERT_GT(nmeaPort_, 0);
    // The first fix, so that clients have something to see at once.
    ASSERT_TRUE(WaitUntil(30, [&] { return !FixLines().empty(); }))
        << ReadText(dir_.File("host.err"));
  }

  // Ends the session as Ctrl-C does; its closing summary.
  json StopHost() {
    // The host has to end by itself with status 0 after the signal; the summary is looked up only
    // then, because it is the closing line.
    host_.Signal(SIGINT);
    EXPECT_EQ(host_.Wait(30), 0) << ReadText(dir_.File("host.err"));
    for (const json& j : Lines()) {
      if (j.contains("summary")) return j["summary"];
    }
    // A null value tells the caller that no summary was printed.
    return json();
  }

  // Reading while the host writes may catch half a line. That is no valid JSON yet, so JsonLines
  // leaves it out, and the next call finds it whole.
  std::vector<json> Lines() const { return JsonLines(ReadText(dir_.File("host.out"))); }
  std::vector<json> FixLines() const {
    std::vector<json> out;
    for (json& j : Lines()) {
      if (j.value("report", "") == "fix") out.push_back(std::move(j));
    }
    return out;
  }
  std::string Port() const { return std::to_string(gpsdPort_); }

  // Members are destroyed in reverse order, so the host process object goes before the directory
  // that holds its files.
  TempDir dir_;
  std::map<std::string, std::string> env_;
  std::string link_;
  Process host_;
  int gpsdPort_ = 0, nmeaPort_ = 0;
};

class HostGnssSensors : public HostGnss, public ::testing::WithParamInterface<const char*> {};

TEST_P(HostGnssSensors, GpspipeAndPythonSeeTheFixWithMotion) {
  if (!Executable(KVORA_GPSPIPE)) GTEST_SKIP() << KVORA_GPSPIPE << " missing (gpsd-clients)";
  // The parameter is both the value of --sensor and the switch for what is expected: driver name,
  // error estimate and dilutions differ between the two receivers.
  const bool garmin = std::string_view(GetParam()) == "garmin";
  StartHost({"--sensor", GetParam()});
  // The simulators move: speed and course come with the second fix.
  ASSERT_TRUE(WaitUntil(10, [&] { return FixLines().size() >= 3; }));
  Process pipe;
  // With -n 10 gpspipe ends by itself after ten lines, so its exit status can be checked and no
  // signal is needed.
  ASSERT_TRUE(pipe.Start({KVORA_GPSPIPE, "-w", "-n", "10", "127.0.0.1:" + Port()}, {},
                         dir_.File("pipe.out"), dir_.File("pipe.err")));
  ASSERT_EQ(pipe.Wait(30), 0) << ReadText(dir_.File("pipe.err"));
  const std::vector<json> lines = JsonLines(ReadText(dir_.File("pipe.out")));
  const json* devices = First(lines, "DEVICES", 0);
  ASSERT_TRUE(devices) << ReadText(dir_.File("pipe.out"));
  std::string serialPort;
  for (const json& j : Lines()) {
    // The host logs its calls, and the second argument of this one is the serial port it opened.
    // The gpsd output must name that same device.
    if (j.value("call", "") == "IniciaSerial") serialPort = j["args"][1];
  }
  EXPECT_EQ((*devices)["devices"][0]["path"], serialPort);
  EXPECT_EQ((*devices)["devices"][0]["driver"], garmin ? "Garmin binary" : "SiRF binary");
  // The first lines may come before a full report, so the search passes over every TPV that is not
  // 3D or lacks one of these members.
  const json* tpv = First(lines, "TPV", 3, {"speed", "track", "altMSL", "climb"});
  ASSERT_TRUE(tpv) << ReadText(dir_.File("pipe.out"));
  EXPECT_NEAR((*tpv)["lat"].get<double>(), -22.87, 0.05);
  EXPECT_NEAR((*tpv)["lon"].get<double>(), -43.16, 0.05);
  EXPECT_LT((*tpv)["speed"].get<double>(), 10.0);
  if (garmin) {
    EXPECT_TRUE(tpv->contains("eph")) << tpv->dump();  // the receiver's own estimate
  }
  // SiRF's HDOP and the list's geometry give the dilutions; Garmin's events carry neither.
  const json* sky = First(lines, "SKY", 0);
  ASSERT_TRUE(sky) << ReadText(dir_.File("pipe.out"));
  EXPECT_FALSE((*sky)["satellites"].empty());
  EXPECT_EQ(sky->contains("hdop"), !garmin) << sky->dump();
  EXPECT_EQ(sky->contains("pdop"), !garmin) << sky->dump();

  // Python is optional: without it only this part is left out and the checks on gpspipe still
  // count.
  if (Executable(KVORA_PYTHON3)) {
    // The script ends with status 0 at the first 3D report that has a speed. If none comes it
    // keeps reading, and the wait below runs out.
    const std::string script =
        "import gps, sys\n"
        "s = gps.gps(host='127.0.0.1', port=" +
        Port() +
        ", mode=gps.WATCH_ENABLE | gps.WATCH_JSON)\n"
        "for r in s:\n"
        "    if r['class'] == 'TPV' and r.get('mode', 0) == 3 and 'speed' in r:\n"
        "        print('fix %d %.4f %.4f %.2f' % (s.fix.mode, r.lat, r.lon, r.speed))\n"
        "        sys.exit(0)\n";
    e2e::WriteText(dir_.File("client.py"), script);
    Process py;
    ASSERT_TRUE(py.Start({KVORA_PYTHON3, dir_.File("client.py")}, {}, dir_.File("py.out"),
                         dir_.File("py.err")));
    ASSERT_EQ(py.Wait(30), 0) << ReadText(dir_.File("py.err"));
    EXPECT_NE(ReadText(dir_.File("py.out")).find("fix 3 -22.8"), std::string::npos)
        << ReadText(dir_.File("py.out"));
  }
  const json summary = StopHost();
  // The default of -1 makes a missing member fail the check instead of passing for zero.
  EXPECT_EQ(summary.value("overdue", -1), 0) << summary.dump();
  // The terminal's link goes with the session.
  EXPECT_NE(::access(link_.c_str(), F_OK), 0);
}

INSTANTIATE_TEST_SUITE_P(Receivers, HostGnssSensors, ::testing::Values("sirf", "garmin"));

TEST_F(HostGnss, GpsdReadsTheNmeaTerminal) {
  if (!Executable(KVORA_GPSD) || !Executable(KVORA_GPSPIPE)) GTEST_SKIP() << "gpsd missing";
  StartHost();
  const int free = FreeLoopbackPort();
  ASSERT_GT(free, 0);
  const std::string port = std::to_string(free);
  Process gpsd;
  // With -N gpsd stays in the foreground, so this process object can stop it; -n makes it read
  // before any client asks, and -b keeps it from writing to the terminal. The control socket goes
  // to the temporary directory so that a gpsd of the system is not disturbed.
  ASSERT_TRUE(
      gpsd.Start({KVORA_GPSD, "-N", "-n", "-b", "-S", port, "-F", dir_.File("gpsd.sock"), link_},
                 {}, dir_.File("gpsd.out"), dir_.File("gpsd.err")));
  // Gives gpsd time to open its port, since gpspipe would fail if it connected too early.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  Process pipe;
  ASSERT_TRUE(pipe.Start({KVORA_GPSPIPE, "-w", "-n", "30", "127.0.0.1:" + port}, {},
                         dir_.File("pipe.out"), dir_.File("pipe.err")));
  EXPECT_EQ(pipe.Wait(40), 0) << ReadText(dir_.File("pipe.err")) << ReadText(dir_.File("gpsd.err"));
  const std::vector<json> lines = JsonLines(ReadText(dir_.File("pipe.out")));
  // Both heights are demanded because GGA carries the height above sea and the geoid separation,
  // and gpsd needs both to give the ellipsoid height.
  const json* tpv = First(lines, "TPV", 3, {"speed", "altHAE", "altMSL"});
  ASSERT_TRUE(tpv) << ReadText(dir_.File("pipe.out")) << ReadText(dir_.File("gpsd.err"));
  EXPECT_NEAR((*tpv)["lat"].get<double>(), -22.87, 0.05);
  EXPECT_NEAR((*tpv)["lon"].get<double>(), -43.16, 0.05);
  // The same fix as the host's own line at that second: gpsd read our GGA right.
  const std::string when = (*tpv)["time"];
  bool matched = false;
  for (const json& f : FixLines()) {
    // The first 19 characters run from the year to the whole second, as in 2026-01-01T00:00:00, so
    // differing fractions do not matter.
    if (f.value("utc", "").substr(0, 19) == when.substr(0, 19)) {
      matched = true;
      // X is the latitude and Y the longitude in millionths of a degree: -22870012 stands for
      // -22.870012. The tolerance of two such units, about 0.2 m, leaves room for rounding on the
      // way through NMEA.
      EXPECT_NEAR((*tpv)["lat"].get<double>(), f["X"].get<double>() / 1e6, 2e-6);
      EXPECT_NEAR((*tpv)["lon"].get<double>(), f["Y"].get<double>() / 1e6, 2e-6);
    }
  }
  // Without this check the test would pass with no comparison made, should no second agree.
  EXPECT_TRUE(matched) << when;
  // gpsd is stopped first, while the terminal it reads still exists.
  gpsd.Signal(SIGTERM);
  gpsd.Wait(10);
  StopHost();
}

// What the command line cannot mean is refused before anything starts (2), a port another
// program holds when the session starts (1).
TEST_F(HostGnss, BadOutputsAreRefused) {
  // Holds a port for the whole test so that the last case finds it taken. Binding to port 0 lets
  // the system choose, and getsockname then tells the number.
  const int held = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(held, 1), 0);
  ASSERT_EQ(::getsockname(held, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const std::string busy = std::to_string(ntohs(a.sin_port));
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string says;
  };
  // The text is checked as well as the status, because many mistakes share the status 2 and only
  // the message shows that the right one was found.
  const Case cases[] = {
      {{"--gpsd", "0.0.0.0:2947"}, 2, "add --gpsd-public to mean it"},
      {{"--gpsd-public"}, 2, "--gpsd-public goes with --gpsd"},
      {{"--nmea", "tcp:0.0.0.0:10110"}, 2, "add --nmea-public to mean it"},
      {{"--nmea", "tcp:"}, 2, "--nmea tcp:"},
      {{"--nmea", dir_.File("a"), "--nmea", dir_.File("b")}, 2, "one path and one tcp:"},
      {{"--nmea-public"}, 2, "--nmea-public goes with --nmea tcp:"},
      {{"--gpsd", busy, "--duration", "5"}, 1, "--gpsd: "},
  };
  for (const Case& c : cases) {
    // Names the arguments in a failure message, which otherwise would not tell the cases apart.
    SCOPED_TRACE(c.args.front() + " " + c.args.back());
    std::vector<std::string> args = {KVORA_HOST, "--no-status"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Process p;
    ASSERT_TRUE(p.Start(args, env_, dir_.File("bad.out"), dir_.File("bad.err")));
    EXPECT_EQ(p.Wait(30), c.status) << ReadText(dir_.File("bad.err"));
    EXPECT_NE(ReadText(dir_.File("bad.err")).find(c.says), std::string::npos)
        << ReadText(dir_.File("bad.err"));
  }
  ::close(held);
}

// Slow, short-lived and silent clients all press on the outputs at once, and the survey file is
// then compared with the fixes the host printed. The outputs must not cost the recording a single
// fix.
TEST_F(HostGnss, RecordingHoldsEveryFixWhileClientsComeAndGo) {
  StartHost();
  std::atomic<bool> stop{false};
  std::atomic<int> greeted{0};
  // One client that asks for everything and never reads, with the smallest buffer it can have.
  testing::Connection stalled(gpsdPort_, 1024);
  // Nothing is read from this connection afterwards, so its data piles up on the host's side until
  // the host deals with it.
  ASSERT_TRUE(stalled.Send("?WATCH={\"enable\":true,\"json\":true,\"nmea\":true};\n"));
  std::vector<std::thread> clients;
  for (int i = 0; i < 8; ++i) {
    // The number is captured by value, since the loop changes it while the threads run; the flag
    // and the counter are shared and therefore atomic.
    clients.emplace_back([&, i] {
      while (!stop) {
        // Even numbers go to the gpsd port and odd ones to the NMEA port, four threads each, with
        // a new connection every round.
        testing::Connection c(i % 2 == 0 ? gpsdPort_ : nmeaPort_);
        if (i % 2 == 0) {
          if (c.Read(1.0, "\n").find("\"VERSION\"") != std::string::npos) ++greeted;
          c.Send("?WATCH={\"enable\":true,\"json\":true};?POLL;?DEVICES;\n");
        }
        // Reading times run from 0.3 s to 1.0 s, so the clients leave at scattered moments and not
        // all together.
        c.Read(0.3 + 0.1 * i);
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(8));
  stop = true;
  // The threads use local variables of this test, so they must have ended before it goes on to
  // tear down the session.
  for (std::thread& t : clients) t.join();
  stalled.Close();
  // The host runs on for 2 s without clients, so the file also covers the time after they have
  // left.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const json summary = StopHost();
  // Four threads count greetings, so more than 8 means over two rounds each on average and shows
  // that clients really came and went.
  EXPECT_GT(greeted.load(), 8);
  EXPECT_EQ(summary.value("overdue", -1), 0) << summary.dump();
  EXPECT_EQ(summary.value("noData", -1), 0) << summary.dump();

  // Every fix the host reported is in the file, in order, and nothing else is amiss there.
  std::vector<std::pair<int, int>> reported;
  for (const json& f : FixLines()) reported.emplace_back(f["WN"].get<int>(), f["TOW"].get<int>());
  // Gathers week and second of each navigation message in file order and counts whatever the
  // reader objects to.
  struct Collected final : recording::RecordVisitor {
    std::vector<std::pair<int, int>> navigation;
    int problems = 0, badChecksums = 0;
    void OnRecord(const recording::Record& r) override {
      if (r.kind != recording::RecordKind::kSirf) return;
      if (!r.sirf.checksumOk) ++badChecksums;
      if (r.sirf.hasNavigation) {
        // Weeks are compared modulo 1024, the range of the ten-bit GPS week, because the two sides
        // may count differently: 2400 and 352 are the same week here. The reported weeks are
        // reduced likewise below.
        navigation.emplace_back(r.sirf.navigation.week % 1024,
                                static_cast<int>(r.sirf.navigation.timeOfWeek));
      }
    }
    void OnProblem(const recording::Problem&) override { ++problems; }
  } file;
  const std::vector<std::uint8_t> bytes = ReadBytes(dir_.File("survey.pgl"));
  recording::ReadSurveyDataFile(bytes, file);
  EXPECT_EQ(file.problems, 0);
  EXPECT_EQ(file.badChecksums, 0);
  // Two empty lists would be equal as well, so a fair number of fixes is required before the
  // comparison means anything.
  ASSERT_GT(reported.size(), 10u);
  for (auto& [week, tow] : reported) week %= 1024;
  // Comparing whole lists catches a lost fix, a doubled one and a wrong order alike.
  EXPECT_EQ(file.navigation, reported);
}

}  // namespace
}  // namespace kvora::live
