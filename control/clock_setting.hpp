// Setting the system clock from GPS time. Receivers count weeks modulo 1024, so the week they
// send says nothing of the 1024-week period it lies in; the build date of the library does.
#pragma once

#include "platform/kernel/calendar.hpp"

namespace kvora::control {

/// 1024 weeks in file-time units (100 ns).
inline constexpr platform::FileTime kWeekRolloverPeriod = 1024LL * 7 * platform::kFileTimePerDay;

/// The date this library was configured (UTC, midnight): the reference for week rollovers.
platform::SystemTime LibraryBuildDate() noexcept;

/// The earliest time not earlier than `notBefore` that differs from `gpsTime` by a whole number
/// of 1024-week periods (forwards or backwards).
platform::FileTime ResolveWeekRollover(platform::FileTime gpsTime,
                                       platform::FileTime notBefore) noexcept;

/// GPS time minus UTC, in seconds, at a GPS time: the leap seconds inserted since 1980 (13 at the
/// 1999 epoch, 18 since 2017-01-01). Later leap seconds reach us through receivers that send the
/// value (Garmin packet 51), which `ClockTimeFromGps` prefers.
int GpsUtcOffsetSeconds(platform::FileTime gpsTime) noexcept;

/// The UTC time to set the clock to for a GPS time: the rollover resolved against
/// `notBefore`, then the leap seconds taken off. `receiverOffsetSeconds` is the GPS-UTC offset a
/// receiver sent, used when plausible (10 to 60 s); otherwise the table's value.
platform::FileTime ClockTimeFromGps(platform::FileTime gpsTime, platform::FileTime notBefore,
                                    int receiverOffsetSeconds) noexcept;

/// One year before the build date (28 February for a build on 29 February): no fix can lie
/// before it, whatever week numbering the receiver uses.
platform::FileTime EarliestPlausibleTime() noexcept;

}  // namespace kvora::control
