// Garmin binary stream: the start-sequence detector, the packet machine with DLE de-stuffing,
// and the packet handler for packets 51 (position, velocity, time) and 52 (measurements).
#pragma once

#include <cstddef>
#include <cstdint>

#include "state/control_state.hpp"
#include "state/decoder_services.hpp"

namespace kvora::gps {

/// States of the packet machine (`frameState`). 0 to 6 are the machine's own numbers; 7 is ours:
/// a DLE was stored as a data byte, so a DLE that follows is its twin and is dropped.
enum GarminFrameState : std::int32_t {
  kGarminAwaitEndDle = 0,     ///< looking for the DLE of the DLE ETX that ends a packet
  kGarminAwaitEtx = 1,        ///< DLE seen, ETX expected
  kGarminAwaitStartDle = 2,   ///< DLE ETX seen: the next DLE starts a packet
  kGarminAwaitId = 3,         ///< start DLE seen (or 51/52 caught by the detector)
  kGarminAwaitSize = 4,       ///< identifier stored
  kGarminInData = 5,          ///< size stored; data bytes until `dataCount` = `payloadLength`
  kGarminAwaitChecksum = 6,   ///< all data bytes stored
  kGarminInDataAfterDle = 7,  ///< as 5, the last data byte stored was a DLE
};

inline constexpr std::uint8_t kGarminDle = 0x10;
inline constexpr std::uint8_t kGarminEtx = 0x03;
inline constexpr std::uint8_t kGarminPvtId = 0x33;          // packet 51
inline constexpr std::uint8_t kGarminMeasurementId = 0x34;  // packet 52

// Layout of `frameBuffer` while a Garmin packet is read and when GarminPacket runs:
//   [0]                        the identifier
//   [1, 1 + size)              the data, de-stuffed (`dataCount` bytes)
//   [kGarminWireOffset, ...)   the data field as it came from the wire, doubled DLE bytes kept
//                              (`frameLength` - 1 bytes): the raw-data record copies these.
/// The size byte limits the de-stuffed data.
inline constexpr std::size_t kGarminMaxDataLength = 255;
inline constexpr std::size_t kGarminDataOffset = 1;
inline constexpr std::size_t kGarminWireOffset = kGarminDataOffset + kGarminMaxDataLength;
/// Every stored byte takes at most two wire bytes (a DLE and its twin).
inline constexpr std::size_t kGarminMaxWireLength = 2 * kGarminMaxDataLength;
static_assert(kGarminWireOffset + kGarminMaxWireLength <= state::kFrameBufferSize);

/// Packet 51 data: fields up to the days at offset 60.
inline constexpr std::size_t kGarminPvtLength = state::kPvtRecordSize;
/// Packet 52 data: week and the 12 satellite entries of 18 bytes from offset 10.
inline constexpr std::size_t kGarminMeasurementEntries = 12;
inline constexpr std::size_t kGarminMeasurementEntryLength = 18;
inline constexpr std::size_t kGarminMeasurementLength =
    10 + kGarminMeasurementEntries * kGarminMeasurementEntryLength;

/// Decodes the `bytesRead` bytes of `gpsRxBuffer` (possibly none: an idle poll). Each non-empty
/// chunk goes to `out.WriteRawStream` unchanged; the control decides whether a file takes it.
void GarminStream(state::ControlState& s, state::DecoderServices& out) noexcept;

/// Handles the accepted packet in `frameBuffer` (layout above; identifier 51 or 52) with
/// `dataCount` data bytes, `frameLength` - 1 wire bytes, `payloadLength` the size byte and
/// `receivedChecksum` the checksum byte. Packets too short for their fields are ignored.
void GarminPacket(state::ControlState& s, state::DecoderServices& out) noexcept;

}  // namespace kvora::gps
