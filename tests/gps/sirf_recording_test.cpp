// Raw-data recording of the SiRF decoder: which frames become records, when blocks are written
// or dropped, plain and scrambled records, the firmware 231 exchange and the byte count.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "gps/sirf_stream.hpp"
#include "recording/records.hpp"
#include "tests/gps/sirf_frames.hpp"
#include "tests/support/recording_services.hpp"

namespace kvora::gps {
namespace {

using testing::Bytes;
using testing::Concat;
using testing::Feed;
using testing::Fix;
using testing::Message13;
using testing::Message2;
using testing::Message28;
using testing::Message7;
using testing::SirfFrame;

Bytes Fix2(std::uint32_t tow = 39810000) {
  return Message2(Fix{4360953, 579351, 4604558, 7, 302, tow, {3, 7}});
}
Bytes Nav28(std::uint8_t sat) { return Message28(sat, {40, 41, 42, 43, 44, 45, 46, 47, 48, 49}); }

/// The record the survey file gets for a payload, built by the record builder.
Bytes Record(const Bytes& payload, bool plain) {
  Bytes r(payload.size() + recording::kSirfRecordOverhead);
  const std::size_t n =
      recording::BuildSirfRecord(r, payload, testing::SirfChecksum(payload), plain);
  r.resize(n);
  return r;
}

class SirfRecording : public ::testing::Test {
 protected:
  std::unique_ptr<state::ControlState> s = testing::StartedState();
  testing::RecordingServices out;

  /// As after IniciaArq with an accepted receiver.
  void StartRecording(bool plain, bool continuous) {
    s->recording = 1;
    s->plainRecording = plain;
    s->continuousRecording = continuous;
    s->featureOpen = 0;
    s->recordedBytes = 0;
    s->rawRecordLength = 0;
  }
  void Send(const Bytes& payload) { Feed(*s, out, SirfFrame(payload)); }
};

TEST_F(SirfRecording, PlainBlockHoldsTheFramesUpToTheClockStatus) {
  StartRecording(true, true);
  const Bytes m13 = Message13({{3, 10, 10}});
  const Bytes unknown{0x29, 1, 2, 3};
  for (const Bytes& p : {Nav28(3), Nav28(7), m13, unknown, Fix2(), Message7()}) Send(p);

  // In a plain record the bytes are the frame as it came: message 13 and unknown frames
  // are left out.
  const Bytes want =
      Concat({SirfFrame(Nav28(3)), SirfFrame(Nav28(7)), SirfFrame(Fix2()), SirfFrame(Message7())});
  EXPECT_EQ(out.dataFile, want);
  EXPECT_EQ(s->recordedBytes, static_cast<std::int32_t>(want.size()));
  EXPECT_EQ(s->rawRecordLength, 0);
  EXPECT_EQ(s->navLibPending, 0);

  // A message-2 record starts A0 A2 00 29 02 and is 49 bytes long.
  EXPECT_EQ((Bytes(want.begin() + 128, want.begin() + 133)), (Bytes{0xA0, 0xA2, 0x00, 0x29, 0x02}));
  EXPECT_EQ(SirfFrame(Fix2()).size(), 49u);

  // The next report tells the host how much was recorded.
  Send(Fix2(39810100));
  const auto sirf = out.Only<testing::SirfRecord>();
  ASSERT_EQ(sirf.size(), 2u);
  EXPECT_EQ(sirf[0].values.TamArq, 0);
  EXPECT_EQ(sirf[1].values.TamArq, static_cast<std::int32_t>(want.size()));
}

TEST_F(SirfRecording, ScrambledRecordsComeFromTheRecordBuilder) {
  StartRecording(false, true);
  for (const Bytes& p : {Nav28(3), Fix2(), Message7()}) Send(p);
  const Bytes want =
      Concat({Record(Nav28(3), false), Record(Fix2(), false), Record(Message7(), false)});
  EXPECT_EQ(out.dataFile, want);
  EXPECT_NE(out.dataFile, Concat({SirfFrame(Nav28(3)), SirfFrame(Fix2()), SirfFrame(Message7())}));
}

TEST_F(SirfRecording, RecordsOnlyWhileRecordingAndContinuousOrInsideAFeature) {
  struct Case {
    const char* legend;
    bool recording, continuous, feature, wantBlock;
  };
  const Case cases[] = {
      {"continuous", true, true, false, true},
      {"inside a feature", true, false, true, true},
      {"neither", true, false, false, false},
      {"file not open", false, true, true, false},
  };
  for (const Case& c : cases) {
    s = testing::StartedState();
    out = {};
    s->recording = c.recording;
    s->plainRecording = 1;
    s->continuousRecording = c.continuous;
    s->featureOpen = c.feature;
    for (const Bytes& p : {Nav28(3), Fix2(), Message7()}) Send(p);
    EXPECT_EQ(out.dataFile.empty(), !c.wantBlock) << c.legend;
    EXPECT_EQ(s->recordedBytes, c.wantBlock ? static_cast<std::int32_t>(out.dataFile.size()) : 0)
        << c.legend;
  }
}

TEST_F(SirfRecording, ClockStatusWithoutNavigationDataDoesNotCloseTheBlock) {
  StartRecording(true, true);
  for (const Bytes& p : {Fix2(), Message7()}) Send(p);
  EXPECT_TRUE(out.dataFile.empty());
  for (const Bytes& p : {Nav28(5), Message7()}) Send(p);
  EXPECT_EQ(out.dataFile, Concat({SirfFrame(Fix2()), SirfFrame(Message7()), SirfFrame(Nav28(5)),
                                  SirfFrame(Message7())}));
}

TEST_F(SirfRecording, BlockOffTheIntervalIsDropped) {
  s->recordInterval = 5;
  StartRecording(true, true);
  for (const Bytes& p : {Nav28(3), Fix2(39810100), Message7()}) Send(p);  // second 398101
  EXPECT_TRUE(out.dataFile.empty());
  EXPECT_EQ(s->rawRecordLength, 0);
  EXPECT_EQ(s->recordedBytes, 0);
  for (const Bytes& p : {Nav28(3), Fix2(39810500), Message7()}) Send(p);  // second 398105
  EXPECT_EQ(out.dataFile,
            Concat({SirfFrame(Nav28(3)), SirfFrame(Fix2(39810500)), SirfFrame(Message7())}));
}

TEST_F(SirfRecording, BlockThatWouldOverflowTheBufferIsDropped) {
  StartRecording(true, true);
  // 64-byte records: 312 fill 19968 bytes; the 313th starts the buffer again.
  for (int i = 0; i < 320; ++i) Send(Nav28(3));
  Send(Message7());
  Bytes want;
  for (int i = 0; i < 8; ++i) want = Concat({want, SirfFrame(Nav28(3))});
  want = Concat({want, SirfFrame(Message7())});
  EXPECT_EQ(out.dataFile, want);
}

TEST_F(SirfRecording, Firmware231ExchangesTheHalvesOfTheThreeDoubles) {
  StartRecording(true, true);
  s->firmware231 = 1;
  for (const Bytes& p : {Nav28(3), Message7()}) Send(p);
  Bytes swapped = Nav28(3);
  for (std::size_t at : {7u, 15u, 27u}) {
    for (std::size_t k = 0; k < 4; ++k) std::swap(swapped[at + k], swapped[at + 4 + k]);
  }
  // The checksum stays the one received (the exchange does not change the sum).
  EXPECT_EQ(out.dataFile, Concat({SirfFrame(swapped), SirfFrame(Message7())}));
  EXPECT_EQ(s->signalTable[3], 45);

  // Without the flag the fields are recorded as received.
  s->firmware231 = 0;
  out = {};
  for (const Bytes& p : {Nav28(3), Message7()}) Send(p);
  EXPECT_EQ(out.dataFile, Concat({SirfFrame(Nav28(3)), SirfFrame(Message7())}));
}

TEST_F(SirfRecording, RecordedBytesStopsAtTheLargestCount) {
  StartRecording(true, true);
  s->recordedBytes = std::numeric_limits<std::int32_t>::max() - 10;
  for (const Bytes& p : {Nav28(3), Fix2(), Message7()}) Send(p);
  ASSERT_GT(out.dataFile.size(), 10u);
  EXPECT_EQ(s->recordedBytes, std::numeric_limits<std::int32_t>::max());
}

TEST_F(SirfRecording, FullDiskIsNotCountedAsRecorded) {
  StartRecording(true, true);
  out.dataFileRoom = 10;
  for (const Bytes& p : {Nav28(3), Fix2(), Message7()}) Send(p);
  EXPECT_EQ(s->recordedBytes, 10);
  for (const Bytes& p : {Nav28(3), Fix2(39810100), Message7()}) Send(p);
  EXPECT_EQ(s->recordedBytes, 10);
  Send(Fix2(39810200));
  EXPECT_EQ(out.Only<testing::SirfRecord>().back().values.TamArq, 10);
}

}  // namespace
}  // namespace kvora::gps
