// How the control's files take what it writes: a host that knows to ask (through the shell's
// IKvoraFileStatus) learns at once when a file stops taking records, why, and for how long,
// which the control's own interface has no way to say.
#pragma once

#include <cstdint>

namespace kvora::control {

/// The files a recording writes.
enum class WrittenFile : std::uint32_t {
  kSurveyData = 0,
  kRawStream = 1,
  kEcho = 2,
};
inline constexpr std::uint32_t kWrittenFileCount = 3;

/// The account of one file since it was created (reset by the call that creates it). Times are
/// on the control's monotonic clock, milliseconds.
struct FileWriteStatus {
  std::uint8_t open = 0;             ///< a file is open for this role
  std::int32_t error = 0;            ///< errno of the failure under way; 0 while appends succeed
  std::int32_t lastError = 0;        ///< errno of the latest failure, kept after a recovery
  std::uint32_t failedAppends = 0;   ///< appends (records, lines, chunks) the file did not take
  std::uint64_t lostBytes = 0;       ///< their bytes
  std::uint64_t keptBytes = 0;       ///< bytes the file took
  std::uint32_t spells = 0;          ///< separate runs of failures
  std::int64_t failingSinceMs = -1;  ///< first failure of the run under way; -1: none
  std::int64_t lostMs = 0;           ///< time covered by runs that ended
  std::int64_t firstFailureMs = -1;  ///< first failure of all; -1: none
  std::int64_t lastRecoveryMs = -1;  ///< latest end of a run; -1: none
  std::int32_t syncError = 0;        ///< errno of the latest sync that failed; 0 after one works
};

}  // namespace kvora::control
