// Builders of SiRF frames and messages for the decoder's tests, and a poll helper that hands
// bytes to SirfStream the way the acquisition timer does.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "gps/sirf_stream.hpp"
#include "state/control_state.hpp"
#include "state/decoder_services.hpp"
#include "tests/support/recording_services.hpp"

namespace kvora::testing {

using Bytes = std::vector<std::uint8_t>;

inline void PutBe16(Bytes& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v >> 8);
  b[at + 1] = static_cast<std::uint8_t>(v);
}
inline void PutBe32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

/// The protocol's checksum: the payload's sum modulo 2^15.
inline std::uint16_t SirfChecksum(std::span<const std::uint8_t> payload) {
  unsigned sum = 0;
  for (std::uint8_t b : payload) sum += b;
  return static_cast<std::uint16_t>(sum & 0x7FFF);
}

/// A0 A2, length, payload, checksum, B0 B3.
inline Bytes SirfFrame(const Bytes& payload) {
  Bytes f(payload.size() + 8);
  f[0] = 0xA0;
  f[1] = 0xA2;
  PutBe16(f, 2, static_cast<std::uint16_t>(payload.size()));
  std::copy(payload.begin(), payload.end(), f.begin() + 4);
  PutBe16(f, f.size() - 4, SirfChecksum(payload));
  f[f.size() - 2] = 0xB0;
  f[f.size() - 1] = 0xB3;
  return f;
}

struct Fix {
  std::int32_t x = 0, y = 0, z = 0;  ///< ECEF metres
  std::uint8_t hdop5 = 0;            ///< HDOP x 5
  std::uint16_t week = 0;
  std::uint32_t towHundredths = 0;
  std::vector<std::uint8_t> satellites;  ///< identifiers used in the fix
};

/// Message 2 as a receiver sends it: 41 bytes, twelve channel slots after the count.
inline Bytes Message2(const Fix& fix) {
  Bytes p(29 + std::max<std::size_t>(12, fix.satellites.size()), 0);
  p[0] = 0x02;
  PutBe32(p, 1, static_cast<std::uint32_t>(fix.x));
  PutBe32(p, 5, static_cast<std::uint32_t>(fix.y));
  PutBe32(p, 9, static_cast<std::uint32_t>(fix.z));
  p[20] = fix.hdop5;
  PutBe16(p, 22, fix.week);
  PutBe32(p, 24, fix.towHundredths);
  p[28] = static_cast<std::uint8_t>(fix.satellites.size());
  std::copy(fix.satellites.begin(), fix.satellites.end(), p.begin() + 29);
  return p;
}

/// Message 7, clock status: 20 bytes; its contents are not read.
inline Bytes Message7() {
  Bytes p(20, 0x11);
  p[0] = 0x07;
  return p;
}

struct Visible {
  std::uint8_t id;
  std::int16_t azimuth, elevation;
};

inline Bytes Message13(const std::vector<Visible>& list) {
  Bytes p(2 + 5 * list.size(), 0);
  p[0] = 0x0D;
  p[1] = static_cast<std::uint8_t>(list.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    p[2 + 5 * i] = list[i].id;
    PutBe16(p, 3 + 5 * i, static_cast<std::uint16_t>(list[i].azimuth));
    PutBe16(p, 5 + 5 * i, static_cast<std::uint16_t>(list[i].elevation));
  }
  return p;
}

/// Message 28, 56 bytes: satellite at 6, the three doubles at 7, 15 and 27 filled with
/// distinct bytes (so that an exchange of halves shows), the ten C/N0 values at 38.
inline Bytes Message28(std::uint8_t satellite, const std::array<std::uint8_t, 10>& cn0) {
  Bytes p(56, 0);
  p[0] = 0x1C;
  p[6] = satellite;
  for (std::size_t k = 0; k < 8; ++k) {
    p[7 + k] = static_cast<std::uint8_t>(0x10 + k);
    p[15 + k] = static_cast<std::uint8_t>(0x20 + k);
    p[27 + k] = static_cast<std::uint8_t>(0x30 + k);
  }
  std::copy(cn0.begin(), cn0.end(), p.begin() + 38);
  return p;
}

inline Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

/// A state record as after Inicia(1) and IniciaSerial with an accepted receiver.
inline std::unique_ptr<state::ControlState> StartedState(std::int32_t interval = 1) {
  auto s = std::make_unique<state::ControlState>();
  s->sensorType = 1;
  s->soundSpeed = 1500;
  state::ResetSignalTable(*s);
  s->recordInterval = interval;
  s->newFix = 1;
  s->gpsActive = 1;
  s->receiverAccepted = 1;
  return s;
}

/// One timer poll: `bytes` (at most a receive buffer's worth) handed to SirfStream.
inline void Poll(state::ControlState& s, state::DecoderServices& out,
                 std::span<const std::uint8_t> bytes) {
  std::copy(bytes.begin(), bytes.end(), s.gpsRxBuffer.begin());
  s.bytesRead = static_cast<std::uint32_t>(bytes.size());
  gps::SirfStream(s, out);
}

/// The bytes in polls of `chunk` bytes each.
inline void Feed(state::ControlState& s, state::DecoderServices& out,
                 std::span<const std::uint8_t> bytes, std::size_t chunk = 384) {
  for (std::size_t at = 0; at < bytes.size(); at += chunk) {
    Poll(s, out, bytes.subspan(at, std::min(chunk, bytes.size() - at)));
  }
}

/// The events of an overdue fix and of a silent port carry no position: every number 0 and an
/// empty SN; only Ping and Prof tell them apart.
inline void ExpectNoPosition(const SirfRecord& r) {
  const state::SirfEvent& e = r.values;
  EXPECT_EQ(e.X, 0);
  EXPECT_EQ(e.Y, 0);
  EXPECT_EQ(e.Z, 0);
  EXPECT_EQ(e.utm_N, 0);
  EXPECT_EQ(e.utm_E, 0);
  EXPECT_EQ(e.PDOP, 0);
  EXPECT_EQ(e.WN, 0);
  EXPECT_EQ(e.TOW, 0);
  EXPECT_EQ(e.NumSat, 0);
  EXPECT_EQ(e.TamArq, 0);
  EXPECT_TRUE(r.sn.empty());
}

}  // namespace kvora::testing
