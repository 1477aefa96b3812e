// Opening and closing the control's serial ports, with the message boxes that tell the user which
// stage failed, and the short waits between the steps of a receiver set-up.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/kernel/clock.hpp"
#include "platform/kernel/handle.hpp"
#include "platform/kernel/serial_device.hpp"
#include "platform/ui/message_box.hpp"
#include "state/control_state.hpp"

namespace kvora::serial {

/// What the port routines need from the control: its port table and the platform services it
/// was given. The references must outlive the call.
struct SerialContext {
  platform::PortTable& ports;
  platform::SerialOpener& opener;
  platform::Clock& clock;
  platform::MessageBoxPresenter& presenter;
};

inline constexpr std::u16string_view kPortInUseText = u"Porta serial ja esta em uso.";
inline constexpr std::u16string_view kPortInUseCaption = u"Aviso!";
inline constexpr std::u16string_view kLineSettingsText = u"Configuração serial incorreta";
inline constexpr std::u16string_view kTimeoutsText = u"Não foi possível configurar o time-out.";
inline constexpr std::u16string_view kErrorCaption = u"Erro!";

/// Opens the port by the host's device name (UTF-16, passed on unchanged as UTF-8), applies the
/// line settings at `baud` and the time-outs, and raises DTR and RTS. Returns the handle, or 0
/// after showing the message box of the stage that failed.
platform::Handle OpenSerialPort(SerialContext& ctx, std::u16string_view deviceName,
                                std::uint32_t baud);

/// Closes `gpsPort` (`echoPort`). A member holding the closed value is left alone; only a close
/// that succeeds sets it to the closed value, so a member holding 0 stays 0.
void CloseGpsPort(state::ControlState& s, SerialContext& ctx);
void CloseEchoPort(state::ControlState& s, SerialContext& ctx);

/// trunc(seconds × 1000) milliseconds, the product formed in single precision (0.5 → 500);
/// 0 for negative or NaN durations, and at most a day.
std::int64_t WaitDurationMs(float seconds) noexcept;

/// Returns once WaitDurationMs(seconds) have passed on the monotonic clock, never earlier. It
/// sleeps meanwhile: the set-up waits add up to 3.5 s, too long to hold a processor.
void WaitSeconds(platform::Clock& clock, float seconds);

}  // namespace kvora::serial
