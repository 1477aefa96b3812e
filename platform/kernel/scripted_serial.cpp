#include "platform/kernel/scripted_serial.hpp"

#include <algorithm>
#include <cerrno>

namespace kvora::platform {

void ScriptedSerialLine::Deliver(std::vector<std::uint8_t> bytes, std::int64_t afterMs) {
  if (bytes.empty()) return;
  const std::int64_t due = Now() + (clock_ != nullptr ? std::max<std::int64_t>(afterMs, 0) : 0);
  // Keep the queue ordered by due time; equal times keep the order of the calls.
  auto at = std::find_if(deliveries_.begin(), deliveries_.end(),
                         [due](const Delivery& d) { return d.dueMs > due; });
  deliveries_.insert(at, Delivery{due, std::move(bytes)});
}

void ScriptedSerialLine::Deliver(std::string_view text, std::int64_t afterMs) {
  Deliver(std::vector<std::uint8_t>(text.begin(), text.end()), afterMs);
}

std::size_t ScriptedSerialLine::PendingBytes() const {
  const std::int64_t now = Now();
  std::size_t n = 0;
  for (const Delivery& d : deliveries_) {
    if (d.dueMs > now) break;
    n += d.bytes.size() - d.taken;
  }
  return n;
}

void ScriptedSerialLine::DropArrived() {
  const std::int64_t now = Now();
  while (!deliveries_.empty() && deliveries_.front().dueMs <= now) deliveries_.pop_front();
}

class ScriptedSerialDevice final : public SerialDevice {
 public:
  explicit ScriptedSerialDevice(std::shared_ptr<ScriptedSerialLine> line)
      : line_(std::move(line)) {}
  ~ScriptedSerialDevice() override { Close(); }
  ScriptedSerialDevice(const ScriptedSerialDevice&) = delete;
  ScriptedSerialDevice& operator=(const ScriptedSerialDevice&) = delete;

  int ApplyLineSettings(std::uint32_t baud) override {
    if (!open_) return EBADF;
    if (line_->vanished_) return EIO;
    if (line_->lineSettingsError_ != 0) return line_->lineSettingsError_;
    if (!IsSupportedBaudRate(baud)) return EINVAL;
    line_->baud_ = baud;
    line_->appliedBaudRates_.push_back(baud);
    return 0;
  }

  int ApplyTimeouts(const SerialTimeouts& timeouts) override {
    if (!open_) return EBADF;
    if (line_->vanished_) return EIO;
    if (line_->timeoutsError_ != 0) return line_->timeoutsError_;
    line_->timeoutsApplied_ = true;
    line_->timeouts_ = timeouts;
    return 0;
  }

  void RaiseModemLines() override {
    if (open_ && !line_->vanished_) line_->modemLinesRaised_ = true;
  }

  IoResult Read(std::uint8_t* buffer, std::size_t room) override {
    IoResult r;
    if (!open_) return IoResult{0, EBADF};
    if (line_->vanished_) return IoResult{0, EIO};
    const std::int64_t now = line_->Now();
    auto& queue = line_->deliveries_;
    while (r.count < room && !queue.empty() && queue.front().dueMs <= now) {
      ScriptedSerialLine::Delivery& d = queue.front();
      const std::size_t n = std::min(room - r.count, d.bytes.size() - d.taken);
      std::copy_n(d.bytes.begin() + static_cast<std::ptrdiff_t>(d.taken), n, buffer + r.count);
      d.taken += n;
      r.count += n;
      if (d.taken == d.bytes.size()) queue.pop_front();
    }
    return r;
  }

  IoResult Write(const std::uint8_t* bytes, std::size_t count) override {
    if (!open_) return IoResult{0, EBADF};
    if (line_->vanished_) return IoResult{0, EIO};
    IoResult r;
    r.count = std::min(count, line_->writeRoom_);
    line_->writeRoom_ -= r.count;
    line_->written_.insert(line_->written_.end(), bytes, bytes + r.count);
    line_->writes_.emplace_back(bytes, bytes + r.count);
    if (r.count < count) {
      const SerialTimeouts& t = line_->timeouts_;
      if (line_->clock_ != nullptr) {
        line_->clock_->SleepMs(static_cast<std::int64_t>(t.writeMsPerByte) *
                                   static_cast<std::int64_t>(count) +
                               t.writeConstantMs);
      }
      r.error = ETIMEDOUT;
    }
    // The responder may replace itself; keep the one being called alive for the call.
    if (r.count > 0 && line_->responder_) {
      const ScriptedSerialLine::Responder responder = line_->responder_;
      responder(*line_, bytes, r.count);
    }
    return r;
  }

  int ReadinessDescriptor() const override {
    return open_ && !line_->vanished_ ? line_->readinessFd_ : -1;
  }

  int Close() override {
    if (!open_) return EBADF;
    open_ = false;
    line_->open_ = false;
    line_->baud_ = 0;
    line_->timeoutsApplied_ = false;
    line_->modemLinesRaised_ = false;
    ++line_->closeCount_;
    line_->DropArrived();
    return 0;
  }

 private:
  std::shared_ptr<ScriptedSerialLine> line_;
  bool open_ = true;
};

ScriptedSerialLine& ScriptedSerialOpener::AddLine(std::string_view deviceName) {
  auto it = lines_.find(deviceName);
  if (it == lines_.end()) {
    it =
        lines_.emplace(std::string(deviceName), std::make_shared<ScriptedSerialLine>(clock_)).first;
  }
  return *it->second;
}

ScriptedSerialLine* ScriptedSerialOpener::Line(std::string_view deviceName) {
  auto it = lines_.find(deviceName);
  return it == lines_.end() ? nullptr : it->second.get();
}

Opened<SerialDevice> ScriptedSerialOpener::OpenSerial(std::string_view deviceName) {
  Opened<SerialDevice> result;
  auto it = lines_.find(deviceName);
  if (it == lines_.end() || it->second->vanished_) {
    result.error = ENOENT;
    return result;
  }
  ScriptedSerialLine& line = *it->second;
  if (line.openError_ != 0) {
    result.error = line.openError_;
    return result;
  }
  if (line.heldElsewhere_ || line.open_) {
    result.error = EWOULDBLOCK;
    return result;
  }
  line.open_ = true;
  ++line.openCount_;
  result.object = std::make_unique<ScriptedSerialDevice>(it->second);
  return result;
}

}  // namespace kvora::platform
