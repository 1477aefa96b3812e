// The echo sounder: "$SDDBT" sentences found in the echo port's bytes, depths corrected for the
// speed of sound, and the echo file's header and sounding lines.
#pragma once

#include "state/control_state.hpp"
#include "state/decoder_services.hpp"

namespace kvora::echo {

/// Scans the `bytesRead` bytes of `echoRxBuffer` for depth sentences; called after each echo read.
void ScanEchoStream(state::ControlState& s, state::DecoderServices& out) noexcept;

/// Handles one sentence: the text after "$SDDBT" up to the carriage return, zero-terminated.
void ParseDepthSentence(state::ControlState& s, state::DecoderServices& out,
                        char* sentence) noexcept;

/// Writes the echo file's three header lines (sound speed, draft in metres, GPS week).
void WriteEchoFileHeader(const state::ControlState& s, state::DecoderServices& out) noexcept;

}  // namespace kvora::echo
