// The system calls under the POSIX ports, files and clocks, behind one interface so that tests
// can inject faults (EINTR, short writes, a full disk, a refused call) into the real code paths,
// in the manner of {fmt}'s posix-mock. Every member behaves as the call it is named after:
// -1 (or an error value where the call returns one) with errno set.
#pragma once

#include <poll.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <termios.h>
#include <time.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>

namespace kvora::platform {

class PosixCalls {
 public:
  virtual ~PosixCalls() = default;

  virtual int Open(const char* path, int flags, mode_t mode);
  virtual int Close(int fd);
  virtual ssize_t Read(int fd, void* buffer, std::size_t count);
  virtual ssize_t Write(int fd, const void* bytes, std::size_t count);
  virtual int Poll(pollfd* fds, nfds_t count, int timeoutMs);
  virtual int Flock(int fd, int operation);
  virtual int Fsync(int fd);
  virtual int Fdatasync(int fd);
  virtual off_t Lseek(int fd, off_t offset, int whence);
  virtual int Fstat(int fd, struct stat* out);
  virtual int Ftruncate(int fd, off_t length);
  virtual int Mkdir(const char* path, mode_t mode);
  virtual int Tcgetattr(int fd, termios* out);
  virtual int Tcsetattr(int fd, int when, const termios* in);
  virtual int FcntlGetFlags(int fd);
  virtual int FcntlSetFlags(int fd, int flags);
  /// ioctl with an int argument (TIOCMBIS and the like).
  virtual int IoctlInt(int fd, unsigned long request, int* argument);
  virtual int ClockGettime(clockid_t clock, timespec* out);
  virtual int ClockSettime(clockid_t clock, const timespec* in);
  /// Returns 0 or an errno value, as clock_nanosleep does.
  virtual int ClockNanosleep(clockid_t clock, int flags, const timespec* request);
};

/// The real calls. Stateless, shared by everything that is not given other calls.
PosixCalls& SystemPosixCalls();

/// Calls that can be told to fail or to move fewer bytes, one queued fault per call; calls
/// without a queued fault go to the system.
class FaultInjectingPosixCalls : public PosixCalls {
 public:
  enum class Call : std::uint8_t {
    kOpen,
    kClose,
    kRead,
    kWrite,
    kPoll,
    kFlock,
    kFsync,  ///< fsync and fdatasync
    kFtruncate,
    kLseek,
    kMkdir,
    kTcgetattr,
    kTcsetattr,
    kFcntl,
    kIoctl,
    kClockGettime,
    kClockSettime,
    kCount
  };

  /// What one call does instead of its usual work.
  struct Fault {
    int error = 0;  ///< fail with this errno without calling the system
    /// When error is 0: a read or write moves at most this many bytes (a short transfer).
    std::size_t maxBytes = 0;

    static Fault Error(int e) { return {e, 0}; }
    static Fault Short(std::size_t n) { return {0, n}; }
  };

  /// Queues a fault for the next call of that kind not yet given one.
  void Inject(Call call, Fault fault) { queues_[Index(call)].push_back(fault); }
  /// Every call of that kind fails with the errno from now on (0 ends it).
  void FailAlways(Call call, int error) { always_[Index(call)] = error; }
  /// Calls of that kind made so far, faulty or not.
  int CallCount(Call call) const { return counts_[Index(call)]; }

  int Open(const char* path, int flags, mode_t mode) override;
  int Close(int fd) override;
  ssize_t Read(int fd, void* buffer, std::size_t count) override;
  ssize_t Write(int fd, const void* bytes, std::size_t count) override;
  int Poll(pollfd* fds, nfds_t count, int timeoutMs) override;
  int Flock(int fd, int operation) override;
  int Fsync(int fd) override;
  int Fdatasync(int fd) override;
  off_t Lseek(int fd, off_t offset, int whence) override;
  int Ftruncate(int fd, off_t length) override;
  int Mkdir(const char* path, mode_t mode) override;
  int Tcgetattr(int fd, termios* out) override;
  int Tcsetattr(int fd, int when, const termios* in) override;
  int FcntlGetFlags(int fd) override;
  int FcntlSetFlags(int fd, int flags) override;
  int IoctlInt(int fd, unsigned long request, int* argument) override;
  int ClockGettime(clockid_t clock, timespec* out) override;
  int ClockSettime(clockid_t clock, const timespec* in) override;

 private:
  static constexpr std::size_t kCalls = static_cast<std::size_t>(Call::kCount);
  static constexpr std::size_t Index(Call c) { return static_cast<std::size_t>(c); }
  // Counts the call and takes its fault: true (errno set) when the call must fail; `limit`
  // receives a short transfer's byte count.
  bool TakeFault(Call call, std::size_t* limit);

  std::array<std::deque<Fault>, kCalls> queues_{};
  std::array<int, kCalls> always_{};
  std::array<int, kCalls> counts_{};
};

}  // namespace kvora::platform
