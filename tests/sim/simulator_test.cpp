// The pseudo-terminal wrapper: output pacing and splitting in simulated time, then a few
// short runs over real pseudo-terminals.
#include "sim/simulator.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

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

}  // namespace
}  // namespace kvora::sim
