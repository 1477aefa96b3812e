// The board and the command queue.
#include "live/board.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdint>

namespace kvora::live {

void Board::Publish(Snapshot snapshot, std::vector<StreamEvent> events) {
  const std::lock_guard one(publishing_);
  std::vector<std::shared_ptr<const Kept>> kept;
  kept.reserve(events.size());
  for (StreamEvent& e : events) kept.push_back(std::make_shared<const Kept>(std::move(e)));
  if (listening_.load() > 0) {
    for (const auto& k : kept) k->Data();
  }
  auto published = std::make_shared<Snapshot>(std::move(snapshot));
  std::vector<std::shared_ptr<Listener>> listeners;
  {
    std::lock_guard lock(mutex_);
    for (const auto& k : kept) {
      k->Number(++lastSeq_);
      events_.push_back(k);
    }
    while (events_.size() > kKeptEvents) events_.pop_front();
    published->seq = lastSeq_;
    latest_ = std::move(published);
    // Taken with the events: a stream that starts later finds them on the board instead.
    if (!kept.empty()) listeners = listeners_;
  }
  changed_.notify_all();
  // The streams are served after the board's lock is let go: writing to sockets takes longer
  // than a document's reader should wait.
  std::string text;  // the publication as every stream writes it, made for the first
  for (const auto& l : listeners) {
    {
      std::lock_guard own(l->mutex_);
      if (l->tooOld_) continue;
      if (l->writer_ != nullptr) {
        if (text.empty()) {
          for (const auto& k : kept) k->AppendText(text);
        }
        if (l->writer_->Write(text)) continue;
        l->writer_->Wake();
        l->writer_ = nullptr;
        continue;
      }
      l->inbox_.insert(l->inbox_.end(), kept.begin(), kept.end());
      if (l->inbox_.size() > kKeptEvents) {
        // As far behind as the board keeps: the client reads the document again.
        l->tooOld_ = true;
        l->inbox_.clear();
      }
    }
    // Woken after the lock is let go, so that it does not wake only to wait for it.
    l->ready_.notify_one();
  }
}

void Board::Close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  changed_.notify_all();
  for (const auto& l : listeners_) {
    std::lock_guard own(l->mutex_);
    l->closed_ = true;
    if (l->writer_ != nullptr) {
      l->writer_->Wake();
      l->writer_ = nullptr;
    }
    l->ready_.notify_one();
  }
}

std::shared_ptr<Board::Listener> Board::Listen(std::uint64_t after) {
  auto l = std::make_shared<Listener>();
  std::lock_guard lock(mutex_);
  l->closed_ = closed_;
  if (after < lastSeq_) {
    if (events_.empty() || events_.front()->Seq() > after + 1) {
      l->tooOld_ = true;
    } else {
      l->inbox_.assign(
          events_.begin() + static_cast<std::ptrdiff_t>(after + 1 - events_.front()->Seq()),
          events_.end());
    }
  }
  listeners_.push_back(l);
  listening_.store(listeners_.size());
  return l;
}

void Board::Leave(const std::shared_ptr<Listener>& listener) {
  std::lock_guard lock(mutex_);
  std::erase(listeners_, listener);
  listening_.store(listeners_.size());
}

Board::Wait Board::StreamText(Listener& l, std::chrono::milliseconds timeout, std::size_t max,
                              std::string& text, std::uint64_t& last) const {
  std::vector<std::shared_ptr<const Kept>> kept;
  {
    std::unique_lock own(l.mutex_);
    l.ready_.wait_for(own, timeout, [&] { return !l.inbox_.empty() || l.closed_ || l.tooOld_; });
    if (l.tooOld_) return Wait::kTooOld;
    if (l.inbox_.empty()) return l.closed_ ? Wait::kClosed : Wait::kTimeout;
    const std::size_t n = std::min(max, l.inbox_.size());
    kept.assign(l.inbox_.begin(), l.inbox_.begin() + static_cast<std::ptrdiff_t>(n));
    l.inbox_.erase(l.inbox_.begin(), l.inbox_.begin() + static_cast<std::ptrdiff_t>(n));
  }
  for (const auto& k : kept) {
    k->AppendText(text);
    last = k->Seq();
  }
  return Wait::kEvents;
}

bool Board::Park(Listener& l, Writer& writer) const {
  std::lock_guard own(l.mutex_);
  if (l.tooOld_ || l.closed_ || !l.inbox_.empty()) return false;
  l.writer_ = &writer;
  return true;
}

void Board::Unpark(Listener& l) const {
  std::lock_guard own(l.mutex_);
  l.writer_ = nullptr;
}

std::shared_ptr<const Snapshot> Board::Latest() const {
  std::lock_guard lock(mutex_);
  return latest_;
}

std::uint64_t Board::LastSeq() const {
  std::lock_guard lock(mutex_);
  return lastSeq_;
}

const std::string& Board::Kept::Data() const {
  if (!made_.load(std::memory_order_acquire)) {
    std::lock_guard lock(making_);
    if (!made_.load(std::memory_order_relaxed)) {
      if (event_.write) {
        event_.data = event_.write();
        event_.write = nullptr;  // and what it held with it
      }
      made_.store(true, std::memory_order_release);
    }
  }
  return event_.data;
}

void Board::Kept::AppendText(std::string& text) const {
  const std::string& data = Data();
  char seq[24];
  const auto [end, ec] = std::to_chars(seq, seq + sizeof seq, Seq());
  (void)ec;
  text.append("id: ").append(seq, end).append("\nevent: ").append(Name());
  text.append("\ndata: ").append(data).append("\n\n");
}

Board::Wait Board::Collect(std::uint64_t after, std::chrono::milliseconds timeout, std::size_t max,
                           std::vector<std::shared_ptr<const Kept>>& out) const {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, timeout, [&] { return lastSeq_ > after || closed_; });
  if (lastSeq_ <= after) return closed_ ? Wait::kClosed : Wait::kTimeout;
  if (events_.empty() || events_.front()->Seq() > after + 1) return Wait::kTooOld;
  // Numbered without gaps: the first wanted is at a known place.
  for (std::size_t i = after + 1 - events_.front()->Seq(); i < events_.size(); ++i) {
    if (out.size() >= max) break;
    out.push_back(events_[i]);
  }
  return Wait::kEvents;
}

Board::Wait Board::EventsAfter(std::uint64_t after, std::chrono::milliseconds timeout,
                               std::size_t max, std::vector<StreamEvent>& out) const {
  std::vector<std::shared_ptr<const Kept>> kept;
  const Wait w = Collect(after, timeout, max, kept);
  // Texts are made outside the lock, so that publishing never waits for them.
  for (const auto& k : kept) out.push_back(StreamEvent{k->Seq(), k->Name(), k->Data(), nullptr});
  return w;
}

CommandQueue::CommandQueue() : wakeFd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

CommandQueue::~CommandQueue() {
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

CommandResult CommandQueue::Submit(Command command, std::chrono::milliseconds timeout) {
  auto p = std::make_shared<Pending>();
  p->command = std::move(command);
  std::unique_lock lock(mutex_);
  if (closed_) return {503, "the session is ending", 0};
  if (waiting_.size() >= kCapacity) return {503, "too many commands waiting; try again", 0};
  waiting_.push_back(p);
  if (wakeFd_ >= 0 && !signalled_) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wakeFd_, &one, sizeof one);
    signalled_ = true;
  }
  if (!answered_.wait_for(lock, timeout, [&] { return p->done; })) {
    // Still queued: the loop will skip it. Taken already: its answer is lost, but it ran.
    p->abandoned = true;
    return {503, "the host did not answer in time", 0};
  }
  return p->result;
}

std::shared_ptr<CommandQueue::Pending> CommandQueue::Next() {
  std::lock_guard lock(mutex_);
  while (!waiting_.empty()) {
    std::shared_ptr<Pending> p = std::move(waiting_.front());
    waiting_.pop_front();
    if (!p->abandoned) return p;
  }
  if (signalled_) {
    // Taken all: the descriptor stops being readable (a later Submit makes it so again). Read
    // only when written: the loop asks after every tick.
    std::uint64_t count = 0;
    [[maybe_unused]] const ssize_t n = ::read(wakeFd_, &count, sizeof count);
    signalled_ = false;
  }
  return nullptr;
}

void CommandQueue::Answer(Pending& p, CommandResult result) {
  std::lock_guard lock(mutex_);
  p.result = std::move(result);
  p.done = true;
  answered_.notify_all();
}

void CommandQueue::Close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  for (const auto& p : waiting_) {
    p->result = {503, "the session is ending", 0};
    p->done = true;
  }
  waiting_.clear();
  answered_.notify_all();
}

}  // namespace kvora::live
