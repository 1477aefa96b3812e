#include "gps/message28.hpp"

#include <cmath>
#include <cstring>
#include <vector>

#include "bytes/byte_order.hpp"
#include "gps/gps_time.hpp"
#include "recording/records.hpp"

namespace kvora::gps {
namespace {

// A message 28 belongs to its message 7 when its software time lies this near the message's
// time plus bias; a range less c times the bias lies between these.
constexpr double kSameEpochS = 0.1;
constexpr double kMinPlausibleRangeM = 1.5e7;
constexpr double kMaxPlausibleRangeM = 3.5e7;
// A receiver has at most this many channels; more message 28s in one block are repeats.
constexpr std::size_t kMaxPerBlock = 64;

double Message28Double(const std::uint8_t* field, bool halvesExchanged) noexcept {
  if (!halvesExchanged) return bytes::ReadBeF64(field);
  std::uint8_t t[8];
  std::memcpy(t, field + 4, 4);
  std::memcpy(t + 4, field, 4);
  return bytes::ReadBeF64(t);
}

bool Plausible(const std::uint8_t* m, std::uint32_t tow100, std::uint32_t biasNs,
               bool halvesExchanged) noexcept {
  const double t = Message28Double(m + 7, halvesExchanged);
  const double pr = Message28Double(m + 15, halvesExchanged);
  const double bias = biasNs * 1e-9;
  if (!std::isfinite(t) || !std::isfinite(pr)) return false;
  if (t < -1.0 || t > kSecondsPerWeek + 1.0) return false;
  if (std::fabs(t - (tow100 / 100.0 + bias)) > kSameEpochS) return false;
  const double range = pr - kSpeedOfLight * bias;
  return range >= kMinPlausibleRangeM && range <= kMaxPlausibleRangeM;
}

// Message 28s wait for the message 7 after them, which casts their votes.
class Voter final : public recording::RecordVisitor {
 public:
  void OnRecord(const recording::Record& r) override {
    if (r.kind != recording::RecordKind::kSirf || !r.sirf.checksumOk) return;
    const std::span<const std::uint8_t> p = r.sirf.payload;
    if (p.empty()) return;
    if (p[0] == recording::kSirfMessage28 && p.size() >= kMessage28Length) {
      if (pending_.size() < kMaxPerBlock) {
        std::array<std::uint8_t, kMessage28Length> m{};
        std::memcpy(m.data(), p.data(), kMessage28Length);
        pending_.push_back(m);
      }
    } else if (p[0] == recording::kSirfMessage7 && p.size() >= kMessage7Length) {
      const std::uint32_t tow100 = bytes::ReadBeU32(&p[3]);
      const std::uint32_t biasNs = bytes::ReadBeU32(&p[12]);
      for (const auto& m : pending_) {
        vote.bigEndian += Plausible(m.data(), tow100, biasNs, false) ? 1 : 0;
        vote.halvesExchanged += Plausible(m.data(), tow100, biasNs, true) ? 1 : 0;
      }
      pending_.clear();
    }
  }
  void OnProblem(const recording::Problem&) override {}
  WordOrderVote vote;

 private:
  std::vector<std::array<std::uint8_t, kMessage28Length>> pending_;
};

}  // namespace

std::optional<Message28> ReadMessage28(std::span<const std::uint8_t> payload,
                                       bool halvesExchanged) noexcept {
  if (payload.size() < kMessage28MinLength) return std::nullopt;
  const std::uint8_t* p = payload.data();
  Message28 m;
  m.channel = p[1];
  m.timeTagMs = bytes::ReadBeU32(p + 2);
  m.satellite = p[6];
  m.softwareTimeS = Message28Double(p + 7, halvesExchanged);
  m.pseudorangeM = Message28Double(p + 15, halvesExchanged);
  m.carrierFrequencyMps = bytes::ReadBeF32(p + 23);
  m.carrierPhaseM = Message28Double(p + 27, halvesExchanged);
  m.timeInTrackMs = bytes::ReadBeU16(p + 35);
  m.syncFlags = p[37];
  std::memcpy(m.cn0.data(), p + 38, m.cn0.size());
  if (payload.size() > 54) m.phaseErrors = p[54];  // the phase error count
  return m;
}

WordOrderVote VoteMessage28WordOrder(std::span<const std::uint8_t> file,
                                     std::optional<recording::StreamFamily> rawStreamFamily) {
  Voter v;
  if (rawStreamFamily) {
    recording::ReadRawStreamFile(file, *rawStreamFamily, v);
  } else {
    recording::ReadSurveyDataFile(file, v);
  }
  return v.vote;
}

}  // namespace kvora::gps
