// Serial ports: opened by device name and held exclusively, given the one line configuration the
// system uses (raw 8N1, no flow control, only the speed varies) and time-outs under which reads
// never wait and writes give up after a deadline. Opening runs in three stages that fail apart,
// so that the caller can tell the user which one failed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "platform/kernel/handle_table.hpp"
#include "platform/kernel/io.hpp"
#include "platform/kernel/posix_calls.hpp"

namespace kvora::platform {

/// Write deadline of one write call: msPerByte × count + constantMs. Reads never wait.
struct SerialTimeouts {
  std::uint32_t writeMsPerByte = 10;
  std::uint32_t writeConstantMs = 1000;
};

/// The time-outs the control applies on every open.
inline constexpr SerialTimeouts kSerialTimeouts{10, 1000};

/// True for the speeds a port can be set to (the system uses 4800, 9600 and 38400).
bool IsSupportedBaudRate(std::uint32_t baud) noexcept;

/// An open serial port.
class SerialDevice {
 public:
  virtual ~SerialDevice() = default;

  /// Stage 2: raw mode, 8 data bits, no parity, one stop bit, receiver on, modem status lines
  /// ignored, no hardware or software flow control, the given speed; other settings stay as the
  /// driver had them. Returns 0 or an errno value (EINVAL for an unsupported speed).
  virtual int ApplyLineSettings(std::uint32_t baud) = 0;
  /// Stage 3: reads return at once with what the driver holds; writes wait for at most the
  /// deadline. Returns 0 or an errno value.
  virtual int ApplyTimeouts(const SerialTimeouts& timeouts) = 0;
  /// Raises DTR, then RTS. Pseudo-terminals refuse both, so the outcome is not reported.
  virtual void RaiseModemLines() = 0;
  /// Takes what the driver holds, up to `room` bytes, without waiting; count 0 when nothing is
  /// there. A device that went away reports EIO.
  virtual IoResult Read(std::uint8_t* buffer, std::size_t room) = 0;
  /// Writes, waiting while the driver is full until the deadline; a write that runs out of time
  /// reports ETIMEDOUT with the bytes that went out.
  virtual IoResult Write(const std::uint8_t* bytes, std::size_t count) = 0;
  /// Releases the port (and its lock). A second close reports EBADF.
  virtual int Close() = 0;
  /// A descriptor that becomes readable when Read would take bytes (or a hang-up or an error
  /// would end the quiet), for a wait to sleep on; -1 when the device has none, or once it went
  /// away (a hung-up port is readable for ever).
  virtual int ReadinessDescriptor() const { return -1; }
};

/// Stage 1: opens ports by the system's own device name (a UTF-8 path such as /dev/ttyUSB0).
class SerialOpener {
 public:
  virtual ~SerialOpener() = default;
  /// Fails (with the errno value) for a missing device and for a port another program holds.
  virtual Opened<SerialDevice> OpenSerial(std::string_view deviceName) = 0;
};

/// Ports of this machine: open(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC) and
/// flock(LOCK_EX | LOCK_NB), termios for the settings.
class PosixSerialOpener final : public SerialOpener {
 public:
  explicit PosixSerialOpener(PosixCalls& calls = SystemPosixCalls()) : calls_(calls) {}
  Opened<SerialDevice> OpenSerial(std::string_view deviceName) override;

 private:
  PosixCalls& calls_;
};

/// The open stage that failed.
enum class SerialStage : std::uint8_t { kNone, kOpen, kLineSettings, kTimeouts };

struct SerialOpenResult {
  std::unique_ptr<SerialDevice> device;  ///< null when a stage failed
  SerialStage failedStage = SerialStage::kNone;
  int error = 0;  ///< errno value of the failed stage
};

/// Runs the three stages in order and raises the modem lines. A device that fails a later stage
/// is closed before returning, so that another attempt can open it again.
SerialOpenResult OpenSerialDevice(SerialOpener& opener, std::string_view deviceName,
                                  std::uint32_t baud,
                                  const SerialTimeouts& timeouts = kSerialTimeouts);

/// Room for a control's GPS and echo ports with some to spare.
inline constexpr std::size_t kPortTableCapacity = 4;
using PortTable = HandleTable<SerialDevice, kPortTableCapacity>;

/// Reads through a handle; a handle that names no port (0, closed) moves 0 bytes (EBADF).
IoResult ReadPort(const PortTable& ports, Handle port, std::uint8_t* buffer, std::size_t room);
/// The port's readiness descriptor; -1 for a handle that names no port.
int PortReadinessDescriptor(const PortTable& ports, Handle port);
/// Writes through a handle; a handle that names no port moves 0 bytes (EBADF).
IoResult WritePort(const PortTable& ports, Handle port, const std::uint8_t* bytes,
                   std::size_t count);

}  // namespace kvora::platform
