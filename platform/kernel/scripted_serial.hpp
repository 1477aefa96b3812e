// A scripted serial port for tests: the far end of each named line records what the program
// wrote and sends scripted replies, at once, after a delay, or in answer to a write. Each open
// stage can be refused, the port can be held by "another program", and it can vanish.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/kernel/clock.hpp"
#include "platform/kernel/serial_device.hpp"

namespace kvora::platform {

class ScriptedSerialLine {
 public:
  /// Called after each write with the bytes the line took; it may Deliver replies.
  using Responder =
      std::function<void(ScriptedSerialLine& line, const std::uint8_t* bytes, std::size_t count)>;

  explicit ScriptedSerialLine(Clock* clock) : clock_(clock) {}

  // Faults. Each stays in force until changed.
  void FailOpen(int error) { openError_ = error; }
  void FailLineSettings(int error) { lineSettingsError_ = error; }
  void FailTimeouts(int error) { timeoutsError_ = error; }
  /// Another program holds the port: opens fail with EWOULDBLOCK.
  void HoldElsewhere(bool held) { heldElsewhere_ = held; }
  /// The device is unplugged: opens fail with ENOENT; an open device's reads and writes fail
  /// with EIO and move nothing.
  void Vanish() { vanished_ = true; }
  void Reappear() { vanished_ = false; }
  /// The line takes this many more bytes; a write beyond them waits out its deadline (on the
  /// clock, when there is one) and reports ETIMEDOUT.
  void LimitWrites(std::size_t bytes) { writeRoom_ = bytes; }
  /// The open device reports this descriptor to wait on (-1, the default: none), as a real
  /// port does; the test makes it readable when it sends.
  void SetReadinessDescriptor(int fd) { readinessFd_ = fd; }

  // What the far end sends.
  /// Bytes that can be read `afterMs` milliseconds from now (on the clock; without a clock at
  /// once). Bytes sent while no device is open wait for the next open; closing a device
  /// discards what had already arrived, as a driver's buffer goes with the port.
  void Deliver(std::vector<std::uint8_t> bytes, std::int64_t afterMs = 0);
  void Deliver(std::string_view text, std::int64_t afterMs = 0);
  void SetResponder(Responder responder) { responder_ = std::move(responder); }
  /// Forgets everything delivered and not yet read, due or not.
  void ClearPending() { deliveries_.clear(); }

  // What the program did.
  const std::vector<std::uint8_t>& Written() const { return written_; }
  /// The bytes of each write call, in order.
  const std::vector<std::vector<std::uint8_t>>& Writes() const { return writes_; }
  void ClearWritten() {
    written_.clear();
    writes_.clear();
  }
  bool IsOpen() const { return open_; }
  /// Speed of the open device's line settings; 0 while none are applied.
  std::uint32_t Baud() const { return baud_; }
  /// Every speed applied successfully, in order, over all opens.
  const std::vector<std::uint32_t>& AppliedBaudRates() const { return appliedBaudRates_; }
  bool TimeoutsApplied() const { return timeoutsApplied_; }
  const SerialTimeouts& Timeouts() const { return timeouts_; }
  bool ModemLinesRaised() const { return modemLinesRaised_; }
  int OpenCount() const { return openCount_; }
  int CloseCount() const { return closeCount_; }
  /// Bytes a read would take now.
  std::size_t PendingBytes() const;

 private:
  friend class ScriptedSerialOpener;
  friend class ScriptedSerialDevice;

  struct Delivery {
    std::int64_t dueMs;
    std::vector<std::uint8_t> bytes;
    std::size_t taken = 0;
  };

  std::int64_t Now() const { return clock_ != nullptr ? clock_->MonotonicMs() : 0; }
  void DropArrived();

  Clock* clock_;
  int openError_ = 0;
  int lineSettingsError_ = 0;
  int timeoutsError_ = 0;
  bool heldElsewhere_ = false;
  bool vanished_ = false;
  int readinessFd_ = -1;
  std::size_t writeRoom_ = std::numeric_limits<std::size_t>::max();
  std::deque<Delivery> deliveries_;  ///< ordered by due time
  Responder responder_;

  std::vector<std::uint8_t> written_;
  std::vector<std::vector<std::uint8_t>> writes_;
  bool open_ = false;
  std::uint32_t baud_ = 0;
  std::vector<std::uint32_t> appliedBaudRates_;
  bool timeoutsApplied_ = false;
  SerialTimeouts timeouts_ = kSerialTimeouts;
  bool modemLinesRaised_ = false;
  int openCount_ = 0;
  int closeCount_ = 0;
};

/// Opens the scripted lines by name; any other name fails with ENOENT.
class ScriptedSerialOpener final : public SerialOpener {
 public:
  /// Delays of replies and write deadlines run on `clock` (a VirtualClock in tests), if given.
  explicit ScriptedSerialOpener(Clock* clock = nullptr) : clock_(clock) {}

  /// The line of that name, made on first use.
  ScriptedSerialLine& AddLine(std::string_view deviceName);
  /// Null when no line has that name.
  ScriptedSerialLine* Line(std::string_view deviceName);

  Opened<SerialDevice> OpenSerial(std::string_view deviceName) override;

 private:
  Clock* clock_;
  std::map<std::string, std::shared_ptr<ScriptedSerialLine>, std::less<>> lines_;
};

}  // namespace kvora::platform
