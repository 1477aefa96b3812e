// kvora-export soundings: the lines of an echo file as depth points on the UTM grid the control
// wrote them in (checked against the survey of the session, labelled with the field's datum),
// their depths below the water surface or, with a tide, below chart datum, for bathymetry tools
// (XYZ text) and GIS (CSV, GeoPackage, Shapefile).
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "export/gis/common.hpp"
#include "export/survey/echo_file.hpp"

namespace kvora::exporting::gis {

struct SoundingsOptions : CommonOptions {
  std::string utmZone;     ///< "23S": WGS 84 / UTM zone 23S
  std::string survey;      ///< a survey data file of the same session: its zone (and week)
  std::string tide;        ///< a tide record: depths reduced to chart datum
  double tideGapS = 3600;  ///< the tide is not interpolated across a longer gap
  /// With --survey: soundings placed longer than this after their fix are flagged as stale
  /// (the control goes on placing them by the last velocity through a GPS outage).
  double maxFixAgeS = 5.0;
};

/// An echo file as the control writes it: three header lines, then one line per sounding.
struct EchoFile {
  int soundSpeed = 0;  ///< m/s
  double draftM = 0;
  int week = 0;  ///< 0: the file was opened before the first fix
  struct Line {
    std::size_t number = 0;  ///< 1-based line of the file
    double timeOfWeekS = 0, northing = 0, easting = 0, height = 0, depthM = 0;
    int weeksOn = 0;  ///< weeks after the header's
  };
  std::vector<Line> lines;
  std::size_t withoutPosition = 0;  ///< northing and easting 0: before the first fix
  std::size_t unreadable = 0;
  std::size_t firstUnreadable = 0;  ///< line number
  std::vector<survey::RefusedLine> refused;
};

/// Parses the text strictly (survey::ParseEchoRecording); false with one sentence when its
/// header is not that of an echo file.
bool ParseEchoFile(std::string_view text, EchoFile& out, std::string& error);

Outcome RunSoundings(const SoundingsOptions& o, std::ostream& out);

}  // namespace kvora::exporting::gis
