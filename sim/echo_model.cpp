// Echo sounder model: one DBT sentence per period, feet, metres and fathoms of the same depth.
#include "sim/echo_model.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>

#include "sim/nmea.hpp"

namespace kvora::sim {

namespace {

// Sends depth sentences on a schedule in model time: Advance walks nextIndex_ through those due,
// DueMs turns an index into its time, and EmitSentence formats the depth at that time, not at the
// time of the call.
constexpr double kFeetPerMetre = 1.0 / 0.3048;
constexpr double kFathomsPerMetre = 1.0 / 1.8288;
constexpr std::int64_t kMaxCatchUpMs = 5000;

}  // namespace

EchoSounderModel::EchoSounderModel(const EchoSettings& settings)
    : DeviceModel(settings.faults, settings.seed), settings_(settings) {
  // The lower bound also keeps DueMs from dividing by zero.
  settings_.rateHz = std::clamp(settings_.rateHz, 0.01, kEchoMaxRateHz);
  settings_.metresIntegerDigits = std::clamp(settings_.metresIntegerDigits, 1, 6);
}

double EchoSounderModel::DepthAt(double seconds) const noexcept {
  // With the default settings, 300 s gives x = 0.25, triangle 0.5 and no swell: 5 + 7.5 = 12.5 m.
  const double x = std::fmod(seconds / settings_.slopePeriodS, 1.0);
  const double triangle = x < 0.5 ? 2.0 * x : 2.0 - 2.0 * x;
  const double swell = settings_.swellAmplitudeM *
                       std::sin(2.0 * std::numbers::pi * seconds / settings_.swellPeriodS);
  return std::max(0.3, settings_.baseDepthM + settings_.slopeDepthM * triangle + swell);
}

std::int64_t EchoSounderModel::DueMs(std::int64_t index) const noexcept {
  // Rounding from the index keeps errors from adding up: 3 Hz gives 333, 667, 1000 ms.
  return std::llround(static_cast<double>(index) * 1000.0 / settings_.rateHz);
}

void EchoSounderModel::Advance(std::int64_t nowMs) {
  // After a long gap the oldest sentences are skipped: at 1 Hz, index 0 and 20000 ms, sending
  // resumes at 15.
  if (nowMs - DueMs(nextIndex_) > kMaxCatchUpMs) {
    nextIndex_ = static_cast<std::int64_t>(static_cast<double>(nowMs - kMaxCatchUpMs) *
                                           settings_.rateHz / 1000.0);
  }
  while (DueMs(nextIndex_) <= nowMs) {
    EmitSentence(nextIndex_);
    ++nextIndex_;
  }
}

void EchoSounderModel::EmitSentence(std::int64_t index) {
  const std::int64_t nowMs = DueMs(index);
  const double depth = DepthAt(static_cast<double>(nowMs) / 1000.0);
  char s[kNmeaMaxSentence + 16];
  const int n =
      std::snprintf(s, sizeof s, "$SDDBT,%06.1f,f,%0*.2f,M,%06.1f,F", depth * kFeetPerMetre,
                    settings_.metresIntegerDigits + 3, depth, depth * kFathomsPerMetre);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof s) return;
  const std::size_t length = FinishNmeaSentence(s, sizeof s, static_cast<std::size_t>(n));
  if (length == 0) return;
  // Changes the last checksum digit, ahead of CR LF, to one that always differs.
  if (CorruptChecksum()) s[length - 3] = s[length - 3] == '0' ? '1' : '0';
  Emit(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s), length), nowMs,
       true);
}

}  // namespace kvora::sim
