// The echo sounder: "$SDDBT" sentences found in the echo port's bytes, depths corrected for the
// speed of sound, and the echo file's header and sounding lines.
#pragma once

#include "control/control_state.hpp"
#include "control/decoder_services.hpp"

namespace kvora::echo {

/// Scans the `bytesRead` bytes of `echoRxBuffer` for depth sentences; called after each echo read.
void ScanEchoStream(control::ControlState& s, control::DecoderServices& out) noexcept;

/// Handles one sentence: the text after "$SDDBT" up to the carriage return, zero-terminated.
void ParseDepthSentence(control::ControlState& s, control::DecoderServices& out,
                        char* sentence) noexcept;

/// Writes the echo file's three header lines (sound speed, draft in metres, GPS week).
void WriteEchoFileHeader(const control::ControlState& s, control::DecoderServices& out) noexcept;

}  // namespace kvora::echo
