// Builds Garmin packets as a receiver sends them (DLE stuffing, checksum) and drives GarminStream
// with them, so that a test case shows only the bytes that matter to it.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "gps/garmin_stream.hpp"
#include "recording/records.hpp"
#include "state/control_state.hpp"
#include "tests/support/recording_services.hpp"

namespace kvora::testing {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint8_t kDle = 0x10;
inline constexpr std::uint8_t kEtx = 0x03;

/// The data field as it goes on the wire: every DLE sent twice.
inline Bytes StuffDle(std::span<const std::uint8_t> bytes) {
  Bytes out;
  for (const std::uint8_t b : bytes) {
    out.push_back(b);
    if (b == kDle) out.push_back(kDle);
  }
  return out;
}

/// The first `count` data bytes of a well-formed wire data field, each DLE pair taken as one.
inline Bytes UnstuffDle(std::span<const std::uint8_t> wire, std::size_t count) {
  Bytes out;
  for (std::size_t i = 0; i < wire.size() && out.size() < count; ++i) {
    out.push_back(wire[i]);
    if (wire[i] == kDle) ++i;
  }
  return out;
}

inline std::size_t CountDle(std::span<const std::uint8_t> b) {
  return static_cast<std::size_t>(std::count(b.begin(), b.end(), kDle));
}

/// Two's complement of the sum of identifier, size byte and data, modulo 256.
inline std::uint8_t GarminChecksum(std::uint8_t id, std::uint8_t size,
                                   std::span<const std::uint8_t> data) {
  unsigned sum = id + size;
  for (const std::uint8_t b : data) sum += b;
  return static_cast<std::uint8_t>(-sum & 0xFFu);
}

/// A whole packet: DLE, id, size, data, checksum, DLE ETX; DLE doubled in size, data and
/// checksum as the receiver does. `size` overrides the declared size; `checksumDelta` spoils it.
inline Bytes GarminPacketBytes(std::uint8_t id, std::span<const std::uint8_t> data, int size = -1,
                               int checksumDelta = 0) {
  const auto sizeByte = static_cast<std::uint8_t>(size < 0 ? data.size() : size);
  const auto checksum =
      static_cast<std::uint8_t>(GarminChecksum(id, sizeByte, data) + checksumDelta);
  Bytes out{kDle, id};
  const std::array<std::uint8_t, 1> sizeField{sizeByte};
  for (const auto b : StuffDle(sizeField)) out.push_back(b);
  for (const auto b : StuffDle(data)) out.push_back(b);
  const std::array<std::uint8_t, 1> checksumField{checksum};
  for (const auto b : StuffDle(checksumField)) out.push_back(b);
  out.push_back(kDle);
  out.push_back(kEtx);
  return out;
}

/// The plain raw-data record the decoder should store for a packet (built here by hand, not by
/// the recording library, so that the two are checked against each other).
inline Bytes PlainGarminRecord(std::uint8_t id, std::span<const std::uint8_t> data) {
  const auto size = static_cast<std::uint8_t>(data.size());
  Bytes out{kDle, id, size};
  for (const auto b : StuffDle(data)) out.push_back(b);
  out.push_back(recording::kGarminFillerByte);
  out.push_back(GarminChecksum(id, size, data));
  out.push_back(kDle);
  out.push_back(kEtx);
  return out;
}

template <typename T>
void PutLe(Bytes& data, std::size_t offset, T value) {
  const auto raw = std::bit_cast<std::array<std::uint8_t, sizeof(T)>>(value);
  static_assert(std::endian::native == std::endian::little);
  std::copy(raw.begin(), raw.end(), data.begin() + static_cast<std::ptrdiff_t>(offset));
}

/// Fields of packet 51 (position, velocity and time).
struct Pvt {
  float alt = 0;  ///< m above the ellipsoid
  float epe = 0, eph = 0, epv = 0;
  std::int16_t fix = 3;
  double tow = 0;           ///< s
  double lat = 0, lon = 0;  ///< radians
  float east = 0, north = 0, up = 0;
  float mslHght = 0;
  std::int16_t leapSec = 0;
  std::int32_t days = 0;
};

inline Bytes PvtData(const Pvt& p) {
  Bytes d(64, 0);
  PutLe(d, 0, p.alt);
  PutLe(d, 4, p.epe);
  PutLe(d, 8, p.eph);
  PutLe(d, 12, p.epv);
  PutLe(d, 16, p.fix);
  PutLe(d, 18, p.tow);
  PutLe(d, 26, p.lat);
  PutLe(d, 34, p.lon);
  PutLe(d, 42, p.east);
  PutLe(d, 46, p.north);
  PutLe(d, 50, p.up);
  PutLe(d, 54, p.mslHght);
  PutLe(d, 58, p.leapSec);
  PutLe(d, 60, p.days);
  return d;
}

inline Bytes PvtPacket(const Pvt& p) { return GarminPacketBytes(0x33, PvtData(p)); }

struct Satellite {
  std::uint8_t snr;  ///< dB-Hz
  std::int8_t sat;   ///< satellite number
};

/// Packet 52 data: receiver time, week, 12 entries of 18 bytes. Entries beyond `sats` carry
/// satellite number -1 (no satellite).
inline Bytes MeasurementData(std::int16_t week, std::span<const Satellite> sats = {}) {
  Bytes d(226, 0);
  PutLe(d, 0, 74835.0);
  PutLe(d, 8, week);
  for (std::size_t i = 0; i < 12; ++i) {
    const std::size_t e = 10 + 18 * i;
    const Satellite sat = i < sats.size() ? sats[i] : Satellite{0, -1};
    PutLe(d, e, static_cast<std::uint32_t>(1000 + i));  // cycles
    PutLe(d, e + 4, 2.1e7 + i);                         // pseudorange, m
    d[e + 15] = sat.snr;
    d[e + 16] = static_cast<std::uint8_t>(sat.sat);
    d[e + 17] = 1;  // valid
  }
  return d;
}

inline Bytes MeasurementPacket(std::int16_t week, std::span<const Satellite> sats = {}) {
  return GarminPacketBytes(0x34, MeasurementData(week, sats));
}

inline Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

/// A control after `Inicia`(2) and `IniciaSerial`: interval 1, table reset, counters zero.
struct GarminReceiver {
  std::unique_ptr<state::ControlState> state = std::make_unique<state::ControlState>();
  RecordingServices out;

  GarminReceiver() {
    auto& s = *state;
    s.sensorType = 2;
    s.soundSpeed = 1500;
    s.recordInterval = 1;
    s.gpsActive = 1;
    s.newFix = 1;
    state::ResetSignalTable(s);
  }

  /// One poll of the port with these bytes (possibly none).
  void Poll(std::span<const std::uint8_t> chunk) {
    auto& s = *state;
    const std::size_t n = std::min(chunk.size(), s.gpsRxBuffer.size());
    std::copy_n(chunk.begin(), n, s.gpsRxBuffer.begin());
    s.bytesRead = static_cast<std::uint32_t>(n);
    gps::GarminStream(s, out);
  }

  /// The bytes in polls of at most `chunk` bytes.
  void Feed(std::span<const std::uint8_t> bytes, std::size_t chunk = state::kRxBufferSize) {
    for (std::size_t at = 0; at < bytes.size(); at += chunk)
      Poll(bytes.subspan(at, std::min(chunk, bytes.size() - at)));
  }

  std::vector<GarminRecord> Events() const { return out.Only<GarminRecord>(); }
};

}  // namespace kvora::testing
