// Message 28's fields and the vote on the word order of its doubles over a whole file.
#include "gps/message28.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <vector>

#include "tests/recording/sample_files.hpp"

namespace kvora::gps {
namespace {

using Bytes = std::vector<std::uint8_t>;

void PutBe(Bytes& out, std::uint64_t v, int n) {
  for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// A message 28 measured at `timeS` with range `rangeM`, its doubles in either order.
Bytes Measurement(double timeS, double rangeM, bool halvesExchanged, std::size_t length = 56) {
  Bytes p{0x1C, 3};
  PutBe(p, 123456, 4);
  p.push_back(16);
  const auto putDouble = [&](double v) {
    const auto bits = std::bit_cast<std::uint64_t>(v);
    PutBe(p, halvesExchanged ? (bits << 32 | bits >> 32) : bits, 8);
  };
  putDouble(timeS);
  putDouble(rangeM);
  PutBe(p, std::bit_cast<std::uint32_t>(1234.5F), 4);
  putDouble(-987654.5);
  PutBe(p, 5000, 2);
  p.push_back(0x02);
  for (int i = 0; i < 10; ++i) p.push_back(40);
  p.resize(56, 0);
  p[54] = 7;  // phase error count
  p.resize(length);
  return p;
}

// Message 7 closing a block at `tow100` hundredths with a clock bias of `biasNs`.
Bytes Clock(std::uint32_t tow100, std::uint32_t biasNs) {
  Bytes p{0x07};
  PutBe(p, 2345, 2);
  PutBe(p, tow100, 4);
  p.push_back(8);
  PutBe(p, 1000, 4);
  PutBe(p, biasNs, 4);
  PutBe(p, 0, 4);
  return p;
}

TEST(Message28, FieldsInEitherWordOrder) {
  for (const bool exchanged : {false, true}) {
    const auto m = ReadMessage28(Measurement(345600.0625, 21345678.25, exchanged), exchanged);
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->channel, 3);
    EXPECT_EQ(m->timeTagMs, 123456u);
    EXPECT_EQ(m->satellite, 16);
    EXPECT_EQ(m->softwareTimeS, 345600.0625);
    EXPECT_EQ(m->pseudorangeM, 21345678.25);
    EXPECT_EQ(m->carrierFrequencyMps, 1234.5F);
    EXPECT_EQ(m->carrierPhaseM, -987654.5);
    EXPECT_EQ(m->timeInTrackMs, 5000);
    EXPECT_EQ(m->syncFlags, 0x02);
    EXPECT_EQ(m->cn0[9], 40);
    EXPECT_EQ(m->phaseErrors, std::optional<std::uint8_t>(7));
  }
  // Cut before the phase error count: the rest is there, the count is not; shorter is none.
  const auto cut = ReadMessage28(Measurement(1, 2, false, 48), false);
  ASSERT_TRUE(cut.has_value());
  EXPECT_FALSE(cut->phaseErrors.has_value());
  EXPECT_FALSE(ReadMessage28(Measurement(1, 2, false, 47), false).has_value());
  EXPECT_FALSE(ReadMessage28({}, false).has_value());
}

// A survey data file of these SiRF messages, or a raw-stream file of them.
Bytes File(const std::vector<Bytes>& messages, bool rawStream = false) {
  namespace samples = recording::samples;
  Bytes f = samples::Header(1, 150, 0);
  for (const Bytes& m : messages) {
    samples::Append(f, rawStream ? samples::SirfFrame(m) : samples::SirfRecord(m, false));
  }
  return f;
}

TEST(Message28WordOrder, TheOrderMoreMessagesArePlausibleIn) {
  const double bias = 95e-3;  // the receiver's clock 95 ms ahead
  const double c = 299792458.0;
  const double t = 345600.0625 + bias, pr = 21345678.25 + c * bias;
  const Bytes close = Clock(34560006, 95000000);
  struct Case {
    const char* what;
    std::vector<Bytes> messages;
    std::size_t asSent, exchanged;
  };
  const Case cases[] = {
      {"as sent", {Measurement(t, pr, false), Measurement(t, pr, false), close}, 2, 0},
      {"exchanged", {Measurement(t, pr, true), Measurement(t, pr, true), close}, 0, 2},
      {"a majority",
       {Measurement(t, pr, true), close, Measurement(t, pr, true), Measurement(t, pr, false),
        close},
       1,
       2},
      {"no message 7 closes the block", {Measurement(t, pr, true)}, 0, 0},
      {"a message 7 with no block", {close, Measurement(t, pr, true)}, 0, 0},
      {"another epoch", {Measurement(t + 1.0, pr, true), close}, 0, 0},
      {"a range no satellite has", {Measurement(t, 1e6, true), close}, 0, 0},
      {"cut short", {Measurement(t, pr, true, 55), close}, 0, 0},
      {"nothing", {}, 0, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const WordOrderVote vote = VoteMessage28WordOrder(File(k.messages));
    EXPECT_EQ(vote.bigEndian, k.asSent);
    EXPECT_EQ(vote.halvesExchanged, k.exchanged);
    EXPECT_EQ(vote.HalvesExchanged(), k.exchanged > k.asSent);
    EXPECT_EQ(vote.Any(), k.exchanged + k.asSent > 0);
    // The same messages as a raw-stream file: frames as the receiver sent them.
    const WordOrderVote raw =
        VoteMessage28WordOrder(File(k.messages, true), recording::StreamFamily::kSirf);
    EXPECT_EQ(raw.bigEndian, k.asSent);
    EXPECT_EQ(raw.halvesExchanged, k.exchanged);
  }
}

TEST(Message28WordOrder, AMessageWhoseChecksumFailsHasNoVote) {
  const double t = 345600.0625, pr = 21345678.25;
  Bytes f = File({Measurement(t, pr, true), Clock(34560006, 0)});
  f[152 + 10] ^= 0x01;  // inside the first record's payload
  EXPECT_FALSE(VoteMessage28WordOrder(f).Any());
}

TEST(Message28WordOrder, MoreThanAReceiverHasChannelsAreRepeats) {
  const double t = 345600.0625, pr = 21345678.25;
  std::vector<Bytes> messages(100, Measurement(t, pr, true));
  messages.push_back(Clock(34560006, 0));
  EXPECT_EQ(VoteMessage28WordOrder(File(messages)).halvesExchanged, 64u);
}

}  // namespace
}  // namespace kvora::gps
