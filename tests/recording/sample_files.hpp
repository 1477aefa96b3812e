// Survey data files and raw-stream files made by the record builders, for the reader's tests,
// the golden file and the fuzz corpus. Payloads carry plausible values of a fix near São Paulo.
#pragma once

#include <bit>
#include <cstdint>
#include <string_view>
#include <vector>

#include "recording/records.hpp"

namespace kvora::recording::samples {

using Bytes = std::vector<std::uint8_t>;

inline void Append(Bytes& out, const Bytes& more) {
  out.insert(out.end(), more.begin(), more.end());
}

inline void PutBe(Bytes& out, std::uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
inline void PutLe(Bytes& out, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
inline void PutLeF32(Bytes& out, float v) { PutLe(out, std::bit_cast<std::uint32_t>(v), 4); }
inline void PutLeF64(Bytes& out, double v) { PutLe(out, std::bit_cast<std::uint64_t>(v), 8); }

inline Bytes Header(std::int32_t interval = 1, std::int32_t altAnt = 150,
                    std::int32_t gravCont = 1) {
  Bytes out(kHeaderRecordLength);
  out.resize(BuildHeaderRecord(out, interval, altAnt, gravCont));
  return out;
}
inline Bytes Feature(std::int32_t acao, std::int32_t contador, std::int32_t altura,
                     std::u16string_view name) {
  Bytes out(kFeatureStartRecordLength);
  out.resize(BuildFeatureRecord(out, acao, contador, altura, name));
  return out;
}
inline Bytes Attribute(std::int32_t contador, std::u16string_view atributo,
                       std::u16string_view valor) {
  Bytes out(kAttributeRecordLength);
  out.resize(BuildAttributeRecord(out, contador, atributo, valor));
  return out;
}

// SiRF payloads, identifier first, big-endian fields.
inline Bytes Message2(std::uint16_t week, std::uint32_t tow100, std::vector<std::uint8_t> sats) {
  Bytes p{kSirfMessage2};
  PutBe(p, static_cast<std::uint32_t>(4010000), 4);   // X, metres
  PutBe(p, static_cast<std::uint32_t>(-4260000), 4);  // Y
  PutBe(p, static_cast<std::uint32_t>(-2530000), 4);  // Z
  PutBe(p, 0, 6);                                     // velocities
  p.push_back(0x04);                                  // mode 1
  p.push_back(6);                                     // HDOP x 5
  p.push_back(0);                                     // mode 2
  PutBe(p, week, 2);
  PutBe(p, tow100, 4);
  p.push_back(static_cast<std::uint8_t>(sats.size()));
  sats.resize(12);
  Append(p, sats);
  return p;  // 41 bytes
}
inline Bytes Message7() {
  Bytes p{kSirfMessage7};
  p.resize(20, 0x11);
  return p;
}
inline Bytes Message28(std::uint8_t channel, std::uint8_t satellite, std::uint8_t cn0) {
  Bytes p{kSirfMessage28, channel};
  PutBe(p, 123456, 4);  // time tag, ms
  p.push_back(satellite);
  PutBe(p, std::bit_cast<std::uint64_t>(345600.0625), 8);  // GPS software time
  PutBe(p, std::bit_cast<std::uint64_t>(21345678.25), 8);  // pseudorange
  PutBe(p, std::bit_cast<std::uint32_t>(1234.5F), 4);      // carrier frequency
  PutBe(p, std::bit_cast<std::uint64_t>(-987654.5), 8);    // carrier phase
  PutBe(p, 5000, 2);                                       // time in track
  p.push_back(0x02);                                       // sync flags
  for (int i = 0; i < 10; ++i) p.push_back(static_cast<std::uint8_t>(cn0 + (i % 3)));
  p.resize(56, 0);
  return p;
}

inline std::uint16_t SirfChecksum(const Bytes& payload) {
  std::uint32_t sum = 0;
  for (const std::uint8_t b : payload) sum += b;
  return static_cast<std::uint16_t>(sum & 0x7FFF);
}
inline Bytes SirfRecord(const Bytes& payload, bool plain) {
  Bytes out(payload.size() + kSirfRecordOverhead);
  out.resize(BuildSirfRecord(out, payload, SirfChecksum(payload), plain));
  return out;
}
/// The frame as the receiver sends it: the plain record.
inline Bytes SirfFrame(const Bytes& payload) { return SirfRecord(payload, true); }

// Garmin data fields, little-endian.
inline Bytes Packet51(double towS, double latRad, double lonRad, float altM) {
  Bytes d;
  PutLeF32(d, altM);
  PutLeF32(d, 3.5F);  // estimated position error
  PutLeF32(d, 2.5F);  // horizontal
  PutLeF32(d, 4.0F);  // vertical
  PutLe(d, 3, 2);     // fix type
  PutLeF64(d, towS);
  PutLeF64(d, latRad);
  PutLeF64(d, lonRad);
  PutLeF32(d, 0.25F);  // east velocity
  PutLeF32(d, -0.5F);  // north
  PutLeF32(d, 0.0F);   // up
  PutLeF32(d, -5.0F);  // ellipsoid above mean sea level
  PutLe(d, 18, 2);     // leap seconds
  PutLe(d, 16, 4);     // days: 16 = 10 hexadecimal, one doubled DLE on the wire
  return d;            // 64 bytes
}
inline Bytes Packet52(std::int16_t week, std::vector<std::pair<std::uint8_t, std::int8_t>> sats) {
  Bytes d(10, 0);
  d[8] = static_cast<std::uint8_t>(week);
  d[9] = static_cast<std::uint8_t>(static_cast<std::uint16_t>(week) >> 8);
  sats.resize(12, {0, -1});
  for (const auto& [snr, number] : sats) {
    Bytes entry(18, 0);
    entry[15] = snr;
    entry[16] = static_cast<std::uint8_t>(number);
    Append(d, entry);
  }
  return d;  // 226 bytes
}

inline Bytes Stuffed(const Bytes& data) {
  Bytes out;
  for (const std::uint8_t b : data) {
    out.push_back(b);
    if (b == kDle) out.push_back(kDle);
  }
  return out;
}
inline std::uint8_t GarminChecksum(std::uint8_t id, const Bytes& data) {
  std::uint32_t sum = id + static_cast<std::uint32_t>(data.size());
  for (const std::uint8_t b : data) sum += b;
  return static_cast<std::uint8_t>(-sum);
}
inline Bytes GarminRecord(std::uint8_t id, const Bytes& data, bool plain) {
  const Bytes wire = Stuffed(data);
  Bytes out(wire.size() + kGarminRecordOverhead);
  out.resize(BuildGarminRecord(out, id, static_cast<std::uint8_t>(data.size()), wire,
                               GarminChecksum(id, data), plain));
  return out;
}
/// The packet as the receiver sends it: size, data and checksum with DLE doubled.
inline Bytes GarminPacket(std::uint8_t id, const Bytes& data) {
  Bytes out{kDle, id};
  Append(out, Stuffed({static_cast<std::uint8_t>(data.size())}));
  Append(out, Stuffed(data));
  Append(out, Stuffed({GarminChecksum(id, data)}));
  out.push_back(kDle);
  out.push_back(kEtx);
  return out;
}

constexpr double kLatRad = -0.41015237421866746;  // -23.5 degrees
constexpr double kLonRad = -0.8115781021773633;   // -46.5 degrees

/// A SiRF survey: header, a feature with an attribute, two blocks, the feature's end, a block.
inline Bytes SirfSurvey(bool plain) {
  Bytes f = Header(1, 150, 0);
  Append(f, Feature(9, 1, 120, u"Poste"));
  Append(f, Attribute(1, u"Material", u"Concreto"));
  for (std::uint32_t second = 345600; second < 345603; ++second) {
    Append(f, SirfRecord(Message2(1234, second * 100, {3, 7, 16, 19}), plain));
    Append(f, SirfRecord(Message28(0, 3, 40), plain));
    Append(f, SirfRecord(Message28(1, 16, 44), plain));
    Append(f, SirfRecord(Message7(), plain));
    if (second == 345601) Append(f, Feature(10, 1, 0, u""));
  }
  return f;
}

inline Bytes GarminTransferRecords() {
  Bytes f = GarminPacket(27, {0x02, 0x00});  // records header: 2 records
  Append(f, GarminPacket(53, {0x01, 0x10, 0x20, 0x30}));
  Append(f, GarminPacket(53, {0x02, 0x40, 0x50, 0x60}));
  f.insert(f.end(), kGarminTransferComplete.begin(), kGarminTransferComplete.end());
  return f;
}

/// A Garmin survey: header, transfer records, transfer complete, blocks of 52 and 51.
inline Bytes GarminSurvey(bool plain) {
  Bytes f = Header(2, 150, 1);
  Append(f, GarminTransferRecords());
  Append(f, Feature(5, 258, 15, u"Ponte São João"));
  for (int second = 100; second < 103; ++second) {
    Append(f, GarminRecord(kGarminPacket52, Packet52(1234, {{42, 3}, {38, 16}, {45, 22}}), plain));
    Append(f,
           GarminRecord(kGarminPacket51, Packet51(second + 0.5, kLatRad, kLonRad, 760.25F), plain));
  }
  Append(f, Attribute(258, u"Estado", u"Bom"));
  Append(f, Feature(6, 258, 0, u""));
  return f;
}

inline Bytes SirfRawStream() {
  Bytes f = Header(1, 150, 0);
  Append(f, {0x33, 0xB0, 0xB3});  // the tail of a frame that began before the recording
  Append(f, SirfFrame(Message2(1234, 34560000, {3, 7})));
  Append(f, SirfFrame(Message28(0, 3, 40)));
  Append(f, SirfFrame({0x0D, 0x00}));  // message 13: on the wire, never in the survey file
  Append(f, SirfFrame(Message7()));
  return f;
}

inline Bytes GarminRawStream() {
  Bytes f = Header(1, 150, 1);
  Append(f, GarminPacket(kGarminPacket52, Packet52(1234, {{42, 3}})));
  Append(f, GarminPacket(kGarminPacket51, Packet51(100.0, kLatRad, kLonRad, 760.25F)));
  Append(f, GarminPacket(kGarminPacket51, Packet51(101.0, kLatRad, kLonRad, 760.5F)));
  return f;
}

}  // namespace kvora::recording::samples
