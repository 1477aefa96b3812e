// Running a device model on a pseudo-terminal: the pacing of its output (and the random
// splitting fault), the loop that joins model and line, a background runner for in-process
// use, and the settings that choose and build a model.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "sim/device_model.hpp"
#include "sim/pty_device.hpp"
#include "sim/sirf_model.hpp"
#include "sim/trajectory.hpp"

namespace kvora::sim {

/// The fastest and slowest model time the pseudo-terminal runs at, model seconds per second.
/// Above the maximum a second of a SiRF stream would come faster than the control's
/// 10240-byte ticks take it.
inline constexpr double kMinTimeScale = 0.1;
inline constexpr double kMaxTimeScale = 1000.0;

/// Output waiting for the line: a second of the busiest stream split into the smallest pieces
/// fits both limits many times over.
inline constexpr std::size_t kPacerBytes = 32768;
inline constexpr std::size_t kPacerPieces = 4096;

/// Holds output until it is due: at once, or, with the split fault, in random pieces at
/// random gaps (FaultPlan::splitMaxPieceBytes, splitMaxGapMs), order kept.
class OutputPacer {
 public:
  /// Queues `bytes` made at `nowMs`; false (and nothing queued) when they do not fit.
  bool Push(std::span<const std::uint8_t> bytes, std::int64_t nowMs, bool split,
            const FaultPlan& plan, Rng& rng) noexcept;
  /// Bytes of the oldest piece that is due by `nowMs` (possibly only its first part, where
  /// the ring wraps); empty when nothing is due. Each call names at most one piece.
  std::span<const std::uint8_t> Due(std::int64_t nowMs) const noexcept;
  /// Drops `n` bytes from the front of the piece Due named (they were written).
  void Consume(std::size_t n) noexcept;
  void Clear() noexcept;
  std::size_t PendingBytes() const noexcept { return byteCount_; }

 private:
  struct Piece {
    std::size_t bytes;
    std::int64_t dueMs;
  };
  std::array<std::uint8_t, kPacerBytes> ring_{};
  std::size_t byteHead_ = 0;
  std::size_t byteCount_ = 0;
  std::array<Piece, kPacerPieces> pieces_{};
  std::size_t pieceHead_ = 0;
  std::size_t pieceCount_ = 0;
  std::int64_t lastDueMs_ = 0;
};

/// Writes model notes as "kvora-sim: text" lines to a stream (standard error by default).
class StreamLog final : public ModelLog {
 public:
  explicit StreamLog(std::FILE* stream = stderr) noexcept : stream_(stream) {}
  void Note(std::string_view text) override;

 private:
  std::FILE* stream_;
};

struct RunOptions {
  /// The split and vanish faults act here; give the same plan the model has.
  FaultPlan faults;
  std::uint64_t seed = 1;
  std::int64_t durationMs = 0;  ///< model time; 0: until stopped
  /// Model milliseconds per real millisecond: 60 runs an hour of session in a minute.
  double timeScale = 1.0;
  /// Drop traffic both ways while the client's line speed differs from the device's, as a
  /// real line at the wrong speed would garble it.
  bool strictBaud = false;
  ModelLog* log = nullptr;  ///< connection notes
};

enum class RunEnd {
  kStopped,          ///< the stop flag was set
  kDurationElapsed,  ///< RunOptions::durationMs passed
  kVanished,         ///< the vanish fault closed the pseudo-terminal
};

/// The simulator loop: waits for the client's bytes at most 10 ms at a time (less under a
/// time scale that would make that more than a second of model time), feeds them to the
/// model, and writes the model's output when it is due, on the monotonic clock from the
/// call's start (model time 0) times RunOptions::timeScale. Output made while no client holds the
/// slave is dropped, as a device talking to an unplugged cable loses it; output the client does not
/// read is kept up to kPacerBytes, then dropped. Returns when `stop` becomes true, the duration has
/// passed, or the device vanishes.
RunEnd RunSimulator(DeviceModel& model, PtyDevice& pty, const RunOptions& options,
                    const std::atomic<bool>& stop);

/// A simulator on a thread of its own, for hosts and tests in the same process.
class BackgroundSimulator {
 public:
  BackgroundSimulator() = default;
  ~BackgroundSimulator() { Stop(); }
  BackgroundSimulator(const BackgroundSimulator&) = delete;
  BackgroundSimulator& operator=(const BackgroundSimulator&) = delete;

  /// Opens a pseudo-terminal (and `linkPath` to it, unless empty) and runs `model` on it
  /// until Stop. False, with a sentence in `error`, when the terminal or link cannot be made.
  bool Start(std::unique_ptr<DeviceModel> model, const RunOptions& options, std::string& error,
             const std::string& linkPath = {});
  const std::string& SlaveName() const noexcept { return pty_.SlaveName(); }
  /// True until the loop has ended (stopped, elapsed or vanished).
  bool Running() const noexcept { return thread_.joinable() && !finished_.load(); }
  /// Ends the loop, closes the terminal and removes the link; how the run ended.
  RunEnd Stop();
  /// The model, to look at after Stop (not while running: it belongs to the loop's thread).
  DeviceModel* Model() noexcept { return model_.get(); }

 private:
  std::unique_ptr<DeviceModel> model_;
  PtyDevice pty_;
  SymbolicLink link_;
  RunOptions options_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> finished_{false};
  RunEnd end_ = RunEnd::kStopped;
};

enum class DeviceKind { kSirf, kGarmin, kEcho };

/// "sirf", "garmin" or "echo".
std::optional<DeviceKind> ParseDeviceKind(std::string_view name) noexcept;

/// Everything that chooses and shapes a model, as the kvora-sim options give it.
struct SimulatorSettings {
  DeviceKind kind = DeviceKind::kSirf;
  Trajectory trajectory;
  std::int64_t startGpsMs = kDefaultStartGpsMs;
  std::string version = "231.000.000";                            ///< SiRF software version
  DoubleWordOrder doubleOrder = DoubleWordOrder::kFollowVersion;  ///< SiRF message 28
  std::optional<double> clockBiasS;  ///< receiver clock bias at start; the family's default
  double codeNoiseM = 0.0;           ///< pseudorange noise, metres (standard deviation)
  SessionErrors session;             ///< errors the broadcast message does not describe
  int records = 3;                   ///< Garmin stored records
  double echoRateHz = 1.0;           ///< echo sentences per second
  int echoMetresDigits = 1;          ///< echo metres field, whole digits
  FaultPlan faults;
  std::uint64_t seed = 1;
};

/// The model the settings describe.
std::unique_ptr<DeviceModel> MakeModel(const SimulatorSettings& settings);

}  // namespace kvora::sim
