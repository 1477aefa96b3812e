// Bringing a SiRF receiver from NMEA at 4800 baud into SiRF binary at 38400 baud, checking its
// software version and configuring the messages it sends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "bytes/sirf_frame.hpp"
#include "serial/serial_port.hpp"
#include "state/control_state.hpp"

namespace kvora::serial {

/// SiRF NMEA input message 100: switch to SiRF binary, 38400 baud, 8 data bits, one stop bit,
/// no parity. The receiver is sent the 27 characters and two zero bytes.
inline constexpr std::string_view kSwitchToBinarySentence = "$PSRF100,0,38400,8,1,0*3C\r\n";
inline constexpr std::size_t kSwitchToBinaryLength = 29;

using bytes::kSirfFrameOverhead;
/// The longest payload the set-up sends (message 136, mode control).
inline constexpr std::size_t kSirfLongestCommandPayload = 14;
inline constexpr std::size_t kSirfCommandFrameSize =
    kSirfLongestCommandPayload + kSirfFrameOverhead;

/// Version polls before the receiver is given up.
inline constexpr int kVersionPollAttempts = 3;
/// Configuration messages written after an accepted version.
inline constexpr std::size_t kConfigurationMessageCount = 21;

/// Frames a payload: A0 A2, length big-endian, payload, 15-bit payload sum big-endian, B0 B3.
/// Returns the bytes written, 0 when `out` is too small or the payload empty or too long.
std::size_t BuildSirfFrame(std::span<const std::uint8_t> payload,
                           std::span<std::uint8_t> out) noexcept;

/// The payload of configuration message `index` (0..20) into `out`; the elevation-mask message
/// (index 7) carries the low 16 bits of `elevationMask`. Returns its length (0 for a bad index).
std::size_t ConfigurationPayload(std::size_t index, std::int32_t elevationMask,
                                 std::span<std::uint8_t, kSirfLongestCommandPayload> out) noexcept;

/// Where the version text of a message 6 begins: the byte after the first A0 A2 00 15 06 in the
/// `count` bytes, scanning as the receiver's bytes are consumed (after a mismatch the scan goes
/// on with the next byte, so the mismatching byte is never taken as a new A0). Null when the
/// whole sequence is not within `count`.
const std::uint8_t* FindVersionReply(const std::uint8_t* bytes, std::size_t count) noexcept;

/// Opens `gpsPort` at 4800, switches the receiver to binary, reopens at 38400 and polls the
/// version up to three times; with "231.000.000" or "220.006.000" sets `receiverAccepted`
/// (and `firmware231` for the first) and writes the 21 configuration messages.
void SetUpSirfReceiver(state::ControlState& s, SerialContext& ctx, std::u16string_view portName);

}  // namespace kvora::serial
