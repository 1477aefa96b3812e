// Opening and closing ports, the three message boxes, and the set-up waits.
#include "serial/serial_port.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <memory>
#include <string>

#include "platform/kernel/scripted_serial.hpp"
#include "platform/kernel/utf.hpp"
#include "platform/kernel/virtual_clock.hpp"

namespace kvora::serial {
namespace {

using platform::RecordingMessageBoxPresenter;
using Shown = RecordingMessageBoxPresenter::Shown;

class SerialPort : public ::testing::Test {
 protected:
  platform::VirtualClock clock_;
  platform::ScriptedSerialOpener opener_{&clock_};
  platform::PortTable ports_;
  RecordingMessageBoxPresenter presenter_;
  SerialContext ctx_{ports_, opener_, clock_, presenter_};
  std::unique_ptr<state::ControlState> s_ = std::make_unique<state::ControlState>();
  platform::ScriptedSerialLine& line_ = opener_.AddLine("/dev/ttyS1");
};

TEST_F(SerialPort, EachFailedStageShowsItsOwnBoxAndLeavesThePortClosed) {
  struct Case {
    const char* legend;
    void (*fault)(platform::ScriptedSerialLine&);
    std::u16string_view name;
    Shown want;
  };
  const Shown inUse{u"Porta serial ja esta em uso.", u"Aviso!"};
  const Case cases[] = {
      {"held by another program", [](auto& l) { l.HoldElsewhere(true); }, u"/dev/ttyS1", inUse},
      {"open refused", [](auto& l) { l.FailOpen(EACCES); }, u"/dev/ttyS1", inUse},
      {"no such device", [](auto&) {}, u"/dev/ttyS9", inUse},
      {"line settings refused",
       [](auto& l) { l.FailLineSettings(EINVAL); },
       u"/dev/ttyS1",
       {u"Configuração serial incorreta", u"Erro!"}},
      {"time-outs refused",
       [](auto& l) { l.FailTimeouts(EIO); },
       u"/dev/ttyS1",
       {u"Não foi possível configurar o time-out.", u"Erro!"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.legend);
    platform::ScriptedSerialOpener opener(&clock_);
    platform::ScriptedSerialLine& line = opener.AddLine("/dev/ttyS1");
    c.fault(line);
    SerialContext ctx{ports_, opener, clock_, presenter_};
    presenter_.Clear();

    EXPECT_EQ(OpenSerialPort(ctx, c.name, 4800), 0u);
    ASSERT_EQ(presenter_.Boxes().size(), 1u);
    EXPECT_EQ(presenter_.Boxes()[0], c.want);
    EXPECT_FALSE(line.IsOpen());
    EXPECT_EQ(ports_.OpenCount(), 0u);
  }
}

TEST_F(SerialPort, OpenSetsSpeedTimeoutsAndModemLines) {
  const platform::Handle h = OpenSerialPort(ctx_, u"/dev/ttyS1", 9600);
  EXPECT_TRUE(platform::IsOpenHandle(h));
  EXPECT_TRUE(presenter_.Boxes().empty());
  EXPECT_EQ(line_.Baud(), 9600u);
  ASSERT_TRUE(line_.TimeoutsApplied());
  EXPECT_EQ(line_.Timeouts().writeMsPerByte, 10u);
  EXPECT_EQ(line_.Timeouts().writeConstantMs, 1000u);
  EXPECT_TRUE(line_.ModemLinesRaised());
}

TEST_F(SerialPort, ClosingTwiceClosesOnceAndAFailedOpenStaysZero) {
  s_->gpsPort = OpenSerialPort(ctx_, u"/dev/ttyS1", 4800);
  CloseGpsPort(*s_, ctx_);
  EXPECT_EQ(s_->gpsPort, platform::kInvalidHandleValue);
  CloseGpsPort(*s_, ctx_);
  EXPECT_EQ(s_->gpsPort, platform::kInvalidHandleValue);
  EXPECT_EQ(line_.CloseCount(), 1);

  s_->echoPort = 0;  // what a failed IniciaEcho leaves
  CloseEchoPort(*s_, ctx_);
  EXPECT_EQ(s_->echoPort, 0u);
}

TEST(WaitSeconds, LastsTheTruncatedSinglePrecisionMilliseconds) {
  struct Case {
    float seconds;
    std::int64_t wantMs;
  };
  const Case cases[] = {{0.5f, 500},  {1.0f, 1000}, {1.5f, 1500}, {0.1f, 100},
                        {0.0005f, 0}, {-1.0f, 0},   {NAN, 0},     {1e30f, 24 * 60 * 60 * 1000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seconds);
    EXPECT_EQ(WaitDurationMs(c.seconds), c.wantMs);
    platform::VirtualClock clock;
    const std::int64_t start = clock.MonotonicMs();
    WaitSeconds(clock, c.seconds);
    EXPECT_EQ(clock.MonotonicMs() - start, c.wantMs);
  }
}

TEST(WaitSeconds, SleepsOnTheMonotonicClockAcrossAMinuteAndDayBoundary) {
  // 59.8 s past the last minute of the day: the wall clock's fields wrap, the wait does not.
  platform::VirtualClock clock({2004, 12, 0, 31, 23, 59, 59, 800});
  const std::int64_t start = clock.MonotonicMs();
  WaitSeconds(clock, 1.5f);
  EXPECT_EQ(clock.MonotonicMs() - start, 1500);
  // The virtual clock only moves when slept on: a busy loop would never have returned.
  EXPECT_GE(clock.SleepCount(), 1);
  EXPECT_EQ(clock.TotalSleptMs(), 1500);
}

// The POSIX port code over a real pseudo-terminal.
class PseudoTerminal {
 public:
  PseudoTerminal() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (master_ >= 0 && grantpt(master_) == 0 && unlockpt(master_) == 0) name_ = ptsname(master_);
  }
  ~PseudoTerminal() {
    if (master_ >= 0) ::close(master_);
  }
  PseudoTerminal(const PseudoTerminal&) = delete;
  PseudoTerminal& operator=(const PseudoTerminal&) = delete;
  const std::string& Name() const { return name_; }

 private:
  int master_ = -1;
  std::string name_;
};

TEST(SerialPortOverPty, APortHeldByAnotherOpenIsInUse) {
  PseudoTerminal pty;
  ASSERT_FALSE(pty.Name().empty()) << "no pseudo-terminal";
  platform::PosixSerialOpener opener;
  platform::PortTable ports;
  RecordingMessageBoxPresenter presenter;
  SerialContext ctx{ports, opener, platform::SystemClock(), presenter};
  const std::u16string name = platform::Utf8ToUtf16(pty.Name());

  const platform::Handle first = OpenSerialPort(ctx, name, 38400);
  ASSERT_TRUE(platform::IsOpenHandle(first));
  EXPECT_TRUE(presenter.Boxes().empty());

  EXPECT_EQ(OpenSerialPort(ctx, name, 38400), 0u);
  EXPECT_EQ(OpenSerialPort(ctx, u"/dev/kvora-no-such-port", 38400), 0u);
  const Shown inUse{u"Porta serial ja esta em uso.", u"Aviso!"};
  EXPECT_EQ(presenter.Boxes(), (std::vector<Shown>{inUse, inUse}));

  // Once closed, the port opens again.
  EXPECT_EQ(ports.Close(first), 0);
  EXPECT_TRUE(platform::IsOpenHandle(OpenSerialPort(ctx, name, 38400)));
}

}  // namespace
}  // namespace kvora::serial
