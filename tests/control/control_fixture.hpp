// A control on the platform's test doubles: two scripted lines (/dev/ttyS0 for the receiver,
// /dev/ttyS1 for the sounder), a memory file system, a virtual clock driving the message loop,
// and a recording presenter. Events land in an EventLog.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "control/com_kvora_c.hpp"
#include "platform/kernel/memory_file_system.hpp"
#include "platform/kernel/scripted_serial.hpp"
#include "platform/kernel/virtual_clock.hpp"

namespace kvora::control::test {

using Bytes = std::vector<std::uint8_t>;

struct EventLog final : ControlEvents {
  std::vector<SirfEvent> sirf;
  std::vector<GarminEvent> garmin;
  int comandoB = 0;
  std::function<void()> onEvent;

  void Comando_B(const ComandoBEvent&) override {
    ++comandoB;
    if (onEvent) onEvent();
  }
  void Garmin(const GarminEvent& e) override {
    garmin.push_back(e);
    garmin.back().SN = nullptr;
    if (onEvent) onEvent();
  }
  void Sirf(const SirfEvent& e) override {
    sirf.push_back(e);
    sirf.back().SN = nullptr;
    if (onEvent) onEvent();
  }
  std::size_t Count() const { return sirf.size() + garmin.size() + comandoB; }
};

/// A SiRF frame built the protocol's way.
inline Bytes SirfFrame(const Bytes& payload) {
  unsigned sum = 0;
  for (std::uint8_t b : payload) sum += b;
  sum &= 0x7FFF;
  Bytes f = {0xA0, 0xA2, static_cast<std::uint8_t>(payload.size() >> 8),
             static_cast<std::uint8_t>(payload.size())};
  for (std::uint8_t b : payload) f.push_back(b);
  for (std::uint8_t b : {static_cast<std::uint8_t>(sum >> 8), static_cast<std::uint8_t>(sum),
                         std::uint8_t{0xB0}, std::uint8_t{0xB3}}) {
    f.push_back(b);
  }
  return f;
}

/// Message 6 with the version text, zero-padded.
inline Bytes SirfVersionReply(const std::string& text) {
  Bytes payload(21, 0);
  payload[0] = 0x06;
  for (std::size_t i = 0; i < text.size() && i < 20; ++i)
    payload[1 + i] = static_cast<std::uint8_t>(text[i]);
  return SirfFrame(payload);
}

inline Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

class ControlTest : public ::testing::Test {
 protected:
  ControlTest() { Make(); }

  ControlEnvironment Environment() {
    ControlEnvironment env;
    env.serialOpener = &opener_;
    env.fileSystem = &files_;
    env.clock = &clock_;
    env.presenter = &presenter_;
    env.dataDirectory = "/data";
    return env;
  }
  void Make() {
    control_ = std::make_unique<ComKVORAc>(Environment());
    control_->SetEventTarget(&events_);
  }
  ControlState& S() { return control_->State(); }

  /// A SiRF receiver on /dev/ttyS0 that answers every version poll with `version`.
  void AnswerSirfPolls(const std::string& version = "231.000.000") {
    gps_.SetResponder(
        [version](platform::ScriptedSerialLine& line, const std::uint8_t* b, std::size_t n) {
          if (n == 10 && b[4] == 0x84) line.Deliver(SirfVersionReply(version), 200);
        });
  }

  /// Inicia(sensor), then IniciaSerial on /dev/ttyS0; returns pVal.
  std::int32_t Start(std::int32_t sensor, std::int32_t interval = 1, std::int32_t elev = 150) {
    control_->Inicia(sensor);
    std::int32_t pVal = -1;
    control_->IniciaSerial(elev, u"/dev/ttyS0", interval, &pVal);
    return pVal;
  }

  platform::VirtualClock clock_;
  platform::MessageLoop loop_{clock_};  // the thread's current loop while the test runs
  platform::ScriptedSerialOpener opener_{&clock_};
  platform::MemoryFileSystem files_;
  platform::RecordingMessageBoxPresenter presenter_;
  EventLog events_;
  platform::ScriptedSerialLine& gps_ = opener_.AddLine("/dev/ttyS0");
  platform::ScriptedSerialLine& echo_ = opener_.AddLine("/dev/ttyS1");
  std::unique_ptr<ComKVORAc> control_;
};

}  // namespace kvora::control::test
