// Pseudo-terminal and symbolic link for the simulator (POSIX; Linux pty semantics: a master
// reports POLLHUP while no slave descriptor is open, and keeps what it is given for the next
// client, which is why the simulator does not write while nobody listens).
#include "sim/pty_device.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace kvora::sim {

namespace {

std::string SystemError(const char* what) {
  return std::string(what) + ": " + std::strerror(errno);
}

}  // namespace

bool PtyDevice::Open(std::string& error) {
  Close();
  const int fd = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    error = SystemError("cannot open a pseudo-terminal (posix_openpt)");
    return false;
  }
  std::array<char, 128> name{};
  if (grantpt(fd) != 0 || unlockpt(fd) != 0 || ptsname_r(fd, name.data(), name.size()) != 0) {
    error = SystemError("cannot prepare the pseudo-terminal");
    ::close(fd);
    return false;
  }
  // Raw line: bytes pass unchanged both ways, nothing is echoed back to the client.
  termios t{};
  if (tcgetattr(fd, &t) == 0) {
    cfmakeraw(&t);
    cfsetispeed(&t, B4800);
    cfsetospeed(&t, B4800);
    tcsetattr(fd, TCSANOW, &t);
  }
  // Opening and closing the slave once puts the master in the hung-up state, so that "no
  // client yet" and "client gone" look the same.
  const int slave = ::open(name.data(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (slave >= 0) ::close(slave);
  master_ = fd;
  slaveName_ = name.data();
  return true;
}

bool PtyDevice::ClientConnected() const noexcept {
  if (master_ < 0) return false;
  pollfd p{master_, POLLIN, 0};
  if (::poll(&p, 1, 0) < 0) return false;
  return (p.revents & POLLHUP) == 0;
}

bool PtyDevice::WaitForInput(int timeoutMs) const noexcept {
  if (master_ >= 0) {
    pollfd p{master_, POLLIN, 0};
    const int r = ::poll(&p, 1, timeoutMs);
    if (r > 0 && (p.revents & POLLIN) != 0) return true;
    if (r == 0) return false;
    // Hung up (or interrupted): fall through to the sleep.
  }
  timespec ts{timeoutMs / 1000, static_cast<long>(timeoutMs % 1000) * 1000000L};
  ::nanosleep(&ts, nullptr);
  return false;
}

std::size_t PtyDevice::Read(std::span<std::uint8_t> into) noexcept {
  std::size_t total = 0;
  while (master_ >= 0 && total < into.size()) {
    const ssize_t n = ::read(master_, into.data() + total, into.size() - total);
    if (n > 0) {
      total += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;  // EAGAIN: nothing more; EIO: no client
  }
  return total;
}

std::size_t PtyDevice::Write(std::span<const std::uint8_t> bytes) noexcept {
  while (master_ >= 0 && !bytes.empty()) {
    const ssize_t n = ::write(master_, bytes.data(), bytes.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) break;  // EAGAIN: the client is not reading; EIO: gone
  }
  return 0;
}

int PtyDevice::ClientBaudRate() const noexcept {
  termios t{};
  if (master_ < 0 || tcgetattr(master_, &t) != 0) return 0;
  switch (cfgetospeed(&t)) {
    case B1200:
      return 1200;
    case B2400:
      return 2400;
    case B4800:
      return 4800;
    case B9600:
      return 9600;
    case B19200:
      return 19200;
    case B38400:
      return 38400;
    case B57600:
      return 57600;
    case B115200:
      return 115200;
    default:
      return 0;
  }
}

void PtyDevice::Close() noexcept {
  if (master_ >= 0) ::close(master_);
  master_ = -1;
}

bool SymbolicLink::Create(const std::string& linkPath, const std::string& target,
                          std::string& error) {
  Remove();
  struct stat st {};
  if (::lstat(linkPath.c_str(), &st) == 0) {
    if (!S_ISLNK(st.st_mode)) {
      error = "cannot make the link " + linkPath + ": a file that is not a symbolic link is there";
      return false;
    }
    ::unlink(linkPath.c_str());
  }
  if (::symlink(target.c_str(), linkPath.c_str()) != 0) {
    error = SystemError(("cannot make the link " + linkPath).c_str());
    return false;
  }
  path_ = linkPath;
  target_ = target;
  return true;
}

void SymbolicLink::Remove() noexcept {
  if (path_.empty()) return;
  std::array<char, 512> now{};
  const ssize_t n = ::readlink(path_.c_str(), now.data(), now.size() - 1);
  if (n >= 0 && target_ == std::string(now.data(), static_cast<std::size_t>(n))) {
    ::unlink(path_.c_str());
  }
  path_.clear();
  target_.clear();
}

}  // namespace kvora::sim
