// The Garmin link against a scripted receiver on the virtual clock: the set-up, the exchange's
// two phases, the record transfer and its end, and FindBytes. Mended fault: a device that talked
// on through the transfer kept it going for hours and had its own packets taken as records.
#include "serial/garmin_link.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "platform/kernel/scripted_serial.hpp"
#include "platform/kernel/virtual_clock.hpp"

namespace kvora::serial {
namespace {

using Bytes = std::vector<std::uint8_t>;

// DLE, id, size, data, checksum, DLE ETX; the tests use no data that needs stuffing.
Bytes Packet(std::uint8_t id, const Bytes& data) {
  unsigned sum = id + static_cast<unsigned>(data.size());
  for (std::uint8_t b : data) sum += b;
  Bytes p = {0x10, id, static_cast<std::uint8_t>(data.size())};
  for (std::uint8_t b : data) p.push_back(b);
  p.push_back(static_cast<std::uint8_t>(-sum));
  p.push_back(0x10);
  p.push_back(0x03);
  return p;
}

Bytes Concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Bytes Record(int k) { return Packet(0x35, {'R', 'E', 'C', static_cast<std::uint8_t>('0' + k)}); }

const Bytes kStart(kGarminStartCommand.begin(), kGarminStartCommand.end());
const Bytes kRecordsAck(kGarminRecordsAck.begin(), kGarminRecordsAck.end());
const Bytes kRecordAck(kGarminRecordAck.begin(), kGarminRecordAck.end());
const Bytes kEndAck(kGarminEndAck.begin(), kGarminEndAck.end());
const Bytes kComplete = {0x10, 0x0C, 0x02, 0x5D, 0x00, 0x95, 0x10, 0x03};

class GarminLink : public ::testing::Test {
 protected:
  void SetUp() override {
    s_->gpsPort = OpenSerialPort(ctx_, u"/dev/ttyS0", 9600);
    ASSERT_TRUE(platform::IsOpenHandle(s_->gpsPort));
    s_->garminTransferIdle = 1;
  }

  // A receiver holding `records` records that answers while `answering` says so.
  void OfferRecords(int records, int answerUpTo = 1 << 30) {
    line_.SetResponder([this, records, answerUpTo](platform::ScriptedSerialLine& line,
                                                   const std::uint8_t* b, std::size_t n) {
      const Bytes w(b, b + n);
      if (w == kStart) {
        line.Deliver(Packet(0x06, {0x0A, 0x00}), 20);
        line.Deliver(Packet(0x1B, {static_cast<std::uint8_t>(records), 0x00}), 150);
      } else if ((w == kRecordsAck || w == kRecordAck) && sent_ < answerUpTo) {
        line.Deliver(sent_ < records ? Record(sent_ + 1) : kComplete, 40);
        ++sent_;
      }
    });
  }

  platform::VirtualClock clock_;
  platform::ScriptedSerialOpener opener_{&clock_};
  platform::PortTable ports_;
  platform::RecordingMessageBoxPresenter presenter_;
  SerialContext ctx_{ports_, opener_, clock_, presenter_};
  std::unique_ptr<state::ControlState> s_ = std::make_unique<state::ControlState>();
  platform::ScriptedSerialLine& line_ = opener_.AddLine("/dev/ttyS0");
  int sent_ = 0;
  GarminTransfer transfer_;
  const std::uint8_t* Next() { return GarminNextRecord(*s_, ctx_, transfer_); }
};

TEST_F(GarminLink, SetUpAcceptsAnOpenPortAfterOneAndAHalfSeconds) {
  ports_.Close(s_->gpsPort);
  line_.ClearWritten();
  const std::int64_t start = clock_.MonotonicMs();
  SetUpGarminReceiver(*s_, ctx_, u"/dev/ttyS0");
  EXPECT_EQ(clock_.MonotonicMs() - start, 1500);
  EXPECT_EQ(s_->receiverAccepted, 1);
  EXPECT_EQ(line_.Baud(), 9600u);
  EXPECT_TRUE(line_.Written().empty());

  SetUpGarminReceiver(*s_, ctx_, u"/dev/ttyS7");  // no such port: refused, also after a success
  EXPECT_EQ(s_->receiverAccepted, 0);
  EXPECT_EQ(s_->gpsPort, 0u);
  EXPECT_EQ(presenter_.Boxes().size(), 1u);
}

TEST_F(GarminLink, TransferOfNRecordsTakesNPlusOneCalls) {
  for (int n : {0, 1, 3}) {
    SCOPED_TRACE(n);
    sent_ = 0;
    transfer_ = GarminTransfer{};
    line_.ClearWritten();
    OfferRecords(n);
    std::vector<Bytes> got;
    int calls = 0;
    while (calls < 10) {
      ++calls;
      const std::uint8_t* reply = Next();
      if (reply == nullptr) break;
      got.emplace_back(reply, reply + Record(1).size());
    }
    std::vector<Bytes> want;
    for (int k = 1; k <= n; ++k) want.push_back(Record(k));
    EXPECT_EQ(got, want);
    EXPECT_EQ(calls, n + 1);
    EXPECT_EQ(s_->garminTransferIdle, 1);

    // Start, records acknowledgement, one record acknowledgement per call after the first, and
    // the end acknowledgement only when records came (a transfer that ends at once has none).
    std::vector<Bytes> wantWrites = {kStart, kRecordsAck};
    for (int k = 0; k < n; ++k) wantWrites.push_back(kRecordAck);
    if (n > 0) wantWrites.push_back(kEndAck);
    EXPECT_EQ(line_.Writes(), wantWrites);
  }
}

TEST_F(GarminLink, ASilentReceiverEndsTheTransferInBoundedTime) {
  const std::int64_t start = clock_.MonotonicMs();
  EXPECT_EQ(Next(), nullptr);
  // Three exchanges waiting 0.5 s each for a first byte, the last lingering 0.2 s more.
  EXPECT_EQ(clock_.MonotonicMs() - start, 1700);
  EXPECT_EQ(s_->garminTransferIdle, 1);
}

TEST_F(GarminLink, AReceiverThatFallsSilentMidTransferEndsIt) {
  OfferRecords(5, /*answerUpTo=*/2);
  ASSERT_NE(Next(), nullptr);
  ASSERT_NE(Next(), nullptr);
  EXPECT_EQ(Next(), nullptr);
  EXPECT_EQ(s_->garminTransferIdle, 1);
  EXPECT_NE(line_.Writes().back(), kEndAck);  // nobody to acknowledge

  // The next transfer starts afresh with the start command.
  line_.ClearWritten();
  transfer_ = GarminTransfer{};
  Next();
  ASSERT_FALSE(line_.Writes().empty());
  EXPECT_EQ(line_.Writes().front(), kStart);
}

// Devices that do not keep to the dialogue: what the transfer hands out before it ends, and
// that it ends by itself.
TEST_F(GarminLink, TheTransferEndsOnWhatIsNotARecordOnTheCountAndOnTime) {
  const Bytes pvt = Packet(0x33, Bytes(64, 0x01));
  const Bytes ack = Packet(0x06, {0x0A, 0x00});
  struct Case {
    const char* legend;
    // Answers to the start command (delivered after it) and to each acknowledgement.
    std::function<void(platform::ScriptedSerialLine&)> onStart;
    std::function<Bytes(int k)> onAck;  // k: acknowledgements so far, from 0
    int wantRecords;
    std::int64_t longestMs;
  };
  const Case cases[] = {
      {"ignores the command and sends a position every 0.3 s",
       [&](platform::ScriptedSerialLine& l) {
         for (int k = 0; k < 2000; ++k) l.Deliver(pvt, 300 * k);
       },
       [](int) { return Bytes{}; }, 0, 3000},
      {"sends more records than it announced",
       [&](platform::ScriptedSerialLine& l) {
         l.Deliver(ack, 20);
         l.Deliver(Packet(0x1B, {2, 0}), 100);
       },
       [](int k) { return Record(k + 1); }, 2, 3000},
      {"announces none and sends a record",
       [&](platform::ScriptedSerialLine& l) {
         l.Deliver(ack, 20);
         l.Deliver(Packet(0x1B, {0, 0}), 100);
       },
       [](int k) { return Record(k + 1); }, 0, 3000},
      {"slips its own packet in after a record",
       [&](platform::ScriptedSerialLine& l) {
         l.Deliver(ack, 20);
         l.Deliver(Packet(0x1B, {5, 0}), 100);
       },
       [&](int k) { return k == 0 ? Record(1) : pvt; }, 1, 3000},
      {"refuses the acknowledgement", [&](platform::ScriptedSerialLine& l) { l.Deliver(ack, 20); },
       [](int) {
         return Packet(0x15, {0x35, 0x00});
       },
       0, 3000},
      // Each record costs 0.24 s here; the transfer stops at the time limit.
      {"never announces a count and never ends", [](platform::ScriptedSerialLine&) {},
       [](int k) { return Record(k % 10); }, 250, kGarminTransferLimitMs + 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.legend);
    line_.ClearPending();
    transfer_ = GarminTransfer{};
    s_->garminTransferIdle = 1;
    int acks = 0;
    line_.SetResponder([&](platform::ScriptedSerialLine& l, const std::uint8_t* b, std::size_t n) {
      const Bytes w(b, b + n);
      if (w == kStart) c.onStart(l);
      if (w == kRecordsAck || w == kRecordAck) {
        const Bytes answer = c.onAck(acks++);
        if (!answer.empty()) l.Deliver(answer, 40);
      }
    });
    const std::int64_t start = clock_.MonotonicMs();
    int records = 0;
    int others = 0;  // only records may be handed out
    for (int calls = 0; calls < 100000 && Next() != nullptr; ++calls) {
      ++(s_->garminReplyBuffer[1] == 0x35 ? records : others);
    }
    EXPECT_EQ(others, 0);
    if (c.wantRecords == 250) {
      EXPECT_GT(records, 200);
      EXPECT_LT(records, 300);
    } else {
      EXPECT_EQ(records, c.wantRecords);
    }
    EXPECT_LE(clock_.MonotonicMs() - start, c.longestMs);
    EXPECT_EQ(s_->garminTransferIdle, 1);
  }
}

TEST(AnnouncedRecordCount, ReadsTheFirstRecordsHeader) {
  struct Case {
    const char* legend;
    Bytes data;
    int want;
  };
  const Case cases[] = {
      {"alone", Packet(0x1B, {3, 0}), 3},
      {"after the acknowledgement", Concat(Packet(0x06, {0x0A, 0}), Packet(0x1B, {0x2C, 0x01})),
       300},
      {"a count of 16 sent doubled", {0x10, 0x1B, 0x02, 0x10, 0x10, 0x00, 0xC5, 0x10, 0x03}, 16},
      {"a doubled DLE then 1B inside other data",
       {0x10, 0x22, 0x02, 0x10, 0x10, 0x1B, 0x02, 0x05},
       -1},
      {"cut inside its count", {0x10, 0x1B, 0x02, 0x05}, -1},
      {"too short to hold a count", Packet(0x1B, {3}), -1},
      {"absent", Packet(0x06, {0x0A, 0}), -1},
      {"empty", {}, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.legend);
    EXPECT_EQ(AnnouncedRecordCount(c.data.data(), c.data.size()), c.want);
  }
}

TEST_F(GarminLink, ExchangeCollectsUntilTheLingerTimeHasPassed) {
  // Pieces 10, 100 and 300 ms after the write; the second phase starts at the first byte, so
  // with 0.2 s of linger the last piece comes too late.
  line_.Deliver(Bytes{1, 2, 3}, 10);
  line_.Deliver(Bytes{4, 5}, 100);
  line_.Deliver(Bytes{6}, 300);
  const GarminReply r = GarminExchange(*s_, ctx_, &kGarminRecordAck, 0.2f);
  EXPECT_EQ(line_.Written(), kRecordAck);
  ASSERT_EQ(r.received, 5u);
  EXPECT_EQ(Bytes(r.bytes, r.bytes + 5), (Bytes{1, 2, 3, 4, 5}));

  // With no linger the exchange ends at the first empty read after the first byte.
  const GarminReply next = GarminExchange(*s_, ctx_, nullptr, 0.0f);
  EXPECT_EQ(next.received, 1u);
  EXPECT_EQ(next.bytes[0], 6);
}

TEST_F(GarminLink, ExchangeNeverStoresBeyondItsBuffer) {
  line_.Deliver(Bytes(200, 0xAA), 10);
  line_.Deliver(Bytes(200, 0xBB), 20);
  const GarminReply r = GarminExchange(*s_, ctx_, nullptr, 0.2f);
  EXPECT_EQ(r.received, state::kGarminReplyBufferSize);
  EXPECT_EQ(r.bytes[state::kGarminReplyBufferSize - 1], 0xBB);
  // What did not fit is dropped, not left to open the next reply.
  EXPECT_EQ(line_.PendingBytes(), 0u);
}

TEST(FindBytes, FindsOnlyWholePatternsWithinTheCount) {
  const Bytes dleEtx = {0x10, 0x03};
  struct Case {
    const char* legend;
    Bytes data;
    std::size_t count;
    std::ptrdiff_t want;  // -1: not found
  };
  const Case cases[] = {
      {"in the last two counted bytes", {1, 2, 0x10, 0x03}, 4, 2},
      {"only its first byte inside the count", {1, 2, 0x10, 0x03}, 3, -1},
      {"at the start", {0x10, 0x03, 0x10, 0x03}, 4, 0},
      {"after a lone DLE", {0x10, 0x10, 0x03}, 3, 1},
      {"absent", {0x10, 0x02, 0x03}, 3, -1},
      {"count 0", {0x10, 0x03}, 0, -1},
      {"count shorter than the pattern", {0x10, 0x03}, 1, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.legend);
    const std::uint8_t* p = FindBytes(c.data.data(), c.count, dleEtx.data(), dleEtx.size());
    EXPECT_EQ(p == nullptr ? -1 : p - c.data.data(), c.want);
  }
}

}  // namespace
}  // namespace kvora::serial
