/*
 * Reads the fields of a SiRF message 28 and finds out which word order a recording used for its
 * 8-byte floats. For a whole file, a reader feeds records to a visitor, which gathers message 28s
 * until a message 7 closes them into a block. Each gathered message is then tested in both orders
 * against that block's clock, and the order with more plausible readings wins.
 */
#include "gps/message28.hpp"

#include <cmath>
#include <cstring>
#include <utility>

#include "bytes/byte_order.hpp"
#include "gps/gps_time.hpp"
#include "recording/records.hpp"

namespace kvora::gps {
namespace {

// A message 28 belongs to its message 7 when its software time lies this near the message's time
// plus bias.
constexpr double kSameEpochS = 0.1;

class BlockVisitor final : public recording::RecordVisitor {
 public:
  // Add needs payloads whose checksum held, so other records are dropped here; its result is not
  // needed.
  void OnRecord(const recording::Record& r) override {
    if (r.kind == recording::RecordKind::kSirf && r.sirf.checksumOk) blocks.Add(r.sirf.payload);
  }
  void OnProblem(const recording::Problem&) override {}
  Message28Blocks blocks;
};

}  // namespace

void ExchangeHalves(std::uint8_t* field) noexcept {
  for (int i = 0; i < 4; ++i) std::swap(field[i], field[i + 4]);
}

double Message28Double(const std::uint8_t* field, bool halvesExchanged) noexcept {
  if (!halvesExchanged) return bytes::ReadBeF64(field);
  std::uint8_t t[8];
  std::memcpy(t, field, 8);
  ExchangeHalves(t);
  return bytes::ReadBeF64(t);
}

std::optional<Message28> ReadMessage28(std::span<const std::uint8_t> payload,
                                       bool halvesExchanged) noexcept {
  if (payload.size() < kMessage28MinLength) return std::nullopt;
  const std::uint8_t* p = payload.data();
  Message28 m;
  m.channel = p[kMessage28Channel];
  m.timeTagMs = bytes::ReadBeU32(p + kMessage28TimeTag);
  m.satellite = p[kMessage28Satellite];
  m.softwareTimeS = Message28Double(p + kMessage28SoftwareTime, halvesExchanged);
  m.pseudorangeM = Message28Double(p + kMessage28Pseudorange, halvesExchanged);
  m.carrierFrequencyMps = bytes::ReadBeF32(p + kMessage28CarrierFrequency);
  // The sign flips because range shrinks as a satellite approaches: -190.29 m/s over a wavelength
  // of about 0.1903 m gives about +1000 Hz.
  m.dopplerHz = -m.carrierFrequencyMps / kL1Wavelength;
  m.carrierPhaseM = Message28Double(p + kMessage28CarrierPhase, halvesExchanged);
  m.timeInTrackMs = bytes::ReadBeU16(p + kMessage28TimeInTrack);
  m.syncFlags = p[kMessage28SyncFlags];
  std::memcpy(m.cn0.data(), p + kMessage28Cn0, kMessage28Cn0Count);
  // Payloads of 48 to 54 bytes are accepted but end before offset 54, so the count stays empty.
  if (payload.size() > kMessage28PhaseErrors) m.phaseErrors = p[kMessage28PhaseErrors];
  return m;
}

bool Message28Blocks::Add(std::span<const std::uint8_t> payload) {
  if (payload.empty()) return false;
  const std::uint8_t* p = payload.data();
  // The copy takes all 56 bytes, so a message 28 that ReadMessage28 would accept at 48 bytes is
  // refused here.
  if (p[0] == recording::kSirfMessage28 && payload.size() >= kMessage28Length) {
    if (pending.size() < kMaxPerBlock) {
      std::array<std::uint8_t, kMessage28Length> m{};
      std::memcpy(m.data(), p, kMessage28Length);
      pending.push_back(m);
    } else {
      ++overflow;
    }
    return true;
  }
  if (p[0] == recording::kSirfMessage7 && payload.size() >= kMessage7Length) {
    // A message 7 with nothing waiting is recognised but adds no block.
    if (pending.empty()) return true;
    Message28Block b;
    b.clock.week = bytes::ReadBeU16(p + 1);
    b.clock.tow100 = bytes::ReadBeU32(p + 3);
    b.clock.driftHz = bytes::ReadBeU32(p + 8);
    b.clock.biasNs = bytes::ReadBeU32(p + 12);
    b.measurements = std::move(pending);
    // A moved-from vector has unspecified contents; clearing it makes sure the next block starts
    // empty.
    pending.clear();
    blocks.push_back(std::move(b));
    return true;
  }
  return false;
}

bool PlausibleMessage28(const std::uint8_t* message28, const ClockStatus& clock,
                        bool halvesExchanged) noexcept {
  const double t = Message28Double(message28 + kMessage28SoftwareTime, halvesExchanged);
  const double pr = Message28Double(message28 + kMessage28Pseudorange, halvesExchanged);
  const double bias = clock.biasNs * 1e-9;
  const double expected = clock.tow100 / 100.0 + bias;
  // A NaN time would pass the next two tests, since every comparison with NaN is false.
  if (!std::isfinite(t) || !std::isfinite(pr)) return false;
  if (t < -1.0 || t > kSecondsPerWeek + 1.0) return false;
  if (std::fabs(t - expected) > kSameEpochS) return false;
  // The clock bias shifts the pseudorange by c times itself: a bias of 1000000 ns takes 299792 m
  // off, so 24000000 m becomes about 23700208 m, which is in range.
  const double range = pr - kSpeedOfLight * bias;
  return range >= kMinPlausibleRangeM && range <= kMaxPlausibleRangeM;
}

WordOrderVote VoteMessage28WordOrder(std::span<const Message28Block> blocks) noexcept {
  WordOrderVote v;
  for (const Message28Block& b : blocks) {
    for (const auto& m : b.measurements) {
      // The two tests are independent, so one message may count for both orders or for neither.
      v.bigEndian += PlausibleMessage28(m.data(), b.clock, false) ? 1 : 0;
      v.halvesExchanged += PlausibleMessage28(m.data(), b.clock, true) ? 1 : 0;
    }
  }
  return v;
}

WordOrderVote VoteMessage28WordOrder(std::span<const std::uint8_t> file,
                                     std::optional<recording::StreamFamily> rawStreamFamily) {
  BlockVisitor v;
  if (rawStreamFamily) {
    recording::ReadRawStreamFile(file, *rawStreamFamily, v);
  } else {
    recording::ReadSurveyDataFile(file, v);
  }
  // Message 28s still pending at the end of the file have no clock to be judged by and cast no
  // vote.
  return VoteMessage28WordOrder(v.blocks.blocks);
}

}  // namespace kvora::gps
