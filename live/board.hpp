// Where the host's loop and the server thread meet, and the only things they share: the board
// holds the latest snapshot and the recent stream events (the loop publishes, the server reads),
// the command queue carries page commands the other way (the server submits and waits, the loop
// drains and answers between ticks). Both lock only for a copy of a pointer or a short list.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "document/snapshot.hpp"

namespace kvora::live {

class Board {
  class Kept;

 public:
  /// Stream events kept for clients that fall behind or reconnect.
  static constexpr std::size_t kKeptEvents = 4096;

  /// Writes a stream's events to its client from Publish itself while the stream's own thread
  /// sleeps (see Park): a publication then wakes no thread at all.
  class Writer {
   public:
    virtual ~Writer() = default;
    /// Publish, with the listener's lock held: writes `text` at once, never waiting. False hands
    /// the stream back to its thread (what was not written is the writer's to keep); Wake follows.
    virtual bool Write(std::string_view text) = 0;
    /// Ends the owner's sleep; with the listener's lock held.
    virtual void Wake() = 0;
  };

  /// One event stream's place on the board. Publish hands it the new events itself, so that
  /// the streams it wakes together do not then wait for each other at the board.
  class Listener {
   private:
    friend class Board;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::shared_ptr<const Kept>> inbox_;
    Writer* writer_ = nullptr;  ///< while its thread sleeps in Park
    bool closed_ = false;
    bool tooOld_ = false;
  };

  /// Host loop: the new snapshot and the events that led to it, numbered from the last seq + 1;
  /// the snapshot's seq becomes the last event's.
  void Publish(Snapshot snapshot, std::vector<StreamEvent> events);
  /// Ends every stream: the session is over.
  void Close();

  std::shared_ptr<const Snapshot> Latest() const;
  std::uint64_t LastSeq() const;

  enum class Wait : std::uint8_t { kEvents, kTimeout, kTooOld, kClosed };
  /// Server: the events after `after` (at most `max`), waiting up to `timeout` for one, their
  /// texts made. kTooOld when events after `after` are no longer kept; kClosed once closed and
  /// drained.
  Wait EventsAfter(std::uint64_t after, std::chrono::milliseconds timeout, std::size_t max,
                   std::vector<StreamEvent>& out) const;

  /// A stream begins after event `after`: the kept events after it are its first. While a
  /// stream is open, Publish writes the events' texts itself (its readers would all want them
  /// at once, and wait for each other to make them).
  std::shared_ptr<Listener> Listen(std::uint64_t after);
  /// The stream has ended.
  void Leave(const std::shared_ptr<Listener>& listener);
  /// Waits up to `timeout` for the stream's next events (at most `max`) and appends them to
  /// `text` as the event stream writes them ("id: N\nevent: NAME\ndata: JSON\n\n"); `last`
  /// becomes the last one's number. kTooOld when the stream fell more than kKeptEvents behind.
  Wait StreamText(Listener& listener, std::chrono::milliseconds timeout, std::size_t max,
                  std::string& text, std::uint64_t& last) const;
  /// Server: from now on Publish gives the stream's events to `writer`, until Unpark; false
  /// (and nothing changed) when something already waits for the stream's own thread: events,
  /// a reset, the end (StreamText then returns at once).
  bool Park(Listener& listener, Writer& writer) const;
  /// The stream's thread is back: Publish queues for it again. After this the writer is no
  /// longer called.
  void Unpark(Listener& listener) const;

 private:
  /// A published event whose text is made once, by its first reader or by Publish.
  class Kept {
   public:
    explicit Kept(StreamEvent e) : event_(std::move(e)) {}
    std::uint64_t Seq() const { return event_.seq; }
    /// Numbered under the board's lock, before any reader can see it.
    void Number(std::uint64_t seq) const { event_.seq = seq; }
    const std::string& Name() const { return event_.name; }
    const std::string& Data() const;
    /// As the event stream writes it: "id: N\nevent: NAME\ndata: JSON\n\n".
    void AppendText(std::string& text) const;

   private:
    // Not std::call_once: glibc's wakes the futex of every flag it sets, a system call per
    // event.
    mutable std::atomic<bool> made_{false};
    mutable std::mutex making_;
    mutable StreamEvent event_;
  };
  Wait Collect(std::uint64_t after, std::chrono::milliseconds timeout, std::size_t max,
               std::vector<std::shared_ptr<const Kept>>& out) const;

  std::mutex publishing_;  ///< one Publish at a time: every stream gets the events in order
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::shared_ptr<const Snapshot> latest_ = std::make_shared<Snapshot>();
  std::deque<std::shared_ptr<const Kept>> events_;
  std::vector<std::shared_ptr<Listener>> listeners_;
  std::atomic<std::size_t> listening_{0};
  std::uint64_t lastSeq_ = 0;
  bool closed_ = false;
};

/// A command from the page.
struct Command {
  enum class Kind : std::uint8_t { kStartFeature, kEndFeature, kAttribute };
  Kind kind = Kind::kStartFeature;
  std::string name;   ///< feature or attribute name, at most 16 Latin-1 characters, as UTF-8
  std::string value;  ///< attribute value, likewise
  int heightCm = 0;   ///< feature start: Altura
};

/// What the loop answers: an HTTP status and a sentence.
struct CommandResult {
  int status = 200;
  std::string message;
  int counter = 0;  ///< the feature concerned, 0 for none
};

class CommandQueue {
 public:
  /// Commands waiting at once; more are refused (503) rather than queued without end.
  static constexpr std::size_t kCapacity = 16;

  CommandQueue();
  ~CommandQueue();
  CommandQueue(const CommandQueue&) = delete;
  CommandQueue& operator=(const CommandQueue&) = delete;

  /// Readable while commands wait (an eventfd; -1 when none could be made): the host's loop
  /// sleeps on it beside its timers instead of looking at the queue in fixed slices.
  int WakeDescriptor() const noexcept { return wakeFd_; }

  /// Server thread: queues the command and waits for the loop's answer; 503 when the queue is
  /// full, closed, or the loop does not answer within `timeout`.
  CommandResult Submit(Command command, std::chrono::milliseconds timeout);

  /// Host loop: runs `execute` on each waiting command, in order, and hands back its answer.
  template <typename Execute>
  std::size_t Drain(Execute&& execute) {
    std::size_t n = 0;
    for (std::shared_ptr<Pending> p; (p = Next()) != nullptr; ++n) Answer(*p, execute(p->command));
    return n;
  }

  /// Refuses every waiting and later command.
  void Close();

 private:
  struct Pending {
    Command command;
    bool done = false;
    bool abandoned = false;
    CommandResult result;
  };
  std::shared_ptr<Pending> Next();
  void Answer(Pending& p, CommandResult result);

  std::mutex mutex_;
  std::condition_variable answered_;
  std::deque<std::shared_ptr<Pending>> waiting_;
  bool closed_ = false;
  int wakeFd_ = -1;
  bool signalled_ = false;  ///< wakeFd_ written since last read
};

}  // namespace kvora::live
