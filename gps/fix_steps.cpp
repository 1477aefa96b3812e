#include "gps/fix_steps.hpp"

namespace kvora::gps {

void KeepReportedFix(state::ControlState& s, double heightM,
                     const GridStep& withoutPrevious) noexcept {
  const std::int64_t span = TimeOfWeekSpan(s.reportedTimeOfWeek, s.timeOfWeek);
  if (s.previousNorthing10 == 0.0 || span <= 0) {
    s.northingStep10 = withoutPrevious.northing10;
    s.eastingStep10 = withoutPrevious.easting10;
  } else {
    // Whole seconds divide exactly, so a 1 s interval keeps the plain difference.
    const double seconds = static_cast<double>(span) / 100.0;
    s.northingStep10 = (s.utmNorthing10 - s.previousNorthing10) / seconds;
    s.eastingStep10 = (s.utmEasting10 - s.previousEasting10) / seconds;
  }
  s.previousNorthing10 = s.utmNorthing10;
  s.previousEasting10 = s.utmEasting10;
  s.reportedTimeOfWeek = s.timeOfWeek;
  s.reportedHeight = heightM;
  s.positionKnown = 1;
}

}  // namespace kvora::gps
