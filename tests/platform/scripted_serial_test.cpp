// The scripted port that control and set-up tests talk to in place of a receiver.
#include "platform/kernel/scripted_serial.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/kernel/virtual_clock.hpp"

namespace kvora::platform {
namespace {

constexpr const char* kPort = "/dev/ttyGPS";

std::string Text(const std::vector<std::uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// Makes a single Read of at most 64 bytes and drops its error, so an empty string means only that
// no bytes came.
std::string ReadAll(SerialDevice& device) {
  std::uint8_t buffer[64];
  const IoResult r = device.Read(buffer, sizeof buffer);
  return std::string(reinterpret_cast<const char*>(buffer), r.count);
}

class ScriptedSerial : public ::testing::Test {
 protected:
  // The order of these members matters: the opener is built with the clock's address, and line_
  // refers to a line that the opener hands out.
  VirtualClock clock_;
  ScriptedSerialOpener opener_{&clock_};
  ScriptedSerialLine& line_ = opener_.AddLine(kPort);
};

TEST_F(ScriptedSerial, RefusesTheStageItIsToldTo) {
  struct Case {
    const char* legend;
    void (*arrange)(ScriptedSerialLine&);
    const char* name;
    SerialStage stage;
    int error;
  };
  const Case cases[] = {
      {"unknown name", [](ScriptedSerialLine&) {}, "/dev/ttyNone", SerialStage::kOpen, ENOENT},
      {"open refused", [](ScriptedSerialLine& l) { l.FailOpen(EACCES); }, kPort, SerialStage::kOpen,
       EACCES},
      {"held elsewhere", [](ScriptedSerialLine& l) { l.HoldElsewhere(true); }, kPort,
       SerialStage::kOpen, EWOULDBLOCK},
      {"vanished", [](ScriptedSerialLine& l) { l.Vanish(); }, kPort, SerialStage::kOpen, ENOENT},
      {"line settings", [](ScriptedSerialLine& l) { l.FailLineSettings(EINVAL); }, kPort,
       SerialStage::kLineSettings, EINVAL},
      {"time-outs", [](ScriptedSerialLine& l) { l.FailTimeouts(EIO); }, kPort,
       SerialStage::kTimeouts, EIO},
  };
  for (const Case& c : cases) {
    // Each case gets a fresh opener and line, so a fault arranged for one case cannot reach the
    // next.
    ScriptedSerialOpener opener(&clock_);
    ScriptedSerialLine& line = opener.AddLine(kPort);
    c.arrange(line);
    const SerialOpenResult r = OpenSerialDevice(opener, c.name, 4800);
    EXPECT_EQ(r.device, nullptr) << c.legend;
    EXPECT_EQ(r.failedStage, c.stage) << c.legend;
    EXPECT_EQ(r.error, c.error) << c.legend;
    EXPECT_FALSE(line.IsOpen()) << c.legend << ": a failed open leaves the port closed";
    // A refusal of the line settings or time-outs comes after the port itself was opened, so equal
    // counts show that such an open was paired with a close.
    EXPECT_EQ(line.OpenCount(), line.CloseCount()) << c.legend;
  }
}

TEST_F(ScriptedSerial, RecordsTheOpenAndIsHeldWhileOpen) {
  SerialOpenResult r = OpenSerialDevice(opener_, kPort, 38400);
  ASSERT_NE(r.device, nullptr);
  EXPECT_TRUE(line_.IsOpen());
  EXPECT_EQ(line_.Baud(), 38400u);
  EXPECT_TRUE(line_.TimeoutsApplied());
  // No time-outs were passed to OpenSerialDevice, so these are its defaults: 10 ms a byte plus
  // 1000 ms. The deadline test below relies on them.
  EXPECT_EQ(line_.Timeouts().writeMsPerByte, 10u);
  EXPECT_EQ(line_.Timeouts().writeConstantMs, 1000u);
  EXPECT_TRUE(line_.ModemLinesRaised());
  EXPECT_EQ(OpenSerialDevice(opener_, kPort, 38400).error, EWOULDBLOCK);

  EXPECT_EQ(r.device->Close(), 0);
  EXPECT_EQ(r.device->Close(), EBADF);
  // The current speed falls back to 0 on close, while AppliedBaudRates keeps the history over
  // several opens.
  EXPECT_EQ(line_.Baud(), 0u);
  ASSERT_NE(OpenSerialDevice(opener_, kPort, 4800).device, nullptr);
  EXPECT_EQ(line_.AppliedBaudRates(), (std::vector<std::uint32_t>{38400, 4800}));
}

TEST_F(ScriptedSerial, AnswersWritesAndDeliversOnTheClock) {
  // The responder is called for a write and schedules its reply on the virtual clock, so nothing
  // can be read until the test moves the clock on by 300 ms.
  line_.SetResponder([](ScriptedSerialLine& line, const std::uint8_t* bytes, std::size_t count) {
    if (count > 0 && bytes[0] == '?') line.Deliver("pong", 300);
  });
  SerialOpenResult r = OpenSerialDevice(opener_, kPort, 9600);
  ASSERT_NE(r.device, nullptr);
  const std::uint8_t ask[] = {'?', '1'};
  EXPECT_EQ(r.device->Write(ask, 2).count, 2u);
  EXPECT_EQ(Text(line_.Written()), "?1");
  ASSERT_EQ(line_.Writes().size(), 1u);

  EXPECT_EQ(ReadAll(*r.device), "");  // not yet: the reply is 300 ms away
  clock_.AdvanceMs(299);
  // At 299 ms the reply is still under way and does not count as pending; one more millisecond
  // makes it readable.
  EXPECT_EQ(line_.PendingBytes(), 0u);
  clock_.AdvanceMs(1);
  EXPECT_EQ(ReadAll(*r.device), "pong");
  EXPECT_EQ(ReadAll(*r.device), "");
}

TEST_F(ScriptedSerial, ReadsTakeNoMoreThanTheirRoomAndKeepTheRest) {
  SerialOpenResult r = OpenSerialDevice(opener_, kPort, 9600);
  ASSERT_NE(r.device, nullptr);
  line_.Deliver("abc");
  line_.Deliver("defg");
  std::uint8_t buffer[5];
  // Two deliveries read as one stream: five bytes of room take "abc" and "de", and "fg" stays for
  // the next Read.
  IoResult got = r.device->Read(buffer, sizeof buffer);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), got.count), "abcde");
  got = r.device->Read(buffer, sizeof buffer);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), got.count), "fg");
}

TEST_F(ScriptedSerial, CloseDropsWhatArrivedButLaterBytesWaitForTheNextOpen) {
  SerialOpenResult r = OpenSerialDevice(opener_, kPort, 4800);
  ASSERT_NE(r.device, nullptr);
  line_.Deliver("lost");
  line_.Deliver("late", 500);
  // Only "lost" has arrived by now, so only it is dropped; "late" is due in 500 ms and survives
  // the close.
  r.device->Close();
  line_.Deliver("queued while closed");
  clock_.SleepMs(500);
  r = OpenSerialDevice(opener_, kPort, 38400);
  ASSERT_NE(r.device, nullptr);
  // Bytes come in order of arrival, not of the Deliver calls: the text queued while closed was due
  // at once, "late" only 500 ms after its call.
  EXPECT_EQ(ReadAll(*r.device), "queued while closedlate");
}

TEST_F(ScriptedSerial, FullLineWaitsOutTheDeadlineOnTheClock) {
  SerialOpenResult r = OpenSerialDevice(opener_, kPort, 4800);
  ASSERT_NE(r.device, nullptr);
  // The line takes three bytes and then no more, so the Write of five must end in a time-out with
  // a partial count.
  line_.LimitWrites(3);
  const std::uint8_t bytes[] = {1, 2, 3, 4, 5};
  const std::int64_t before = clock_.MonotonicMs();
  const IoResult w = r.device->Write(bytes, sizeof bytes);
  EXPECT_EQ(w.count, 3u);
  EXPECT_EQ(w.error, ETIMEDOUT);
  // The deadline is worked out from the five bytes asked for, not the three taken: 10 * 5 + 1000 =
  // 1050 ms of virtual time.
  EXPECT_EQ(clock_.MonotonicMs() - before, 10 * 5 + 1000);
}

TEST_F(ScriptedSerial, VanishedDeviceMovesNothing) {
  SerialOpenResult r = OpenSerialDevice(opener_, kPort, 4800);
  ASSERT_NE(r.device, nullptr);
  line_.Deliver("data");
  line_.Vanish();
  std::uint8_t buffer[8];
  // The read fails although "data" was delivered before the device vanished.
  EXPECT_EQ(r.device->Read(buffer, sizeof buffer).error, EIO);
  const IoResult w = r.device->Write(buffer, 1);
  EXPECT_EQ(w.count, 0u);
  EXPECT_EQ(w.error, EIO);
  EXPECT_TRUE(line_.Written().empty());
  // Closing still succeeds, so a caller can release the port in the usual way after losing the
  // device.
  EXPECT_EQ(r.device->Close(), 0);
  EXPECT_EQ(OpenSerialDevice(opener_, kPort, 4800).failedStage, SerialStage::kOpen);
}

}  // namespace
}  // namespace kvora::platform
