// The server's threads: as many as the work under way needs, up to a limit, each ending after
// a while without work, so a host that nobody reads keeps none but the few it starts with and
// ten browsers cost ten threads, not the limit.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace kvora::live {

class WorkerPool {
 public:
  /// At most `maxThreads` at once; a thread idle for `idle` ends while more than `keep` are
  /// left. Work beyond the limit waits for a thread.
  WorkerPool(std::size_t maxThreads, std::size_t keep, std::chrono::milliseconds idle);
  /// Runs what is queued, then joins every thread.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void Run(std::function<void()> work);
  /// Runs what is queued, joins every thread; Run after it runs nothing.
  void Shutdown();
  /// Threads alive now.
  std::size_t Threads() const;

 private:
  void Work();
  void JoinEnded(std::unique_lock<std::mutex>& lock);

  const std::size_t max_, keep_;
  const std::chrono::milliseconds idle_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  std::map<std::thread::id, std::thread> threads_;
  std::vector<std::thread::id> ended_;  // out of their loop, to be joined
  std::size_t waiting_ = 0;             // threads waiting for work
  bool shutdown_ = false;
};

}  // namespace kvora::live
