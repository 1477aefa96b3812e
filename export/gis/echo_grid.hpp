// Which grid an echo file was written in: its soundings against the survey of the same session
// at the same seconds, projected the control's way on WGS 84 and on each datum the host knows.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "export/gis/field_datum.hpp"
#include "export/survey/survey.hpp"

namespace kvora::exporting::gis {

/// A sounding's place and GPS time: the receiver's week count and seconds of that week.
struct GridSample {
  int week = 0;
  double timeOfWeekS = 0;
  double northingM = 0, eastingM = 0;
};

/// What the check and the soundings need of a fix: 48 bytes, not the whole fix.
struct TrackPoint {
  int week = 0;  ///< as the receiver counts it
  double timeOfWeekS = 0;
  platform::FileTime utc = 0;
  double latDeg = 0, lonDeg = 0, heightM = 0;
};

struct GridCheck {
  std::size_t compared = 0;  ///< soundings with fixes of the survey around them
  /// Median offset of the soundings from the survey's WGS 84 track at the same seconds, metres.
  double eastM = 0, northM = 0;
  /// The datum whose grid the soundings lie on (median distance under kMatchM); none with
  /// `wgs84` false: no grid the host knows explains them.
  bool wgs84 = false;
  std::optional<FieldDatum> datum;
  double residualM = 0;  ///< median distance on the grid that matched
};

/// Soundings lie on a grid when their median distance from the track on it is below this: a
/// launch moves a few metres in the tenths of a second between a fix and a sounding, datums
/// move the grid by tens of metres.
inline constexpr double kGridMatchM = 10.0;

/// Compares `samples` with the fixes of a survey, in file order; `given` (the datum the user
/// named) is tried with the host's named datums.
GridCheck CheckEchoGrid(const std::vector<GridSample>& samples,
                        const std::vector<TrackPoint>& track, const FieldDatum* given);

}  // namespace kvora::exporting::gis
