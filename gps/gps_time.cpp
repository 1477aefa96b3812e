// The epoch goes through file time so that all arithmetic after the one truncation is exact
// 64-bit integer arithmetic. Week rollover: the time is moved by whole 1024-week periods, so the
// second, the day of week and everything below a week stay as the receiver gave them.
#include "gps/gps_time.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "gps/build_date.hpp"

namespace kvora::gps {

namespace {

/// Floor division for a positive divisor.
constexpr platform::FileTime FloorDiv(platform::FileTime a, platform::FileTime b) noexcept {
  return a >= 0 ? a / b : -((-a + b - 1) / b);
}

struct LeapStep {
  std::uint16_t year, month;  // from the first of this month, UTC
  int offsetSeconds;          // GPS - UTC
};
// IERS Bulletin C: the leap seconds since the GPS epoch of 1999-08-22.
constexpr LeapStep kLeapSteps[] = {
    {2006, 1, 14}, {2009, 1, 15}, {2012, 7, 16}, {2015, 7, 17}, {2017, 1, 18},
};
constexpr int kOffsetAtEpoch = 13;
constexpr int kPlausibleOffsetMin = 10;
constexpr int kPlausibleOffsetMax = 60;
constexpr platform::FileTime kFileTimePerSecond = 1000 * platform::kFileTimePerMillisecond;
constexpr std::int32_t kLatestGarminDays = 1000 * 366;

}  // namespace

int GpsUtcOffsetSeconds(platform::FileTime gpsTime) noexcept {
  int offset = kOffsetAtEpoch;
  for (const LeapStep& step : kLeapSteps) {
    platform::FileTime from = 0;
    platform::SystemTimeToFileTime(platform::SystemTime{step.year, step.month, 0, 1, 0, 0, 0, 0},
                                   from);
    // The table's dates are UTC: the step applies from the GPS time that reads as that instant.
    if (gpsTime - step.offsetSeconds * kFileTimePerSecond >= from) offset = step.offsetSeconds;
  }
  return offset;
}

platform::FileTime GpsWeekEpoch() noexcept {
  platform::FileTime epoch = 0;
  platform::SystemTimeToFileTime(platform::SystemTime{1999, 8, 0, 22, 0, 0, 0, 0}, epoch);
  return epoch;
}

std::optional<platform::FileTime> GarminWeekStart(std::int32_t days) noexcept {
  // Garmin counts from 1989-12-31, a Sunday, the start of a GPS week: any count not below 7
  // lies in a week after that one, whatever the receiver's own week rollover did to it.
  // A count beyond a thousand years names no week either (and would overflow file time).
  if (days < 7 || days > kLatestGarminDays) return std::nullopt;
  return GarminDayZero() + FloorDiv(days, 7) * kWeek;
}

platform::FileTime GarminDayZero() noexcept {
  platform::FileTime origin = 0;
  platform::SystemTimeToFileTime(platform::SystemTime{1989, 12, 0, 31, 0, 0, 0, 0}, origin);
  return origin;
}

std::optional<platform::FileTime> FixGpsTime(const platform::SystemTime& gpsTime,
                                             std::optional<std::int32_t> garminDays) noexcept {
  platform::FileTime t = 0;
  if (!platform::SystemTimeToFileTime(gpsTime, t)) return std::nullopt;
  const platform::FileTime sinceEpoch = t - GpsWeekEpoch();
  if (sinceEpoch < 0 || sinceEpoch >= kWeek) return t;
  // Week 0: no week reached the decoder. Only a day count can give one.
  if (!garminDays) return std::nullopt;
  const std::optional<platform::FileTime> weekStart = GarminWeekStart(*garminDays);
  if (!weekStart) return std::nullopt;
  return *weekStart + sinceEpoch;
}

platform::FileTime ClockTimeFromGps(platform::FileTime gpsTime, platform::FileTime notBefore,
                                    int receiverOffsetSeconds) noexcept {
  const platform::FileTime resolved = ResolveWeekRollover(gpsTime, notBefore);
  const int offset =
      receiverOffsetSeconds >= kPlausibleOffsetMin && receiverOffsetSeconds <= kPlausibleOffsetMax
          ? receiverOffsetSeconds
          : GpsUtcOffsetSeconds(resolved);
  return resolved - offset * kFileTimePerSecond;
}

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

void SetGpsTime(platform::SystemTime& gpsTime, double hundredths) noexcept {
  gpsTime = platform::SystemTime{1999, 8, gpsTime.dayOfWeek, 22, 0, 0, 0, 0};
  platform::FileTime epoch = 0;
  platform::SystemTimeToFileTime(gpsTime, epoch);
  const double ticks = hundredths * 100000.0;  // 100-ns units
  // A value beyond the 64-bit range has no calendar time; keep the epoch rather than overflow.
  if (!(std::fabs(ticks) < 9.0e18)) return;
  platform::FileTimeToSystemTime(epoch + static_cast<std::int64_t>(ticks), gpsTime);
}

}  // namespace kvora::gps
