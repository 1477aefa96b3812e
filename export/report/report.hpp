// kvora-export report: one self-contained HTML page about a survey (a survey data file, a
// raw-stream file or a capture, and the echo file of the same session): a summary table, the
// track with its features, the sky over the session, signal strength, satellites used and
// dilution of precision over time, the features with their attributes and the depth profile.
// The drawings are the live view's own script, embedded with the data.
#pragma once

#include <CLI/CLI.hpp>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "export/ppk/ppk.hpp"
#include "export/subcommand.hpp"
#include "export/survey/echo_file.hpp"
#include "export/survey/survey.hpp"

namespace kvora::exporting::report {

/// An echo file as the control writes it: three header lines, then one line per sounding.
struct EchoFile {
  int soundSpeed = 0;  ///< m/s
  double draftM = 0;
  int week = 0;  ///< when the file was opened; 0 before the first fix
  struct Sounding {
    double timeOfWeekS = 0;
    double northingM = 0, eastingM = 0, heightM = 0, depthM = 0;
    int weeksOn = 0;  ///< weeks after the header's
  };
  std::vector<Sounding> soundings;
  std::size_t unreadable = 0;  ///< lines after the header that are not soundings
  std::vector<survey::RefusedLine> refused;
};

/// Parses an echo file strictly (survey::ParseEchoRecording); false with one sentence when its
/// header is not one.
bool ParseEchoFile(std::string_view text, EchoFile& out, std::string& error);

/// The whole page. `title` names the input; `echo` may be null. With `corrected` (the survey
/// post-processed in place by ppk::Correct) the page adds the corrected positions of the
/// features, the track coloured by solution class, and for a static session its mean position.
std::string BuildReport(const survey::Survey& survey, const EchoFile* echo,
                        const std::string& title, const ppk::Result* corrected = nullptr,
                        bool staticSession = false);

/// `kvora-export report FILE [--echo ECHOFILE] [--base OBS --nav FILE...] -o report.html`.
Subcommand AddReportCommand(CLI::App& app);

}  // namespace kvora::exporting::report
