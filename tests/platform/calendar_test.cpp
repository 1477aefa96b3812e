#include "platform/kernel/calendar.hpp"

#include <gtest/gtest.h>

namespace kvora::platform {
namespace {

TEST(Calendar, EpochAndKnownDays) {
  FileTime ft = -1;
  ASSERT_TRUE(SystemTimeToFileTime({1601, 1, 0, 1, 0, 0, 0, 0}, ft));
  EXPECT_EQ(ft, 0);
  // 1970-01-01 is 11644473600 s after 1601-01-01.
  ASSERT_TRUE(SystemTimeToFileTime({1970, 1, 0, 1, 0, 0, 0, 0}, ft));
  EXPECT_EQ(ft, 116444736000000000);
  SystemTime t{};
  ASSERT_TRUE(FileTimeToSystemTime(116444736000000000, t));
  EXPECT_EQ(t, (SystemTime{1970, 1, 4, 1, 0, 0, 0, 0}));  // a Thursday
}

TEST(Calendar, RoundTripsAcrossMonthEndsLeapAndCenturyYears) {
  for (int year : {1601, 1899, 1900, 1999, 2000, 2004, 2019, 2099, 2100, 2400, 30827}) {
    for (int month = 1; month <= 12; ++month) {
      for (int day : {1, 28, DaysInMonth(year, month)}) {
        const SystemTime in{static_cast<std::uint16_t>(year),
                            static_cast<std::uint16_t>(month),
                            0,
                            static_cast<std::uint16_t>(day),
                            23,
                            59,
                            59,
                            999};
        FileTime ft = 0;
        ASSERT_TRUE(SystemTimeToFileTime(in, ft)) << year << "-" << month << "-" << day;
        SystemTime out{};
        ASSERT_TRUE(FileTimeToSystemTime(ft, out));
        SystemTime want = in;
        want.dayOfWeek = out.dayOfWeek;
        EXPECT_EQ(out, want) << year << "-" << month << "-" << day;
        // One millisecond later is the next day, except after the last representable one.
        SystemTime next{};
        if (year == 30827 && month == 12 && day == 31) {
          EXPECT_FALSE(FileTimeToSystemTime(ft + kFileTimePerMillisecond, next));
          continue;
        }
        ASSERT_TRUE(FileTimeToSystemTime(ft + kFileTimePerMillisecond, next));
        EXPECT_EQ(next.hour, 0);
        EXPECT_EQ(next.dayOfWeek, (out.dayOfWeek + 1) % 7);
      }
    }
  }
  EXPECT_EQ(DaysInMonth(1900, 2), 28);
  EXPECT_EQ(DaysInMonth(2000, 2), 29);
  EXPECT_EQ(DaysInMonth(2100, 2), 28);
}

TEST(Calendar, RejectsInvalidFields) {
  const SystemTime bad[] = {
      {0, 0, 0, 0, 0, 0, 0, 0},     {1600, 12, 0, 31, 0, 0, 0, 0},  {2001, 2, 0, 29, 0, 0, 0, 0},
      {2000, 13, 0, 1, 0, 0, 0, 0}, {2000, 1, 0, 1, 24, 0, 0, 0},   {2000, 1, 0, 1, 0, 60, 0, 0},
      {2000, 1, 0, 1, 0, 0, 60, 0}, {2000, 1, 0, 1, 0, 0, 0, 1000},
  };
  for (const SystemTime& t : bad) {
    FileTime ft = 42;
    EXPECT_FALSE(SystemTimeToFileTime(t, ft)) << t.year << "-" << t.month << "-" << t.day;
    EXPECT_EQ(ft, 42);
  }
  SystemTime t{};
  EXPECT_FALSE(FileTimeToSystemTime(-1, t));
}

}  // namespace
}  // namespace kvora::platform
