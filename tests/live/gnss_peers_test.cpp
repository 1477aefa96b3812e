// The outputs against gpsd's own programs, unchanged: gpspipe and Python's gps module on the
// gpsd-protocol port, gpsd itself reading the NMEA terminal (and gpspipe on that gpsd), cgps in
// tmux. A thread plays the host's part, handing the outputs a SiRF session's events: a fix and
// a satellite list every 100 ms, the fixes one second of GPS time apart, moving north-east.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "live/gnss_outputs.hpp"
#include "tests/e2e/process.hpp"
#include "tests/live/gnss_events.hpp"
#include "tests/live/gpsd_clients.hpp"

namespace kvora::live {
namespace {

using e2e::FreeLoopbackPort;
using e2e::Process;
using e2e::ReadText;
using e2e::TempDir;
using e2e::WaitUntil;
using json = nlohmann::json;

using testing::Executable;
using testing::First;
using testing::JsonLines;

// Each test gets its own running outputs and its own feeder thread, so events keep arriving while
// the client program connects, reads and exits. The test body never feeds events itself; it only
// asks the outputs for their ports and examines what the client wrote into the temporary folder.
class GnssPeers : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.Path().empty());
    link_ = dir_.File("nmea");
    GnssOutputsOptions o;
    // Port 0 lets the system pick a free port, so the number is known only after Start and is read
    // back through Port() and TcpPort().
    o.gpsdListen = "127.0.0.1:0";
    o.nmea.push_back(NmeaTarget{false, link_, ""});
    o.nmea.push_back(NmeaTarget{true, "", "127.0.0.1:0"});
    o.release = "kvora-host test";
    std::string error;
    ASSERT_TRUE(outputs_.Start(o, error)) << error;
    // Handed over before the feeder thread exists, so this call cannot overlap an OnEvent. The
    // path is only a name to look for in DEVICES.
    outputs_.OnReceiver("/dev/ttyUSB7", 1, 38400, 1.0);
    feeder_ = std::thread([this] {
      host::FormatContext c;
      // GPS time starts at the present and gains a second per 100 ms pass, so it runs ahead of the
      // clock: ten seconds of test are about a hundred of GPS time.
      std::int64_t g = testing::GpsSecondsNow();
      testing::Place p;
      while (!stop_) {
        // 1.5 m/s towards 60 degrees, as the simulator moves.
        p.latDeg += 0.75 / 6378137.0 * 180.0 / M_PI;
        // 0.75 m north and 1.299 m east are 1.5 m times the cosine and sine of 60 degrees. The
        // cosine of the latitude is needed because a degree of longitude shortens away from the
        // equator; without it the course would miss 60.
        p.lonDeg += 1.299 / (6378137.0 * std::cos(p.latDeg * M_PI / 180.0)) * 180.0 / M_PI;
        outputs_.OnEvent(testing::SirfFix(++g, p), c);
        outputs_.OnEvent(testing::SatelliteList(testing::SixSatellites()), c);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
  }
  void TearDown() override {
    // The feeder must be stopped and joined before the outputs stop, or it could hand an event to
    // outputs already stopped. The joinable check covers a SetUp that failed before starting the
    // thread, since TearDown runs then too.
    stop_ = true;
    if (feeder_.joinable()) feeder_.join();
    outputs_.Stop();
  }
  int GpsdPortNumber() { return outputs_.Gpsd()->Port(); }

  // Declared first and so destroyed last: the link lies in this folder, which has to outlast the
  // outputs.
  TempDir dir_;
  std::string link_;
  GnssOutputs outputs_;
  std::atomic<bool> stop_{false};
  std::thread feeder_;
};

TEST_F(GnssPeers, GpspipeSeesVersionWatchTpvAndSky) {
  if (!Executable(KVORA_GPSPIPE)) GTEST_SKIP() << KVORA_GPSPIPE << " missing (gpsd-clients)";
  Process p;
  // -n 12 makes gpspipe leave by itself after twelve messages, which is what lets Wait return 0.
  ASSERT_TRUE(
      p.Start({KVORA_GPSPIPE, "-w", "-n", "12", "127.0.0.1:" + std::to_string(GpsdPortNumber())},
              {}, dir_.File("pipe.out"), dir_.File("pipe.err")));
  ASSERT_EQ(p.Wait(20), 0) << ReadText(dir_.File("pipe.err"));
  const std::vector<json> lines = JsonLines(ReadText(dir_.File("pipe.out")));
  ASSERT_TRUE(First(lines, "VERSION"));
  ASSERT_TRUE(First(lines, "DEVICES"));
  EXPECT_EQ((*First(lines, "DEVICES"))["devices"][0]["path"], "/dev/ttyUSB7");
  ASSERT_TRUE(First(lines, "WATCH"));
  const json* tpv = First(lines, "TPV", 3);
  ASSERT_TRUE(tpv) << ReadText(dir_.File("pipe.out"));
  // The position drifts during the test. Latitude gains about 0.0000067 degrees a fix, so 0.01
  // allows nearly 1,500 fixes, about two and a half minutes at ten a second.
  EXPECT_NEAR((*tpv)["lat"].get<double>(), -22.87, 0.01);
  EXPECT_NEAR((*tpv)["speed"].get<double>(), 1.5, 0.15);
  EXPECT_NEAR((*tpv)["track"].get<double>(), 60.0, 5.0);
  const json* sky = First(lines, "SKY");
  ASSERT_TRUE(sky);
  // The list holds unused satellites too, including the one below the horizon at -3 degrees.
  EXPECT_EQ((*sky)["satellites"].size(), 6u);
}

TEST_F(GnssPeers, PythonGpsModuleReadsTheFix) {
  if (!Executable(KVORA_PYTHON3)) GTEST_SKIP() << KVORA_PYTHON3 << " missing";
  // The script exits with 0 only once it has seen both a 3D TPV and a SKY, in either order. If one
  // never comes it reads on, and the wait below fails.
  const std::string script =
      "import gps, sys\n"
      "s = gps.gps(host='127.0.0.1', port=" +
      std::to_string(GpsdPortNumber()) +
      ", mode=gps.WATCH_ENABLE | gps.WATCH_JSON)\n"
      "seen = set()\n"
      "for r in s:\n"
      "    if r['class'] == 'TPV' and r.get('mode', 0) == 3:\n"
      "        print('TPV %.6f %.6f %.2f %.1f %.1f' % (r.lat, r.lon, r.speed, r.track, r.altMSL))\n"
      "        seen.add('TPV')\n"
      "    if r['class'] == 'SKY':\n"
      "        print('SKY %d %d %.1f' % (len(r.satellites), sum(1 for x in r.satellites if "
      "x.used), r.hdop))\n"
      "        seen.add('SKY')\n"
      "    if seen == {'TPV', 'SKY'}:\n"
      "        print('fix %d' % s.fix.mode)\n"
      "        sys.exit(0)\n";
  const std::string file = dir_.File("client.py");
  e2e::WriteText(file, script);
  Process p;
  ASSERT_TRUE(p.Start({KVORA_PYTHON3, file}, {}, dir_.File("py.out"), dir_.File("py.err")));
  ASSERT_EQ(p.Wait(30), 0) << ReadText(dir_.File("py.err"));
  const std::string out = ReadText(dir_.File("py.out"));
  EXPECT_NE(out.find("TPV -22.8"), std::string::npos) << out;
  // Six satellites, four of them used, and the HDOP of 1.2 from SirfFix's default of 12 tenths.
  EXPECT_NE(out.find("SKY 6 4 1.2"), std::string::npos) << out;
  EXPECT_NE(out.find("fix 3"), std::string::npos) << out;
}

TEST_F(GnssPeers, GpsdReadsTheNmeaTerminal) {
  if (!Executable(KVORA_GPSD) || !Executable(KVORA_GPSPIPE)) GTEST_SKIP() << "gpsd missing";
  struct stat st {};
  // lstat looks at the link itself; stat would follow it to the terminal and S_ISLNK could not
  // hold.
  ASSERT_EQ(::lstat(link_.c_str(), &st), 0);
  ASSERT_TRUE(S_ISLNK(st.st_mode));
  const int free = FreeLoopbackPort();
  ASSERT_GT(free, 0);
  const std::string port = std::to_string(free);
  Process gpsd;
  // -N keeps gpsd in the foreground, so the SIGTERM below reaches it; -n makes it read the
  // terminal without waiting for a client, and -b keeps it from writing to the device.
  ASSERT_TRUE(
      gpsd.Start({KVORA_GPSD, "-N", "-n", "-b", "-S", port, "-F", dir_.File("gpsd.sock"), link_},
                 {}, dir_.File("gpsd.out"), dir_.File("gpsd.err")));
  // Gives gpsd time to open its port before gpspipe tries to connect.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  Process p;
  ASSERT_TRUE(p.Start({KVORA_GPSPIPE, "-w", "-n", "40", "127.0.0.1:" + port}, {},
                      dir_.File("pipe.out"), dir_.File("pipe.err")));
  EXPECT_EQ(p.Wait(30), 0) << ReadText(dir_.File("pipe.err")) << ReadText(dir_.File("gpsd.err"));
  const std::vector<json> lines = JsonLines(ReadText(dir_.File("pipe.out")));
  // gpsd sends a TPV for each part of the cycle; the one after GGA and RMC has it all.
  const json* tpv = First(lines, "TPV", 3, {"speed"});
  ASSERT_TRUE(tpv) << ReadText(dir_.File("pipe.out")) << ReadText(dir_.File("gpsd.err"));
  ASSERT_TRUE(tpv->contains("altHAE") && tpv->contains("track")) << tpv->dump();
  EXPECT_NE((*tpv)["device"].get<std::string>().find("nmea"), std::string::npos);
  EXPECT_NEAR((*tpv)["lat"].get<double>(), -22.87, 0.01);
  // Longitude moves faster, about 0.0000127 degrees a fix, and would leave this tolerance after
  // some 790 fixes, near 80 seconds.
  EXPECT_NEAR((*tpv)["lon"].get<double>(), -43.16, 0.01);
  // gpsd's heights from GGA: above sea level and the separation we sent.
  EXPECT_NEAR((*tpv)["altHAE"].get<double>(), 12.5, 0.2);
  EXPECT_NEAR((*tpv)["speed"].get<double>(), 1.5, 0.15);
  EXPECT_NEAR((*tpv)["track"].get<double>(), 60.0, 5.0);
  // The last sky: gpsd's first may come before it has read a whole GSA.
  const json* sky = nullptr;
  // The loop variable is a reference, so the pointer kept is into lines and stays valid after the
  // loop.
  for (const json& j : lines) sky = j.value("class", "") == "SKY" ? &j : sky;
  ASSERT_TRUE(sky);
  int used = 0;
  for (const json& s : (*sky)["satellites"]) used += s.value("used", false) ? 1 : 0;
  EXPECT_EQ(used, 4) << sky->dump();
  gpsd.Signal(SIGTERM);
  gpsd.Wait(10);
}

TEST_F(GnssPeers, NmeaOverTcp) {
  if (!Executable(KVORA_GPSPIPE)) GTEST_SKIP() << "gpspipe missing";
  // gpspipe -r asks a gpsd for NMEA; the plain TCP stream needs no request: read it raw.
  const int port = outputs_.Nmea()->TcpPort();
  Process p;
  // Bash opens the socket itself and sends nothing. head ends at 2000 bytes and timeout after two
  // seconds, so the exit status may differ and is not checked.
  ASSERT_TRUE(p.Start({"/usr/bin/timeout", "2", "/bin/bash", "-c",
                       "exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(port) + "; head -c 2000 <&3"},
                      {}, dir_.File("tcp.out"), dir_.File("tcp.err")));
  p.Wait(10);
  const std::string got = ReadText(dir_.File("tcp.out"));
  for (const char* s : {"$GPGGA,", "$GPGSA,", "$GPGSV,", "$GPRMC,", "$GPVTG,", "$GPZDA,"}) {
    EXPECT_NE(got.find(s), std::string::npos) << s << " in " << got;
  }
}

TEST_F(GnssPeers, CgpsInTmuxShowsTheFix) {
  if (!Executable(KVORA_CGPS) || !Executable(KVORA_TMUX)) GTEST_SKIP() << "cgps or tmux missing";
  const std::string session = "kvora-cgps-" + std::to_string(::getpid());
  // A socket of its own gives this test a separate tmux server, so kill-server below cannot end
  // anybody's other sessions.
  const std::string socket = dir_.File("tmux.sock");
  Process start;
  // A detached session has no terminal to take its size from, hence -x and -y. With -d the command
  // returns at once while cgps runs on in the pane.
  ASSERT_TRUE(start.Start(
      {KVORA_TMUX, "-S", socket, "new-session", "-d", "-s", session, "-x", "100", "-y", "30",
       std::string(KVORA_CGPS) + " -s 127.0.0.1:" + std::to_string(GpsdPortNumber())},
      {{"TERM", "xterm"}}, dir_.File("tmux.out"), dir_.File("tmux.err")));
  ASSERT_EQ(start.Wait(10), 0) << ReadText(dir_.File("tmux.err"));
  std::string screen;
  // The result is not checked here, so a timeout still reaches kill-server; the last screen
  // captured is judged afterwards. The latitude is sought without its sign, the hemisphere being
  // shown as the letter S.
  WaitUntil(15, [&] {
    Process cap;
    cap.Start({KVORA_TMUX, "-S", socket, "capture-pane", "-p", "-t", session}, {},
              dir_.File("pane.txt"), dir_.File("pane.err"));
    cap.Wait(5);
    screen = ReadText(dir_.File("pane.txt"));
    return screen.find("3D FIX") != std::string::npos && screen.find(" S ") != std::string::npos &&
           screen.find("22.8") != std::string::npos;
  });
  Process kill;
  kill.Start({KVORA_TMUX, "-S", socket, "kill-server"}, {}, dir_.File("k.out"), dir_.File("k.err"));
  kill.Wait(5);
  EXPECT_NE(screen.find("3D FIX"), std::string::npos) << screen;
  EXPECT_NE(screen.find("22.8"), std::string::npos) << screen;
}

}  // namespace
}  // namespace kvora::live
