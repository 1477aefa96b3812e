// SiRF binary stream: the frame machine and the message handler.
#pragma once

#include "state/control_state.hpp"
#include "state/decoder_services.hpp"

namespace kvora::gps {

/// Decodes the `bytesRead` bytes of `gpsRxBuffer` (possibly none: an idle poll). A frame whose
/// length, checksum and end bytes check out is taken whatever its payload holds; only a frame
/// that fails is searched again for a frame that started inside it.
void SirfStream(state::ControlState& s, state::DecoderServices& out) noexcept;

/// Handles the accepted frame whose payload is in `frameBuffer` (identifier 2, 7, 13 or 28).
void SirfMessage(state::ControlState& s, state::DecoderServices& out) noexcept;

}  // namespace kvora::gps
