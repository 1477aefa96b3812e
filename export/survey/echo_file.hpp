// The echo file the control writes beside a survey: three header lines (speed of sound, draft,
// GPS week), then "time, northing, easting, height, depth," a sounding. Read strictly: a line
// with anything but those five numbers in their ranges is refused and named, never read as data,
// and the week moves on only where the times start over and the lines after go on from there.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kvora::exporting::survey {

struct EchoSounding {
  std::size_t line = 0;  ///< 1-based line of the file
  double timeOfWeekS = 0;
  double northingM = 0, eastingM = 0;  ///< both 0: before the first fix
  double heightM = 0;                  ///< SiRF echo files of old hold the fix's ECEF Z here
  double depthM = 0;
  int weeksOn = 0;  ///< weeks after the header's week (the times started over)
};

struct RefusedLine {
  std::size_t line = 0;
  std::string why;  ///< a few words: "northing is not a number"
};

struct EchoRecording {
  int soundSpeed = 0;  ///< m/s
  double draftM = 0;
  int week = 0;  ///< 0: the file was opened before the first fix
  std::vector<EchoSounding> soundings;
  std::vector<RefusedLine> refused;
};

/// Parses an echo file. False with one sentence when its header is not one (the speed of sound,
/// 1000 to 2000 m/s; the draft, within 100 m; the week, 0 to 9999); damaged lines after it are
/// refused one by one into `refused`.
bool ParseEchoRecording(std::string_view text, EchoRecording& out, std::string& error);

/// "line 7: northing is not a number; line 9: ..." for the first `limit` refused lines, with
/// "and N more" after them.
std::string RefusedLines(const std::vector<RefusedLine>& refused, std::size_t limit = 5);

}  // namespace kvora::exporting::survey
