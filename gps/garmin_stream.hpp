// Garmin binary stream: the start-sequence detector, the packet machine with DLE de-stuffing,
// and the packet handler for packets 51 (position, velocity, time) and 52 (measurements).
#pragma once

#include "control/control_state.hpp"
#include "control/decoder_services.hpp"

namespace kvora::gps {

/// Decodes the `bytesRead` bytes of `gpsRxBuffer` (possibly none: an idle poll).
void GarminStream(control::ControlState& s, control::DecoderServices& out) noexcept;

/// Handles the accepted packet in `frameBuffer` (identifier 51 or 52, then its data).
void GarminPacket(control::ControlState& s, control::DecoderServices& out) noexcept;

}  // namespace kvora::gps
