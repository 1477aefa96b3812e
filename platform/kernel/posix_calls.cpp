// Thin forwarding to the system, and the fault-injecting variant used by tests.
#include "platform/kernel/posix_calls.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

namespace kvora::platform {

int PosixCalls::Open(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }
int PosixCalls::Close(int fd) { return ::close(fd); }
ssize_t PosixCalls::Read(int fd, void* buffer, std::size_t count) {
  return ::read(fd, buffer, count);
}
ssize_t PosixCalls::Write(int fd, const void* bytes, std::size_t count) {
  return ::write(fd, bytes, count);
}
int PosixCalls::Poll(pollfd* fds, nfds_t count, int timeoutMs) {
  return ::poll(fds, count, timeoutMs);
}
int PosixCalls::Flock(int fd, int operation) { return ::flock(fd, operation); }
int PosixCalls::Fsync(int fd) { return ::fsync(fd); }
int PosixCalls::Fdatasync(int fd) { return ::fdatasync(fd); }
off_t PosixCalls::Lseek(int fd, off_t offset, int whence) { return ::lseek(fd, offset, whence); }
int PosixCalls::Fstat(int fd, struct stat* out) { return ::fstat(fd, out); }
int PosixCalls::Ftruncate(int fd, off_t length) { return ::ftruncate(fd, length); }
int PosixCalls::Mkdir(const char* path, mode_t mode) { return ::mkdir(path, mode); }
int PosixCalls::Tcgetattr(int fd, termios* out) { return ::tcgetattr(fd, out); }
int PosixCalls::Tcsetattr(int fd, int when, const termios* in) { return ::tcsetattr(fd, when, in); }
int PosixCalls::FcntlGetFlags(int fd) { return ::fcntl(fd, F_GETFL); }
int PosixCalls::FcntlSetFlags(int fd, int flags) { return ::fcntl(fd, F_SETFL, flags); }
int PosixCalls::IoctlInt(int fd, unsigned long request, int* argument) {
  return ::ioctl(fd, request, argument);
}
int PosixCalls::ClockGettime(clockid_t clock, timespec* out) { return ::clock_gettime(clock, out); }
int PosixCalls::ClockSettime(clockid_t clock, const timespec* in) {
  return ::clock_settime(clock, in);
}
int PosixCalls::ClockNanosleep(clockid_t clock, int flags, const timespec* request) {
  return ::clock_nanosleep(clock, flags, request, nullptr);
}

PosixCalls& SystemPosixCalls() {
  static PosixCalls calls;
  return calls;
}

bool FaultInjectingPosixCalls::TakeFault(Call call, std::size_t* limit) {
  const std::size_t k = Index(call);
  ++counts_[k];
  if (always_[k] != 0) {
    errno = always_[k];
    return true;
  }
  if (queues_[k].empty()) return false;
  const Fault f = queues_[k].front();
  queues_[k].pop_front();
  if (f.error != 0) {
    errno = f.error;
    return true;
  }
  if (limit != nullptr && f.maxBytes < *limit) *limit = f.maxBytes;
  return false;
}

int FaultInjectingPosixCalls::Open(const char* path, int flags, mode_t mode) {
  return TakeFault(Call::kOpen, nullptr) ? -1 : PosixCalls::Open(path, flags, mode);
}
int FaultInjectingPosixCalls::Close(int fd) {
  if (TakeFault(Call::kClose, nullptr)) {
    // Linux releases the descriptor even when close reports an error; so do we.
    const int saved = errno;
    PosixCalls::Close(fd);
    errno = saved;
    return -1;
  }
  return PosixCalls::Close(fd);
}
ssize_t FaultInjectingPosixCalls::Read(int fd, void* buffer, std::size_t count) {
  return TakeFault(Call::kRead, &count) ? -1 : PosixCalls::Read(fd, buffer, count);
}
ssize_t FaultInjectingPosixCalls::Write(int fd, const void* bytes, std::size_t count) {
  return TakeFault(Call::kWrite, &count) ? -1 : PosixCalls::Write(fd, bytes, count);
}
int FaultInjectingPosixCalls::Poll(pollfd* fds, nfds_t count, int timeoutMs) {
  return TakeFault(Call::kPoll, nullptr) ? -1 : PosixCalls::Poll(fds, count, timeoutMs);
}
int FaultInjectingPosixCalls::Flock(int fd, int operation) {
  return TakeFault(Call::kFlock, nullptr) ? -1 : PosixCalls::Flock(fd, operation);
}
int FaultInjectingPosixCalls::Fsync(int fd) {
  return TakeFault(Call::kFsync, nullptr) ? -1 : PosixCalls::Fsync(fd);
}
int FaultInjectingPosixCalls::Fdatasync(int fd) {
  return TakeFault(Call::kFsync, nullptr) ? -1 : PosixCalls::Fdatasync(fd);
}
off_t FaultInjectingPosixCalls::Lseek(int fd, off_t offset, int whence) {
  return TakeFault(Call::kLseek, nullptr) ? -1 : PosixCalls::Lseek(fd, offset, whence);
}
int FaultInjectingPosixCalls::Ftruncate(int fd, off_t length) {
  return TakeFault(Call::kFtruncate, nullptr) ? -1 : PosixCalls::Ftruncate(fd, length);
}
int FaultInjectingPosixCalls::Mkdir(const char* path, mode_t mode) {
  return TakeFault(Call::kMkdir, nullptr) ? -1 : PosixCalls::Mkdir(path, mode);
}
int FaultInjectingPosixCalls::Tcgetattr(int fd, termios* out) {
  return TakeFault(Call::kTcgetattr, nullptr) ? -1 : PosixCalls::Tcgetattr(fd, out);
}
int FaultInjectingPosixCalls::Tcsetattr(int fd, int when, const termios* in) {
  return TakeFault(Call::kTcsetattr, nullptr) ? -1 : PosixCalls::Tcsetattr(fd, when, in);
}
int FaultInjectingPosixCalls::FcntlGetFlags(int fd) {
  return TakeFault(Call::kFcntl, nullptr) ? -1 : PosixCalls::FcntlGetFlags(fd);
}
int FaultInjectingPosixCalls::FcntlSetFlags(int fd, int flags) {
  return TakeFault(Call::kFcntl, nullptr) ? -1 : PosixCalls::FcntlSetFlags(fd, flags);
}
int FaultInjectingPosixCalls::IoctlInt(int fd, unsigned long request, int* argument) {
  return TakeFault(Call::kIoctl, nullptr) ? -1 : PosixCalls::IoctlInt(fd, request, argument);
}
int FaultInjectingPosixCalls::ClockGettime(clockid_t clock, timespec* out) {
  return TakeFault(Call::kClockGettime, nullptr) ? -1 : PosixCalls::ClockGettime(clock, out);
}
int FaultInjectingPosixCalls::ClockSettime(clockid_t clock, const timespec* in) {
  return TakeFault(Call::kClockSettime, nullptr) ? -1 : PosixCalls::ClockSettime(clock, in);
}

}  // namespace kvora::platform
