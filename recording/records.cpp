// Builders for the records of the survey data file. Every byte is written explicitly, in the
// order of the record layout, so that the code reads like the layout tables in the format notes.
#include "recording/records.hpp"

#include <algorithm>

namespace kvora::recording {

namespace {

constexpr std::uint8_t kControlRecordMark = 0x01;
constexpr std::uint8_t kHeaderType = 0x0C;     // 12
constexpr std::uint8_t kFeatureType = 0x0E;    // 14
constexpr std::uint8_t kAttributeType = 0x10;  // 16
constexpr std::uint8_t kSpace = 0x20;

// Writes the four bytes that open every control record: mark, type, complement, body length.
std::uint8_t* PutControlFrame(std::uint8_t* p, std::uint8_t type, std::size_t total) noexcept {
  *p++ = kControlRecordMark;
  *p++ = type;
  *p++ = static_cast<std::uint8_t>(0xFF - type);
  *p++ = static_cast<std::uint8_t>(total - 6);  // body: after these 4 bytes, before the 00 00
  return p;
}

std::uint8_t* PutText(std::uint8_t* p, std::string_view text) noexcept {
  for (const char c : text) *p++ = static_cast<std::uint8_t>(c);
  return p;
}

// 16-bit fields keep the low 16 bits of the host's 32-bit integer.
std::uint8_t* PutBe16(std::uint8_t* p, std::int32_t value) noexcept {
  const auto v = static_cast<std::uint32_t>(value);
  *p++ = static_cast<std::uint8_t>(v >> 8);
  *p++ = static_cast<std::uint8_t>(v);
  return p;
}

std::uint8_t* PutName(std::uint8_t* p, std::u16string_view name) noexcept {
  NarrowName(name, std::span<std::uint8_t, kNameFieldLength>(p, kNameFieldLength));
  return p + kNameFieldLength;
}

}  // namespace

std::int32_t ApplyIntervalRule(std::int32_t current, std::int32_t requested) noexcept {
  if (requested == 0) return current;
  const bool accepted = std::any_of(kAcceptedIntervals.begin(), kAcceptedIntervals.end(),
                                    [&](std::uint8_t s) { return s == requested; });
  return accepted ? requested : 1;
}

bool IsFeatureStart(std::int32_t acao) noexcept {
  return std::find(kFeatureStartCodes.begin(), kFeatureStartCodes.end(), acao) !=
         kFeatureStartCodes.end();
}

bool IsFeatureEnd(std::int32_t acao) noexcept {
  return std::find(kFeatureEndCodes.begin(), kFeatureEndCodes.end(), acao) !=
         kFeatureEndCodes.end();
}

void NarrowName(std::u16string_view name,
                std::span<std::uint8_t, kNameFieldLength> field) noexcept {
  std::fill(field.begin(), field.end(), kSpace);
  const std::size_t count = std::min(name.size(), kNameFieldLength);
  for (std::size_t i = 0; i < count; ++i) field[i] = static_cast<std::uint8_t>(name[i] & 0xFF);
}

std::size_t BuildHeaderRecord(std::span<std::uint8_t> out, std::int32_t interval,
                              std::int32_t altAnt, std::int32_t gravCont) noexcept {
  if (out.size() < kHeaderRecordLength) return 0;
  std::uint8_t* p = PutControlFrame(out.data(), kHeaderType, kHeaderRecordLength);
  p = PutText(p, "num.serial");  // offset 4
  *p++ = 0x00;
  *p++ = 0x00;
  *p++ = static_cast<std::uint8_t>(interval);  // offset 16, seconds
  p = PutText(p, "PcktDGPS");                  // offset 17
  // Offset 25: the antenna height in tenths, the one field stored low byte first.
  const std::uint32_t altAnt10 = static_cast<std::uint32_t>(altAnt) * 10U;
  *p++ = static_cast<std::uint8_t>(altAnt10);
  *p++ = static_cast<std::uint8_t>(altAnt10 >> 8);
  *p++ = 0x02;
  *p++ = 0x01;
  *p++ = static_cast<std::uint8_t>(gravCont);  // offset 29
  *p++ = 0x00;
  p = PutText(p, "PcktDGPS");  // offset 31
  std::uint8_t* const end = out.data() + kHeaderRecordLength;
  p = std::fill_n(p, (end - 2) - p, kSpace);  // offsets 39 to 149
  *p++ = 0x00;
  *p++ = 0x00;
  return kHeaderRecordLength;
}

std::size_t BuildFeatureRecord(std::span<std::uint8_t> out, std::int32_t acao,
                               std::int32_t contador, std::int32_t altura,
                               std::u16string_view feicao) noexcept {
  const bool start = IsFeatureStart(acao);
  const std::size_t total = start ? kFeatureStartRecordLength : kFeatureOtherRecordLength;
  if (out.size() < total) return 0;
  std::uint8_t* p = PutControlFrame(out.data(), kFeatureType, total);
  *p++ = static_cast<std::uint8_t>(acao);
  p = PutBe16(p, contador);
  if (start) {
    p = PutBe16(p, altura);
    p = PutName(p, feicao);
  }
  *p++ = 0x00;
  *p++ = 0x00;
  return total;
}

std::size_t BuildAttributeRecord(std::span<std::uint8_t> out, std::int32_t contador,
                                 std::u16string_view atributo, std::u16string_view valor) noexcept {
  if (out.size() < kAttributeRecordLength) return 0;
  std::uint8_t* p = PutControlFrame(out.data(), kAttributeType, kAttributeRecordLength);
  *p++ = 0x00;
  p = PutBe16(p, contador);
  *p++ = 0x00;
  *p++ = 0x00;
  p = PutName(p, atributo);
  p = PutName(p, valor);
  *p++ = 0x00;
  *p++ = 0x00;
  return kAttributeRecordLength;
}

std::size_t BuildSirfRecord(std::span<std::uint8_t> out, std::span<const std::uint8_t> payload,
                            std::uint16_t checksum, bool plain) noexcept {
  const std::size_t n = payload.size();
  if (n == 0 || n > kSirfMaxPayloadLength || out.size() < n + kSirfRecordOverhead) return 0;
  std::uint8_t* p = out.data();
  *p++ = 0xA0;
  *p++ = 0xA2;
  *p++ = static_cast<std::uint8_t>(n >> 8);
  *p++ = static_cast<std::uint8_t>(n);
  std::uint8_t* const id = p;
  p = std::copy(payload.begin(), payload.end(), p);
  *p++ = static_cast<std::uint8_t>(checksum >> 8);
  *p++ = static_cast<std::uint8_t>(checksum);
  *p++ = 0xB0;
  *p++ = 0xB3;
  if (!plain) {
    *id = ScrambleId(*id);
    // The n bytes after the identifier: the rest of the payload and the high checksum byte.
    for (std::size_t i = 1; i <= n; ++i) id[i] ^= kScrambleMask;
  }
  return n + kSirfRecordOverhead;
}

std::size_t BuildGarminRecord(std::span<std::uint8_t> out, std::uint8_t id, std::uint8_t sizeByte,
                              std::span<const std::uint8_t> wireData, std::uint8_t checksum,
                              bool plain) noexcept {
  const std::size_t w = wireData.size();
  if (w > kGarminMaxWireDataLength || out.size() < w + kGarminRecordOverhead) return 0;
  std::uint8_t* p = out.data();
  *p++ = kDle;
  *p++ = plain ? id : ScrambleId(id);
  *p++ = sizeByte;
  std::uint8_t* const data = p;
  p = std::copy(wireData.begin(), wireData.end(), p);
  *p++ = kGarminFillerByte;
  *p++ = checksum;
  *p++ = kDle;
  *p++ = kEtx;
  if (!plain) {
    // The w + 1 bytes from offset 3: the data field and the filler byte.
    for (std::size_t i = 0; i <= w; ++i) data[i] ^= kScrambleMask;
  }
  return w + kGarminRecordOverhead;
}

std::size_t GarminPacketLength(std::span<const std::uint8_t> bytes) noexcept {
  // The opening DLE is no data byte: pairs are counted from the identifier on.
  for (std::size_t k = 1; k + 1 < bytes.size(); ++k) {
    if (bytes[k] != kDle) continue;
    if (bytes[k + 1] == kEtx) return k + 2;
    if (bytes[k + 1] == kDle) ++k;  // a doubled DLE stands for one data byte
  }
  return 0;
}

}  // namespace kvora::recording
