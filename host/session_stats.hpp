// What the session has seen so far, for the live status line on a terminal and the summary at
// the end: counts of each kind of report, the latest fix, the sky, recorded bytes, depth and
// the receiver's status in words.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "host/events.hpp"
#include "host/fix_report.hpp"

namespace kvora::host {

/// The position as --coords asks for it: X Y Z, latitude and longitude, or UTM with its zone.
std::string PositionText(const HostEvent& e, const FormatContext& c);

class SessionStats {
 public:
  void Record(const HostEvent& e);
  /// The same, and the event read as a navigation report (mode, dilutions, speed, course,
  /// climb) in the context the host reads its positions in.
  void Record(const HostEvent& e, const FormatContext& c) {
    Record(e);
    tracker_.OnEvent(e, c);
  }
  const FixTracker& Tracker() const noexcept { return tracker_; }

  std::size_t Fixes() const noexcept { return fixes_; }
  std::size_t NoDataReports() const noexcept { return noData_; }
  std::size_t OverdueReports() const noexcept { return overdue_; }
  std::size_t SatelliteLists() const noexcept { return satelliteLists_; }
  bool HasFix() const noexcept { return hasFix_; }
  /// The largest TamArq reported (it restarts at 0 with each recording).
  std::int32_t RecordedBytes() const noexcept { return recordedBytes_; }
  /// The latest fix's UTC time (file time), and as ISO 8601 text.
  std::optional<std::int64_t> LastFixUtc() const {
    return hasFix_ ? FixUtcFileTime(lastFix_) : std::nullopt;
  }
  std::string LastFixUtcText() const { return hasFix_ ? FixUtc(lastFix_) : std::string(); }

  /// One line, at most `width` characters, e.g.
  /// "0:01:23 | 83 fixes | -22.870012 -43.159988 | sats 9/7 | SN 12:45 5:43 | rec 12.3 kB |
  /// receiver ok"; the least important fields are left out when the width is short.
  std::string StatusLine(double elapsedS, const FormatContext& c, std::size_t width) const;

  /// The latest position in words ("-22.870012 -43.159988 h 3.20 m, UTM 7469711.3 N ..."),
  /// empty before the first fix.
  std::string LastPosition(const FormatContext& c) const;

  /// The status screen, cgps-like: the session, the fix, the recording, depth and the open
  /// feature first (they survive a small terminal), then the satellites in view, each line at
  /// most `width` characters, at most `height` lines; `log` (the latest event lines) fills the
  /// rows left.
  std::vector<std::string> StatusScreen(double elapsedS, const FormatContext& c, std::size_t width,
                                        std::size_t height,
                                        const std::vector<std::string>& log) const;

  /// The session in numbers, for --json's closing object.
  nlohmann::ordered_json Json(const FormatContext& c) const;

 private:
  std::size_t fixes_ = 0, noData_ = 0, overdue_ = 0, satelliteLists_ = 0;
  bool hasFix_ = false;
  bool anyReport_ = false;
  HostEvent lastFix_;
  std::int32_t lastStatus_ = 0;
  int inView_ = -1, used_ = -1;
  std::u16string signals_;
  std::int32_t recordedBytes_ = 0;
  std::int32_t depthCm_ = 0;
  double lastFixS_ = -1.0;  ///< host seconds of the latest fix
  struct InView {
    int id, azimuth, elevation;
    bool used;
  };
  std::vector<InView> sky_;  ///< the latest satellite list
  FixTracker tracker_;
};

}  // namespace kvora::host
