// What the echo file needs of each reported fix: its time and height, and the change of its UTM
// position per second since the previous reported fix, for interpolating between fixes.
#pragma once

#include <cstdint>

#include "state/control_state.hpp"

namespace kvora::gps {

/// Hundredths of a second in a GPS week.
inline constexpr std::int64_t kWeekHundredths = 7 * 24 * 3600 * 100;

/// Hundredths of a second from `from` to `to` (times of week), across one week rollover.
constexpr std::int64_t TimeOfWeekSpan(std::int32_t from, std::int32_t to) noexcept {
  const std::int64_t span = std::int64_t{to} - std::int64_t{from};
  return span < 0 ? span + kWeekHundredths : span;
}

/// Change of the UTM position in one second, decimetres, as a receiver's velocity gives it.
struct GridStep {
  double northing10 = 0.0;
  double easting10 = 0.0;
};

/// Called when a fix has set `utmNorthing10`, `utmEasting10` and `timeOfWeek`: the steps become
/// the change per second from the previous reported fix, with the real time between the two;
/// for the first one (and for fixes not later than it) they are `withoutPrevious`, the
/// receiver's own velocity where it sends one, else 0. The fix becomes the reported one, with
/// `heightM` above the WGS 84 ellipsoid.
void KeepReportedFix(state::ControlState& s, double heightM,
                     const GridStep& withoutPrevious = {}) noexcept;

}  // namespace kvora::gps
