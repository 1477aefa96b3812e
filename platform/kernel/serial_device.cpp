// Serial ports over termios. Reads use VMIN = 0, VTIME = 0 on a non-blocking descriptor, so a
// read never waits; writes poll for room until their deadline on the monotonic clock.
#include "platform/kernel/serial_device.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <string>

namespace kvora::platform {
namespace {

struct BaudSpeed {
  std::uint32_t baud;
  speed_t speed;
};

constexpr BaudSpeed kBaudSpeeds[] = {
    {1200, B1200},   {2400, B2400},   {4800, B4800},   {9600, B9600},
    {19200, B19200}, {38400, B38400}, {57600, B57600}, {115200, B115200},
};

bool SpeedFor(std::uint32_t baud, speed_t& speed) noexcept {
  for (const BaudSpeed& b : kBaudSpeeds) {
    if (b.baud == baud) {
      speed = b.speed;
      return true;
    }
  }
  return false;
}

constexpr tcflag_t kInputOff =
    IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY | INPCK;
constexpr tcflag_t kLocalOff = ECHO | ECHONL | ICANON | ISIG | IEXTEN;
constexpr tcflag_t kControlOff = CSIZE | PARENB | CSTOPB | CRTSCTS;
constexpr tcflag_t kControlOn = CS8 | CLOCAL | CREAD;

std::int64_t MonotonicMs(PosixCalls& calls) noexcept {
  timespec ts{};
  if (calls.ClockGettime(CLOCK_MONOTONIC, &ts) != 0) return 0;
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}

class PosixSerialDevice final : public SerialDevice {
 public:
  PosixSerialDevice(PosixCalls& calls, int fd) : calls_(calls), fd_(fd) {}
  ~PosixSerialDevice() override { Close(); }
  PosixSerialDevice(const PosixSerialDevice&) = delete;
  PosixSerialDevice& operator=(const PosixSerialDevice&) = delete;

  int ApplyLineSettings(std::uint32_t baud) override {
    if (fd_ < 0) return EBADF;
    speed_t speed{};
    if (!SpeedFor(baud, speed)) return EINVAL;
    termios t{};
    if (calls_.Tcgetattr(fd_, &t) != 0) return errno;
    t.c_iflag &= ~kInputOff;
    t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    t.c_lflag &= ~kLocalOff;
    t.c_cflag &= ~kControlOff;
    t.c_cflag |= kControlOn;
    if (cfsetispeed(&t, speed) != 0 || cfsetospeed(&t, speed) != 0) return EINVAL;
    if (calls_.Tcsetattr(fd_, TCSANOW, &t) != 0) return errno;
    // tcsetattr succeeds when the driver took any part of the request: check what it kept.
    termios back{};
    if (calls_.Tcgetattr(fd_, &back) != 0) return errno;
    const bool kept =
        (back.c_iflag & kInputOff) == 0 && (back.c_oflag & OPOST) == 0 &&
        (back.c_lflag & kLocalOff) == 0 &&
        (back.c_cflag & (CSIZE | PARENB | CSTOPB | CRTSCTS | CREAD)) == (CS8 | CREAD) &&
        cfgetispeed(&back) == speed && cfgetospeed(&back) == speed;
    return kept ? 0 : EINVAL;
  }

  int ApplyTimeouts(const SerialTimeouts& timeouts) override {
    if (fd_ < 0) return EBADF;
    termios t{};
    if (calls_.Tcgetattr(fd_, &t) != 0) return errno;
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    if (calls_.Tcsetattr(fd_, TCSANOW, &t) != 0) return errno;
    const int flags = calls_.FcntlGetFlags(fd_);
    if (flags < 0) return errno;
    if ((flags & O_NONBLOCK) == 0 && calls_.FcntlSetFlags(fd_, flags | O_NONBLOCK) != 0) {
      return errno;
    }
    timeouts_ = timeouts;
    return 0;
  }

  void RaiseModemLines() override {
    if (fd_ < 0) return;
    int dtr = TIOCM_DTR;
    calls_.IoctlInt(fd_, TIOCMBIS, &dtr);
    int rts = TIOCM_RTS;
    calls_.IoctlInt(fd_, TIOCMBIS, &rts);
  }

  IoResult Read(std::uint8_t* buffer, std::size_t room) override {
    IoResult r;
    if (fd_ < 0) {
      r.error = EBADF;
      return r;
    }
    // Keep reading until the driver is empty: one read of a tty may stop at a buffer boundary.
    while (r.count < room) {
      const ssize_t n = calls_.Read(fd_, buffer + r.count, room - r.count);
      if (n > 0) {
        r.count += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        r.error = errno;
        gone_ = true;
      }
      // With VMIN = 0 an empty tty and a hung-up one both read 0: only poll tells them apart.
      if (n == 0 && r.count == 0 && HungUp()) {
        r.error = EIO;
        gone_ = true;
      }
      break;
    }
    return r;
  }

  IoResult Write(const std::uint8_t* bytes, std::size_t count) override {
    IoResult r;
    if (fd_ < 0) {
      r.error = EBADF;
      return r;
    }
    const std::int64_t deadlineMs = std::min<std::int64_t>(
        static_cast<std::int64_t>(timeouts_.writeMsPerByte) *
                static_cast<std::int64_t>(std::min<std::size_t>(count, INT_MAX)) +
            timeouts_.writeConstantMs,
        INT_MAX);
    const std::int64_t start = MonotonicMs(calls_);
    while (r.count < count) {
      const ssize_t n = calls_.Write(fd_, bytes + r.count, count - r.count);
      if (n > 0) {
        r.count += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        r.error = errno;
        break;
      }
      const std::int64_t left = deadlineMs - (MonotonicMs(calls_) - start);
      if (left <= 0) {
        r.error = ETIMEDOUT;
        break;
      }
      pollfd p{fd_, POLLOUT, 0};
      const int ready = calls_.Poll(&p, 1, static_cast<int>(left));
      if (ready < 0 && errno != EINTR) {
        r.error = errno;
        break;
      }
      if (ready > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
        r.error = EIO;
        gone_ = true;
        break;
      }
    }
    return r;
  }

  int Close() override {
    if (fd_ < 0) return EBADF;
    const int fd = fd_;
    fd_ = -1;
    return calls_.Close(fd) == 0 ? 0 : errno;
  }

  int ReadinessDescriptor() const override { return gone_ ? -1 : fd_; }

 private:
  bool HungUp() {
    pollfd p{fd_, POLLIN, 0};
    return calls_.Poll(&p, 1, 0) > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
  }

  PosixCalls& calls_;
  int fd_;
  bool gone_ = false;  ///< a read or write found the device hung up
  SerialTimeouts timeouts_ = kSerialTimeouts;
};

}  // namespace

bool IsSupportedBaudRate(std::uint32_t baud) noexcept {
  speed_t speed{};
  return SpeedFor(baud, speed);
}

Opened<SerialDevice> PosixSerialOpener::OpenSerial(std::string_view deviceName) {
  Opened<SerialDevice> result;
  // A name with a NUL in it would open some other, shorter path.
  if (deviceName.empty() || deviceName.find('\0') != std::string_view::npos) {
    result.error = ENOENT;
    return result;
  }
  const std::string path(deviceName);
  const int fd = calls_.Open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC, 0);
  if (fd < 0) {
    result.error = errno;
    return result;
  }
  if (calls_.Flock(fd, LOCK_EX | LOCK_NB) != 0) {
    result.error = errno;
    calls_.Close(fd);
    return result;
  }
  result.object = std::make_unique<PosixSerialDevice>(calls_, fd);
  return result;
}

SerialOpenResult OpenSerialDevice(SerialOpener& opener, std::string_view deviceName,
                                  std::uint32_t baud, const SerialTimeouts& timeouts) {
  SerialOpenResult result;
  Opened<SerialDevice> opened = opener.OpenSerial(deviceName);
  if (!opened) {
    result.failedStage = SerialStage::kOpen;
    result.error = opened.error != 0 ? opened.error : EIO;
    return result;
  }
  SerialDevice& device = *opened.object;
  if (const int e = device.ApplyLineSettings(baud); e != 0) {
    device.Close();
    result.failedStage = SerialStage::kLineSettings;
    result.error = e;
    return result;
  }
  if (const int e = device.ApplyTimeouts(timeouts); e != 0) {
    device.Close();
    result.failedStage = SerialStage::kTimeouts;
    result.error = e;
    return result;
  }
  device.RaiseModemLines();
  result.device = std::move(opened.object);
  return result;
}

IoResult ReadPort(const PortTable& ports, Handle port, std::uint8_t* buffer, std::size_t room) {
  SerialDevice* device = ports.Find(port);
  if (device == nullptr) return IoResult{0, EBADF};
  return device->Read(buffer, room);
}

int PortReadinessDescriptor(const PortTable& ports, Handle port) {
  const SerialDevice* device = ports.Find(port);
  return device == nullptr ? -1 : device->ReadinessDescriptor();
}

IoResult WritePort(const PortTable& ports, Handle port, const std::uint8_t* bytes,
                   std::size_t count) {
  SerialDevice* device = ports.Find(port);
  if (device == nullptr) return IoResult{0, EBADF};
  return device->Write(bytes, count);
}

}  // namespace kvora::platform
