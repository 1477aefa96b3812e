// Calendar time as eight 16-bit fields, and its exact conversion to and from file time:
// the count of 100-ns intervals since 1601-01-01 00:00:00 UTC (proleptic Gregorian calendar).
#pragma once

#include <cstdint>

namespace kvora::platform {

/// Broken-down UTC time. Field order is part of the control's state record.
struct SystemTime {
  std::uint16_t year;          ///< 1601..30827
  std::uint16_t month;         ///< 1..12
  std::uint16_t dayOfWeek;     ///< 0 = Sunday; ignored on input
  std::uint16_t day;           ///< 1..31
  std::uint16_t hour;          ///< 0..23
  std::uint16_t minute;        ///< 0..59
  std::uint16_t second;        ///< 0..59
  std::uint16_t milliseconds;  ///< 0..999

  friend bool operator==(const SystemTime&, const SystemTime&) = default;
};

/// 100-ns intervals since 1601-01-01 00:00:00.
using FileTime = std::int64_t;

inline constexpr FileTime kFileTimePerMillisecond = 10'000;
inline constexpr FileTime kFileTimePerDay = 864'000'000'000;

/// Days in the month of the given year (0 for a month outside 1..12).
int DaysInMonth(int year, int month) noexcept;

/// Converts a calendar time to file time. Returns false, leaving `out` alone, when a field is out
/// of range (the all-zero time, for instance); the day of week is not examined.
bool SystemTimeToFileTime(const SystemTime& in, FileTime& out) noexcept;

/// Converts a file time to calendar time, filling in the day of week. Returns false, leaving `out`
/// alone, for negative times and times after year 30827.
bool FileTimeToSystemTime(FileTime in, SystemTime& out) noexcept;

}  // namespace kvora::platform
