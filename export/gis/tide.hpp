// A tide record for reducing soundings to chart datum: the water level above chart datum at
// given UTC times, from a gauge or a prediction, interpolated in time between its samples.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/kernel/calendar.hpp"

namespace kvora::exporting::gis {

struct Tide {
  struct Sample {
    platform::FileTime utc = 0;
    double levelM = 0;  ///< water level above chart datum, metres
    std::size_t line = 0;
  };
  std::vector<Sample> samples;  ///< in time order

  /// The level at `utc`, linear between the two samples around it. False when `utc` lies before
  /// the first sample, after the last, or between two more than `maxGapS` apart.
  bool LevelAt(platform::FileTime utc, double maxGapS, double& levelM) const;
};

/// Lines "TIME LEVEL": TIME in ISO 8601 UTC (2026-12-20T03:17:42Z, or date and time apart as
/// 2026-12-20 03:17:42), LEVEL in metres above chart datum; separated by blanks, a comma or a
/// semicolon; empty lines and lines starting with # are skipped. False with one sentence naming
/// the line when a line is neither, when times do not increase, or when there are fewer than
/// two samples.
bool ParseTide(std::string_view text, Tide& out, std::string& error);

}  // namespace kvora::exporting::gis
