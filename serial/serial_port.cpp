// The port routines. The three open stages come from the platform as separate results, so each
// failure shows its own box; a stage that fails after the open has already closed the device.
#include "serial/serial_port.hpp"

#include <cmath>
#include <string>

#include "platform/kernel/utf.hpp"

namespace kvora::serial {
namespace {

/// Longer waits than this are a caller's mistake; a day keeps the arithmetic far from overflow.
constexpr std::int64_t kLongestWaitMs = 24 * 60 * 60 * 1000;

void ClosePort(platform::Handle& port, SerialContext& ctx) {
  if (port == platform::kInvalidHandleValue) return;
  if (ctx.ports.Close(port) == 0) port = platform::kInvalidHandleValue;
}

}  // namespace

platform::Handle OpenSerialPort(SerialContext& ctx, std::u16string_view deviceName,
                                std::uint32_t baud) {
  const std::string name = platform::Utf16ToUtf8(deviceName);
  platform::SerialOpenResult opened = platform::OpenSerialDevice(ctx.opener, name, baud);
  switch (opened.failedStage) {
    case platform::SerialStage::kNone:
      break;
    case platform::SerialStage::kOpen:
      // Also for a device that does not exist: the user sees one message for every failed open.
      ctx.presenter.ShowMessageBox(kPortInUseText, kPortInUseCaption);
      return 0;
    case platform::SerialStage::kLineSettings:
      ctx.presenter.ShowMessageBox(kLineSettingsText, kErrorCaption);
      return 0;
    case platform::SerialStage::kTimeouts:
      ctx.presenter.ShowMessageBox(kTimeoutsText, kErrorCaption);
      return 0;
  }
  // A full table cannot happen with the control's two ports; treat it as a port in use.
  const platform::Handle handle = ctx.ports.Add(std::move(opened.device));
  if (handle == 0) ctx.presenter.ShowMessageBox(kPortInUseText, kPortInUseCaption);
  return handle;
}

void CloseGpsPort(state::ControlState& s, SerialContext& ctx) { ClosePort(s.gpsPort, ctx); }

void CloseEchoPort(state::ControlState& s, SerialContext& ctx) { ClosePort(s.echoPort, ctx); }

std::int64_t WaitDurationMs(float seconds) noexcept {
  const float ms = std::trunc(seconds * 1000.0f);
  if (!(ms > 0.0f)) return 0;  // negative, zero or NaN
  if (ms >= static_cast<float>(kLongestWaitMs)) return kLongestWaitMs;
  return static_cast<std::int64_t>(ms);
}

void WaitSeconds(platform::Clock& clock, float seconds) {
  platform::WaitMilliseconds(clock, WaitDurationMs(seconds));
}

}  // namespace kvora::serial
