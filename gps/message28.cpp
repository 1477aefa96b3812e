#include "gps/message28.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "bytes/byte_order.hpp"
#include "recording/records.hpp"

namespace kvora::gps {

namespace {

constexpr double kSpeedOfLightMps = 299792458.0;
constexpr double kL1WavelengthM = kSpeedOfLightMps / 1575.42e6;
constexpr double kSecondsPerWeek = 604800.0;
constexpr std::size_t kMessage7Length = 20;
// A receiver has at most this many channels; more messages 28 in one block are repeats.
constexpr std::size_t kMaxMeasurementsPerBlock = 64;
// A message 28 belongs to its message 7 when its software time lies this near the message's
// time plus bias; a range less c times the bias lies between these.
constexpr double kSameEpochS = 0.1;
constexpr double kMinRangeM = 1.5e7;
constexpr double kMaxRangeM = 3.5e7;

double Double(const std::uint8_t* p, bool halvesExchanged) {
  if (!halvesExchanged) return bytes::ReadBeF64(p);
  std::uint8_t t[8];
  std::memcpy(t, p + 4, 4);
  std::memcpy(t + 4, p, 4);
  return bytes::ReadBeF64(t);
}

bool PlausibleAt(const std::uint8_t* m, std::uint32_t tow100, std::uint32_t biasNs,
                 bool halvesExchanged) {
  const double t = Double(m + 7, halvesExchanged);
  const double pr = Double(m + 15, halvesExchanged);
  const double bias = biasNs * 1e-9;
  if (!std::isfinite(t) || !std::isfinite(pr)) return false;
  if (t < -1.0 || t > kSecondsPerWeek + 1.0) return false;
  if (std::fabs(t - (tow100 / 100.0 + bias)) > kSameEpochS) return false;
  const double range = pr - kSpeedOfLightMps * bias;
  return range >= kMinRangeM && range <= kMaxRangeM;
}

}  // namespace

std::optional<Message28> ReadMessage28(std::span<const std::uint8_t> payload,
                                       bool halvesExchanged) {
  if (payload.size() < kMessage28FieldsLength || payload[0] != recording::kSirfMessage28) {
    return std::nullopt;
  }
  const std::uint8_t* p = payload.data();
  Message28 m;
  m.channel = p[1];
  m.timeTagMs = bytes::ReadBeU32(p + 2);
  m.satellite = p[6];
  m.softwareTimeS = Double(p + 7, halvesExchanged);
  m.pseudorangeM = Double(p + 15, halvesExchanged);
  m.carrierFrequencyMps = bytes::ReadBeF32(p + 23);
  m.dopplerHz = -m.carrierFrequencyMps / kL1WavelengthM;
  m.carrierPhaseM = Double(p + 27, halvesExchanged);
  m.timeInTrackMs = bytes::ReadBeU16(p + 35);
  m.syncFlags = p[37];
  std::copy_n(p + 38, m.cn0.size(), m.cn0.begin());
  if (payload.size() > 54) m.phaseErrors = p[54];
  return m;
}

void Message28WordOrderVote::Add(std::span<const std::uint8_t> payload) {
  if (payload.empty()) return;
  if (payload[0] == recording::kSirfMessage28 && payload.size() >= kMessage28Length) {
    if (pending_.size() < kMaxMeasurementsPerBlock) {
      std::array<std::uint8_t, kMessage28Length> m{};
      std::copy_n(payload.begin(), kMessage28Length, m.begin());
      pending_.push_back(m);
    }
  } else if (payload[0] == recording::kSirfMessage7 && payload.size() >= kMessage7Length) {
    const std::uint32_t tow100 = bytes::ReadBeU32(&payload[3]);
    const std::uint32_t biasNs = bytes::ReadBeU32(&payload[12]);
    for (const auto& m : pending_) {
      for (const bool exchanged : {false, true}) {
        if (PlausibleAt(m.data(), tow100, biasNs, exchanged)) ++plausible_[exchanged ? 1 : 0];
      }
    }
    pending_.clear();
  }
}

bool VoteMessage28WordOrder(std::span<const std::span<const std::uint8_t>> payloads) {
  Message28WordOrderVote vote;
  for (const auto& p : payloads) vote.Add(p);
  return vote.HalvesExchanged();
}

}  // namespace kvora::gps
