// The pseudo-terminal wrapper: output pacing and splitting in simulated time, then a few
// short runs over real pseudo-terminals.
#include "sim/simulator.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "sim/echo_model.hpp"
#include "sim/file_writer.hpp"
#include "sim/garmin_model.hpp"
#include "sim/sirf_model.hpp"
#include "tests/sim/wire.hpp"

namespace kvora::sim {
namespace {

using test::Bytes;

TEST(OutputPacer, SplitsIntoOrderedPiecesWithinBoundedGaps) {
  FaultPlan plan;
  plan.splitMaxPieceBytes = 40;
  plan.splitMaxGapMs = 20;
  Rng rng(7);
  OutputPacer pacer;
  Bytes in;
  for (int chunk = 0; chunk < 3; ++chunk) {
    Bytes bytes(500);
    for (std::size_t i = 0; i < bytes.size(); ++i)
      bytes[i] = static_cast<std::uint8_t>(i * 7 + chunk);
    ASSERT_TRUE(pacer.Push(bytes, chunk * 1000, true, plan, rng));
    in.insert(in.end(), bytes.begin(), bytes.end());
  }
  Bytes out;
  int pieces = 0;
  std::int64_t lastMs = 0;
  for (std::int64_t t = 0; t < 10000 && pacer.PendingBytes() > 0; ++t) {
    for (auto due = pacer.Due(t); !due.empty(); due = pacer.Due(t)) {
      EXPECT_LE(due.size(), 40u);
      out.insert(out.end(), due.begin(), due.end());
      pacer.Consume(due.size());
      ++pieces;
      lastMs = t;
    }
  }
  EXPECT_EQ(out, in);
  EXPECT_GE(pieces, 3 * 500 / 40);
  EXPECT_LT(lastMs, 2000 + 500 * 20);  // a piece waits at most its own gap
  EXPECT_GT(lastMs, 2000);

  // Unsplit output is one piece, due at once; what does not fit is refused whole.
  OutputPacer plain;
  const Bytes chunk(1000, 0x55);
  ASSERT_TRUE(plain.Push(chunk, 5, false, plan, rng));
  EXPECT_EQ(plain.Due(5).size(), 1000u);
  EXPECT_TRUE(plain.Due(4).empty());
  const Bytes huge(kPacerBytes, 0xAA);
  EXPECT_FALSE(plain.Push(huge, 5, false, plan, rng));
  EXPECT_EQ(plain.PendingBytes(), 1000u);
}

TEST(PtyDevice, SeesItsClientComeAndGo) {
  PtyDevice pty;
  std::string error;
  ASSERT_TRUE(pty.Open(error)) << error;
  EXPECT_FALSE(pty.ClientConnected());
  const int client = ::open(pty.SlaveName().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(client, 0);
  EXPECT_TRUE(pty.ClientConnected());
  const Bytes hello = {0x10, 0x03, '\r', '\n', 0x00, 0xA0};  // raw both ways
  EXPECT_EQ(pty.Write(hello), hello.size());
  std::uint8_t buffer[16];
  pollfd p{client, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 1000), 1);
  ASSERT_EQ(::read(client, buffer, sizeof buffer), static_cast<ssize_t>(hello.size()));
  EXPECT_EQ(Bytes(buffer, buffer + hello.size()), hello);
  ASSERT_EQ(::write(client, "abc", 3), 3);
  EXPECT_TRUE(pty.WaitForInput(1000));
  EXPECT_EQ(pty.Read(buffer), 3u);
  termios t{};
  ASSERT_EQ(tcgetattr(client, &t), 0);
  cfsetospeed(&t, B38400);
  cfsetispeed(&t, B38400);
  ASSERT_EQ(tcsetattr(client, TCSANOW, &t), 0);
  EXPECT_EQ(pty.ClientBaudRate(), 38400);
  ::close(client);
  EXPECT_FALSE(pty.ClientConnected());
}

class TempDir {
 public:
  TempDir() {
    char name[] = "/tmp/kvora-sim-test-XXXXXX";
    path_ = ::mkdtemp(name);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string Path(const char* leaf) const { return path_ + "/" + leaf; }

 private:
  std::string path_;
};

// Reads what the line brings for `ms` milliseconds of real time.
Bytes ReadFor(int fd, int ms) {
  Bytes got;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    if ((p.revents & POLLIN) == 0) break;
    std::uint8_t buffer[4096];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    got.insert(got.end(), buffer, buffer + n);
  }
  return got;
}

TEST(Simulator, SirfReceiverOverARealPseudoTerminal) {
  TempDir dir;
  const std::string link = dir.Path("gps");
  BackgroundSimulator sim;
  std::string error;
  ASSERT_TRUE(
      sim.Start(std::make_unique<SirfReceiverModel>(SirfSettings{}), RunOptions{}, error, link))
      << error;
  EXPECT_EQ(std::filesystem::read_symlink(link), sim.SlaveName());

  const int fd = ::open(link.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(fd, 0);
  const auto lines = test::ScanNmea(ReadFor(fd, 1200));
  ASSERT_GE(lines.size(), 3u);  // a second of $GPGGA, $GPGSA, $GPRMC
  for (const auto& l : lines) EXPECT_TRUE(l.checksumOk) << l.text;

  const std::string_view sentence = "$PSRF100,0,38400,8,1,0*3C\r\n";
  ASSERT_EQ(::write(fd, sentence.data(), sentence.size()), static_cast<ssize_t>(sentence.size()));
  ReadFor(fd, 100);
  const std::uint8_t poll[] = {0xA0, 0xA2, 0x00, 0x02, 0x84, 0x00, 0x00, 0x84, 0xB0, 0xB3};
  ASSERT_EQ(::write(fd, poll, sizeof poll), static_cast<ssize_t>(sizeof poll));
  const test::SirfScan scan = test::ScanSirf(ReadFor(fd, 300));
  bool version = false;
  for (const auto& m : scan.messages) {
    version = version || (m.payload.size() == 21 && m.payload[0] == 0x06 && m.checksumOk);
  }
  EXPECT_TRUE(version);
  ::close(fd);

  EXPECT_EQ(sim.Stop(), RunEnd::kStopped);
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(link)));
}

TEST(Simulator, RunsEndByDurationOrByTheDeviceVanishing) {
  {
    BackgroundSimulator sim;
    RunOptions options;
    options.durationMs = 100;
    std::string error;
    ASSERT_TRUE(sim.Start(std::make_unique<SirfReceiverModel>(SirfSettings{}), options, error));
    for (int i = 0; i < 200 && sim.Running(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(sim.Stop(), RunEnd::kDurationElapsed);
  }
  BackgroundSimulator sim;
  RunOptions options;
  options.faults.kinds = static_cast<std::uint32_t>(FaultKind::kVanish);
  options.faults.vanishAtMs = 300;
  std::string error;
  ASSERT_TRUE(sim.Start(std::make_unique<SirfReceiverModel>(SirfSettings{}), options, error));
  const int fd = ::open(sim.SlaveName().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(fd, 0);
  for (int i = 0; i < 200 && sim.Running(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(sim.Running());
  // The client's line is dead: reads report the hang-up.
  std::uint8_t buffer[64];
  ssize_t n = 0;
  do {
    n = ::read(fd, buffer, sizeof buffer);
  } while (n > 0);
  EXPECT_TRUE(n == 0 || errno == EIO) << std::strerror(errno);
  ::close(fd);
  EXPECT_EQ(sim.Stop(), RunEnd::kVanished);
}

TEST(Simulator, TimeScaleRunsModelTimeFaster) {
  GarminSettings settings;
  settings.startGpsMs = kDefaultStartGpsMs / 1000 * 1000 + 500;  // epochs on half-seconds
  BackgroundSimulator sim;
  RunOptions options;
  options.timeScale = 20.0;
  std::string error;
  ASSERT_TRUE(sim.Start(std::make_unique<GarminReceiverModel>(settings), options, error)) << error;
  const int fd = ::open(sim.SlaveName().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(fd, 0);
  const test::GarminScan scan = test::ScanGarmin(ReadFor(fd, 1000));
  ::close(fd);
  sim.Stop();
  int pvt = 0;
  for (const auto& p : scan.packets) pvt += p.id == kGarminPvt ? 1 : 0;
  // About 20 seconds of model time in one real second; a loaded machine may lose a few.
  EXPECT_GE(pvt, 8);
  EXPECT_LE(pvt, 22);
}

// Runs `model` (set up as the control does) through the file writer into a pipe-less temporary
// file and reads the file back.
Bytes FileOf(DeviceModel& model, DeviceKind kind, const FileRunOptions& options,
             FileRunResult* result = nullptr) {
  TempDir dir;
  const std::string path = dir.Path("out.bin");
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  EXPECT_GE(fd, 0);
  SetUpAsTheControlDoes(model, kind, 50);
  const std::atomic<bool> stop{false};
  const FileRunResult r = RunToFile(model, fd, options, stop);
  ::close(fd);
  if (result != nullptr) *result = r;
  EXPECT_EQ(r.error, 0);
  std::ifstream in(path, std::ios::binary);
  const Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(r.bytes, bytes.size());
  return bytes;
}

std::map<int, int> SirfIdCounts(const Bytes& bytes) {
  const test::SirfScan scan = test::ScanSirf(bytes);
  EXPECT_EQ(scan.strayBytes, 0u);
  std::map<int, int> counts;
  for (const auto& m : scan.messages) {
    EXPECT_TRUE(m.checksumOk);
    ++counts[m.payload.at(0)];
  }
  return counts;
}

TEST(FileWriter, SirfFileHoldsTheStreamOfAReceiverTheControlSetUp) {
  SirfSettings settings;
  settings.startGpsMs = kDefaultStartGpsMs / 1000 * 1000;
  SirfReceiverModel a(settings), b(settings);
  FileRunOptions options;
  options.durationMs = 600 * 1000;
  const Bytes bytes = FileOf(a, DeviceKind::kSirf, options);
  // Binary from the first byte, no acknowledgements: one epoch of the control's messages per
  // second of the duration, measurements included, the messages it turns off absent.
  std::map<int, int> counts = SirfIdCounts(bytes);
  EXPECT_EQ(counts[0x02], 600);
  EXPECT_EQ(counts[0x07], 600);
  EXPECT_EQ(counts[0x0D], 600);
  EXPECT_GE(counts[0x1C], 600 * 4);
  for (const int off : {0x04, 0x09, 0x0B, 0x29}) EXPECT_EQ(counts[off], 0) << off;
  EXPECT_EQ(FileOf(b, DeviceKind::kSirf, options), bytes);  // the same settings, the same bytes
}

TEST(FileWriter, FaultsActInModelTime) {
  SirfSettings settings;
  settings.startGpsMs = kDefaultStartGpsMs / 1000 * 1000;
  settings.faults.kinds = static_cast<std::uint32_t>(FaultKind::kSilence) |
                          static_cast<std::uint32_t>(FaultKind::kVanish) |
                          static_cast<std::uint32_t>(FaultKind::kSplit);
  settings.faults.silenceAtMs = 10000;
  settings.faults.silenceForMs = 6000;
  settings.faults.vanishAtMs = 30000;
  SirfReceiverModel r(settings);
  FileRunOptions options;
  options.durationMs = 60 * 1000;
  options.faults = settings.faults;
  FileRunResult result;
  const Bytes bytes = FileOf(r, DeviceKind::kSirf, options, &result);
  EXPECT_EQ(result.end, RunEnd::kVanished);
  // Seconds 1..29 less the six silent ones; the split fault leaves the bytes whole.
  EXPECT_EQ(SirfIdCounts(bytes)[0x02], 29 - 6);
}

TEST(FileWriter, GarminAndEchoTalkOnTheirOwn) {
  GarminSettings garmin;
  garmin.startGpsMs = kDefaultStartGpsMs / 1000 * 1000;
  GarminReceiverModel g(garmin);
  FileRunOptions options;
  options.durationMs = 120 * 1000;
  const test::GarminScan scan = test::ScanGarmin(FileOf(g, DeviceKind::kGarmin, options));
  EXPECT_EQ(scan.strayBytes, 0u);
  std::map<int, int> ids;
  for (const auto& p : scan.packets) {
    EXPECT_TRUE(p.checksumOk);
    ++ids[p.id];
  }
  EXPECT_EQ(ids[kGarminPvt], 120);
  EXPECT_EQ(ids[kGarminMeasurement], 120);

  EchoSettings echo;
  echo.rateHz = 2.0;
  EchoSounderModel e(echo);
  std::size_t stray = 0;
  const auto lines = test::ScanNmea(FileOf(e, DeviceKind::kEcho, options), &stray);
  EXPECT_EQ(stray, 0u);
  EXPECT_NEAR(static_cast<double>(lines.size()), 240.0, 1.0);
  for (const auto& l : lines) EXPECT_TRUE(l.checksumOk && l.text.starts_with("$SDDBT")) << l.text;
}

TEST(FileWriter, AWriteThatFailsEndsTheRun) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  std::signal(SIGPIPE, SIG_IGN);
  GarminReceiverModel g(GarminSettings{});
  FileRunOptions options;  // endless: only the failed write ends it
  const std::atomic<bool> stop{false};
  const FileRunResult r = RunToFile(g, fds[1], options, stop);
  ::close(fds[1]);
  EXPECT_EQ(r.error, EPIPE);
  EXPECT_EQ(r.bytes, 0u);
}

}  // namespace
}  // namespace kvora::sim
