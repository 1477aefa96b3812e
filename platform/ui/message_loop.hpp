// The message loop of one thread: windows identified by small ids, window timers that behave as
// the handheld's do (at most one timer message pending per timer, delivered only when the loop
// is pumped, so a handler that pumps can meet a nested tick), and posted messages. Time comes
// from a Clock, so tests drive the loop with a VirtualClock and run seconds of ticks at once.
// A loop belongs to the thread that made it; nothing here is thread-safe.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "platform/kernel/clock.hpp"

namespace kvora::platform {

/// 0 names no window.
using WindowId = std::uint32_t;

enum class MessageKind : std::uint8_t {
  kTimer,   ///< `code` is the timer's id
  kPosted,  ///< `code`, `wParam` and `lParam` as posted
};

struct Message {
  WindowId window;
  MessageKind kind;
  std::uint32_t code;
  std::uintptr_t wParam;
  std::intptr_t lParam;
};

/// A window's handler; it runs on the loop's thread and may pump the loop again.
using WindowHandler = std::function<void(const Message& message)>;

/// What a window says of its timer's coming messages: the next `count` of them would, while
/// the descriptors stay quiet (nothing to read, no hang-up), do nothing but count themselves.
struct QuietTicks {
  std::uint32_t count = 0;
  std::array<int, 2> descriptors{-1, -1};  ///< -1: none
};
using QuietProbe = std::function<QuietTicks()>;
/// Stands for that many of the timer's messages, which passed while the descriptors were quiet.
using QuietCredit = std::function<void(std::uint32_t passed)>;

class MessageLoop {
 public:
  /// Timers run no faster than this, as window timers do.
  static constexpr std::uint32_t kMinimumTimerPeriodMs = 10;
  /// Posted messages waiting at once; a post beyond them fails.
  static constexpr std::size_t kPostedQueueCapacity = 64;

  /// Becomes the calling thread's current loop until it is destroyed.
  explicit MessageLoop(Clock& clock);
  ~MessageLoop();
  MessageLoop(const MessageLoop&) = delete;
  MessageLoop& operator=(const MessageLoop&) = delete;

  /// The calling thread's loop: the latest one made on this thread and still alive, otherwise
  /// a loop on the system clock, made at first use and kept until the thread ends.
  static MessageLoop& Current();

  Clock& GetClock() const { return clock_; }

  /// A new window with its handler; never 0.
  WindowId CreateWindow(WindowHandler handler);
  /// Kills the window's timers and drops its posted messages. Safe inside its own handler.
  bool DestroyWindow(WindowId window);
  bool IsWindow(WindowId window) const;

  /// Starts (or restarts, with the new period) timer `timerId` of the window; the first message
  /// is due one period from now. False for an unknown window.
  bool SetTimer(WindowId window, std::uint32_t timerId, std::uint32_t periodMs);
  /// Stops the timer; no message of it arrives afterwards. False when it was not running.
  bool KillTimer(WindowId window, std::uint32_t timerId);

  /// Lets the loop sleep through a timer's quiet messages instead of waking for each: before it
  /// waits for the timer, the loop asks `probe`; for a count n > 0 it sleeps until the message
  /// after those n is due or a descriptor becomes readable, and hands `credit` the number of
  /// messages that came due meanwhile (before the wake) instead of delivering them. Once a
  /// descriptor is readable, the message of the period under way is delivered at once, or at the
  /// start of the next period when the one under way already had its message: never two in one
  /// period, and the periods keep their phase. Kept across SetTimer and KillTimer; null
  /// functions end it. False for an unknown window.
  bool SetQuietTicks(WindowId window, std::uint32_t timerId, QuietProbe probe, QuietCredit credit);

  /// Queues a message for the window; false for an unknown window or a full queue.
  bool PostMessage(WindowId window, std::uint32_t code, std::uintptr_t wParam = 0,
                   std::intptr_t lParam = 0);
  /// Makes the innermost Run return with the code, and every RunFor return early.
  void PostQuit(int exitCode = 0);
  /// Makes the RunFor that is delivering the current message return once the message is
  /// handled, so that its caller can act between two messages (a handler cannot, in the middle
  /// of one). Kept until a RunFor looks at it.
  void Interrupt() { interrupted_ = true; }
  /// RunFor's waits also end when this descriptor becomes readable (a signalfd, say): RunFor
  /// then returns so that its caller can read it. -1, the default, waits on time alone. The loop
  /// never reads the descriptor itself.
  void SetWakeDescriptor(int fd) { wakeFd_ = fd; }

  /// Delivers messages, sleeping while none is due, until PostQuit. Returns the quit code, or
  /// nothing when no timer runs and no message waits (nothing could ever arrive).
  std::optional<int> Run();
  /// Delivers messages for that long on the loop's clock, every timer message due by the end
  /// included, sleeping until the next timer is due (never in fixed slices). Returns false when
  /// it ended early: because of PostQuit (the quit stays pending for the Run outside), of
  /// Interrupt, or of the wake descriptor becoming readable.
  bool RunFor(std::int64_t durationMs);
  /// Whether a RunFor's wait ended on the wake descriptor since the last call: its caller
  /// reads the descriptor only then.
  bool TakeWoken() noexcept {
    const bool w = woken_;
    woken_ = false;
    return w;
  }
  /// Delivers the messages waiting now, each timer at most once, without sleeping. Returns how
  /// many were delivered.
  std::size_t PumpPending();

 private:
  struct Window {
    WindowId id;
    WindowHandler handler;
    bool alive;
  };
  struct Timer {
    WindowId window;
    std::uint32_t id;
    std::int64_t periodMs;
    std::int64_t dueMs;  ///< end of the period that the next message belongs to
    /// When the next message is delivered: dueMs, or earlier in its period once a quiet wait saw
    /// a descriptor readable (the data need not wait for the period's end).
    std::int64_t readyMs;
    bool heard() const { return readyMs != dueMs; }
  };
  struct Quiet {
    WindowId window;
    std::uint32_t timerId;
    QuietProbe probe;
    QuietCredit credit;
  };

  // Each delivers one message, if one is there: the oldest posted one, or the timer due
  // earliest, by `dueBy` at the latest.
  bool DispatchPosted();
  bool DispatchTimer(std::int64_t dueBy);
  void Deliver(const Message& message);
  Window* FindWindow(WindowId window) const;
  // The timer whose message comes first; null when none runs.
  Timer* EarliestTimer();
  // Sleeps until the next timer is due or `end`, through quiet messages where the window allows,
  // and wakes early when `wakeFd` (-1: none) becomes readable: then true.
  bool Wait(std::int64_t now, std::int64_t end, int wakeFd);
  void SweepDeadWindows();

  Clock& clock_;
  std::vector<std::unique_ptr<Window>> windows_;
  std::vector<Timer> timers_;
  std::vector<Quiet> quiet_;
  std::array<Message, kPostedQueueCapacity> posted_{};
  std::size_t postedHead_ = 0;
  std::size_t postedCount_ = 0;
  WindowId lastWindow_ = 0;
  int dispatchDepth_ = 0;
  bool quit_ = false;
  int quitCode_ = 0;
  bool interrupted_ = false;
  int wakeFd_ = -1;
  bool woken_ = false;
  MessageLoop* previous_;  ///< the thread's current loop before this one
};

}  // namespace kvora::platform
