// The SiRF frame machine and the stream entry: framing cases, polls, idle polls, raw stream.
#include "gps/sirf_stream.hpp"

#include <gtest/gtest.h>

#include <string_view>

#include "tests/gps/sirf_frames.hpp"
#include "tests/support/recording_services.hpp"

namespace kvora::gps {
namespace {

using testing::Bytes;
using testing::Concat;
using testing::Feed;
using testing::Message13;
using testing::Poll;
using testing::SirfFrame;

// A visible list with one entry: each one decoded fires exactly one Comando_B.
Bytes Probe(std::uint8_t id = 5) { return SirfFrame(Message13({{id, 100, 30}})); }

int CountVisibleLists(const testing::RecordingServices& out) {
  return static_cast<int>(out.Only<testing::ComandoBRecord>().size());
}

struct Case {
  std::string_view legend;
  Bytes bytes;
  int wantMessages;
};

std::vector<Case> FramingCases() {
  Bytes badChecksum = Probe();
  badChecksum[badChecksum.size() - 3] ^= 0x01;
  Bytes badEnd1 = Probe();
  badEnd1[badEnd1.size() - 2] = 0xB1;
  Bytes badEnd2 = Probe();
  badEnd2[badEnd2.size() - 1] = 0xB4;
  Bytes truncated = Probe();
  truncated.resize(truncated.size() - 1);

  // A frame whose payload holds A0 A2 00 (entry 160, azimuth 0xA200): a frame all the same.
  const Bytes holdsStart = SirfFrame(Message13({{0xA0, static_cast<std::int16_t>(0xA200), 7}}));
  // A frame cut short by a real one: the real one is found when the cut one fails.
  const Bytes probe = Probe();
  Bytes interrupted(probe.begin(), probe.begin() + 7);
  interrupted.insert(interrupted.end(), probe.begin(), probe.end());
  // A cut frame declaring the longest payload, then frames whose bytes fill it and more: every
  // one of them is found, those in what the cut one took once it fails.
  Bytes swallowed = {0xA0, 0xA2, 0x04, 0x00, 0x0D};
  for (std::uint8_t id = 1; id <= 12; ++id) {
    const std::vector<testing::Visible> twenty(20, testing::Visible{id, 100, 30});
    swallowed = Concat({swallowed, SirfFrame(Message13(twenty))});
  }
  Bytes probes;
  for (std::uint8_t id = 1; id <= 20; ++id) probes = Concat({probes, Probe(id)});
  // A failed frame inside a failed frame: both are looked through.
  Bytes nested = {0xA0, 0xA2, 0x00, 0x30, 0x0D, 0xA0, 0xA2, 0x00, 0x14, 0x0D};
  nested = Concat({nested, Probe(1), Probe(2), Probe(3)});

  // Identifier 41 (geodetic navigation data): well formed, not one of ours.
  const Bytes unknown = SirfFrame(Bytes{0x29, 1, 2, 3, 4});
  const Bytes oversize{0xA0, 0xA2, 0x04, 0x01, 0x0D, 0x00};
  const Bytes zeroLength{0xA0, 0xA2, 0x00, 0x00};
  // A start that the detector does not see (A0 A0 A2 00): only the frame machine finds it.
  const Bytes doubleA0 = Concat({{0xA0}, Probe()});

  return {
      {"clean frame", Probe(), 1},
      {"leading garbage with start bytes", Concat({{0x00, 0xA2, 0xA0, 0xB0, 0xB3, 0xA2}, Probe()}),
       1},
      {"back-to-back frames", Concat({Probe(1), Probe(2), Probe(3)}), 3},
      {"wrong checksum", badChecksum, 0},
      {"wrong checksum, then a good frame", Concat({badChecksum, Probe()}), 1},
      {"wrong first end byte", Concat({badEnd1, Probe()}), 1},
      {"wrong second end byte", Concat({badEnd2, Probe()}), 1},
      {"frame cut before its last byte", truncated, 0},
      {"A0 A2 00 inside a payload is payload", holdsStart, 1},
      {"A0 A2 00 inside a payload, then a frame", Concat({holdsStart, Probe()}), 2},
      {"a frame starting inside another's payload is decoded", interrupted, 1},
      {"frames inside a cut frame's declared length", swallowed, 12},
      {"a cut frame inside a cut frame", nested, 3},
      {"A0 A0 A2 00 is a valid start", doubleA0, 1},
      {"length above 1024 is dropped", Concat({oversize, Probe()}), 1},
      {"length 0 is dropped at once", Concat({zeroLength, doubleA0}), 1},
      {"unknown identifier is ignored", Concat({unknown, Probe()}), 1},
      // Its length (258) is a frame's: the probes are found once the bytes it took fail it.
      {"start sequence with a high length byte", Concat({{0xA0, 0xA2, 0x01, 0x02, 0x03}, probes}),
       20},
  };
}

class SirfFraming : public ::testing::TestWithParam<std::size_t> {};

TEST_P(SirfFraming, CasesInAnyChunking) {
  const std::size_t chunk = GetParam();
  for (const Case& c : FramingCases()) {
    auto s = testing::StartedState();
    testing::RecordingServices out;
    Feed(*s, out, c.bytes, chunk);
    EXPECT_EQ(CountVisibleLists(out), c.wantMessages) << c.legend << ", chunk " << chunk;
    EXPECT_EQ(out.Only<testing::SirfRecord>().size(), 0u) << c.legend;
  }
}

INSTANTIATE_TEST_SUITE_P(Chunks, SirfFraming, ::testing::Values(1, 2, 3, 7, 384, 10240));

TEST(SirfStream, FrameSplitAcrossPollsIsDecodedOnceAtItsLastByte) {
  const Bytes frame = Probe();
  for (std::size_t cut = 1; cut < frame.size(); ++cut) {
    auto s = testing::StartedState();
    testing::RecordingServices out;
    Poll(*s, out, std::span(frame).first(cut));
    EXPECT_EQ(CountVisibleLists(out), 0) << "cut " << cut;
    Poll(*s, out, {});  // an empty poll in between changes nothing
    Poll(*s, out, std::span(frame).subspan(cut));
    EXPECT_EQ(CountVisibleLists(out), 1) << "cut " << cut;
  }
}

TEST(SirfStream, LongestPayloadIsAcceptedAndOneMoreIsNot) {
  // 204 entries fill 1022 bytes; two more bytes make 1024. The sum passes 2^15, so the
  // checksum field holds the protocol's 15-bit sum.
  std::vector<testing::Visible> list(204, testing::Visible{200, -300, 89});
  Bytes payload = Message13(list);
  payload.resize(1024, 0xEE);
  auto s = testing::StartedState();
  testing::RecordingServices out;
  Feed(*s, out, SirfFrame(payload));
  ASSERT_EQ(CountVisibleLists(out), 1);
  EXPECT_EQ(out.Only<testing::ComandoBRecord>()[0].ids.size(), 204u);

  payload.push_back(0);
  testing::RecordingServices out2;
  Feed(*s, out2, Concat({SirfFrame(payload), Probe()}));
  EXPECT_EQ(CountVisibleLists(out2), 1);  // only the probe
}

TEST(SirfStream, ChecksumAsPlainSumIsAlsoAccepted) {
  // A sum between 2^15 and 2^16 written without the 15-bit reduction.
  std::vector<testing::Visible> list(40, testing::Visible{250, -1, -1});
  const Bytes payload = Message13(list);
  unsigned sum = 0;
  for (std::uint8_t b : payload) sum += b;
  ASSERT_GT(sum, 0x7FFFu);
  ASSERT_LT(sum, 0x10000u);
  Bytes frame = SirfFrame(payload);
  frame[frame.size() - 4] = static_cast<std::uint8_t>(sum >> 8);
  frame[frame.size() - 3] = static_cast<std::uint8_t>(sum);
  auto s = testing::StartedState();
  testing::RecordingServices out;
  Feed(*s, out, frame);
  EXPECT_EQ(CountVisibleLists(out), 1);
}

TEST(SirfStream, UnknownIdentifiersAreNotCountedAsMessages) {
  // With interval 1 the 21st decoded message finds the fix overdue; thirty unknown frames
  // in between must not bring it forward.
  auto s = testing::StartedState();
  testing::RecordingServices out;
  const Bytes unknown = SirfFrame(Bytes{0x04, 0, 0, 0});
  for (int i = 0; i < 20; ++i) Feed(*s, out, Probe());
  for (int i = 0; i < 30; ++i) Feed(*s, out, unknown);
  EXPECT_TRUE(out.Only<testing::SirfRecord>().empty());
  Feed(*s, out, Probe());
  EXPECT_EQ(out.Only<testing::SirfRecord>().size(), 1u);
}

TEST(SirfStream, EveryTwentyFirstEmptyPollReportsASilentPort) {
  auto s = testing::StartedState();
  s->echoDepth = 1234;
  testing::RecordingServices out;
  for (int i = 0; i < 20; ++i) Poll(*s, out, {});
  EXPECT_TRUE(out.events.empty());
  Poll(*s, out, {});
  const auto sirf = out.Only<testing::SirfRecord>();
  ASSERT_EQ(sirf.size(), 1u);
  const state::SirfEvent& e = sirf[0].values;
  testing::ExpectNoPosition(sirf[0]);
  EXPECT_EQ(e.Ping, 8);
  EXPECT_EQ(e.Prof, 1234);
  EXPECT_EQ(s->idlePolls, 0);

  // The count starts again; a poll with bytes, even garbage, resets it.
  for (int i = 0; i < 20; ++i) Poll(*s, out, {});
  const Bytes garbage{0x55};
  Poll(*s, out, garbage);
  for (int i = 0; i < 20; ++i) Poll(*s, out, {});
  EXPECT_EQ(out.events.size(), 1u);
  Poll(*s, out, {});
  EXPECT_EQ(out.events.size(), 2u);
}

TEST(SirfStream, EveryNonEmptyChunkGoesToTheRawStreamUnchanged) {
  auto s = testing::StartedState();
  testing::RecordingServices out;
  const Bytes bytes = Concat({{0x01, 0xA0}, Probe(), {0xFF}});
  Feed(*s, out, bytes, 5);
  Poll(*s, out, {});
  EXPECT_EQ(out.rawStream, bytes);
}

TEST(SirfStream, ByteCountBeyondTheBufferIsCut) {
  auto s = testing::StartedState();
  testing::RecordingServices out;
  s->bytesRead = 50000;
  SirfStream(*s, out);
  EXPECT_EQ(out.rawStream.size(), state::kRxBufferSize);
}

TEST(SirfStream, StateRecordWithImpossibleFrameValuesStartsAfresh) {
  auto s = testing::StartedState();
  testing::RecordingServices out;
  s->frameState = 4;
  s->payloadLength = 5000;
  s->frameLength = 4999;
  Feed(*s, out, Probe());
  EXPECT_EQ(CountVisibleLists(out), 1);
  s->frameState = 77;
  Feed(*s, out, Probe());
  EXPECT_EQ(CountVisibleLists(out), 2);
}

TEST(SirfStream, TwoControlsKeepTheirOwnFrameState) {
  // Half a frame in one control's stream must not change what the other makes of its bytes.
  auto a = testing::StartedState();
  auto b = testing::StartedState();
  testing::RecordingServices outA;
  testing::RecordingServices outB;
  const Bytes frame = Probe();
  Poll(*a, outA, std::span(frame).first(6));
  Feed(*b, outB, frame, 3);
  Poll(*a, outA, std::span(frame).subspan(6));
  EXPECT_EQ(CountVisibleLists(outA), 1);
  EXPECT_EQ(CountVisibleLists(outB), 1);
}

}  // namespace
}  // namespace kvora::gps
