// Builders for every record of the survey data file: the control records (header, feature,
// attribute) and the raw-data records of both receiver families, plain or scrambled.
// Each builder writes into a caller's buffer and returns the bytes written (0 if it has no room).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace kvora::recording {

inline constexpr std::size_t kHeaderRecordLength = 152;
inline constexpr std::size_t kFeatureStartRecordLength = 27;
inline constexpr std::size_t kFeatureOtherRecordLength = 9;
inline constexpr std::size_t kAttributeRecordLength = 43;
inline constexpr std::size_t kNameFieldLength = 16;
/// Bytes a SiRF record adds to its payload: A0 A2, length, checksum, B0 B3.
inline constexpr std::size_t kSirfRecordOverhead = 8;
/// Bytes a Garmin record adds to its wire data: DLE, id, size, filler, checksum, DLE ETX.
inline constexpr std::size_t kGarminRecordOverhead = 7;

/// Longest SiRF payload a record holds: the decoders' frame buffer and the reader's limit.
inline constexpr std::size_t kSirfMaxPayloadLength = 1024;
/// Longest Garmin data field on the wire: 255 data bytes, every one a doubled DLE.
inline constexpr std::size_t kGarminMaxWireDataLength = 510;

inline constexpr std::uint8_t kDle = 0x10;
inline constexpr std::uint8_t kEtx = 0x03;

/// Scrambled form of a raw-data record: the identifier byte is raised by kScrambleOffset
/// (modulo 256) and the scrambled span is combined with kScrambleMask by exclusive or. Both are
/// part of the file format and must never change: files written with them are read for years.
///
/// Why 0x80: every identifier that can stand plain at a record's identifier position is below
/// 0x80 (SiRF 2, 7, 28; Garmin 51, 52; the Garmin transfer replies 27 records header, 53 record,
/// 12 transfer complete, 6 acknowledge, 21 refusal, 10 command data), and their scrambled
/// forms are 0x82, 0x87, 0x9C (SiRF) and 0xB3, 0xB4 (Garmin). None of these is the
/// identifier of a documented Garmin packet, DLE or ETX, so the identifier alone tells plain
/// from scrambled.
inline constexpr std::uint8_t kScrambleOffset = 0x80;
/// Why 0xA5: alternating bits change every data byte visibly, it is neither DLE nor ETX, and
/// its top bit set makes the scrambled high checksum byte of a SiRF record (plain at most 0x7F,
/// the sum being 15 bits) always 0x80 or more, a second sign of the scrambled form.
inline constexpr std::uint8_t kScrambleMask = 0xA5;
/// "The byte without meaning" between the data field and the checksum of a Garmin raw-data
/// record; stored as kGarminFillerByte ^ kScrambleMask (0xA5) in a scrambled record.
inline constexpr std::uint8_t kGarminFillerByte = 0x00;

/// Identifiers of the recorded messages and packets, plain and scrambled.
inline constexpr std::uint8_t kSirfMessage2 = 0x02;    // measured navigation data
inline constexpr std::uint8_t kSirfMessage7 = 0x07;    // clock status data
inline constexpr std::uint8_t kSirfMessage28 = 0x1C;   // navigation library measurement data
inline constexpr std::uint8_t kGarminPacket51 = 0x33;  // position, velocity and time
inline constexpr std::uint8_t kGarminPacket52 = 0x34;  // receiver measurement data

constexpr std::uint8_t ScrambleId(std::uint8_t id) noexcept {
  return static_cast<std::uint8_t>(id + kScrambleOffset);
}
constexpr std::uint8_t UnscrambleId(std::uint8_t id) noexcept {
  return static_cast<std::uint8_t>(id - kScrambleOffset);
}

/// Written after the Garmin transfer records: packet 12 (transfer complete), data 5D 00.
inline constexpr std::array<std::uint8_t, 8> kGarminTransferComplete = {0x10, 0x0C, 0x02, 0x5D,
                                                                        0x00, 0x95, 0x10, 0x03};

/// The seven accepted recording intervals, seconds.
inline constexpr std::array<std::uint8_t, 7> kAcceptedIntervals = {1, 2, 3, 4, 5, 6, 10};

/// The interval rule of `IniciaSerial` and `IniciaArq`: a request of 0 keeps `current`; an
/// accepted value is taken; any other value gives 1.
std::int32_t ApplyIntervalRule(std::int32_t current, std::int32_t requested) noexcept;

/// `Acao` 5, 9, 17 start a feature; 6, 10, 18 end one, each the end of the start before it.
inline constexpr std::array<std::int32_t, 3> kFeatureStartCodes = {5, 9, 17};
inline constexpr std::array<std::int32_t, 3> kFeatureEndCodes = {6, 10, 18};
bool IsFeatureStart(std::int32_t acao) noexcept;
bool IsFeatureEnd(std::int32_t acao) noexcept;
/// The end code that belongs to a start code.
constexpr std::int32_t FeatureEndCode(std::int32_t startCode) noexcept { return startCode + 1; }

/// Fills a 16-byte name field: spaces, then the low byte of each of the first 16 code units.
void NarrowName(std::u16string_view name, std::span<std::uint8_t, kNameFieldLength> field) noexcept;

/// Header record (type 12, 152 bytes).
std::size_t BuildHeaderRecord(std::span<std::uint8_t> out, std::int32_t interval,
                              std::int32_t altAnt, std::int32_t gravCont) noexcept;
/// Feature record (type 14): 27 bytes for a start, 9 otherwise.
std::size_t BuildFeatureRecord(std::span<std::uint8_t> out, std::int32_t acao,
                               std::int32_t contador, std::int32_t altura,
                               std::u16string_view feicao) noexcept;
/// Attribute record (type 16, 43 bytes).
std::size_t BuildAttributeRecord(std::span<std::uint8_t> out, std::int32_t contador,
                                 std::u16string_view atributo, std::u16string_view valor) noexcept;

/// SiRF raw-data record, 8 + payload.size() bytes: A0 A2, length, payload, checksum, B0 B3.
/// Scrambled unless `plain`. Returns 0 for an empty payload or one above kSirfMaxPayloadLength.
std::size_t BuildSirfRecord(std::span<std::uint8_t> out, std::span<const std::uint8_t> payload,
                            std::uint16_t checksum, bool plain) noexcept;
/// Garmin raw-data record, 7 + wireData.size() bytes: DLE, id, size byte, the data field as it
/// came from the wire (doubled DLE bytes kept), the filler byte, checksum, DLE ETX.
/// Scrambled unless `plain`. Returns 0 for wire data above kGarminMaxWireDataLength.
std::size_t BuildGarminRecord(std::span<std::uint8_t> out, std::uint8_t id, std::uint8_t sizeByte,
                              std::span<const std::uint8_t> wireData, std::uint8_t checksum,
                              bool plain) noexcept;

/// A Garmin transfer reply is stored up to the end of its packet, found within this many bytes.
inline constexpr std::size_t kTransferReplySearchLength = 255;

/// Length of the Garmin packet that opens `bytes` (its DLE at offset 0): up to and including the
/// first DLE ETX whose DLE is not the second byte of a doubled pair (10 10). 0 when `bytes`
/// holds no such end. A packet without doubled bytes ends at its first DLE ETX.
std::size_t GarminPacketLength(std::span<const std::uint8_t> bytes) noexcept;

}  // namespace kvora::recording
