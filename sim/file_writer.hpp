// A device's output written to a file at full speed in model time: a day of a receiver in
// seconds, for office fixtures and endless inputs. The bytes are those a logger on the line
// would take from the device once the control has set it up.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "sim/device_model.hpp"
#include "sim/simulator.hpp"

namespace kvora::sim {

/// Model time between two takes of the device's output, as the control's tick polls it.
inline constexpr std::int64_t kFileStepMs = 100;

/// Sends `model` what the control sends at `IniciaSerial` before it records: for a SiRF
/// receiver the switch to binary and the control's 21 configuration messages with its
/// navigation elevation mask (tenths of a degree); nothing for the others, which talk on
/// their own. All of it happens at model time 0, and what the device says then (NMEA, the
/// acknowledgements) is dropped: a file covers model time after 0 up to its duration, so a
/// receiver starting on a whole second gives one epoch per second of the duration.
void SetUpAsTheControlDoes(DeviceModel& model, DeviceKind kind, std::int32_t elevationMaskTenths);

struct FileRunOptions {
  /// Model time to cover, milliseconds; 0: until `stop` (standard output, an endless input).
  std::int64_t durationMs = 0;
  /// The vanish fault ends the output at its time, as the device going would end a capture.
  FaultPlan faults;
};

struct FileRunResult {
  RunEnd end = RunEnd::kDurationElapsed;
  std::uint64_t bytes = 0;  ///< written
  int error = 0;            ///< errno of a failed write; 0 when every write went through
};

/// Writes `model`'s output from model time 0 (after SetUpAsTheControlDoes) to the open
/// descriptor `fd` through one reused buffer. A write that fails ends the run (a reader that
/// closed a pipe reads as EPIPE in `error`).
FileRunResult RunToFile(DeviceModel& model, int fd, const FileRunOptions& options,
                        const std::atomic<bool>& stop);

}  // namespace kvora::sim
