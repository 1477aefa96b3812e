// Threads are started by Run when no idle one is waiting, and end themselves when the wait for
// work times out; the next Run (or Shutdown) joins them, since a thread cannot join itself.
#include "live/worker_pool.hpp"

namespace kvora::live {

WorkerPool::WorkerPool(std::size_t maxThreads, std::size_t keep, std::chrono::milliseconds idle)
    : max_(maxThreads < 1 ? 1 : maxThreads), keep_(keep), idle_(idle) {}

WorkerPool::~WorkerPool() { Shutdown(); }

void WorkerPool::Run(std::function<void()> work) {
  std::unique_lock lock(mutex_);
  if (shutdown_) return;
  JoinEnded(lock);
  queue_.push_back(std::move(work));
  if (waiting_ < queue_.size() && threads_.size() < max_) {
    std::thread t([this] { Work(); });
    const std::thread::id id = t.get_id();
    threads_.emplace(id, std::move(t));
  } else {
    wake_.notify_one();
  }
}

void WorkerPool::Shutdown() {
  std::map<std::thread::id, std::thread> all;
  {
    std::lock_guard lock(mutex_);
    shutdown_ = true;
    all.swap(threads_);
    ended_.clear();
  }
  wake_.notify_all();
  for (auto& [id, t] : all) t.join();
  // Work queued when every thread had ended: run here.
  std::deque<std::function<void()>> left;
  {
    std::lock_guard lock(mutex_);
    left.swap(queue_);
  }
  for (auto& work : left) work();
}

std::size_t WorkerPool::Threads() const {
  std::lock_guard lock(mutex_);
  return threads_.size() - ended_.size();
}

void WorkerPool::Work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++waiting_;
    const bool woken = wake_.wait_for(lock, idle_, [this] { return !queue_.empty() || shutdown_; });
    --waiting_;
    if (!woken) {
      if (threads_.size() - ended_.size() > keep_) break;
      continue;
    }
    if (queue_.empty()) break;  // shut down, nothing left to run
    std::function<void()> work = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    work();
    lock.lock();
  }
  // Shutdown has taken every thread to join; otherwise the next Run joins this one.
  if (!shutdown_) ended_.push_back(std::this_thread::get_id());
}

void WorkerPool::JoinEnded(std::unique_lock<std::mutex>& lock) {
  if (ended_.empty()) return;
  std::vector<std::thread> done;
  for (const std::thread::id id : ended_) {
    auto it = threads_.find(id);
    if (it != threads_.end()) {
      done.push_back(std::move(it->second));
      threads_.erase(it);
    }
  }
  ended_.clear();
  lock.unlock();
  for (std::thread& t : done) t.join();
  lock.lock();
}

}  // namespace kvora::live
