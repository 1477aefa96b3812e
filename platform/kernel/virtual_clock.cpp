#include "platform/kernel/virtual_clock.hpp"

#include <cerrno>

namespace kvora::platform {

VirtualClock::VirtualClock(const SystemTime& utcStart, std::int64_t monotonicStartMs)
    : monotonicMs_(monotonicStartMs), baseMs_(monotonicStartMs) {
  SetWallClock(utcStart);
}

SystemTime VirtualClock::UtcNow() {
  SystemTime t{};
  FileTimeToSystemTime(wallAtBase_ + (monotonicMs_ - baseMs_) * kFileTimePerMillisecond, t);
  return t;
}

int VirtualClock::SetUtc(const SystemTime& t) {
  setUtcCalls_.push_back(t);
  if (setUtcError_ != 0) return setUtcError_;
  FileTime ft = 0;
  if (!SystemTimeToFileTime(t, ft)) return EINVAL;
  wallAtBase_ = ft;
  baseMs_ = monotonicMs_;
  return 0;
}

std::int64_t VirtualClock::MonotonicMs() {
  const std::int64_t now = monotonicMs_;
  monotonicMs_ += advancePerReadingMs_;
  return now;
}

void VirtualClock::SleepMs(std::int64_t ms) {
  if (ms <= 0) return;
  monotonicMs_ += ms;
  totalSleptMs_ += ms;
  ++sleepCount_;
  if (onSleep_) onSleep_(ms);
}

void VirtualClock::AdvanceMs(std::int64_t ms) {
  if (ms > 0) monotonicMs_ += ms;
}

void VirtualClock::SetWallClock(const SystemTime& t) {
  FileTime ft = 0;
  if (SystemTimeToFileTime(t, ft)) {
    wallAtBase_ = ft;
    baseMs_ = monotonicMs_;
  }
}

}  // namespace kvora::platform
