// GPS week and time of week to calendar time, counted from 1999-08-22 00:00:00 (the start of
// week 0 after the 1999 rollover). GPS time: no leap seconds are applied.
#pragma once

#include "platform/kernel/calendar.hpp"

namespace kvora::gps {

inline constexpr double kSpeedOfLight = 299792458.0;  ///< m/s
inline constexpr double kL1Hz = 1575.42e6;
inline constexpr double kL1Wavelength = kSpeedOfLight / kL1Hz;  ///< metres
inline constexpr double kSecondsPerWeek = 604800.0;

/// @param gpsTime out, the calendar time of the fix, day of week filled in.
/// @param hundredths hundredths of a second since the epoch (week * 168 * 360000.0 + tow).
void SetGpsTime(platform::SystemTime& gpsTime, double hundredths) noexcept;

}  // namespace kvora::gps
