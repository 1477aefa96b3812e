// Small parsers of the three wire formats, written apart from the models so that the tests
// check the models' bytes against the protocols, not against the models' own code.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "sim/device_model.hpp"

namespace kvora::sim::test {

using Bytes = std::vector<std::uint8_t>;

/// Runs the model from `fromMs` to `toMs` (inclusive) in steps, as a host's poll would.
inline Bytes Drain(DeviceModel& model, std::int64_t fromMs, std::int64_t toMs,
                   std::int64_t stepMs = 100) {
  Bytes all;
  std::uint8_t buffer[4096];
  for (std::int64_t t = fromMs; t <= toMs; t += stepMs) {
    for (;;) {
      const std::size_t n = model.Produce(t, buffer);
      all.insert(all.end(), buffer, buffer + n);
      if (n < sizeof buffer) break;
    }
  }
  return all;
}

inline void Send(DeviceModel& model, std::string_view text, std::int64_t nowMs) {
  model.Receive(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()),
                                              text.size()),
                nowMs);
}

inline void Send(DeviceModel& model, const Bytes& bytes, std::int64_t nowMs) {
  model.Receive(bytes, nowMs);
}

// ---- SiRF binary -------------------------------------------------------------------------

/// A0 A2, length, payload, 15-bit sum, B0 B3 around `payload`.
inline Bytes SirfFrame(const Bytes& payload) {
  Bytes f = {0xA0, 0xA2, static_cast<std::uint8_t>(payload.size() >> 8),
             static_cast<std::uint8_t>(payload.size())};
  unsigned sum = 0;
  for (const std::uint8_t b : payload) sum += b;
  sum &= 0x7FFF;
  f.insert(f.end(), payload.begin(), payload.end());
  f.push_back(static_cast<std::uint8_t>(sum >> 8));
  f.push_back(static_cast<std::uint8_t>(sum));
  f.push_back(0xB0);
  f.push_back(0xB3);
  return f;
}

struct SirfMessage {
  Bytes payload;
  bool checksumOk = false;
};

struct SirfScan {
  std::vector<SirfMessage> messages;
  std::size_t strayBytes = 0;  ///< bytes outside well-formed frames
};

/// Frames are taken where start, length and end bytes agree; anything else is stray.
inline SirfScan ScanSirf(const Bytes& b) {
  SirfScan scan;
  std::size_t i = 0;
  while (i < b.size()) {
    if (i + 8 <= b.size() && b[i] == 0xA0 && b[i + 1] == 0xA2) {
      const std::size_t len = static_cast<std::size_t>(b[i + 2]) << 8 | b[i + 3];
      if (len >= 1 && len <= 1023 && i + 8 + len <= b.size() && b[i + 6 + len] == 0xB0 &&
          b[i + 7 + len] == 0xB3) {
        SirfMessage m;
        m.payload.assign(b.begin() + static_cast<std::ptrdiff_t>(i + 4),
                         b.begin() + static_cast<std::ptrdiff_t>(i + 4 + len));
        unsigned sum = 0;
        for (const std::uint8_t v : m.payload) sum += v;
        const unsigned sent = static_cast<unsigned>(b[i + 4 + len]) << 8 | b[i + 5 + len];
        m.checksumOk = (sum & 0x7FFF) == sent;
        scan.messages.push_back(std::move(m));
        i += 8 + len;
        continue;
      }
    }
    ++scan.strayBytes;
    ++i;
  }
  return scan;
}

inline std::uint32_t Be16(const Bytes& p, std::size_t at) {
  return static_cast<std::uint32_t>(p.at(at)) << 8 | p.at(at + 1);
}
inline std::int32_t BeS16(const Bytes& p, std::size_t at) {
  return static_cast<std::int16_t>(Be16(p, at));
}
inline std::uint32_t Be32(const Bytes& p, std::size_t at) {
  return Be16(p, at) << 16 | Be16(p, at + 2);
}
inline std::int32_t BeS32(const Bytes& p, std::size_t at) {
  return static_cast<std::int32_t>(Be32(p, at));
}
inline double BeF64(const Bytes& p, std::size_t at, bool halvesExchanged) {
  const std::uint64_t hi = Be32(p, halvesExchanged ? at + 4 : at);
  const std::uint64_t lo = Be32(p, halvesExchanged ? at : at + 4);
  return std::bit_cast<double>(hi << 32 | lo);
}

// ---- Garmin ------------------------------------------------------------------------------

constexpr std::uint8_t kDle = 0x10;
constexpr std::uint8_t kEtx = 0x03;

/// DLE, id, size, data, checksum, DLE, ETX, with DLE stuffing in size, data and checksum.
inline Bytes GarminPacketBytes(std::uint8_t id, const Bytes& data) {
  Bytes f = {kDle, id};
  unsigned sum = id + static_cast<unsigned>(data.size());
  auto put = [&](std::uint8_t v) {
    f.push_back(v);
    if (v == kDle) f.push_back(kDle);
  };
  put(static_cast<std::uint8_t>(data.size()));
  for (const std::uint8_t v : data) {
    put(v);
    sum += v;
  }
  put(static_cast<std::uint8_t>(-static_cast<int>(sum & 0xFF)));
  f.push_back(kDle);
  f.push_back(kEtx);
  return f;
}

struct GarminPacket {
  std::uint8_t id = 0;
  Bytes data;
  bool checksumOk = false;
  int doubledDles = 0;  ///< DLE pairs met inside size, data and checksum
};

struct GarminScan {
  std::vector<GarminPacket> packets;
  std::size_t strayBytes = 0;
};

/// Packets are taken where the stuffing is exact (every DLE inside is doubled) and DLE ETX
/// ends them; anything else is stray.
inline GarminScan ScanGarmin(const Bytes& b) {
  GarminScan scan;
  std::size_t i = 0;
  while (i < b.size()) {
    if (i + 6 <= b.size() && b[i] == kDle && b[i + 1] != kDle && b[i + 1] != kEtx) {
      GarminPacket p;
      p.id = b[i + 1];
      std::size_t j = i + 2;
      bool ok = true;
      auto take = [&](std::uint8_t& v) {
        if (j >= b.size()) return false;
        v = b[j++];
        if (v != kDle) return true;
        if (j >= b.size() || b[j] != kDle) return false;  // a lone DLE inside a packet
        ++j;
        ++p.doubledDles;
        return true;
      };
      std::uint8_t size = 0, v = 0, checksum = 0;
      ok = take(size);
      for (unsigned k = 0; ok && k < size; ++k) {
        ok = take(v);
        p.data.push_back(v);
      }
      ok = ok && take(checksum) && j + 2 <= b.size() && b[j] == kDle && b[j + 1] == kEtx;
      if (ok) {
        unsigned sum = p.id + size + checksum;
        for (const std::uint8_t d : p.data) sum += d;
        p.checksumOk = (sum & 0xFF) == 0;
        scan.packets.push_back(std::move(p));
        i = j + 2;
        continue;
      }
    }
    ++scan.strayBytes;
    ++i;
  }
  return scan;
}

inline std::uint32_t Le16(const Bytes& p, std::size_t at) {
  return static_cast<std::uint32_t>(p.at(at + 1)) << 8 | p.at(at);
}
inline std::int32_t LeS16(const Bytes& p, std::size_t at) {
  return static_cast<std::int16_t>(Le16(p, at));
}
inline std::uint32_t Le32(const Bytes& p, std::size_t at) {
  return Le16(p, at + 2) << 16 | Le16(p, at);
}
inline float LeF32(const Bytes& p, std::size_t at) { return std::bit_cast<float>(Le32(p, at)); }
inline double LeF64(const Bytes& p, std::size_t at) {
  return std::bit_cast<double>(static_cast<std::uint64_t>(Le32(p, at + 4)) << 32 | Le32(p, at));
}

// ---- NMEA --------------------------------------------------------------------------------

struct NmeaLine {
  std::string text;  ///< "$...*hh" without the line end
  bool checksumOk = false;
};

/// Lines ended by CR LF; a line is checked as "$body*hh" with the XOR of the body.
inline std::vector<NmeaLine> ScanNmea(const Bytes& b, std::size_t* strayBytes = nullptr) {
  std::vector<NmeaLine> lines;
  std::size_t stray = 0;
  std::size_t i = 0;
  while (i < b.size()) {
    if (b[i] != '$') {
      ++stray;
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end + 1 < b.size() && !(b[end] == '\r' && b[end + 1] == '\n') && end - i < 100) ++end;
    if (end + 1 >= b.size() || b[end] != '\r') {
      ++stray;
      ++i;
      continue;
    }
    NmeaLine line;
    line.text.assign(b.begin() + static_cast<std::ptrdiff_t>(i),
                     b.begin() + static_cast<std::ptrdiff_t>(end));
    const std::size_t star = line.text.rfind('*');
    if (star != std::string::npos && star + 3 == line.text.size()) {
      unsigned sum = 0;
      for (std::size_t k = 1; k < star; ++k) sum ^= static_cast<unsigned char>(line.text[k]);
      line.checksumOk = std::stoul(line.text.substr(star + 1), nullptr, 16) == sum;
    }
    lines.push_back(std::move(line));
    i = end + 2;
  }
  if (strayBytes != nullptr) *strayBytes = stray;
  return lines;
}

/// Comma-separated fields of an NMEA line, the checksum cut off.
inline std::vector<std::string> NmeaFields(const std::string& line) {
  std::vector<std::string> fields;
  const std::string body = line.substr(0, line.rfind('*'));
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = body.find(',', start);
    fields.push_back(body.substr(start, comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return fields;
}

}  // namespace kvora::sim::test
