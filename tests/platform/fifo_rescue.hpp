// A guard for code that must not block on a FIFO. Should the code under test still be inside
// after a while, a reader opens each FIFO, so that a blocking open returns: the test then fails
// on Rescued() instead of hanging until it is killed.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kvora::testing {

class FifoRescue {
 public:
  explicit FifoRescue(std::vector<std::string> fifos,
                      std::chrono::milliseconds after = std::chrono::seconds(3))
      : fifos_(std::move(fifos)) {
    // A rescued writer may write after the readers are gone.
    ::signal(SIGPIPE, SIG_IGN);
    watcher_ = std::thread([this, after] {
      std::unique_lock lock(mutex_);
      if (done_.wait_for(lock, after, [this] { return finished_; })) return;
      rescued_ = true;
      for (const std::string& f : fifos_) {
        const int fd = ::open(f.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) readers_.push_back(fd);
      }
    });
  }
  ~FifoRescue() {
    Finish();
    for (const int fd : readers_) ::close(fd);
  }
  FifoRescue(const FifoRescue&) = delete;
  FifoRescue& operator=(const FifoRescue&) = delete;

  /// The code under test returned: no rescue from now on. True when it had needed one.
  bool Finish() {
    {
      std::lock_guard lock(mutex_);
      finished_ = true;
    }
    done_.notify_all();
    if (watcher_.joinable()) watcher_.join();
    return rescued_;
  }

  /// Makes a FIFO at `path`; false when that fails.
  static bool Make(const std::string& path) { return ::mkfifo(path.c_str(), 0644) == 0; }

 private:
  std::vector<std::string> fifos_;
  std::vector<int> readers_;
  std::mutex mutex_;
  std::condition_variable done_;
  bool finished_ = false;
  bool rescued_ = false;
  std::thread watcher_;
};

}  // namespace kvora::testing
