// AcertaHora: nothing before a fix, the 1024-week rollover resolved against the build date, the
// clock on UTC (leap seconds off GPS time), and the box when the system refuses the new time.
#include "control/clock_setting.hpp"

#include <gtest/gtest.h>

#include <cerrno>

#include "tests/control/control_fixture.hpp"

namespace kvora::control::test {
namespace {

using platform::FileTime;
using platform::SystemTime;

FileTime At(std::uint16_t y, std::uint16_t mo, std::uint16_t d, std::uint16_t h = 0,
            std::uint16_t mi = 0, std::uint16_t s = 0, std::uint16_t ms = 0) {
  FileTime t = 0;
  EXPECT_TRUE(platform::SystemTimeToFileTime(SystemTime{y, mo, 0, d, h, mi, s, ms}, t));
  return t;
}

TEST(WeekRollover, MovesByWholePeriodsToTheFirstTimeNotBeforeTheLimit) {
  const FileTime limit = At(2023, 6, 1);
  struct Case {
    const char* legend;
    FileTime gps;
    FileTime want;
  };
  const Case cases[] = {
      // Week 245 of a receiver counting from 1999 with 10 bits, met in 2024.
      {"one period behind", At(2004, 5, 2, 13, 45, 7, 250), At(2023, 12, 17, 13, 45, 7, 250)},
      {"two periods behind", At(1985, 1, 1), At(2024, 4, 2)},
      {"already right", At(2024, 4, 17), At(2024, 4, 17)},
      // Full weeks since 1980 taken as weeks since 1999 land 1024 weeks ahead.
      {"one period ahead", At(2043, 8, 2), At(2023, 12, 17)},
      {"exactly at the limit", limit, limit},
      {"just before the limit", limit - 1, limit - 1 + kWeekRolloverPeriod},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.legend);
    EXPECT_EQ(ResolveWeekRollover(c.gps, limit), c.want);
  }
}

TEST(WeekRollover, BuildDateIsARealDate) {
  const SystemTime built = LibraryBuildDate();
  EXPECT_GE(built.year, 2024);
  FileTime t = 0;
  EXPECT_TRUE(platform::SystemTimeToFileTime(built, t));
  EXPECT_LT(EarliestPlausibleTime(), t);
  EXPECT_GT(EarliestPlausibleTime(), t - 367 * platform::kFileTimePerDay);
}

TEST(LeapSeconds, GpsRunsAheadOfUtcByTheLeapSecondsOfTheDay) {
  const struct {
    FileTime gps;
    int want;
  } cases[] = {
      {At(1999, 8, 22), 13},  {At(2005, 12, 31, 23, 59, 59), 13},
      {At(2006, 1, 1), 14},   {At(2012, 7, 1), 16},
      {At(2016, 12, 31), 17}, {At(2026, 12, 20), 18},
  };
  for (const auto& c : cases) EXPECT_EQ(GpsUtcOffsetSeconds(c.gps), c.want);
}

TEST(LeapSeconds, AReceiversPlausibleOffsetWinsOverTheTable) {
  const FileTime limit = At(2023, 6, 1);
  const FileTime gps = At(2024, 4, 17, 12, 0, 30);
  EXPECT_EQ(ClockTimeFromGps(gps, limit, 0), At(2024, 4, 17, 12, 0, 12));
  EXPECT_EQ(ClockTimeFromGps(gps, limit, 19), At(2024, 4, 17, 12, 0, 11));
  EXPECT_EQ(ClockTimeFromGps(gps, limit, -5), At(2024, 4, 17, 12, 0, 12));  // not plausible
}

using AcertaHora = ControlTest;

TEST_F(AcertaHora, BeforeAnyFixLeavesTheClockAlone) {
  control_->Inicia(1);
  EXPECT_EQ(control_->AcertaHora(), kStatusOk);
  EXPECT_TRUE(clock_.SetUtcCalls().empty());
  EXPECT_TRUE(presenter_.Boxes().empty());
}

TEST_F(AcertaHora, SetsTheFixTimeInTheRightWeekPeriod) {
  const SystemTime fix{2004, 5, 0, 2, 13, 45, 7, 250};  // a 10-bit week from 1999
  S().gpsTime = fix;
  control_->AcertaHora();
  ASSERT_EQ(clock_.SetUtcCalls().size(), 1u);
  const SystemTime set = clock_.SetUtcCalls()[0];
  FileTime setTime = 0;
  ASSERT_TRUE(platform::SystemTimeToFileTime(set, setTime));
  EXPECT_GE(setTime, EarliestPlausibleTime());
  EXPECT_LT(setTime, EarliestPlausibleTime() + kWeekRolloverPeriod);
  // Whole periods, and the clock on UTC: 18 leap seconds behind GPS time since 2017.
  EXPECT_EQ((setTime + 18 * 10'000'000LL - At(2004, 5, 2, 13, 45, 7, 250)) % kWeekRolloverPeriod,
            0);
  EXPECT_EQ(set.dayOfWeek, 0);  // whole weeks keep the day of week
  EXPECT_EQ(set.second, 49);
  EXPECT_EQ(S().gpsTime, fix);  // the record keeps the week as received
  EXPECT_TRUE(presenter_.Boxes().empty());
}

TEST_F(AcertaHora, GarminUsesTheLeapSecondsOfItsPositionPacket) {
  control_->Inicia(2);
  S().gpsTime = SystemTime{2024, 4, 0, 17, 12, 0, 30, 0};
  S().pvtRecord[58] = 19;  // a future leap second announced by the receiver
  control_->AcertaHora();
  ASSERT_EQ(clock_.SetUtcCalls().size(), 1u);
  EXPECT_EQ(clock_.SetUtcCalls()[0].second, 11);
}

TEST_F(AcertaHora, ARefusedClockShowsTheBox) {
  S().gpsTime = SystemTime{2004, 5, 0, 2, 0, 0, 0, 0};
  clock_.RefuseSetUtc(EPERM);
  EXPECT_EQ(control_->AcertaHora(), kStatusOk);
  ASSERT_EQ(presenter_.Boxes().size(), 1u);
  EXPECT_EQ(presenter_.Boxes()[0].text, u"Não foi possível acertar a hora.");
  EXPECT_EQ(presenter_.Boxes()[0].caption, u"Erro!");
}

}  // namespace
}  // namespace kvora::control::test
