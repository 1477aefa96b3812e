// The machine's clocks. Calendar conversion goes through file time (calendar.hpp), so no time
// zone table or C library broken-down time is involved.
#include "platform/kernel/clock.hpp"

#include <poll.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>

namespace kvora::platform {

SystemTime PosixClock::UtcNow() {
  timespec ts{};
  SystemTime t{};
  if (calls_.ClockGettime(CLOCK_REALTIME, &ts) != 0) return t;
  const FileTime ft = kFileTimeOfPosixEpoch + static_cast<FileTime>(ts.tv_sec) * 10'000'000 +
                      ts.tv_nsec / 1'000'000 * kFileTimePerMillisecond;
  FileTimeToSystemTime(ft, t);
  return t;
}

int PosixClock::SetUtc(const SystemTime& t) {
  FileTime ft = 0;
  if (!SystemTimeToFileTime(t, ft)) return EINVAL;
  const FileTime sincePosix = ft - kFileTimeOfPosixEpoch;
  // Before 1970 the clock cannot be set; a time_t beyond its range neither.
  if (sincePosix < 0) return EINVAL;
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(sincePosix / 10'000'000);
  ts.tv_nsec = static_cast<long>(sincePosix % 10'000'000 * 100);
  return calls_.ClockSettime(CLOCK_REALTIME, &ts) == 0 ? 0 : errno;
}

std::int64_t PosixClock::MonotonicMs() {
  timespec ts{};
  if (calls_.ClockGettime(CLOCK_MONOTONIC, &ts) != 0) return 0;
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}

void PosixClock::SleepMs(std::int64_t ms) {
  if (ms <= 0) return;
  timespec until{};
  if (calls_.ClockGettime(CLOCK_MONOTONIC, &until) != 0) {
    const timespec span{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000 * 1'000'000)};
    calls_.ClockNanosleep(CLOCK_MONOTONIC, 0, &span);
    return;
  }
  until.tv_sec += static_cast<time_t>(ms / 1000);
  until.tv_nsec += static_cast<long>(ms % 1000 * 1'000'000);
  if (until.tv_nsec >= 1'000'000'000) {
    until.tv_sec += 1;
    until.tv_nsec -= 1'000'000'000;
  }
  // An absolute deadline: a signal that interrupts the sleep does not stretch it.
  while (calls_.ClockNanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until) == EINTR) {
  }
}

namespace {

constexpr std::size_t kMaxWaitDescriptors = 32;

/// Polls the descriptors for input for up to `ms` (0: only looks). Returns the readable ones (or
/// those in error) as bits, or -1 when poll failed with errno set.
std::int64_t PollReadable(PosixCalls& calls, std::span<const int> fds, int ms) {
  std::array<pollfd, kMaxWaitDescriptors> p{};
  const std::size_t n = std::min(fds.size(), kMaxWaitDescriptors);
  // A negative descriptor is one poll passes over.
  for (std::size_t i = 0; i < n; ++i) p[i] = pollfd{fds[i], POLLIN, 0};
  const int ready = calls.Poll(p.data(), static_cast<nfds_t>(n), ms);
  if (ready < 0) return -1;
  std::uint32_t bits = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if ((p[i].revents & (POLLIN | POLLERR | POLLHUP | POLLNVAL)) != 0) bits |= 1U << i;
  }
  return bits;
}

}  // namespace

std::uint32_t Clock::WaitReadableMs(std::span<const int> fds, std::int64_t ms) {
  const std::int64_t bits = PollReadable(SystemPosixCalls(), fds, 0);
  if (bits > 0) return static_cast<std::uint32_t>(bits);
  SleepMs(ms);
  return 0;
}

std::uint32_t PosixClock::WaitReadableMs(std::span<const int> fds, std::int64_t ms) {
  const std::int64_t end = MonotonicMs() + std::max<std::int64_t>(ms, 0);
  for (;;) {
    const std::int64_t left = std::max<std::int64_t>(end - MonotonicMs(), 0);
    const int slice =
        static_cast<int>(std::min<std::int64_t>(left, std::numeric_limits<int>::max()));
    const std::int64_t bits = PollReadable(calls_, fds, slice);
    if (bits > 0) return static_cast<std::uint32_t>(bits);
    // A signal that interrupts the wait does not shorten it; the deadline stands.
    if (bits < 0 && errno == EINTR) continue;
    if (bits < 0) {
      SleepMs(left);  // descriptors poll cannot take: the wait is on time alone
      return 0;
    }
    if (left == 0 || MonotonicMs() >= end) return 0;
  }
}

Clock& SystemClock() {
  static PosixClock clock;
  return clock;
}

void WaitMilliseconds(Clock& clock, std::int64_t ms) {
  const std::int64_t start = clock.MonotonicMs();
  std::int64_t now = start;
  while (now - start < ms) {
    clock.SleepMs(ms - (now - start));
    const std::int64_t later = clock.MonotonicMs();
    // A clock that stands still across a sleep is broken; the sleep itself was the wait.
    if (later == now) return;
    now = later;
  }
}

}  // namespace kvora::platform
