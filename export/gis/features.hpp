// kvora-export features: each feature of a survey data file (start to end) as one feature of a
// GIS or CAD file, with its attributes, as a point where its fixes stay together and a line
// where they move; other actions as points of their own.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "export/gis/common.hpp"

namespace kvora::exporting::gis {

struct FeaturesOptions : CommonOptions {
  std::vector<std::string> geometry;  ///< "CODE=point|line|area", CODE a start code
  double togetherM = 5.0;             ///< fixes all within this of their mean make a point
};

/// Runs the export; the summary goes to `out`.
Outcome RunFeatures(const FeaturesOptions& o, std::ostream& out);

}  // namespace kvora::exporting::gis
