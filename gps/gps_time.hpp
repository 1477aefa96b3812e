// GPS time: week and time of week to calendar time, counted from 1999-08-22 00:00:00 (the start
// of week 0 after the 1999 rollover), the 1024-week rollover, GPS - UTC, the Garmin day count,
// and the constants of the L1 signal. Receivers count weeks modulo 1024, so the week they send
// says nothing of the 1024-week period it lies in; the build date of the library does.
#pragma once

#include <cstdint>
#include <optional>

#include "platform/kernel/calendar.hpp"

namespace kvora::gps {

inline constexpr double kSpeedOfLight = 299792458.0;  ///< m/s
inline constexpr double kL1Hz = 1575.42e6;
inline constexpr double kL1Wavelength = kSpeedOfLight / kL1Hz;  ///< metres
inline constexpr double kSecondsPerWeek = 604800.0;

/// GPS week and time of week to calendar time; no leap seconds are applied.
/// @param gpsTime out, the calendar time of the fix, day of week filled in.
/// @param hundredths hundredths of a second since the epoch (week * 168 * 360000.0 + tow).
void SetGpsTime(platform::SystemTime& gpsTime, double hundredths) noexcept;

/// One week in file-time units (100 ns).
inline constexpr platform::FileTime kWeek = 7 * platform::kFileTimePerDay;
/// 1024 weeks in file-time units.
inline constexpr platform::FileTime kWeekRolloverPeriod = 1024 * kWeek;

/// The date this library was configured (UTC, midnight): the reference for week rollovers.
platform::SystemTime LibraryBuildDate() noexcept;

/// One year before the build date (28 February for a build on 29 February): no fix can lie
/// before it, whatever week numbering the receiver uses.
platform::FileTime EarliestPlausibleTime() noexcept;

/// The earliest time not earlier than `notBefore` that differs from `gpsTime` by a whole number
/// of 1024-week periods (forwards or backwards).
platform::FileTime ResolveWeekRollover(platform::FileTime gpsTime,
                                       platform::FileTime notBefore) noexcept;

/// GPS time minus UTC, in seconds, at a GPS time: the leap seconds inserted since 1980 (13 at the
/// 1999 epoch, 18 since 2017-01-01). A step counts from the UTC instant it took effect, so the
/// 18 s of GPS time just after it still carry the old count. Later leap seconds reach us through
/// receivers that send the value (Garmin packet 51), which `ClockTimeFromGps` prefers.
int GpsUtcOffsetSeconds(platform::FileTime gpsTime) noexcept;

/// 1999-08-22 00:00:00, the start of the week numbering the decoders use.
platform::FileTime GpsWeekEpoch() noexcept;

/// 1989-12-31 00:00:00, day 0 of a Garmin position packet's day count (a Sunday).
platform::FileTime GarminDayZero() noexcept;

/// The start of the GPS week that a Garmin position packet's day count names (days from
/// 1989-12-31 to the start of the current week); nothing for a count that names no week.
std::optional<platform::FileTime> GarminWeekStart(std::int32_t days) noexcept;

/// The GPS time of a fix whose calendar time the decoders computed from week and time of week.
/// A time inside week 0 carries no week (the receiver sent none): a Garmin day count
/// (`garminDays`, when given) supplies it; without one there is no time to set a clock from.
std::optional<platform::FileTime> FixGpsTime(const platform::SystemTime& gpsTime,
                                             std::optional<std::int32_t> garminDays) noexcept;

/// The UTC time, as a clock shows it, of a GPS time: the rollover resolved against
/// `notBefore`, then the leap seconds taken off. `receiverOffsetSeconds` is the GPS-UTC offset a
/// receiver sent, used when plausible (10 to 60 s); otherwise the table's value.
platform::FileTime ClockTimeFromGps(platform::FileTime gpsTime, platform::FileTime notBefore,
                                    int receiverOffsetSeconds) noexcept;

}  // namespace kvora::gps
