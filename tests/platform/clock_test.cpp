// Clocks and waits. The machine's clock is only read here; setting it goes to a stand-in for
// clock_settime, since tests may well run with the privilege to change it.
#include "platform/kernel/clock.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <vector>

#include "platform/kernel/virtual_clock.hpp"

namespace kvora::platform {
namespace {

struct SettimeRecorder : PosixCalls {
  std::vector<timespec> set;
  int refuse = 0;
  int ClockSettime(clockid_t clock, const timespec* in) override {
    EXPECT_EQ(clock, CLOCK_REALTIME);
    set.push_back(*in);
    if (refuse == 0) return 0;
    errno = refuse;
    return -1;
  }
};

TEST(PosixClock, ReadsUtcWithMilliseconds) {
  PosixClock clock;
  const std::time_t before = std::time(nullptr);
  const SystemTime now = clock.UtcNow();
  FileTime ft = 0;
  ASSERT_TRUE(SystemTimeToFileTime(now, ft));
  const std::int64_t seconds = (ft - kFileTimeOfPosixEpoch) / 10'000'000;
  EXPECT_GE(seconds, before);
  EXPECT_LE(seconds, before + 2);
  EXPECT_LT(now.milliseconds, 1000);
}

TEST(PosixClock, SetsTheSystemTimeToTheMillisecond) {
  SettimeRecorder calls;
  PosixClock clock(calls);
  EXPECT_EQ(clock.SetUtc({2004, 2, 4, 26, 0, 20, 34, 560}), 0);
  ASSERT_EQ(calls.set.size(), 1u);
  EXPECT_EQ(calls.set[0].tv_sec, 1077754834);
  EXPECT_EQ(calls.set[0].tv_nsec, 560'000'000);

  calls.refuse = EPERM;
  EXPECT_EQ(clock.SetUtc({2004, 2, 4, 26, 0, 20, 34, 560}), EPERM);
  // Times that do not exist, or lie before 1970, never reach the system.
  EXPECT_EQ(clock.SetUtc(SystemTime{}), EINVAL);
  EXPECT_EQ(clock.SetUtc({2001, 2, 0, 29, 0, 0, 0, 0}), EINVAL);
  EXPECT_EQ(clock.SetUtc({1969, 12, 0, 31, 23, 59, 59, 999}), EINVAL);
  EXPECT_EQ(calls.set.size(), 2u);
}

TEST(PosixClock, WaitNeverReturnsEarly) {
  PosixClock clock;
  const std::int64_t start = clock.MonotonicMs();
  WaitMilliseconds(clock, 30);
  EXPECT_GE(clock.MonotonicMs() - start, 30);
}

TEST(PosixClock, AWaitOnSeveralDescriptorsSaysWhichAreReadable) {
  int a[2] = {-1, -1};
  int b[2] = {-1, -1};
  ASSERT_EQ(::pipe(a), 0);
  ASSERT_EQ(::pipe(b), 0);
  PosixClock clock;
  const int fds[] = {a[0], -1, b[0]};  // -1 is passed over
  EXPECT_EQ(clock.WaitReadableMs(fds, 5), 0u);
  ASSERT_EQ(::write(b[1], "x", 1), 1);
  EXPECT_EQ(clock.WaitReadableMs(fds, 10'000), 0b100u);
  ::close(a[1]);  // a hang-up ends the wait too
  EXPECT_EQ(clock.WaitReadableMs(fds, 10'000), 0b101u);
  EXPECT_TRUE(clock.WaitReadableMs(a[0], 10'000));
  for (int fd : {a[0], b[0], b[1]}) ::close(fd);
}

TEST(VirtualClock, WaitsPassInstantlyAndExactly) {
  // 59.8 s past a full minute: the wait must not care about the minute boundary.
  VirtualClock clock({2004, 5, 0, 2, 10, 59, 59, 800});
  const std::int64_t start = clock.MonotonicMs();
  WaitMilliseconds(clock, 1500);
  EXPECT_EQ(clock.MonotonicMs() - start, 1500);
  EXPECT_EQ(clock.UtcNow(), (SystemTime{2004, 5, 0, 2, 11, 0, 1, 300}));
  // A SiRF set-up's worth of waits.
  for (const std::int64_t ms : {500, 1000, 1000, 1000}) WaitMilliseconds(clock, ms);
  EXPECT_EQ(clock.MonotonicMs() - start, 5000);
  EXPECT_EQ(clock.TotalSleptMs(), 5000);
}

TEST(VirtualClock, WaitIsNotShortenedByPollingOrWallClockSteps) {
  VirtualClock clock;
  clock.SetAdvancePerReadingMs(7);
  std::int64_t start = clock.MonotonicMs();
  WaitMilliseconds(clock, 500);
  EXPECT_GE(clock.MonotonicMs() - start, 500);

  clock.SetAdvancePerReadingMs(0);
  clock.SetOnSleep([&clock](std::int64_t) { clock.SetWallClock({2030, 1, 0, 1, 0, 0, 0, 0}); });
  start = clock.MonotonicMs();
  WaitMilliseconds(clock, 1000);
  EXPECT_EQ(clock.MonotonicMs() - start, 1000);
}

TEST(VirtualClock, SetUtcStepsTheWallClockUnlessRefused) {
  VirtualClock clock;
  const std::int64_t mono = clock.MonotonicMs();
  EXPECT_EQ(clock.SetUtc({2019, 4, 0, 7, 12, 0, 0, 0}), 0);
  clock.AdvanceMs(250);
  EXPECT_EQ(clock.UtcNow(), (SystemTime{2019, 4, 0, 7, 12, 0, 0, 250}));
  EXPECT_EQ(clock.MonotonicMs(), mono + 250);

  clock.RefuseSetUtc(EPERM);
  EXPECT_EQ(clock.SetUtc({1999, 8, 0, 22, 0, 0, 0, 0}), EPERM);
  EXPECT_EQ(clock.UtcNow().year, 2019);
  ASSERT_EQ(clock.SetUtcCalls().size(), 2u);
  EXPECT_EQ(clock.SetUtcCalls()[1].year, 1999);
}

TEST(WaitMilliseconds, ReturnsOnAClockThatStandsStill) {
  struct Stopped : Clock {
    int sleeps = 0;
    SystemTime UtcNow() override { return {}; }
    int SetUtc(const SystemTime&) override { return EPERM; }
    std::int64_t MonotonicMs() override { return 42; }
    void SleepMs(std::int64_t) override { ++sleeps; }
  } clock;
  WaitMilliseconds(clock, 1000);
  EXPECT_EQ(clock.sleeps, 1);
}

}  // namespace
}  // namespace kvora::platform
