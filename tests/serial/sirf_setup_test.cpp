// The SiRF set-up against a scripted receiver on the virtual clock: the switch to binary, the
// version polls and the configuration, byte for byte.
#include "serial/sirf_setup.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/kernel/scripted_serial.hpp"
#include "platform/kernel/virtual_clock.hpp"

namespace kvora::serial {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Frames a payload the way the protocol says, independently of the code under test.
Bytes Frame(const Bytes& payload) {
  unsigned sum = 0;
  for (std::uint8_t b : payload) sum += b;
  sum &= 0x7FFF;
  Bytes f = {0xA0, 0xA2, static_cast<std::uint8_t>(payload.size() >> 8),
             static_cast<std::uint8_t>(payload.size())};
  f.insert(f.end(), payload.begin(), payload.end());
  f.insert(f.end(),
           {static_cast<std::uint8_t>(sum >> 8), static_cast<std::uint8_t>(sum), 0xB0, 0xB3});
  return f;
}

// Message 6: the identifier and the version text, zero-padded to 20 characters.
Bytes VersionReply(const std::string& text) {
  Bytes payload(21, 0);
  payload[0] = 0x06;
  for (std::size_t i = 0; i < text.size() && i < 20; ++i) payload[1 + i] = text[i];
  return Frame(payload);
}

Bytes Concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

const Bytes kVersionPoll = {0xA0, 0xA2, 0x00, 0x02, 0x84, 0x00, 0x00, 0x84, 0xB0, 0xB3};

class SirfSetUp : public ::testing::Test {
 protected:
  // Answers the i-th version poll with replies[i], 300 ms later (none past the list's end).
  void AnswerPolls(std::vector<Bytes> replies) {
    line_.SetResponder([this, replies = std::move(replies)](platform::ScriptedSerialLine& line,
                                                            const std::uint8_t* bytes,
                                                            std::size_t count) {
      if (Bytes(bytes, bytes + count) != kVersionPoll) return;
      if (polls_ < replies.size() && !replies[polls_].empty()) line.Deliver(replies[polls_], 300);
      ++polls_;
    });
  }

  // Runs the set-up; returns its duration on the monotonic clock.
  std::int64_t Run(std::int32_t elevationMask = 150) {
    s_->elevationMask = elevationMask;
    const std::int64_t start = clock_.MonotonicMs();
    SetUpSirfReceiver(*s_, ctx_, u"/dev/ttyUSB0");
    return clock_.MonotonicMs() - start;
  }

  // Writes after the NMEA sentence and the polls: the configuration frames.
  std::vector<Bytes> ConfigurationWrites() const {
    std::vector<Bytes> out;
    for (const Bytes& w : line_.Writes()) {
      if (w.size() != kSwitchToBinaryLength && w != kVersionPoll) out.push_back(w);
    }
    return out;
  }

  platform::VirtualClock clock_;
  platform::ScriptedSerialOpener opener_{&clock_};
  platform::PortTable ports_;
  platform::RecordingMessageBoxPresenter presenter_;
  SerialContext ctx_{ports_, opener_, clock_, presenter_};
  std::unique_ptr<state::ControlState> s_ = std::make_unique<state::ControlState>();
  platform::ScriptedSerialLine& line_ = opener_.AddLine("/dev/ttyUSB0");
  std::size_t polls_ = 0;
};

TEST_F(SirfSetUp, VersionRepliesDecideAcceptanceAndPolling) {
  struct Case {
    const char* legend;
    std::vector<Bytes> replies;  // per poll
    bool accepted;
    bool firmware231;
    std::size_t polls;
  };
  // NMEA left from before the switch, and near misses of the sequence.
  const Bytes garbage = {'$',  'G',  'P',  'G',  'G',  'A',  ',',
                         0xA0, 0x11, 0xA0, 0xA2, 0x00, 0x15, 0x07};
  const Bytes v231 = VersionReply("231.000.000");
  const Case cases[] = {
      {"231.000.000", {v231}, true, true, 1},
      {"220.006.000", {VersionReply("220.006.000")}, true, false, 1},
      {"another version", {VersionReply("231.000.001")}, false, false, 3},
      {"a longer text", {VersionReply("231.000.0000")}, false, false, 3},
      {"reply behind other bytes", {Concat(garbage, v231)}, true, true, 1},
      {"second A0 consumed as the mismatch", {Concat({0xA0}, v231)}, false, false, 3},
      {"silent first, answered second", {{}, v231}, true, true, 2},
      {"no answer", {}, false, false, 3},
      {"cut inside the sequence by the read",
       {Bytes(v231.begin(), v231.begin() + 4), Bytes(v231.begin() + 4, v231.end())},
       false,
       false,
       3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.legend);
    s_ = std::make_unique<state::ControlState>();
    s_->firmware231 = 1;  // left from an earlier set-up
    polls_ = 0;
    line_.ClearWritten();
    AnswerPolls(c.replies);

    const std::int64_t ms = Run();
    EXPECT_EQ(s_->receiverAccepted, c.accepted ? 1 : 0);
    EXPECT_EQ(s_->firmware231, c.firmware231 ? 1 : 0);
    EXPECT_EQ(polls_, c.polls);
    EXPECT_EQ(ms, 500 + 1000 * static_cast<std::int64_t>(c.polls));
    EXPECT_EQ(ConfigurationWrites().size(), c.accepted ? kConfigurationMessageCount : 0u);
    EXPECT_TRUE(presenter_.Boxes().empty());
    serial::CloseGpsPort(*s_, ctx_);
  }
}

TEST_F(SirfSetUp, SwitchesToBinaryAndReopensAt38400) {
  AnswerPolls({VersionReply("231.000.000")});
  Run();
  ASSERT_GE(line_.Writes().size(), 2u);
  const std::string sentence = "$PSRF100,0,38400,8,1,0*3C\r\n";
  Bytes wantSentence(sentence.begin(), sentence.end());
  wantSentence.insert(wantSentence.end(), {0, 0});
  EXPECT_EQ(line_.Writes()[0], wantSentence);
  EXPECT_EQ(line_.Writes()[1], kVersionPoll);
  EXPECT_EQ(line_.AppliedBaudRates(), (std::vector<std::uint32_t>{4800, 38400}));
  EXPECT_EQ(line_.OpenCount(), 2);
  EXPECT_EQ(line_.CloseCount(), 1);
  EXPECT_TRUE(line_.IsOpen());  // the port stays open for acquisition
  EXPECT_TRUE(platform::IsOpenHandle(s_->gpsPort));
}

TEST_F(SirfSetUp, WritesTheTwentyOneConfigurationMessages) {
  AnswerPolls({VersionReply("220.006.000")});
  Run(150);
  auto rate = [](std::uint8_t id, std::uint8_t s) {
    return Bytes{0xA6, 0x00, id, s, 0x00, 0x00, 0x00, 0x00};
  };
  const std::vector<Bytes> payloads = {
      rate(0x07, 1),
      rate(0x0D, 1),
      rate(0x02, 1),
      rate(0x1C, 1),
      {0x85, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
      {0x88, 0x01, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05, 0x01, 0x00},
      {0x8A, 0x02, 0x0E},
      {0x8B, 0x00, 0x64, 0x00, 0x96},
      rate(0x29, 0),
      rate(0x0C, 0),
      rate(0x32, 0),
      rate(0x04, 0),
      rate(0x05, 0),
      rate(0x08, 0),
      rate(0x09, 0),
      rate(0x0A, 0),
      rate(0x11, 0),
      rate(0x13, 0),
      rate(0x1B, 0),
      rate(0x1E, 0),
      {0x89, 0x01, 0x08, 0x08, 0x08}};
  const std::vector<Bytes> got = ConfigurationWrites();
  ASSERT_EQ(got.size(), payloads.size());
  for (std::size_t k = 0; k < payloads.size(); ++k) {
    SCOPED_TRACE(k + 1);
    EXPECT_EQ(got[k], Frame(payloads[k]));
  }
  // The frames as the receiver documentation prints them.
  EXPECT_EQ(got[0], (Bytes{0xA0, 0xA2, 0x00, 0x08, 0xA6, 0x00, 0x07, 0x01, 0x00, 0x00, 0x00, 0x00,
                           0x00, 0xAE, 0xB0, 0xB3}));
  EXPECT_EQ(got[6], (Bytes{0xA0, 0xA2, 0x00, 0x03, 0x8A, 0x02, 0x0E, 0x00, 0x9A, 0xB0, 0xB3}));
  EXPECT_EQ(got[7],
            (Bytes{0xA0, 0xA2, 0x00, 0x05, 0x8B, 0x00, 0x64, 0x00, 0x96, 0x01, 0x85, 0xB0, 0xB3}));
}

TEST_F(SirfSetUp, ElevationMaskSendsItsLow16Bits) {
  AnswerPolls({VersionReply("231.000.000")});
  Run(0x12345);  // tenths of a degree; only 0x2345 goes out
  EXPECT_EQ(ConfigurationWrites().at(7), Frame({0x8B, 0x00, 0x64, 0x23, 0x45}));
}

TEST_F(SirfSetUp, AFailedOpenStopsTheSetUp) {
  line_.FailOpen(ENOENT);
  Run();
  EXPECT_EQ(s_->gpsPort, 0u);
  EXPECT_EQ(s_->receiverAccepted, 0);
  EXPECT_TRUE(line_.Writes().empty());
  EXPECT_EQ(presenter_.Boxes().size(), 1u);
}

TEST_F(SirfSetUp, AFailedReopenStopsTheSetUp) {
  s_->receiverAccepted = 1;
  // The port is taken away while the receiver switches speed.
  line_.SetResponder([](platform::ScriptedSerialLine& line, const std::uint8_t*, std::size_t) {
    line.HoldElsewhere(true);
  });
  Run();
  EXPECT_EQ(s_->gpsPort, 0u);
  EXPECT_EQ(s_->receiverAccepted, 0);
  EXPECT_EQ(line_.Writes().size(), 1u);  // the NMEA sentence only
  ASSERT_EQ(presenter_.Boxes().size(), 1u);
  EXPECT_EQ(presenter_.Boxes()[0].text, u"Porta serial ja esta em uso.");
}

TEST(FindVersionReply, ConsumesBytesAsItCompares) {
  struct Case {
    const char* legend;
    Bytes bytes;
    std::ptrdiff_t wantOffset;  // -1: not found
  };
  const Case cases[] = {
      {"at the start", {0xA0, 0xA2, 0x00, 0x15, 0x06, '2'}, 5},
      {"after garbage", {0x01, 0xA2, 0xA0, 0xA2, 0x00, 0x15, 0x06}, 7},
      {"A0 A0 A2 00 15 06", {0xA0, 0xA0, 0xA2, 0x00, 0x15, 0x06}, -1},
      {"mismatch resumes after itself", {0xA0, 0xA2, 0x00, 0x16, 0xA0, 0xA2, 0x00, 0x15, 0x06}, 9},
      {"cut off", {0xA0, 0xA2, 0x00, 0x15}, -1},
      {"another message", {0xA0, 0xA2, 0x00, 0x15, 0x07}, -1},
      {"empty", {}, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.legend);
    const std::uint8_t* found = FindVersionReply(c.bytes.data(), c.bytes.size());
    EXPECT_EQ(found == nullptr ? -1 : found - c.bytes.data(), c.wantOffset);
  }
}

}  // namespace
}  // namespace kvora::serial
