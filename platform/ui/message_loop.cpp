// Timer messages are made when the loop looks for work, not queued when a period ends: a timer
// that came due several times while nobody pumped yields one message, and its next period is
// counted from the delivery, so missed periods are dropped rather than delivered in a burst.
#include "platform/ui/message_loop.hpp"

#include <algorithm>
#include <limits>
#include <span>

namespace kvora::platform {
namespace {

thread_local MessageLoop* tCurrentLoop = nullptr;

}  // namespace

MessageLoop::MessageLoop(Clock& clock) : clock_(clock), previous_(tCurrentLoop) {
  tCurrentLoop = this;
}

MessageLoop::~MessageLoop() {
  if (tCurrentLoop == this) {
    tCurrentLoop = previous_;
    return;
  }
  // Destroyed out of order: unlink from the loops made after it.
  for (MessageLoop* loop = tCurrentLoop; loop != nullptr; loop = loop->previous_) {
    if (loop->previous_ == this) {
      loop->previous_ = previous_;
      break;
    }
  }
}

MessageLoop& MessageLoop::Current() {
  if (tCurrentLoop != nullptr) return *tCurrentLoop;
  thread_local std::unique_ptr<MessageLoop> threadLoop;
  threadLoop = std::make_unique<MessageLoop>(SystemClock());
  return *threadLoop;
}

WindowId MessageLoop::CreateWindow(WindowHandler handler) {
  if (++lastWindow_ == 0) ++lastWindow_;
  windows_.push_back(std::make_unique<Window>(Window{lastWindow_, std::move(handler), true}));
  return lastWindow_;
}

MessageLoop::Window* MessageLoop::FindWindow(WindowId window) const {
  if (window == 0) return nullptr;
  for (const std::unique_ptr<Window>& w : windows_) {
    if (w->id == window && w->alive) return w.get();
  }
  return nullptr;
}

bool MessageLoop::IsWindow(WindowId window) const { return FindWindow(window) != nullptr; }

bool MessageLoop::DestroyWindow(WindowId window) {
  Window* w = FindWindow(window);
  if (w == nullptr) return false;
  w->alive = false;
  std::erase_if(timers_, [window](const Timer& t) { return t.window == window; });
  std::erase_if(quiet_, [window](const Quiet& q) { return q.window == window; });
  // Drop its posted messages, keeping the others in order.
  std::size_t kept = 0;
  for (std::size_t k = 0; k < postedCount_; ++k) {
    const Message m = posted_[(postedHead_ + k) % kPostedQueueCapacity];
    if (m.window != window) posted_[(postedHead_ + kept++) % kPostedQueueCapacity] = m;
  }
  postedCount_ = kept;
  // A handler may destroy its own window: its function object must outlive the call.
  if (dispatchDepth_ == 0) SweepDeadWindows();
  return true;
}

void MessageLoop::SweepDeadWindows() {
  std::erase_if(windows_, [](const std::unique_ptr<Window>& w) { return !w->alive; });
}

bool MessageLoop::SetTimer(WindowId window, std::uint32_t timerId, std::uint32_t periodMs) {
  if (!IsWindow(window)) return false;
  const std::int64_t period = std::max(periodMs, kMinimumTimerPeriodMs);
  const std::int64_t due = clock_.MonotonicMs() + period;
  for (Timer& t : timers_) {
    if (t.window == window && t.id == timerId) {
      t.periodMs = period;
      t.dueMs = due;
      t.readyMs = due;
      return true;
    }
  }
  timers_.push_back(Timer{window, timerId, period, due, due});
  return true;
}

bool MessageLoop::SetQuietTicks(WindowId window, std::uint32_t timerId, QuietProbe probe,
                                QuietCredit credit) {
  if (!IsWindow(window)) return false;
  std::erase_if(quiet_, [window, timerId](const Quiet& q) {
    return q.window == window && q.timerId == timerId;
  });
  if (probe && credit)
    quiet_.push_back(Quiet{window, timerId, std::move(probe), std::move(credit)});
  return true;
}

bool MessageLoop::KillTimer(WindowId window, std::uint32_t timerId) {
  return std::erase_if(timers_, [window, timerId](const Timer& t) {
           return t.window == window && t.id == timerId;
         }) > 0;
}

bool MessageLoop::PostMessage(WindowId window, std::uint32_t code, std::uintptr_t wParam,
                              std::intptr_t lParam) {
  if (!IsWindow(window) || postedCount_ == kPostedQueueCapacity) return false;
  posted_[(postedHead_ + postedCount_) % kPostedQueueCapacity] =
      Message{window, MessageKind::kPosted, code, wParam, lParam};
  ++postedCount_;
  return true;
}

void MessageLoop::PostQuit(int exitCode) {
  quit_ = true;
  quitCode_ = exitCode;
}

void MessageLoop::Deliver(const Message& message) {
  Window* w = FindWindow(message.window);
  if (w == nullptr) return;
  struct Depth {
    MessageLoop& loop;
    explicit Depth(MessageLoop& l) : loop(l) { ++loop.dispatchDepth_; }
    ~Depth() {
      if (--loop.dispatchDepth_ == 0) loop.SweepDeadWindows();
    }
  } depth(*this);
  w->handler(message);
}

bool MessageLoop::DispatchPosted() {
  if (postedCount_ == 0) return false;
  const Message m = posted_[postedHead_];
  postedHead_ = (postedHead_ + 1) % kPostedQueueCapacity;
  --postedCount_;
  Deliver(m);
  return true;
}

bool MessageLoop::DispatchTimer(std::int64_t dueBy) {
  Timer* next = nullptr;
  for (Timer& t : timers_) {
    if (t.readyMs <= dueBy && (next == nullptr || t.readyMs < next->readyMs)) next = &t;
  }
  if (next == nullptr) return false;
  const std::int64_t now = clock_.MonotonicMs();
  next->dueMs += next->periodMs;
  if (next->dueMs <= now) next->dueMs = now + next->periodMs;
  next->readyMs = next->dueMs;
  const Message m{next->window, MessageKind::kTimer, next->id, next->id, 0};
  Deliver(m);
  return true;
}

MessageLoop::Timer* MessageLoop::EarliestTimer() {
  Timer* first = nullptr;
  for (Timer& t : timers_) {
    if (first == nullptr || t.readyMs < first->readyMs) first = &t;
  }
  return first;
}

bool MessageLoop::Wait(std::int64_t now, std::int64_t end, int wakeFd) {
  Timer* const first = EarliestTimer();
  std::int64_t until = first != nullptr ? std::min(first->readyMs, end) : end;
  std::array<int, 3> fds{wakeFd, -1, -1};
  std::uint32_t quiet = 0;
  const Quiet* q = nullptr;
  if (first != nullptr && !first->heard()) {
    for (const Quiet& candidate : quiet_) {
      if (candidate.window == first->window && candidate.timerId == first->id) q = &candidate;
    }
  }
  if (q != nullptr) {
    const QuietTicks ticks = q->probe();
    // A day of ticks at most, so that the arithmetic stays far from overflow.
    quiet = std::min<std::uint32_t>(ticks.count, 24 * 3600 * 100);
    if (quiet > 0) {
      // A run that ends before the tick still watches the ports, for the tick to read early.
      if (first->dueMs <= end) {
        until = first->dueMs + static_cast<std::int64_t>(quiet) * first->periodMs;
        for (const Timer& t : timers_) {
          if (&t != first) until = std::min(until, t.readyMs);
        }
        until = std::min(until, end);
      }
      fds[1] = ticks.descriptors[0];
      fds[2] = ticks.descriptors[1];
    }
  }
  std::uint32_t readable = 0;
  if (std::all_of(fds.begin(), fds.end(), [](int fd) { return fd < 0; })) {
    clock_.SleepMs(until - now);
  } else {
    readable = clock_.WaitReadableMs(std::span<const int>(fds), until - now);
  }
  if (quiet > 0) {
    // The periods that ended before the wake read nothing: their messages are counted, not
    // delivered. The one ending at the very millisecond of the wake is delivered as always.
    const std::int64_t woke = clock_.MonotonicMs();
    const std::int64_t due = first->dueMs;
    const std::uint32_t passed =
        woke <= due ? 0
                    : static_cast<std::uint32_t>(std::min<std::int64_t>(
                          (woke - due + first->periodMs - 1) / first->periodMs, quiet));
    first->dueMs += static_cast<std::int64_t>(passed) * first->periodMs;
    first->readyMs = first->dueMs;
    if ((readable & 0b110U) != 0) {
      first->readyMs = std::min(first->dueMs, std::max(woke, first->dueMs - first->periodMs));
    }
    if (passed > 0) {
      // A copy: the credit may set the window's quiet functions anew.
      const QuietCredit credit = q->credit;
      ++dispatchDepth_;
      credit(passed);
      if (--dispatchDepth_ == 0) SweepDeadWindows();
    }
  }
  return (readable & 1U) != 0;
}

std::optional<int> MessageLoop::Run() {
  for (;;) {
    if (quit_) {
      quit_ = false;
      return quitCode_;
    }
    if (DispatchPosted()) continue;
    const std::int64_t now = clock_.MonotonicMs();
    if (DispatchTimer(now)) continue;
    if (EarliestTimer() == nullptr) return std::nullopt;
    Wait(now, std::numeric_limits<std::int64_t>::max(), -1);
  }
}

bool MessageLoop::RunFor(std::int64_t durationMs) {
  const std::int64_t end = clock_.MonotonicMs() + std::max<std::int64_t>(durationMs, 0);
  for (;;) {
    if (quit_) return false;
    if (interrupted_) {
      interrupted_ = false;
      return false;
    }
    if (DispatchPosted()) continue;
    const std::int64_t now = clock_.MonotonicMs();
    if (DispatchTimer(std::min(now, end))) continue;
    if (now >= end) return true;
    if (Wait(now, end, wakeFd_)) {
      woken_ = true;
      return false;
    }
  }
}

std::size_t MessageLoop::PumpPending() {
  const std::int64_t now = clock_.MonotonicMs();
  std::size_t delivered = 0;
  // Only what waits now: messages posted by these handlers wait for the next pump, and a
  // delivered timer is next due after `now`, so each timer comes at most once.
  for (std::size_t budget = postedCount_; budget > 0 && DispatchPosted(); --budget) ++delivered;
  while (DispatchTimer(now)) ++delivered;
  return delivered;
}

}  // namespace kvora::platform
