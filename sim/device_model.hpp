// The common face of the simulated devices: bytes in from the host, bytes out at the times the
// caller names. Models keep no clock and no thread; the caller drives them with model time in
// milliseconds, so tests run a minute of receiver output in microseconds.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace kvora::sim {

/// Splitmix64 (Steele, Lea, Flood 2014): the same numbers on every platform and library,
/// which the standard distributions do not promise.
class Rng {
 public:
  explicit Rng(std::uint64_t seed) noexcept : state_(seed) {}
  std::uint64_t Next() noexcept;
  /// Uniform in [0, n); 0 when n is 0.
  std::uint32_t Below(std::uint32_t n) noexcept;
  /// Uniform in [0, 1).
  double Unit() noexcept;
  bool Chance(double probability) noexcept { return Unit() < probability; }

 private:
  std::uint64_t state_;
};

/// Faults a simulated device can show on request; a plan may hold several.
enum class FaultKind : std::uint32_t {
  kGarbage = 1u << 0,      ///< random bytes between periodic frames
  kBadChecksum = 1u << 1,  ///< some periodic frames carry a wrong checksum
  kSplit = 1u << 2,        ///< output written in random pieces at random gaps (pty wrapper)
  kSilence = 1u << 3,      ///< the device says nothing for a while, replies included
  kVanish = 1u << 4,       ///< the pseudo-terminal is closed (pty wrapper)
  kZeroSize = 1u << 5,     ///< Garmin packets that declare 0 data bytes
};

/// Which faults, how often and when. Times are model time, milliseconds since the start.
struct FaultPlan {
  std::uint32_t kinds = 0;
  double garbageChance = 0.3;      ///< per periodic frame, chance of garbage before it
  int garbageMaxBytes = 24;        ///< garbage runs are 1 to this many bytes
  double badChecksumChance = 0.1;  ///< per periodic frame
  double zeroSizeChance = 0.2;     ///< per second, chance of one zero-size Garmin packet
  std::int64_t silenceAtMs = 10000;
  std::int64_t silenceForMs = 6000;
  std::int64_t vanishAtMs = 15000;
  int splitMaxPieceBytes = 96;  ///< pieces are 1 to this many bytes
  int splitMaxGapMs = 20;       ///< gap before each piece, 0 to this many milliseconds

  bool Has(FaultKind kind) const noexcept {
    return (kinds & static_cast<std::uint32_t>(kind)) != 0;
  }
  /// True inside the silence window when the silence fault is on.
  bool SilentAt(std::int64_t nowMs) const noexcept {
    return Has(FaultKind::kSilence) && nowMs >= silenceAtMs && nowMs < silenceAtMs + silenceForMs;
  }
};

/// Parses "garbage,bad-checksum,split,silence,vanish,zero-size" (any subset, comma separated)
/// into FaultKind bits; false with a sentence in `error` for an unknown word.
bool ParseFaultKinds(std::string_view list, std::uint32_t& kinds, std::string& error);

/// Receives one line per notable device event (protocol switched, poll answered, ...).
class ModelLog {
 public:
  virtual void Note(std::string_view text) = 0;

 protected:
  ~ModelLog() = default;
};

/// Room for the output a device has made and nobody has taken yet: several seconds of the
/// busiest stream (SiRF with every message on, about 1.4 KB a second).
inline constexpr std::size_t kOutboxBytes = 16384;

/// A device model. Model time starts at 0 and never goes back.
class DeviceModel {
 public:
  virtual ~DeviceModel() = default;

  /// Bytes the host wrote to the device, seen at `nowMs`. Output due before `nowMs` is made
  /// first, so replies follow it in the stream as they would on a wire.
  void Receive(std::span<const std::uint8_t> fromHost, std::int64_t nowMs);

  /// Advances the device to `nowMs` and moves up to `out.size()` bytes of its due output into
  /// `out`, oldest first; returns the count. What does not fit waits for the next call.
  std::size_t Produce(std::int64_t nowMs, std::span<std::uint8_t> out);

  /// The line speed the device talks at now, baud. On a pseudo-terminal nothing enforces it.
  virtual int BaudRate() const = 0;

  /// Where notes go; none by default.
  void SetLog(ModelLog* log) noexcept { log_ = log; }

  /// Output bytes lost because nobody took them before the outbox filled.
  std::uint64_t DroppedBytes() const noexcept { return droppedBytes_; }

  const FaultPlan& Faults() const noexcept { return faults_; }

 protected:
  DeviceModel(const FaultPlan& faults, std::uint64_t seed) noexcept : faults_(faults), rng_(seed) {}

  /// Makes the output that falls due up to `nowMs` (periodic messages, delayed replies).
  virtual void Advance(std::int64_t nowMs) = 0;

  /// Takes bytes from the host (after Advance to the same time).
  virtual void Accept(std::span<const std::uint8_t> fromHost, std::int64_t nowMs) = 0;

  /// Queues a frame. Periodic frames get garbage before them when that fault is on; every
  /// frame is swallowed inside a silence window. Frames go in whole or not at all.
  void Emit(std::span<const std::uint8_t> frame, std::int64_t nowMs, bool periodic);

  /// Formats a note for the log, if any (printf-style; no allocation).
  void Note(const char* format, ...) const __attribute__((format(printf, 2, 3)));

  bool CorruptChecksum() noexcept {
    return faults_.Has(FaultKind::kBadChecksum) && rng_.Chance(faults_.badChecksumChance);
  }

  FaultPlan faults_;
  Rng rng_;

 private:
  bool Push(std::span<const std::uint8_t> bytes) noexcept;

  std::array<std::uint8_t, kOutboxBytes> outbox_{};
  std::size_t outHead_ = 0;   // index of the oldest byte
  std::size_t outCount_ = 0;  // bytes waiting
  std::uint64_t droppedBytes_ = 0;
  ModelLog* log_ = nullptr;
};

}  // namespace kvora::sim
