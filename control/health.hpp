// What the control's own interface has no way to say, for a host that knows to ask (through
// the shell's IKvoraHealth): when a file stops taking records, why and for how long, and when
// the echo sounder last gave a depth.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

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
  /// The raw-stream file's name: 1 dados/teste.pgl, n above 1 dados/teste-n.pgl (another
  /// session held the names before it); 0 for the other files.
  std::int32_t nameNumber = 0;
};

/// The echo sounder as the control hears it.
struct SounderStatus {
  std::uint32_t soundings = 0;  ///< depths taken (a count that wraps)
  /// When the latest came, on the monotonic clock; -1: none since Inicia.
  std::int64_t lastSoundingMs = -1;
};

/// The raw-stream file, under the data folder.
inline constexpr std::string_view kRawStreamRelativePath = "dados/teste.pgl";
/// Its name when other sessions hold the ones before: "dados/teste-2.pgl" for 2.
inline std::string RawStreamRelativePath(std::int32_t nameNumber) {
  if (nameNumber <= 1) return std::string(kRawStreamRelativePath);
  return "dados/teste-" + std::to_string(nameNumber) + ".pgl";
}

/// How many names the raw-stream file tries (teste.pgl, teste-2.pgl, ...) while other sessions
/// on the same data folder hold them.
inline constexpr std::int32_t kRawStreamNames = 9;

}  // namespace kvora::control
