// Clocks: UTC calendar time with milliseconds, setting the system time, and a monotonic
// millisecond clock with a sleep on it, which waits and time-outs use so that wall-clock steps
// and minute or day boundaries change nothing.
#pragma once

#include <cstdint>
#include <span>

#include "platform/kernel/calendar.hpp"
#include "platform/kernel/posix_calls.hpp"

namespace kvora::platform {

class Clock {
 public:
  virtual ~Clock() = default;

  /// The system time, UTC; the all-zero time when the system cannot tell.
  virtual SystemTime UtcNow() = 0;
  /// Sets the system time (UTC). Returns 0 or an errno value (EPERM without the privilege,
  /// EINVAL for a calendar time that does not exist).
  virtual int SetUtc(const SystemTime& t) = 0;
  /// Milliseconds on a clock that never goes back; its origin means nothing.
  virtual std::int64_t MonotonicMs() = 0;
  /// Sleeps for at least that many milliseconds on the monotonic clock (none for ms <= 0).
  virtual void SleepMs(std::int64_t ms) = 0;
  /// As SleepMs, but returns at once when one of the descriptors is or becomes readable (or
  /// reports an error or a hang-up), so that one wait serves a deadline and wake-up sources.
  /// Returns the readable ones as bits (bit i for fds[i], at most 32 descriptors; negative ones
  /// are passed over), 0 when the time ran out. This one looks at the descriptors once, without
  /// waiting, then sleeps: right for clocks whose time is not the machine's.
  virtual std::uint32_t WaitReadableMs(std::span<const int> fds, std::int64_t ms);
  /// The same for one descriptor: true when it became readable.
  bool WaitReadableMs(int fd, std::int64_t ms) {
    return WaitReadableMs(std::span<const int>(&fd, 1), ms) != 0;
  }
};

/// clock_gettime and clock_settime on CLOCK_REALTIME; CLOCK_MONOTONIC for the rest.
class PosixClock final : public Clock {
 public:
  explicit PosixClock(PosixCalls& calls = SystemPosixCalls()) : calls_(calls) {}

  SystemTime UtcNow() override;
  int SetUtc(const SystemTime& t) override;
  std::int64_t MonotonicMs() override;
  void SleepMs(std::int64_t ms) override;
  using Clock::WaitReadableMs;
  std::uint32_t WaitReadableMs(std::span<const int> fds, std::int64_t ms) override;

 private:
  PosixCalls& calls_;
};

/// The machine's clock. Stateless, shared by everything that is not given another clock.
Clock& SystemClock();

/// Returns once `ms` milliseconds have passed on the clock's monotonic time, sleeping meanwhile:
/// never early, and without holding the processor.
void WaitMilliseconds(Clock& clock, std::int64_t ms);

/// File time of 1970-01-01 00:00:00 UTC, the origin of POSIX time.
inline constexpr FileTime kFileTimeOfPosixEpoch = 116'444'736'000'000'000;

}  // namespace kvora::platform
