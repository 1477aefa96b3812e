#include "gps/gps_time.hpp"

#include <gtest/gtest.h>

#include <tuple>

namespace kvora::gps {
namespace {

using platform::SystemTime;

constexpr double kHundredthsPerWeek = 168 * 360000.0;

struct Case {
  const char* legend;
  int week;
  double towHundredths;
  SystemTime want;
};

TEST(SetGpsTime, KnownDates) {
  const Case cases[] = {
      {"epoch", 0, 0, {1999, 8, 0, 22, 0, 0, 0, 0}},
      {"week 245", 245, 0, {2004, 5, 0, 2, 0, 0, 0, 0}},
      {"week 235 + 4 d 20 min 34.56 s",
       235,
       ((4 * 24 * 60 + 20) * 60 + 34.56) * 100,
       {2004, 2, 4, 26, 0, 20, 34, 560}},
      {"rollover week 1024", 1024, 0, {2019, 4, 0, 7, 0, 0, 0, 0}},
      {"leap day 2000", 27, 2 * 86400.0 * 100, {2000, 2, 2, 29, 0, 0, 0, 0}},
      {"last hundredth of a week", 0, kHundredthsPerWeek - 1, {1999, 8, 6, 28, 23, 59, 59, 990}},
  };
  for (const Case& c : cases) {
    SystemTime t{};
    SetGpsTime(t, c.week * kHundredthsPerWeek + c.towHundredths);
    EXPECT_EQ(t, c.want) << c.legend << ": " << t.year << "-" << t.month << "-" << t.day << " "
                         << t.hour << ":" << t.minute << ":" << t.second << "." << t.milliseconds
                         << " dow " << t.dayOfWeek;
  }
}

TEST(SetGpsTime, OutOfRangeValueKeepsAValidTime) {
  SystemTime t{};
  SetGpsTime(t, 1e300);
  platform::FileTime ft = 0;
  EXPECT_TRUE(platform::SystemTimeToFileTime(t, ft));
}

}  // namespace
}  // namespace kvora::gps
