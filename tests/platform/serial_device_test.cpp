// The POSIX port code over real pseudo-terminals: the test holds the master side, the code under
// test opens the slave by name as it would open /dev/ttyUSB0.
#include "platform/kernel/serial_device.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

namespace kvora::platform {
namespace {

// Owns the master descriptor of one pseudo-terminal. Copying is deleted because two owners would
// close the same descriptor.
class PseudoTerminal {
 public:
  PseudoTerminal() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    // The slave can be opened only after grantpt and unlockpt. If a step fails, the name stays
    // empty, which the fixture's SetUp turns into a test failure.
    if (master_ >= 0 && grantpt(master_) == 0 && unlockpt(master_) == 0) {
      // ptsname may return a static buffer that a later call overwrites, so the name is copied
      // into a string at once.
      slaveName_ = ptsname(master_);
    }
  }
  ~PseudoTerminal() { CloseMaster(); }
  PseudoTerminal(const PseudoTerminal&) = delete;
  PseudoTerminal& operator=(const PseudoTerminal&) = delete;

  const std::string& SlaveName() const { return slaveName_; }
  int Master() const { return master_; }
  // Hangs up on the slave side. Setting master_ to -1 keeps the destructor from closing the
  // descriptor a second time after a test has called this.
  void CloseMaster() {
    if (master_ >= 0) ::close(master_);
    master_ = -1;
  }

  void Send(const std::string& bytes) const {
    // A failed ASSERT leaves only this helper, so the calling test goes on to its next line.
    ASSERT_EQ(::write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  // What the slave side wrote, waiting up to a second for the first byte.
  std::string Receive() const {
    pollfd p{master_, POLLIN, 0};
    // A time-out and a poll error both give an empty string, which the caller's comparison then
    // reports.
    if (::poll(&p, 1, 1000) <= 0) return std::string();
    char buffer[256];
    const ssize_t n = ::read(master_, buffer, sizeof buffer);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
  }

 private:
  int master_ = -1;
  std::string slaveName_;
};

// Bytes sent by the master reach the slave through the kernel's flush work: wait for them.
void WaitReadable(const std::string& device) {
  // This plain open succeeds while the device under test holds the port, where OpenSerial would be
  // refused. It only polls and reads nothing, so the bytes are left for the device.
  const int fd = ::open(device.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(fd, 0);
  pollfd p{fd, POLLIN, 0};
  ::poll(&p, 1, 1000);
  ::close(fd);
}

// The explicit count keeps zero bytes, at which a conversion from a C string would stop.
std::string AsText(const std::uint8_t* bytes, std::size_t count) {
  return std::string(reinterpret_cast<const char*>(bytes), count);
}

class PosixSerial : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(pty_.SlaveName().empty()) << "no pseudo-terminal"; }

  SerialOpenResult Open(std::uint32_t baud = 4800) {
    return OpenSerialDevice(opener_, pty_.SlaveName(), baud);
  }

  PseudoTerminal pty_;
  PosixSerialOpener opener_;
};

TEST_F(PosixSerial, HoldsThePortUntilClosed) {
  Opened<SerialDevice> first = opener_.OpenSerial(pty_.SlaveName());
  ASSERT_TRUE(first) << first.error;

  // The hold counts even within one process and one opener.
  Opened<SerialDevice> second = opener_.OpenSerial(pty_.SlaveName());
  EXPECT_FALSE(second);
  EXPECT_EQ(second.error, EWOULDBLOCK);

  EXPECT_EQ(first.object->Close(), 0);
  EXPECT_EQ(first.object->Close(), EBADF);
  EXPECT_TRUE(opener_.OpenSerial(pty_.SlaveName()));
}

TEST_F(PosixSerial, EachOpenStageFailsOnItsOwn) {
  // mkstemp replaces the X characters in place, so this must be a writable array; afterwards it
  // holds the name of the file to open and unlink.
  char plainFile[] = "/tmp/kvora-serial-XXXXXX";
  const int plainFd = mkstemp(plainFile);
  ASSERT_GE(plainFd, 0);
  ::close(plainFd);
  // Stays open during the whole loop, as the "held by another open" case needs. It also sharpens
  // the NUL case: a name cut off at the NUL would be the held port and give EWOULDBLOCK instead of
  // ENOENT.
  SerialOpenResult held = Open();
  ASSERT_NE(held.device, nullptr);
  struct Case {
    const char* legend;
    std::string name;
    std::uint32_t baud;
    SerialStage stage;
    int error;
  };
  const Case cases[] = {
      {"missing device", "/dev/kvora-no-such-port", 4800, SerialStage::kOpen, ENOENT},
      {"empty name", "", 4800, SerialStage::kOpen, ENOENT},
      {"NUL inside the name", pty_.SlaveName() + std::string(1, '\0') + "x", 4800,
       SerialStage::kOpen, ENOENT},
      {"held by another open", pty_.SlaveName(), 4800, SerialStage::kOpen, EWOULDBLOCK},
      {"not a terminal", plainFile, 4800, SerialStage::kLineSettings, ENOTTY},
  };
  for (const Case& c : cases) {
    const SerialOpenResult r = OpenSerialDevice(opener_, c.name, c.baud);
    EXPECT_EQ(r.device, nullptr) << c.legend;
    EXPECT_EQ(r.failedStage, c.stage) << c.legend;
    EXPECT_EQ(r.error, c.error) << c.legend;
  }
  // Must come before the bad speed is tried, or that open would stop at kOpen with EWOULDBLOCK and
  // never reach the line settings.
  held.device->Close();
  ::unlink(plainFile);

  const SerialOpenResult badSpeed = Open(12345);
  EXPECT_EQ(badSpeed.failedStage, SerialStage::kLineSettings);
  EXPECT_EQ(badSpeed.error, EINVAL);
  // The failed open let go of the port.
  EXPECT_NE(Open().device, nullptr);
}

TEST_F(PosixSerial, RefusedTimeoutsFailTheThirdStageAndReleaseThePort) {
  FaultInjectingPosixCalls calls;
  PosixSerialOpener opener(calls);
  // The injected error surfaces as a failure of the time-outs stage, with its errno passed on
  // unchanged.
  calls.Inject(FaultInjectingPosixCalls::Call::kFcntl, FaultInjectingPosixCalls::Fault::Error(EIO));
  const SerialOpenResult r = OpenSerialDevice(opener, pty_.SlaveName(), 9600);
  EXPECT_EQ(r.device, nullptr);
  EXPECT_EQ(r.failedStage, SerialStage::kTimeouts);
  EXPECT_EQ(r.error, EIO);
  // Open goes through the fixture's own opener, which has no fault injected, so only a port still
  // held could refuse it.
  EXPECT_NE(Open().device, nullptr);
}

TEST_F(PosixSerial, AppliesRawEightNoneOneAtEachSpeed) {
  for (const auto& [baud, speed] : {std::pair{4800u, B4800}, {9600u, B9600}, {38400u, B38400}}) {
    SerialOpenResult r = Open(baud);
    ASSERT_NE(r.device, nullptr) << baud;
    termios t{};
    // Terminal settings asked of the master are those of the slave.
    ASSERT_EQ(tcgetattr(pty_.Master(), &t), 0);
    EXPECT_EQ(cfgetispeed(&t), speed) << baud;
    EXPECT_EQ(cfgetospeed(&t), speed) << baud;
    // CSIZE masks a field of several bits, so the masked value is compared with CS8 rather than
    // tested for being non-zero.
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
    EXPECT_EQ(t.c_cflag & (CLOCAL | CREAD), static_cast<tcflag_t>(CLOCAL | CREAD));
    // Each of these input flags would change or act on received bytes: ICRNL turns CR into LF,
    // IXON consumes 0x11 and 0x13, and ISTRIP clears the top bit, making 0xA0 into 0x20.
    EXPECT_EQ(t.c_iflag & (IXON | IXOFF | INPCK | ISTRIP | ICRNL | IGNCR | INLCR | PARMRK), 0u);
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
    // With VMIN and VTIME both 0, a read returns at once with whatever is there, even nothing.
    EXPECT_EQ(t.c_cc[VMIN], 0);
    EXPECT_EQ(t.c_cc[VTIME], 0);
    r.device->Close();
  }
}

TEST_F(PosixSerial, ReadsReturnAtOnceWithWhatArrived) {
  SerialOpenResult r = Open();
  ASSERT_NE(r.device, nullptr);
  std::uint8_t buffer[64];
  const IoResult empty = r.device->Read(buffer, sizeof buffer);
  // Nothing received yet is a count of 0 with error 0, which callers can tell from a failed read.
  EXPECT_EQ(empty.count, 0u);
  EXPECT_EQ(empty.error, 0);

  // Binary bytes pass unchanged: no CR/LF mapping, no flow-control characters eaten.
  const std::string sent("\xA0\xA2\x00\x02\x84\x00\r\n\x11\x13\xB0\xB3", 12);
  pty_.Send(sent);
  // Read does not wait for data, so without this it could run before the bytes have crossed to the
  // slave and return too few.
  WaitReadable(pty_.SlaveName());
  const IoResult got = r.device->Read(buffer, sizeof buffer);
  EXPECT_EQ(got.error, 0);
  EXPECT_EQ(AsText(buffer, got.count), sent);

  const std::uint8_t poll[] = {0xA0, 0xA2, 0x00, 0x02, 0x84, 0x00, 0x00, 0x84, 0xB0, 0xB3};
  const IoResult wrote = r.device->Write(poll, sizeof poll);
  EXPECT_EQ(wrote.count, sizeof poll);
  EXPECT_EQ(wrote.error, 0);
  EXPECT_EQ(pty_.Receive(), AsText(poll, sizeof poll));
}

TEST_F(PosixSerial, ReadCarriesOnAfterInterruptedAndShortReads) {
  FaultInjectingPosixCalls calls;
  PosixSerialOpener opener(calls);
  SerialOpenResult r = OpenSerialDevice(opener, pty_.SlaveName(), 38400);
  ASSERT_NE(r.device, nullptr);
  pty_.Send("abcdef");
  WaitReadable(pty_.SlaveName());
  using F = FaultInjectingPosixCalls;
  // The two faults are met in turn: the first read is interrupted, the next gives only "ab". The
  // single Read below must go on past both and fetch "cdef" as well.
  calls.Inject(F::Call::kRead, F::Fault::Error(EINTR));
  calls.Inject(F::Call::kRead, F::Fault::Short(2));
  std::uint8_t buffer[16];
  const IoResult got = r.device->Read(buffer, sizeof buffer);
  EXPECT_EQ(got.error, 0);
  EXPECT_EQ(AsText(buffer, got.count), "abcdef");
}

TEST_F(PosixSerial, WriteGivesUpAtItsDeadlineWhenThePeerDoesNotRead) {
  // Under the default limits of 10 ms a byte plus 1000 ms, a 4096-byte block could wait 40,960 +
  // 1000 = 41,960 ms, so the test passes much smaller ones.
  SerialOpenResult r = OpenSerialDevice(opener_, pty_.SlaveName(), 38400, SerialTimeouts{0, 20});
  ASSERT_NE(r.device, nullptr);
  std::vector<std::uint8_t> block(4096, 0x55);
  // The master never reads, so the terminal's buffer fills within a few blocks.
  IoResult last;
  // The bound of 1000 blocks ends the loop even if no write ever fails; the check after it then
  // reports the missing time-out.
  for (int k = 0; k < 1000 && last.error == 0; ++k)
    last = r.device->Write(block.data(), block.size());
  EXPECT_EQ(last.error, ETIMEDOUT);
  // The write that timed out may still have moved part of its block, and count says how much.
  EXPECT_LT(last.count, block.size());
}

TEST_F(PosixSerial, VanishedPeerFailsReadsAndWrites) {
  SerialOpenResult r = Open();
  ASSERT_NE(r.device, nullptr);
  // While the peer is there, the port offers a real descriptor to wait on; compare the -1 after
  // the hang-up.
  EXPECT_GE(r.device->ReadinessDescriptor(), 0);
  pty_.CloseMaster();
  std::uint8_t buffer[16];
  EXPECT_EQ(r.device->Read(buffer, sizeof buffer).error, EIO);
  // Hung up, it is readable for ever: nobody should wait on it any more.
  EXPECT_EQ(r.device->ReadinessDescriptor(), -1);
  const IoResult w = r.device->Write(buffer, sizeof buffer);
  EXPECT_EQ(w.count, 0u);
  EXPECT_EQ(w.error, EIO);
  EXPECT_EQ(r.device->Close(), 0);
}

TEST_F(PosixSerial, RaisesDtrThenRtsAndIgnoresARefusal) {
  // Overrides only the integer ioctl, noting each request and refusing it; the other calls keep
  // the behaviour of PosixCalls, so the port is really opened.
  struct IoctlRecorder : PosixCalls {
    std::vector<std::pair<unsigned long, int>> calls;
    int IoctlInt(int, unsigned long request, int* argument) override {
      calls.emplace_back(request, *argument);
      errno = EINVAL;  // what a pseudo-terminal says
      return -1;
    }
  } calls;
  PosixSerialOpener opener(calls);
  const SerialOpenResult r = OpenSerialDevice(opener, pty_.SlaveName(), 4800);
  ASSERT_NE(r.device, nullptr);
  const std::vector<std::pair<unsigned long, int>> want = {
      {static_cast<unsigned long>(TIOCMBIS), TIOCM_DTR},
      {static_cast<unsigned long>(TIOCMBIS), TIOCM_RTS}};
  // The whole list is compared, so raising both lines in one request, swapping them or adding
  // another integer ioctl would fail.
  EXPECT_EQ(calls.calls, want);
}

TEST_F(PosixSerial, HandlesOfNoPortMoveNothing) {
  PortTable ports;
  SerialOpenResult r = Open();
  ASSERT_NE(r.device, nullptr);
  // The table takes over the device and r.device is left null, so from here on the port is reached
  // only through its handle.
  const Handle port = ports.Add(std::move(r.device));
  ASSERT_TRUE(IsOpenHandle(port));
  std::uint8_t byte = 0x42;
  EXPECT_EQ(WritePort(ports, port, &byte, 1).count, 1u);

  EXPECT_EQ(ports.Close(port), 0);
  EXPECT_EQ(ports.Close(port), EBADF);  // a second close of the same value
  // Three values that name no port: the 0 that a refused Add returns, the invalid handle value,
  // and a handle that was good until its close. Reads and writes must answer EBADF with a count of
  // 0 for each.
  for (const Handle h : {Handle{0}, kInvalidHandleValue, port}) {
    const IoResult read = ReadPort(ports, h, &byte, 1);
    const IoResult wrote = WritePort(ports, h, &byte, 1);
    EXPECT_EQ(read.count, 0u);
    EXPECT_EQ(read.error, EBADF);
    EXPECT_EQ(wrote.count, 0u);
    EXPECT_EQ(wrote.error, EBADF);
  }
  EXPECT_EQ(ports.Close(0), EBADF);
  // Closing through the table released the port.
  EXPECT_NE(Open().device, nullptr);
}

}  // namespace
}  // namespace kvora::platform
