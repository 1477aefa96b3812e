// Message 28's fields and the word-order vote over a file's blocks.
#include "gps/message28.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>

#include "gps/gps_time.hpp"
#include "tests/recording/sample_files.hpp"

namespace kvora::gps {
namespace {

using recording::samples::Append;
using recording::samples::Bytes;
using recording::samples::PutBe;

constexpr std::uint32_t kTow100 = 34560000;  // 345600 s
constexpr std::uint32_t kBiasNs = 250000;

// Message 7 with the time and bias a block is judged by.
Bytes Clock() {
  Bytes p{recording::kSirfMessage7};
  PutBe(p, 1100, 2);     // extended week
  PutBe(p, kTow100, 4);  // time of week x 100
  p.push_back(8);        // satellites
  PutBe(p, 96000, 4);    // drift, Hz
  PutBe(p, kBiasNs, 4);  // bias, ns
  PutBe(p, 0, 4);        // estimated GPS time
  return p;
}

// A message 28 plausible for Clock(), its doubles big-endian or with their halves exchanged.
Bytes Measurement(bool halvesExchanged, std::uint8_t phaseErrors = 3) {
  const double bias = kBiasNs * 1e-9;
  Bytes p{recording::kSirfMessage28, 4};
  PutBe(p, 123456, 4);
  p.push_back(17);
  PutBe(p, std::bit_cast<std::uint64_t>(kTow100 / 100.0 + bias), 8);
  PutBe(p, std::bit_cast<std::uint64_t>(2.2e7 + kSpeedOfLight * bias), 8);
  PutBe(p, std::bit_cast<std::uint32_t>(-120.5F), 4);
  PutBe(p, std::bit_cast<std::uint64_t>(-5.0e5), 8);
  PutBe(p, 7000, 2);
  p.push_back(0x02);
  for (int i = 0; i < 10; ++i) p.push_back(static_cast<std::uint8_t>(40 + i));
  p.resize(kMessage28Length, 0);
  p[kMessage28PhaseErrors] = phaseErrors;
  if (halvesExchanged) {
    ExchangeHalves(&p[kMessage28SoftwareTime]);
    ExchangeHalves(&p[kMessage28Pseudorange]);
    ExchangeHalves(&p[kMessage28CarrierPhase]);
  }
  return p;
}

Bytes Survey(bool halvesExchanged, int blocks) {
  Bytes f = recording::samples::Header();
  for (int i = 0; i < blocks; ++i) {
    Append(f, recording::samples::SirfRecord(Measurement(halvesExchanged), i % 2 == 0));
    Append(f, recording::samples::SirfRecord(Clock(), i % 2 == 0));
  }
  return f;
}

TEST(Message28, FieldsReadInEitherWordOrder) {
  for (const bool exchanged : {false, true}) {
    const Bytes p = Measurement(exchanged);
    const auto m = ReadMessage28(p, exchanged);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->channel, 4);
    EXPECT_EQ(m->timeTagMs, 123456u);
    EXPECT_EQ(m->satellite, 17);
    EXPECT_DOUBLE_EQ(m->softwareTimeS, 345600.00025);
    EXPECT_DOUBLE_EQ(m->carrierPhaseM, -5.0e5);
    EXPECT_FLOAT_EQ(m->carrierFrequencyMps, -120.5F);
    EXPECT_EQ(m->timeInTrackMs, 7000);
    EXPECT_EQ(m->syncFlags, 0x02);
    EXPECT_EQ(m->cn0[9], 49);
    EXPECT_EQ(m->phaseErrors, 3);
    // Read in the other order, the doubles are nonsense and the message implausible.
    EXPECT_NE(ReadMessage28(p, !exchanged)->softwareTimeS, m->softwareTimeS);
  }
}

TEST(Message28, ShortPayloadsNeverReadPastTheirEnd) {
  Bytes p = Measurement(false);
  p.resize(kMessage28MinLength - 1);
  EXPECT_FALSE(ReadMessage28(p, false));
  p = Measurement(false);
  p.resize(kMessage28MinLength);  // up to the C/N0 values: no phase error count
  const auto m = ReadMessage28(p, false);
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->phaseErrors);
  EXPECT_EQ(m->cn0[9], 49);
}

TEST(Message28, VoteFindsTheFilesWordOrder) {
  for (const bool exchanged : {false, true}) {
    const WordOrderVote v = VoteMessage28WordOrder(Survey(exchanged, 3));
    EXPECT_TRUE(v.Any());
    EXPECT_EQ(v.HalvesExchanged(), exchanged);
    EXPECT_EQ(exchanged ? v.halvesExchanged : v.bigEndian, 3u);
    EXPECT_EQ(exchanged ? v.bigEndian : v.halvesExchanged, 0u);
  }
  // A raw-stream file: the receiver's frames behind the header record.
  Bytes raw = recording::samples::Header();
  Append(raw, recording::samples::SirfFrame(Measurement(true)));
  Append(raw, recording::samples::SirfFrame(Clock()));
  EXPECT_TRUE(VoteMessage28WordOrder(raw, recording::StreamFamily::kSirf).HalvesExchanged());
  // Nothing plausible: no message 7 closes the block, or no message 28 at all.
  Bytes open = recording::samples::Header();
  Append(open, recording::samples::SirfRecord(Measurement(false), true));
  EXPECT_FALSE(VoteMessage28WordOrder(open).Any());
  EXPECT_FALSE(VoteMessage28WordOrder(recording::samples::GarminSurvey(true)).Any());
  // A tie keeps the order receivers send.
  WordOrderVote tie;
  tie.bigEndian = tie.halvesExchanged = 2;
  EXPECT_FALSE(tie.HalvesExchanged());
}

TEST(Message28, BlocksCloseAtMessage7AndDropRepeatsBeyond64) {
  Message28Blocks b;
  const Bytes m = Measurement(false);
  for (std::size_t i = 0; i < Message28Blocks::kMaxPerBlock + 2; ++i) EXPECT_TRUE(b.Add(m));
  EXPECT_EQ(b.overflow, 2u);
  EXPECT_TRUE(b.Add(Clock()));
  ASSERT_EQ(b.blocks.size(), 1u);
  EXPECT_EQ(b.blocks[0].measurements.size(), Message28Blocks::kMaxPerBlock);
  EXPECT_EQ(b.blocks[0].clock.tow100, kTow100);
  EXPECT_EQ(b.blocks[0].clock.biasNs, kBiasNs);
  EXPECT_TRUE(b.Add(Clock()));  // a message 7 with nothing before it opens no block
  EXPECT_EQ(b.blocks.size(), 1u);
  EXPECT_TRUE(b.pending.empty());
  Bytes shortMeasurement = m;
  shortMeasurement.resize(kMessage28Length - 1);
  EXPECT_FALSE(b.Add(shortMeasurement));
  EXPECT_FALSE(b.Add(Bytes{recording::kSirfMessage2, 0}));
  EXPECT_FALSE(b.Add(Bytes{}));
  EXPECT_TRUE(b.pending.empty());
}

}  // namespace
}  // namespace kvora::gps
