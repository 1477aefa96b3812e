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

/// Written after the Garmin transfer records: packet 12 (transfer complete), data 5D 00.
inline constexpr std::array<std::uint8_t, 8> kGarminTransferComplete = {0x10, 0x0C, 0x02, 0x5D,
                                                                        0x00, 0x95, 0x10, 0x03};

/// The seven accepted recording intervals, seconds.
inline constexpr std::array<std::uint8_t, 7> kAcceptedIntervals = {1, 2, 3, 4, 5, 6, 10};

/// The interval rule of `IniciaSerial` and `IniciaArq`: a request of 0 keeps `current`; an
/// accepted value is taken; any other value gives 1.
std::int32_t ApplyIntervalRule(std::int32_t current, std::int32_t requested) noexcept;

/// `Acao` 5, 9, 17 start a feature; 6, 10, 18 end one.
bool IsFeatureStart(std::int32_t acao) noexcept;
bool IsFeatureEnd(std::int32_t acao) noexcept;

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
/// Scrambled unless `plain`.
std::size_t BuildSirfRecord(std::span<std::uint8_t> out, std::span<const std::uint8_t> payload,
                            std::uint16_t checksum, bool plain) noexcept;
/// Garmin raw-data record, 7 + wireData.size() bytes: DLE, id, size byte, the data field as it
/// came from the wire (doubled DLE bytes kept), the filler byte, checksum, DLE ETX.
std::size_t BuildGarminRecord(std::span<std::uint8_t> out, std::uint8_t id, std::uint8_t sizeByte,
                              std::span<const std::uint8_t> wireData, std::uint8_t checksum,
                              bool plain) noexcept;

}  // namespace kvora::recording
