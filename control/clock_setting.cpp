// Week rollover: the time is moved by whole 1024-week periods, so the second, the day of week and
// everything below a week stay as the receiver gave them.
#include "control/clock_setting.hpp"

#include <algorithm>

#include "control/build_date.hpp"

namespace kvora::control {
namespace {

/// Floor division for a positive divisor.
constexpr platform::FileTime FloorDiv(platform::FileTime a, platform::FileTime b) noexcept {
  return a >= 0 ? a / b : -((-a + b - 1) / b);
}

}  // namespace

platform::SystemTime LibraryBuildDate() noexcept {
  return platform::SystemTime{static_cast<std::uint16_t>(generated::kBuildYear),
                              static_cast<std::uint16_t>(generated::kBuildMonth),
                              0,
                              static_cast<std::uint16_t>(generated::kBuildDay),
                              0,
                              0,
                              0,
                              0};
}

platform::FileTime ResolveWeekRollover(platform::FileTime gpsTime,
                                       platform::FileTime notBefore) noexcept {
  // Periods to add: ceil((notBefore - gpsTime) / period), negative when gpsTime lies far ahead.
  const platform::FileTime behind = notBefore - gpsTime;
  const platform::FileTime periods = -FloorDiv(-behind, kWeekRolloverPeriod);
  return gpsTime + periods * kWeekRolloverPeriod;
}

platform::FileTime EarliestPlausibleTime() noexcept {
  platform::SystemTime t = LibraryBuildDate();
  t.year = static_cast<std::uint16_t>(t.year - 1);
  t.day = static_cast<std::uint16_t>(std::min<int>(t.day, platform::DaysInMonth(t.year, t.month)));
  platform::FileTime ft = 0;
  platform::SystemTimeToFileTime(t, ft);
  return ft;
}

}  // namespace kvora::control
