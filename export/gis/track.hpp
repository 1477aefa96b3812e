// kvora-export track: every fix of a survey data file, raw-stream file or receiver capture as a
// track, split into segments where fixes pause for longer than a few recording intervals.
#pragma once

#include <ostream>
#include <vector>

#include "export/gis/common.hpp"

namespace kvora::exporting::gis {

struct TrackOptions : CommonOptions {
  double gapS = 0;  ///< a longer pause starts a new segment; 0: three recording intervals
};

Outcome RunTrack(const TrackOptions& o, std::ostream& out);

/// Where the segments start: indexes into `fixes` (the first is 0 when there are any).
std::vector<std::size_t> SegmentStarts(const std::vector<survey::Fix>& fixes, double gapS);

}  // namespace kvora::exporting::gis
