// The acquisition tick on the message loop: which decoder gets the GPS chunk, the separation of
// GPS and echo chunks, the guard against a nested tick, and the echo sounder's start.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "tests/control/control_fixture.hpp"

namespace kvora::control::test {
namespace {

using Acquisition = ControlTest;

TEST_F(Acquisition, OnlySensorType2SelectsTheGarminDecoder) {
  // The decoders tell a silent receiver apart by their events: 21 empty reads give one.
  for (std::int32_t sensor : {0, 1, 2, 7}) {
    SCOPED_TRACE(sensor);
    events_ = EventLog{};
    Start(sensor);
    loop_.RunFor(2100);
    EXPECT_EQ(S().ticksSinceFix, 21);
    if (sensor == 2) {
      ASSERT_EQ(events_.garmin.size(), 1u);
      EXPECT_EQ(events_.garmin[0].Status, 8);
      EXPECT_TRUE(events_.sirf.empty());
    } else {
      ASSERT_EQ(events_.sirf.size(), 1u);
      EXPECT_EQ(events_.sirf[0].Ping, 8);
      EXPECT_TRUE(events_.garmin.empty());
    }
  }
}

TEST_F(Acquisition, ASilentWatchedPortIsSleptThroughWithItsTicksStillCounted) {
  // The port's descriptor: a pipe the test writes to when the receiver sends.
  int pipeFds[2] = {-1, -1};
  ASSERT_EQ(::pipe(pipeFds), 0);
  gps_.SetReadinessDescriptor(pipeFds[0]);
  for (std::int32_t sensor : {1, 2}) {
    SCOPED_TRACE(sensor);
    events_ = EventLog{};
    std::vector<std::int64_t> at;
    events_.onEvent = [&] { at.push_back(clock_.MonotonicMs()); };
    Start(sensor);
    const std::int64_t start = clock_.MonotonicMs();
    const int sleeps = clock_.SleepCount();
    loop_.RunFor(6300);
    // The silent-port reports come at the 21st, 42nd and 63rd tick, as when every tick reads,
    // with one sleep for each rather than one for each tick.
    EXPECT_EQ(at, (std::vector<std::int64_t>{start + 2100, start + 4200, start + 6300}));
    EXPECT_EQ(S().ticksSinceFix, 63);
    EXPECT_LE(clock_.SleepCount() - sleeps, 3);

    // The receiver speaks: the tick of the period under way reads it at once.
    gps_.Deliver(Text("\xa0\xa2"));
    ASSERT_EQ(::write(pipeFds[1], "x", 1), 1);
    loop_.RunFor(1);
    EXPECT_EQ(gps_.PendingBytes(), 0u);
    EXPECT_EQ(S().idlePolls, 0);
    char byte = 0;
    ASSERT_EQ(::read(pipeFds[0], &byte, 1), 1);
  }
  ::close(pipeFds[0]);
  ::close(pipeFds[1]);
}

TEST_F(Acquisition, GpsAndEchoChunksReachOnlyTheirOwnDecoders) {
  Start(2);
  std::int32_t pVal = -1;
  control_->IniciaEcho(u"/dev/ttyS1", 0, 1500, &pVal);
  control_->IniciaArq(u"1/survey/a.pgl", 1, 0, 0);
  const std::size_t header = files_.Contents("/data/dados/teste.pgl")->size();

  // A depth sentence on the GPS line must not reach the echo scanner, and the sounder's bytes
  // must not reach the raw-stream file.
  const std::string onGps = "$SDDBT,1.0,f,99.99,M,0.3,F\r\n";
  const std::string onEcho = "$SDDBT,40.5,f,12.34,M,6.7,F\r\n";
  gps_.Deliver(onGps);
  echo_.Deliver(onEcho);
  control_->AcquisitionTick();

  EXPECT_EQ(S().echoDepth, 1234);
  EXPECT_EQ(S().bytesRead, onEcho.size());
  const Bytes& raw = *files_.Contents("/data/dados/teste.pgl");
  EXPECT_EQ(Bytes(raw.begin() + static_cast<std::ptrdiff_t>(header), raw.end()), Text(onGps));
}

TEST_F(Acquisition, ATickInsideATickDoesNothing) {
  Start(2);
  // A Garmin packet that declares no data but carries a byte makes the decoder show a box; the
  // presenter pumps the loop while it is shown, as a modal box does.
  gps_.Deliver(Bytes{0x10, 0x03, 0x10, 0x33, 0x00, 0x55, 0x10, 0x03});
  int nested = -1;
  std::int32_t ticksBefore = -1;
  std::size_t pendingBefore = 0;
  presenter_.SetOnShow([&](const platform::RecordingMessageBoxPresenter::Shown&) {
    gps_.Deliver(Text("unread"));
    ticksBefore = S().ticksSinceFix;
    pendingBefore = gps_.PendingBytes();
    clock_.AdvanceMs(250);
    nested = static_cast<int>(loop_.PumpPending());
    EXPECT_EQ(S().ticksSinceFix, ticksBefore);
    EXPECT_EQ(gps_.PendingBytes(), pendingBefore);
  });
  loop_.RunFor(100);
  ASSERT_EQ(presenter_.Boxes().size(), 1u);
  EXPECT_EQ(nested, 1);  // the timer message came and was consumed
  EXPECT_EQ(S().timerBusy, 0);

  // The next tick reads what the nested one left.
  loop_.RunFor(100);
  EXPECT_EQ(gps_.PendingBytes(), 0u);
}

TEST_F(Acquisition, AnEventHandlerThatPumpsMeetsTheGuardToo) {
  Start(7);
  int nested = 0;
  events_.onEvent = [&] {
    const std::int32_t ticks = S().ticksSinceFix;
    clock_.AdvanceMs(150);
    nested += static_cast<int>(loop_.PumpPending());
    EXPECT_EQ(S().ticksSinceFix, ticks);
  };
  loop_.RunFor(2100);
  EXPECT_EQ(events_.sirf.size(), 1u);
  EXPECT_EQ(nested, 1);
}

TEST_F(Acquisition, AfterTerminaSerialNoTickComes) {
  Start(2);
  loop_.RunFor(500);
  control_->TerminaSerial();
  EXPECT_EQ(S().gpsActive, 0);
  const std::int32_t ticks = S().ticksSinceFix;
  loop_.RunFor(5000);
  EXPECT_EQ(S().ticksSinceFix, ticks);
  EXPECT_EQ(events_.Count(), 0u);
  control_->TerminaSerial();  // nothing running: nothing happens
  EXPECT_EQ(gps_.CloseCount(), 1);
}

TEST_F(Acquisition, WithNoTargetEventsAreDropped) {
  control_->SetEventTarget(nullptr);
  Start(2);
  loop_.RunFor(4200);
  EXPECT_EQ(events_.Count(), 0u);
  EXPECT_EQ(S().ticksSinceFix, 42);
}

TEST_F(Acquisition, EchoSounderStartsEvenWhenItsPortFails) {
  echo_.FailOpen(ENOENT);
  std::int32_t pVal = -1;
  control_->IniciaEcho(u"/dev/ttyS1", 150, 1480, &pVal);
  EXPECT_EQ(pVal, 0);
  EXPECT_EQ(S().echoActive, 1);
  EXPECT_EQ(S().echoPort, 0u);
  EXPECT_EQ(S().soundSpeed, 1480);
  EXPECT_EQ(S().draft, 150);
  ASSERT_EQ(presenter_.Boxes().size(), 1u);
  EXPECT_EQ(presenter_.Boxes()[0].caption, u"Aviso!");

  // Its reads fail quietly once the timer runs; TerminaSerial leaves the member at 0.
  Start(7);
  control_->IniciaEcho(u"/dev/ttyS1", 150, 1480, &pVal);
  loop_.RunFor(300);
  control_->TerminaSerial();
  EXPECT_EQ(S().echoPort, 0u);
}

TEST_F(Acquisition, EchoBytesFlowOnlyOnceTheTimerRuns) {
  control_->Inicia(7);
  std::int32_t pVal = -1;
  control_->IniciaEcho(u"/dev/ttyS1", 0, 1480, &pVal);
  echo_.Deliver(std::string("$SDDBT,40.5,f,12.34,M,6.7,F\r\n"));
  loop_.RunFor(1000);
  EXPECT_EQ(S().echoDepth, 0);
  std::int32_t gps = -1;
  control_->IniciaSerial(0, u"/dev/ttyS0", 1, &gps);
  loop_.RunFor(100);
  EXPECT_EQ(S().echoDepth, 1217);  // 12.34 m at 1480 m/s
}

}  // namespace
}  // namespace kvora::control::test
