// Civil-calendar arithmetic on day counts: days since 1601-01-01 by whole 400-year eras
// (146097 days each), exact in 64-bit integers, no floating point and no time-zone tables.
#include "platform/kernel/calendar.hpp"

namespace kvora::platform {
namespace {

constexpr int kMinYear = 1601;
constexpr int kMaxYear = 30827;
constexpr std::int64_t kDaysPer400Years = 146097;

constexpr bool IsLeapYear(std::int64_t y) noexcept {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

// Days from 1601-01-01 to y-m-d. Years count from March so that the leap day ends a year.
constexpr std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) noexcept {
  y -= (m <= 2) ? 1 : 0;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;                                    // [0, 399]
  const std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;  // [0, 365]
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;            // [0, 146096]
  // 1601-01-01 lies 306 days into the March-based year 1600 of era 4.
  return era * kDaysPer400Years + doe - (4 * kDaysPer400Years + 306);
}

struct Civil {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

constexpr Civil CivilFromDays(std::int64_t days) noexcept {
  const std::int64_t z = days + 4 * kDaysPer400Years + 306;
  const std::int64_t era = (z >= 0 ? z : z - (kDaysPer400Years - 1)) / kDaysPer400Years;
  const std::int64_t doe = z - era * kDaysPer400Years;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const unsigned d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const unsigned m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * 400 + (m <= 2 ? 1 : 0), m, d};
}

static_assert(DaysFromCivil(1601, 1, 1) == 0);
static_assert(CivilFromDays(0).year == 1601 && CivilFromDays(0).month == 1);

}  // namespace

int DaysInMonth(int year, int month) noexcept {
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return 0;
  return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

bool SystemTimeToFileTime(const SystemTime& in, FileTime& out) noexcept {
  if (in.year < kMinYear || in.year > kMaxYear || in.month < 1 || in.month > 12 || in.day < 1 ||
      in.day > DaysInMonth(in.year, in.month) || in.hour > 23 || in.minute > 59 || in.second > 59 ||
      in.milliseconds > 999) {
    return false;
  }
  const std::int64_t days = DaysFromCivil(in.year, in.month, in.day);
  const std::int64_t ms =
      ((std::int64_t{in.hour} * 60 + in.minute) * 60 + in.second) * 1000 + in.milliseconds;
  out = days * kFileTimePerDay + ms * kFileTimePerMillisecond;
  return true;
}

bool FileTimeToSystemTime(FileTime in, SystemTime& out) noexcept {
  if (in < 0) return false;
  const std::int64_t days = in / kFileTimePerDay;
  const std::int64_t msOfDay = (in % kFileTimePerDay) / kFileTimePerMillisecond;
  const Civil c = CivilFromDays(days);
  if (c.year > kMaxYear) return false;
  out.year = static_cast<std::uint16_t>(c.year);
  out.month = static_cast<std::uint16_t>(c.month);
  out.day = static_cast<std::uint16_t>(c.day);
  out.dayOfWeek = static_cast<std::uint16_t>((days + 1) % 7);  // 1601-01-01 was a Monday
  out.hour = static_cast<std::uint16_t>(msOfDay / 3'600'000);
  out.minute = static_cast<std::uint16_t>(msOfDay / 60'000 % 60);
  out.second = static_cast<std::uint16_t>(msOfDay / 1000 % 60);
  out.milliseconds = static_cast<std::uint16_t>(msOfDay % 1000);
  return true;
}

}  // namespace kvora::platform
