// AcertaHora: nothing before a fix, the 1024-week rollover resolved against the build date, the
// clock on UTC (leap seconds off GPS time), and the box when the system refuses the new time.
// Mended faults: a Garmin fix without packet 52 (week 0) set the clock to 2038; a fix of any age
// was used; the leap-second count was one off in the 18 s after a leap second.
#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <optional>

#include "bytes/byte_order.hpp"
#include "gps/gps_time.hpp"
#include "tests/control/control_fixture.hpp"
#include "tests/gps/garmin_packets.hpp"

namespace kvora::control::test {
namespace {

using gps::ClockTimeFromGps;
using gps::EarliestPlausibleTime;
using gps::GpsUtcOffsetSeconds;
using gps::kWeek;
using gps::kWeekRolloverPeriod;
using gps::LibraryBuildDate;
using gps::ResolveWeekRollover;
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
      {At(1999, 8, 22), 13},
      {At(2005, 12, 31, 23, 59, 59), 13},
      // GPS time reads the UTC instant of a step only once the new count is added.
      {At(2006, 1, 1, 0, 0, 13), 13},
      {At(2006, 1, 1, 0, 0, 14), 14},
      {At(2012, 7, 1, 0, 0, 15), 15},
      {At(2012, 7, 1, 0, 0, 16), 16},
      {At(2016, 12, 31), 17},
      {At(2017, 1, 1, 0, 0, 17, 999), 17},
      {At(2017, 1, 1, 0, 0, 18), 18},
      {At(2026, 12, 20), 18},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(GpsUtcOffsetSeconds(c.gps), c.want);
  }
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
  control_->AcquisitionTick();  // the fix arrives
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
  control_->AcquisitionTick();
  control_->AcertaHora();
  ASSERT_EQ(clock_.SetUtcCalls().size(), 1u);
  EXPECT_EQ(clock_.SetUtcCalls()[0].second, 11);
}

TEST_F(AcertaHora, ARefusedClockShowsTheBox) {
  S().gpsTime = SystemTime{2004, 5, 0, 2, 0, 0, 0, 0};
  control_->AcquisitionTick();
  clock_.RefuseSetUtc(EPERM);
  EXPECT_EQ(control_->AcertaHora(), kStatusOk);
  ASSERT_EQ(presenter_.Boxes().size(), 1u);
  EXPECT_EQ(presenter_.Boxes()[0].text, u"Não foi possível acertar a hora.");
  EXPECT_EQ(presenter_.Boxes()[0].caption, u"Erro!");
}

// The Sunday that starts the week of the build date, as days from 1989-12-31: a fix of that week
// needs no rollover move, whenever the suite is built.
std::int32_t GarminDaysOfBuildWeek() {
  FileTime built = 0;
  EXPECT_TRUE(platform::SystemTimeToFileTime(LibraryBuildDate(), built));
  return static_cast<std::int32_t>((built - At(1989, 12, 31)) / kWeek * 7);
}

/// A Garmin packet 51 at `tow` seconds with the day count and leap seconds given.
Bytes Pvt(double tow, std::int32_t days, std::int16_t leap = 18) {
  std::array<std::uint8_t, 64> d{};
  bytes::PutLeF64(d.data() + 18, tow);
  bytes::PutLeF64(d.data() + 26, 0.4);
  bytes::PutLeF64(d.data() + 34, -0.7);
  bytes::PutLeS16(d.data() + 16, 3);
  bytes::PutLeS16(d.data() + 58, leap);
  bytes::PutLeS32(d.data() + 60, days);
  return kvora::testing::GarminPacketBytes(51, d);
}

class ClockFromFix : public ControlTest {
 protected:
  /// Starts a Garmin receiver and lets one packet 51 through the decoder (no packet 52 ever).
  void GarminFix(double tow, std::int32_t days, std::int16_t leap = 18) {
    ASSERT_EQ(Start(2), 1);
    gps_.Deliver(Pvt(tow, days, leap));
    loop_.RunFor(150);
  }
  /// The time AcertaHora set, or nothing.
  std::optional<FileTime> SetTime() {
    if (clock_.SetUtcCalls().empty()) return std::nullopt;
    FileTime t = 0;
    EXPECT_TRUE(platform::SystemTimeToFileTime(clock_.SetUtcCalls().back(), t));
    return t;
  }
  bool Refused() const {
    return clock_.SetUtcCalls().empty() && presenter_.Boxes().size() == 1 &&
           presenter_.Boxes()[0].text == kClockNotSetText;
  }
};

TEST_F(ClockFromFix, GarminWithoutMeasurementPacketsTakesTheWeekFromTheDayCount) {
  const std::int32_t days = GarminDaysOfBuildWeek();
  GarminFix(3 * 86400 + 45296.0, days);  // Wednesday 12:34:56 GPS
  ASSERT_EQ(S().gpsWeek, 0);
  control_->AcertaHora();
  const FileTime want =
      At(1989, 12, 31) + days * platform::kFileTimePerDay + (3 * 86400 + 45296 - 18) * 10'000'000LL;
  const std::optional<FileTime> set = SetTime();
  ASSERT_TRUE(set.has_value());
  // Set a few ticks after the packet came: the time since its arrival is added.
  EXPECT_GE(*set, want);
  EXPECT_LT(*set, want + 2 * 10'000'000LL);
  EXPECT_TRUE(presenter_.Boxes().empty());
}

TEST_F(ClockFromFix, AHandlerCallingInsideTheFirstFixEventSetsTheClock) {
  const std::int32_t days = GarminDaysOfBuildWeek();
  int calls = 0;
  events_.onEvent = [&] {
    if (calls++ == 0) control_->AcertaHora();
  };
  GarminFix(86400 + 600.0, days);
  ASSERT_GE(calls, 1);
  const std::optional<FileTime> set = SetTime();
  ASSERT_TRUE(set.has_value());
  EXPECT_EQ(*set, At(1989, 12, 31) + days * platform::kFileTimePerDay +
                      (86400 + 600 - 18) * 10'000'000LL);
}

TEST_F(ClockFromFix, AWeekOfZeroNeverSetsTheClock) {
  struct Case {
    const char* legend;
    std::int32_t sensor;
    std::int32_t days;
  };
  for (const Case c :
       {Case{"Garmin without a day count", 2, 0}, Case{"Garmin with a negative day count", 2, -7},
        Case{"Garmin with a day count beyond all dates", 2, 2147483647},
        Case{"SiRF with week 0", 1, 0}}) {
    SCOPED_TRACE(c.legend);
    Make();
    presenter_.Clear();
    control_->Inicia(c.sensor);
    S().gpsTime = SystemTime{1999, 8, 0, 24, 10, 0, 0, 0};  // week 0, Tuesday
    bytes::PutLeS32(S().pvtRecord.data() + 60, c.days);
    control_->AcquisitionTick();
    control_->AcertaHora();
    EXPECT_TRUE(Refused());
  }
}

TEST_F(ClockFromFix, AStaleFixIsRefusedAndAFreshOneMovedOn) {
  const std::int32_t days = GarminDaysOfBuildWeek();
  const FileTime fixUtc =
      At(1989, 12, 31) + days * platform::kFileTimePerDay + (86400 + 600 - 18) * 10'000'000LL;
  struct Case {
    std::int64_t laterMs;
    bool set;
  };
  // Interval 1: a fix up to 1 s + 2 s old is used, with its age added.
  for (const Case c :
       {Case{0, true}, Case{1500, true}, Case{2800, true}, Case{3300, false}, Case{21000, false}}) {
    SCOPED_TRACE(c.laterMs);
    Make();
    clock_.ClearSetUtcCalls();
    presenter_.Clear();
    GarminFix(86400 + 600.0, days);
    const std::int64_t arrived = clock_.MonotonicMs();
    control_->TerminaSerial();  // nothing more arrives
    clock_.AdvanceMs(c.laterMs);
    const std::int64_t age = clock_.MonotonicMs() - arrived;
    control_->AcertaHora();
    if (!c.set) {
      EXPECT_TRUE(Refused());
      continue;
    }
    const std::optional<FileTime> set = SetTime();
    ASSERT_TRUE(set.has_value());
    // The packet arrived within the 150 ms before `arrived`.
    EXPECT_GE(*set, fixUtc + age * platform::kFileTimePerMillisecond);
    EXPECT_LE(*set, fixUtc + (age + 150) * platform::kFileTimePerMillisecond);
  }
}

TEST_F(ClockFromFix, IniciaAndIniciaSerialForgetTheEarlierSessionsFix) {
  for (const bool serialOnly : {false, true}) {
    SCOPED_TRACE(serialOnly ? "IniciaSerial" : "Inicia");
    Make();
    clock_.ClearSetUtcCalls();
    presenter_.Clear();
    GarminFix(86400 + 600.0, GarminDaysOfBuildWeek());
    if (serialOnly) {
      std::int32_t pVal = 0;
      control_->IniciaSerial(0, u"/dev/ttyS0", 1, &pVal);
    } else {
      control_->Inicia(2);
    }
    control_->AcertaHora();  // as before any fix: nothing, and no box
    EXPECT_TRUE(clock_.SetUtcCalls().empty());
    EXPECT_TRUE(presenter_.Boxes().empty());
    EXPECT_EQ(S().gpsWeek, 0);
    EXPECT_EQ(S().positionKnown, 0);  // no echo line at the earlier session's position
  }
}

}  // namespace
}  // namespace kvora::control::test
