// The echo file the control writes beside a survey: three header lines (speed of sound, draft,
// GPS week), then "time, northing, easting, height, depth," a sounding. Read strictly: a line
// with anything but those five numbers in their ranges is refused and named, never read as data,
// and the week moves on only where the times start over and the lines after go on from there.
#pragma once

#include <cstddef>
#include <optional>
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

/// ParseEchoRecording a line at a time, for an echo file too long to hold: the header's three
/// lines, then each line after it. A sounding comes out a line late (its neighbours judge its
/// time), refused lines as they are judged, so not quite in the order of the file.
class EchoLineParser {
 public:
  struct Sink {
    virtual ~Sink() = default;
    virtual void Sounding(const EchoSounding& s) = 0;
    virtual void Refused(RefusedLine refused) = 0;
  };
  explicit EchoLineParser(Sink& sink) : sink_(sink) {}
  /// One line, without its '\n'; `cut`: only its beginning (it went on past what a reader
  /// holds), refused. False with one sentence once the first three lines are no header.
  bool Line(std::string_view line, std::string& error, bool cut = false);
  /// After the last line. False with one sentence when the header never came whole.
  bool Finish(std::string& error);
  /// Speed of sound, draft and week, once the header has been read; no soundings or refusals.
  const EchoRecording& header() const { return header_; }

 private:
  bool Header(std::string& error);
  void Judge(bool after);

  Sink& sink_;
  EchoRecording header_;
  std::string headerLines_[3];
  std::size_t number_ = 0;  ///< lines so far
  std::optional<EchoSounding> previous_, current_;
  std::size_t read_ = 0;  ///< lines read as soundings, refused by their neighbours or not
  double accepted_ = -1;  ///< the time of the last sounding given out
  int weeksOn_ = 0;
};

/// "line 7: northing is not a number; line 9: ..." for the first `limit` refused lines, with
/// "and N more" after them.
std::string RefusedLines(const std::vector<RefusedLine>& refused, std::size_t limit = 5);

}  // namespace kvora::exporting::survey
