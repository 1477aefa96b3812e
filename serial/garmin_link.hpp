// The Garmin receiver's port at 9600 baud and the one dialogue the control holds with it: the
// record transfer that command 93 starts, one reply packet per GarminNextRecord call.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "serial/serial_port.hpp"
#include "state/control_state.hpp"

namespace kvora::serial {

using GarminPacket = std::array<std::uint8_t, 8>;

/// Command data (10): command 93, 16 bits little-endian. Starts the record transfer.
inline constexpr GarminPacket kGarminStartCommand = {0x10, 0x0A, 0x02, 0x5D,
                                                     0x00, 0x97, 0x10, 0x03};
/// Acknowledge (6) of the records header (27).
inline constexpr GarminPacket kGarminRecordsAck = {0x10, 0x06, 0x02, 0x00, 0x1B, 0xDD, 0x10, 0x03};
/// Acknowledge (6) of a record packet (53).
inline constexpr GarminPacket kGarminRecordAck = {0x10, 0x06, 0x02, 0x00, 0x35, 0xC3, 0x10, 0x03};
/// Acknowledge (6) of transfer complete (12).
inline constexpr GarminPacket kGarminEndAck = {0x10, 0x06, 0x02, 0x00, 0x0C, 0xEC, 0x10, 0x03};

/// Packet identifiers at offset 1 of a reply: transfer complete, the records header (its data
/// the record count, 16 bits little-endian) and a record of the transfer.
inline constexpr std::uint8_t kGarminTransferCompleteId = 0x0C;  // 12
inline constexpr std::uint8_t kGarminRecordsHeaderId = 0x1B;     // 27
inline constexpr std::uint8_t kGarminRecordId = 0x35;            // 53

/// A records header carries a 16-bit count, so no transfer holds more records than this; a
/// caller that meets more (a device that babbles without pause) stops asking.
inline constexpr int kGarminMaxTransferRecords = 65535;

/// The longest a record transfer goes on. Each record costs one exchange: up to 0.5 s for the
/// first byte, the packet itself (at most 0.28 s at 9600 baud) and 0.2 s of linger, so a minute
/// holds over sixty of the largest records and some two hundred of ordinary ones, more than a
/// receiver stores.
inline constexpr std::int64_t kGarminTransferLimitMs = 60'000;

/// Time the first phase of an exchange waits for a first byte, seconds.
inline constexpr float kGarminFirstByteSeconds = 0.5f;
/// Interval between two reads that found nothing, milliseconds: the exchange sleeps instead of
/// spinning, and at 9600 baud the driver holds the 10 bytes that arrive meanwhile.
inline constexpr std::int64_t kGarminPollIntervalMs = 10;

struct GarminReply {
  const std::uint8_t* bytes;  ///< the start of `garminReplyBuffer`
  std::size_t received;       ///< bytes this exchange stored (0: the receiver said nothing)
};

/// Clears `receiverAccepted`, opens `gpsPort` at 9600, waits 1.5 s and accepts an open port.
void SetUpGarminReceiver(state::ControlState& s, SerialContext& ctx, std::u16string_view portName);

/// Writes `packet` (when not null), then collects the reply into `garminReplyBuffer`: first
/// until a byte arrives or 0.5 s pass, then as long as bytes keep coming, ending at an empty
/// read once `lingerSeconds` have passed since the first phase ended, or when the buffer is full
/// (the bytes the driver holds beyond it are then dropped).
GarminReply GarminExchange(state::ControlState& s, SerialContext& ctx, const GarminPacket* packet,
                           float lingerSeconds);

/// What one record transfer has seen; its caller makes one per transfer.
struct GarminTransfer {
  bool started = false;
  std::int64_t deadlineMs = 0;  ///< the transfer ends here at the latest
  int announced = -1;           ///< the records header's count; -1 while none came
  int records = 0;              ///< records handed to the caller
};

/// The next record of the transfer, or null when the transfer is over. The first call of a
/// transfer (`garminTransferIdle` set) sends the start command; the call that meets transfer
/// complete acknowledges it. The transfer also ends, with nothing returned, on a reply that is
/// not a record (a device that ignores the command and talks on; a first reply may also be the
/// records header), on a record beyond the count the header announced, on an exchange that
/// receives nothing, and once kGarminTransferLimitMs have passed since the first call.
const std::uint8_t* GarminNextRecord(state::ControlState& s, SerialContext& ctx,
                                     GarminTransfer& transfer);

/// The record count of the first records header within the first `count` bytes of `data`
/// (wire form, DLE doubled in its fields), or -1 when there is none.
int AnnouncedRecordCount(const std::uint8_t* data, std::size_t count) noexcept;

/// The first position within the first `count` bytes of `data` at which the whole pattern lies
/// (a pattern running past `count` is not found there); null when there is none.
const std::uint8_t* FindBytes(const std::uint8_t* data, std::size_t count,
                              const std::uint8_t* pattern, std::size_t patternLength) noexcept;

}  // namespace kvora::serial
