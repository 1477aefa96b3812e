// The message loop driven by a virtual clock: seconds of window timers run at once.
#include "platform/ui/message_loop.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "platform/kernel/virtual_clock.hpp"
#include "platform/ui/message_box.hpp"

namespace kvora::platform {
namespace {

class Loop : public ::testing::Test {
 protected:
  // A window that records every message with the virtual time it arrived at.
  WindowId RecordingWindow() {
    return loop_.CreateWindow([this](const Message& m) {
      arrivals_.push_back({m.window, m.kind, m.code, clock_.MonotonicMs() - start_});
    });
  }

  struct Arrival {
    WindowId window;
    MessageKind kind;
    std::uint32_t code;
    std::int64_t atMs;
    friend bool operator==(const Arrival&, const Arrival&) = default;
  };

  VirtualClock clock_;
  MessageLoop loop_{clock_};
  std::int64_t start_ = clock_.MonotonicMs();
  std::vector<Arrival> arrivals_;
};

TEST_F(Loop, TenSecondsOfTicksRunAtOnce) {
  const WindowId w = RecordingWindow();
  ASSERT_TRUE(loop_.SetTimer(w, 1, 100));
  EXPECT_TRUE(loop_.RunFor(10'000));
  ASSERT_EQ(arrivals_.size(), 100u);
  for (std::size_t k = 0; k < arrivals_.size(); ++k) {
    EXPECT_EQ(arrivals_[k], (Arrival{w, MessageKind::kTimer, 1, 100 * (std::int64_t(k) + 1)}));
  }
  EXPECT_EQ(clock_.MonotonicMs() - start_, 10'000);
}

TEST_F(Loop, SleepsOnceForEachTimerDeadline) {
  const WindowId w = RecordingWindow();
  ASSERT_TRUE(loop_.SetTimer(w, 1, 100));
  ASSERT_TRUE(loop_.SetTimer(w, 2, 250));
  const int before = clock_.SleepCount();
  EXPECT_TRUE(loop_.RunFor(1'000));
  // Deadlines at 100, 200, 250, 300, ..., 1000: 12 distinct ones and no other wake-up.
  EXPECT_EQ(arrivals_.size(), 14u);
  EXPECT_EQ(clock_.SleepCount() - before, 12);
}

// A pipe standing for a signalfd: the loop's waits end when it is readable.
class WakeDescriptor : public Loop {
 protected:
  void SetUp() override { ASSERT_EQ(::pipe(fds_), 0); }
  void TearDown() override {
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  int fds_[2] = {-1, -1};
};

TEST_F(WakeDescriptor, EndsTheWaitWhenReadableAndNotBefore) {
  const WindowId w = RecordingWindow();
  ASSERT_TRUE(loop_.SetTimer(w, 1, 100));
  loop_.SetWakeDescriptor(fds_[0]);
  EXPECT_TRUE(loop_.RunFor(300));  // nothing to read: the ticks as without it
  EXPECT_EQ(arrivals_.size(), 3u);

  ASSERT_EQ(::write(fds_[1], "x", 1), 1);
  EXPECT_FALSE(loop_.RunFor(10'000));
  EXPECT_EQ(arrivals_.size(), 3u);  // returned at its first wait, no time gone
  EXPECT_EQ(clock_.MonotonicMs() - start_, 300);

  loop_.SetWakeDescriptor(-1);
  EXPECT_TRUE(loop_.RunFor(200));  // the loop never reads it; unset, it is ignored
  EXPECT_EQ(arrivals_.size(), 5u);
}

TEST_F(Loop, InterruptReturnsAfterTheMessageBeingHandled) {
  int ticks = 0;
  const WindowId w = loop_.CreateWindow([&](const Message&) {
    if (++ticks == 3) loop_.Interrupt();
  });
  ASSERT_TRUE(loop_.SetTimer(w, 1, 100));
  EXPECT_FALSE(loop_.RunFor(10'000));
  EXPECT_EQ(ticks, 3);
  EXPECT_EQ(clock_.MonotonicMs() - start_, 300);
  EXPECT_TRUE(loop_.RunFor(200));  // taken once, not kept
  EXPECT_EQ(ticks, 5);
}

TEST_F(Loop, TimersOfOneWindowArriveInDueOrder) {
  const WindowId w = RecordingWindow();
  loop_.SetTimer(w, 1, 100);
  loop_.SetTimer(w, 2, 250);
  loop_.RunFor(500);
  std::vector<std::pair<std::uint32_t, std::int64_t>> got;
  for (const Arrival& a : arrivals_) got.emplace_back(a.code, a.atMs);
  const std::vector<std::pair<std::uint32_t, std::int64_t>> want = {
      {1, 100}, {1, 200}, {2, 250}, {1, 300}, {1, 400}, {1, 500}, {2, 500}};
  EXPECT_EQ(got, want);
}

TEST_F(Loop, ABusyThreadGetsOneTimerMessageNotABacklog) {
  const WindowId w = RecordingWindow();
  loop_.SetTimer(w, 1, 100);
  clock_.AdvanceMs(1'000);  // a long method call: nobody pumps
  EXPECT_EQ(loop_.PumpPending(), 1u);
  EXPECT_EQ(loop_.PumpPending(), 0u);
  clock_.AdvanceMs(99);
  EXPECT_EQ(loop_.PumpPending(), 0u);
  clock_.AdvanceMs(1);
  EXPECT_EQ(loop_.PumpPending(), 1u);
}

TEST_F(Loop, HandlerThatPumpsMeetsOneNestedTick) {
  // A tick that shows a message box: the box pumps the loop while the user takes 350 ms.
  RecordingMessageBoxPresenter boxes;
  boxes.SetOnShow([this](const RecordingMessageBoxPresenter::Shown&) {
    clock_.AdvanceMs(350);
    loop_.PumpPending();
  });
  int depth = 0;
  std::vector<int> depths;
  const WindowId w = loop_.CreateWindow([&](const Message&) {
    ++depth;
    depths.push_back(depth);
    if (depth == 1 && depths.size() == 1) boxes.ShowMessageBox(u"Texto", u"Aviso!");
    --depth;
  });
  loop_.SetTimer(w, 1, 100);
  loop_.RunFor(600);
  // Tick at 100 ms shows the box; one nested tick inside it (three periods coalesced); then the
  // timer goes on from 450 ms: 550.
  EXPECT_EQ(depths, (std::vector<int>{1, 2, 1}));
  EXPECT_EQ(boxes.Boxes().size(), 1u);
}

TEST_F(Loop, KillTimerStopsDeliveryEvenOfADueMessage) {
  const WindowId w = RecordingWindow();
  loop_.SetTimer(w, 1, 100);
  clock_.AdvanceMs(200);
  EXPECT_TRUE(loop_.KillTimer(w, 1));
  EXPECT_FALSE(loop_.KillTimer(w, 1));
  EXPECT_EQ(loop_.PumpPending(), 0u);

  int ticks = 0;
  const WindowId self = loop_.CreateWindow([&](const Message& m) {
    if (++ticks == 3) loop_.KillTimer(m.window, m.code);
  });
  loop_.SetTimer(self, 1, 100);
  loop_.RunFor(1'000);
  EXPECT_EQ(ticks, 3);
  EXPECT_TRUE(arrivals_.empty());
}

TEST_F(Loop, SetTimerAgainRestartsWithTheNewPeriod) {
  const WindowId w = RecordingWindow();
  loop_.SetTimer(w, 1, 100);
  clock_.AdvanceMs(50);
  loop_.SetTimer(w, 1, 300);
  loop_.SetTimer(w, 7, 0);  // raised to the minimum period
  loop_.RunFor(350 - 50);
  std::vector<std::pair<std::uint32_t, std::int64_t>> slow;
  int fast = 0;
  for (const Arrival& a : arrivals_) {
    if (a.code == 1) slow.emplace_back(a.code, a.atMs);
    fast += a.code == 7 ? 1 : 0;
  }
  EXPECT_EQ(slow, (std::vector<std::pair<std::uint32_t, std::int64_t>>{{1, 350}}));
  EXPECT_EQ(fast, 30);
}

TEST_F(Loop, PostedMessagesComeFirstAndInOrder) {
  const WindowId w = RecordingWindow();
  loop_.SetTimer(w, 1, 100);
  clock_.AdvanceMs(100);
  EXPECT_TRUE(loop_.PostMessage(w, 10));
  EXPECT_TRUE(loop_.PostMessage(w, 11));
  EXPECT_EQ(loop_.PumpPending(), 3u);
  ASSERT_EQ(arrivals_.size(), 3u);
  EXPECT_EQ(arrivals_[0].code, 10u);
  EXPECT_EQ(arrivals_[1].code, 11u);
  EXPECT_EQ(arrivals_[2].kind, MessageKind::kTimer);

  for (std::size_t k = 0; k < MessageLoop::kPostedQueueCapacity; ++k) {
    ASSERT_TRUE(loop_.PostMessage(w, 1));
  }
  EXPECT_FALSE(loop_.PostMessage(w, 1)) << "a full queue refuses";
  EXPECT_FALSE(loop_.PostMessage(0, 1));
}

TEST_F(Loop, RunEndsOnQuitOrWhenNothingCanArrive) {
  int ticks = 0;
  const WindowId w = loop_.CreateWindow([&](const Message&) {
    if (++ticks == 5) loop_.PostQuit(3);
  });
  loop_.SetTimer(w, 1, 100);
  EXPECT_EQ(loop_.Run(), 3);
  EXPECT_EQ(ticks, 5);

  // A quit posted inside RunFor ends it and stays for the Run outside.
  loop_.PostQuit(4);
  EXPECT_FALSE(loop_.RunFor(1'000));
  EXPECT_EQ(loop_.Run(), 4);

  loop_.KillTimer(w, 1);
  EXPECT_EQ(loop_.Run(), std::nullopt);
}

TEST_F(Loop, WindowMayDestroyItselfInItsHandler) {
  WindowId w = 0;
  int calls = 0;
  w = loop_.CreateWindow([&](const Message&) {
    ++calls;
    EXPECT_TRUE(loop_.DestroyWindow(w));
    EXPECT_FALSE(loop_.IsWindow(w));
  });
  loop_.SetTimer(w, 1, 100);
  loop_.PostMessage(w, 5);
  loop_.PostMessage(w, 6);
  loop_.RunFor(1'000);
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(loop_.SetTimer(w, 1, 100));
  EXPECT_FALSE(loop_.PostMessage(w, 1));
}

TEST_F(Loop, EachThreadHasItsCurrentLoop) {
  EXPECT_EQ(&MessageLoop::Current(), &loop_);
  {
    VirtualClock other;
    MessageLoop inner(other);
    EXPECT_EQ(&MessageLoop::Current(), &inner);
  }
  EXPECT_EQ(&MessageLoop::Current(), &loop_);

  MessageLoop* seen = nullptr;
  Clock* seenClock = nullptr;
  std::thread([&] {
    seen = &MessageLoop::Current();
    seenClock = &seen->GetClock();
    EXPECT_EQ(&MessageLoop::Current(), seen);
  }).join();
  EXPECT_NE(seen, &loop_);
  EXPECT_EQ(seenClock, &SystemClock());
}

// Virtual time on which a port's data arrives at scripted moments: a wait on the port's
// descriptor ends when the next arrival falls inside it. The descriptors are only names here.
class ArrivalClock final : public Clock {
 public:
  static constexpr int kPort = 1000;
  static constexpr int kWake = 1001;

  SystemTime UtcNow() override { return {}; }
  int SetUtc(const SystemTime&) override { return 0; }
  std::int64_t MonotonicMs() override { return nowMs_; }
  void SleepMs(std::int64_t ms) override {
    ++waits_;
    nowMs_ += std::max<std::int64_t>(ms, 0);
  }
  std::uint32_t WaitReadableMs(std::span<const int> fds, std::int64_t ms) override {
    ++waits_;
    const std::int64_t end = nowMs_ + std::max<std::int64_t>(ms, 0);
    std::int64_t first = end + 1;
    std::uint32_t bits = 0;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      const std::optional<std::int64_t> at = ReadableFrom(fds[i]);
      if (!at || *at > first) continue;
      if (*at < first) bits = 0;
      first = *at;
      bits |= 1U << i;
    }
    nowMs_ = std::min(first, end);
    return first <= end ? bits : 0;
  }

  // The port's data that the handler took: arrivals up to now are no longer readable.
  void Take() { takenMs_ = nowMs_; }

  // When the descriptor is readable (now at the earliest): the port from its first arrival
  // that the handler has not taken, the wake descriptor from its first arrival on.
  std::optional<std::int64_t> ReadableFrom(int fd) const {
    const std::vector<std::int64_t>& at = fd == kPort ? portArrivals_ : wakeArrivals_;
    if (fd != kPort && fd != kWake) return std::nullopt;
    for (std::int64_t a : at) {
      if (fd == kWake || a > takenMs_) return std::max(a, nowMs_);
    }
    return std::nullopt;
  }

  std::int64_t nowMs_ = 0;
  std::int64_t takenMs_ = -1;
  int waits_ = 0;
  std::vector<std::int64_t> portArrivals_;
  std::vector<std::int64_t> wakeArrivals_;
};

// A 100 ms timer whose window says that its next 20 ticks would only count, while kPort is
// quiet; each delivered tick reads the port.
class QuietLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    window_ = loop_.CreateWindow([this](const Message&) {
      delivered_.push_back(clock_.MonotonicMs());
      clock_.Take();
    });
    ASSERT_TRUE(loop_.SetQuietTicks(
        window_, 1,
        [] {
          return QuietTicks{20, {ArrivalClock::kPort, -1}};
        },
        [this](std::uint32_t n) { credited_ += n; }));
    ASSERT_TRUE(loop_.SetTimer(window_, 1, 100));
  }

  ArrivalClock clock_;
  MessageLoop loop_{clock_};
  WindowId window_ = 0;
  std::vector<std::int64_t> delivered_;
  std::uint32_t credited_ = 0;
};

TEST_F(QuietLoop, QuietTicksAreCountedAndTheOneAfterThemIsDelivered) {
  EXPECT_TRUE(loop_.RunFor(2500));
  // 25 periods: ticks 1-20 counted in one sleep, the 21st delivered at 2100, then 2200-2400
  // counted when the run ends and the one due at its end delivered.
  EXPECT_EQ(delivered_, (std::vector<std::int64_t>{2100, 2500}));
  EXPECT_EQ(credited_, 23u);
  EXPECT_EQ(clock_.waits_, 2);
}

TEST_F(QuietLoop, DataIsReadAtOnceWithOneTickPerPeriodAndThePhaseKept) {
  // Data at 250; more at 270, in the period whose tick has just read; a report at 1230.
  clock_.portArrivals_ = {250, 270, 1230};
  EXPECT_TRUE(loop_.RunFor(1500));
  // 250: the tick of (200, 300]; 300: the tick of (300, 400], at its start; 1230: of
  // (1200, 1300]; 1500: due at the run's end. The other 11 of the 15 periods are counted.
  EXPECT_EQ(delivered_, (std::vector<std::int64_t>{250, 300, 1230, 1500}));
  EXPECT_EQ(credited_, 11u);
  // The periods keep their phase: afterwards ticks come at 1600, 1700, ... as before.
  loop_.SetQuietTicks(window_, 1, nullptr, nullptr);
  EXPECT_TRUE(loop_.RunFor(200));
  EXPECT_EQ(delivered_.back(), 1700);
  EXPECT_EQ(delivered_.size(), 6u);
}

TEST_F(QuietLoop, AWakeDescriptorEndsTheSleepWithThePassedTicksCounted) {
  clock_.wakeArrivals_ = {550};
  loop_.SetWakeDescriptor(ArrivalClock::kWake);
  EXPECT_FALSE(loop_.RunFor(10'000));
  EXPECT_EQ(clock_.MonotonicMs(), 550);
  EXPECT_TRUE(delivered_.empty());
  EXPECT_EQ(credited_, 5u);  // 100 to 500, before the caller runs
}

TEST_F(QuietLoop, NoQuietTicksMeansEveryTickIsDelivered) {
  loop_.SetQuietTicks(
      window_, 1,
      [] {
        return QuietTicks{0, {ArrivalClock::kPort, -1}};
      },
      [this](std::uint32_t n) { credited_ += n; });
  EXPECT_TRUE(loop_.RunFor(1000));
  EXPECT_EQ(delivered_.size(), 10u);
  EXPECT_EQ(credited_, 0u);
}

TEST(LoopOnTheSystemClock, DeliversTicksAndReturns) {
  MessageLoop loop(SystemClock());
  int ticks = 0;
  const WindowId w = loop.CreateWindow([&](const Message&) { ++ticks; });
  loop.SetTimer(w, 1, 10);
  EXPECT_TRUE(loop.RunFor(50));
  EXPECT_GE(ticks, 1);
}

TEST(LoopOnTheSystemClock, AWakeDescriptorEndsALongWait) {
  MessageLoop loop(SystemClock());
  const WindowId w = loop.CreateWindow([](const Message&) {});
  loop.SetTimer(w, 1, 60'000);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  loop.SetWakeDescriptor(fds[0]);
  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(::write(fds[1], "x", 1), 1);
  });
  const std::int64_t start = SystemClock().MonotonicMs();
  EXPECT_FALSE(loop.RunFor(120'000));
  writer.join();
  EXPECT_LT(SystemClock().MonotonicMs() - start, 60'000);  // woken, not timed out
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
}  // namespace kvora::platform
