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

/// One year before the build date (28 February for a build on 29 February): no fix can lie
/// before it, whatever week numbering the receiver uses.
platform::FileTime EarliestPlausibleTime() noexcept;

}  // namespace kvora::control
