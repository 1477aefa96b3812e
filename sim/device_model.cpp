// Shared machinery of the device models: the random source, the fault list and the outbox.
#include "sim/device_model.hpp"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

namespace kvora::sim {

std::uint64_t Rng::Next() noexcept {
  state_ += 0x9E3779B97F4A7C15ull;
  std::uint64_t z = state_;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

std::uint32_t Rng::Below(std::uint32_t n) noexcept {
  if (n == 0) return 0;
  return static_cast<std::uint32_t>(Next() % n);
}

double Rng::Unit() noexcept { return static_cast<double>(Next() >> 11) * 0x1.0p-53; }

namespace {

struct FaultName {
  std::string_view name;
  FaultKind kind;
};

constexpr FaultName kFaultNames[] = {
    {"garbage", FaultKind::kGarbage}, {"bad-checksum", FaultKind::kBadChecksum},
    {"split", FaultKind::kSplit},     {"silence", FaultKind::kSilence},
    {"vanish", FaultKind::kVanish},   {"zero-size", FaultKind::kZeroSize},
};

}  // namespace

bool ParseFaultKinds(std::string_view list, std::uint32_t& kinds, std::string& error) {
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    const std::string_view word = list.substr(0, comma);
    list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
    if (word.empty()) continue;
    const auto* it = std::find_if(std::begin(kFaultNames), std::end(kFaultNames),
                                  [&](const FaultName& f) { return f.name == word; });
    if (it == std::end(kFaultNames)) {
      error = "unknown fault '" + std::string(word) +
              "' (known: garbage, bad-checksum, split, silence, vanish, zero-size)";
      return false;
    }
    kinds |= static_cast<std::uint32_t>(it->kind);
  }
  return true;
}

void DeviceModel::Receive(std::span<const std::uint8_t> fromHost, std::int64_t nowMs) {
  Advance(nowMs);
  Accept(fromHost, nowMs);
}

std::size_t DeviceModel::Produce(std::int64_t nowMs, std::span<std::uint8_t> out) {
  Advance(nowMs);
  const std::size_t n = std::min(out.size(), outCount_);
  for (std::size_t i = 0; i < n; ++i) {
    out[i] = outbox_[(outHead_ + i) % kOutboxBytes];
  }
  outHead_ = (outHead_ + n) % kOutboxBytes;
  outCount_ -= n;
  return n;
}

bool DeviceModel::Push(std::span<const std::uint8_t> bytes) noexcept {
  if (bytes.size() > kOutboxBytes - outCount_) {
    droppedBytes_ += bytes.size();
    return false;
  }
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    outbox_[(outHead_ + outCount_ + i) % kOutboxBytes] = bytes[i];
  }
  outCount_ += bytes.size();
  return true;
}

void DeviceModel::Emit(std::span<const std::uint8_t> frame, std::int64_t nowMs, bool periodic) {
  if (faults_.SilentAt(nowMs)) return;
  if (periodic && faults_.Has(FaultKind::kGarbage) && rng_.Chance(faults_.garbageChance)) {
    std::array<std::uint8_t, 256> garbage{};
    const auto limit = static_cast<std::uint32_t>(
        std::clamp(faults_.garbageMaxBytes, 1, static_cast<int>(garbage.size())));
    const std::size_t n = 1 + rng_.Below(limit);
    for (std::size_t i = 0; i < n; ++i) garbage[i] = static_cast<std::uint8_t>(rng_.Next());
    Push(std::span<const std::uint8_t>(garbage.data(), n));
  }
  Push(frame);
}

void DeviceModel::Note(const char* format, ...) const {
  if (log_ == nullptr) return;
  char text[256];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (n < 0) return;
  log_->Note(std::string_view(text, std::min(static_cast<std::size_t>(n), sizeof text - 1)));
}

}  // namespace kvora::sim
