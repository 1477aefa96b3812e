// SiRF binary stream: the start-sequence detector, the frame machine and the message handler.
#pragma once

#include "control/control_state.hpp"
#include "control/decoder_services.hpp"

namespace kvora::gps {

/// Decodes the `bytesRead` bytes of `gpsRxBuffer` (possibly none: an idle poll).
void SirfStream(control::ControlState& s, control::DecoderServices& out) noexcept;

/// Handles the accepted frame whose payload is in `frameBuffer` (identifier 2, 7, 13 or 28).
void SirfMessage(control::ControlState& s, control::DecoderServices& out) noexcept;

}  // namespace kvora::gps
