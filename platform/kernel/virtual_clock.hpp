// A clock for tests: time moves only when someone sleeps or waits on it, or when the test moves
// it, so a receiver set-up of several seconds runs in microseconds and timing is exact.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "platform/kernel/clock.hpp"

namespace kvora::platform {

class VirtualClock final : public Clock {
 public:
  /// Starts at the given UTC time and at monotonic time `monotonicStartMs`.
  explicit VirtualClock(const SystemTime& utcStart = {2004, 5, 0, 2, 0, 0, 0, 0},
                        std::int64_t monotonicStartMs = 1'000'000);

  SystemTime UtcNow() override;
  /// Records the call; unless refused, the wall clock jumps there (monotonic time does not).
  int SetUtc(const SystemTime& t) override;
  std::int64_t MonotonicMs() override;
  /// Moves both clocks forward at once.
  void SleepMs(std::int64_t ms) override;

  /// Moves both clocks forward, as if that much time passed while the program was busy.
  void AdvanceMs(std::int64_t ms);
  /// Steps the wall clock alone (to just before a minute or day boundary, say).
  void SetWallClock(const SystemTime& t);
  /// SetUtc fails with this errno value from now on (0 accepts again).
  void RefuseSetUtc(int error) { setUtcError_ = error; }
  /// Each MonotonicMs reading moves time on by this much afterwards, so that code which polls the
  /// clock without sleeping still gets to its deadline (0, the default, keeps time still).
  void SetAdvancePerReadingMs(std::int64_t ms) { advancePerReadingMs_ = ms; }
  /// Called after every sleep with its length; a test can let a device answer meanwhile.
  void SetOnSleep(std::function<void(std::int64_t ms)> onSleep) { onSleep_ = std::move(onSleep); }

  const std::vector<SystemTime>& SetUtcCalls() const { return setUtcCalls_; }
  void ClearSetUtcCalls() { setUtcCalls_.clear(); }
  std::int64_t TotalSleptMs() const { return totalSleptMs_; }
  int SleepCount() const { return sleepCount_; }

 private:
  std::int64_t monotonicMs_;
  FileTime wallAtBase_ = 0;  ///< wall time when monotonic time was baseMs_
  std::int64_t baseMs_;
  std::int64_t advancePerReadingMs_ = 0;
  int setUtcError_ = 0;
  std::vector<SystemTime> setUtcCalls_;
  std::int64_t totalSleptMs_ = 0;
  int sleepCount_ = 0;
  std::function<void(std::int64_t)> onSleep_;
};

}  // namespace kvora::platform
