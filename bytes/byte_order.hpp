// Reading and writing fields of receiver frames and records byte by byte, with the byte order in
// the name: SiRF fields are big-endian, Garmin fields little-endian IEEE 754. Never a struct laid
// over a buffer, so alignment and the host's own order play no part.
#pragma once

#include <bit>
#include <cstdint>

namespace kvora::bytes {

constexpr std::uint16_t ReadBeU16(const std::uint8_t* p) noexcept {
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}
constexpr std::int16_t ReadBeS16(const std::uint8_t* p) noexcept {
  return static_cast<std::int16_t>(ReadBeU16(p));
}
constexpr std::uint32_t ReadBeU32(const std::uint8_t* p) noexcept {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}
constexpr std::int32_t ReadBeS32(const std::uint8_t* p) noexcept {
  return static_cast<std::int32_t>(ReadBeU32(p));
}

constexpr std::uint64_t ReadBeU64(const std::uint8_t* p) noexcept {
  return (std::uint64_t{ReadBeU32(p)} << 32) | std::uint64_t{ReadBeU32(p + 4)};
}
constexpr float ReadBeF32(const std::uint8_t* p) noexcept {
  return std::bit_cast<float>(ReadBeU32(p));
}
constexpr double ReadBeF64(const std::uint8_t* p) noexcept {
  return std::bit_cast<double>(ReadBeU64(p));
}

constexpr std::uint16_t ReadLeU16(const std::uint8_t* p) noexcept {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
constexpr std::int16_t ReadLeS16(const std::uint8_t* p) noexcept {
  return static_cast<std::int16_t>(ReadLeU16(p));
}
constexpr std::uint32_t ReadLeU32(const std::uint8_t* p) noexcept {
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
         (std::uint32_t{p[3]} << 24);
}
constexpr std::int32_t ReadLeS32(const std::uint8_t* p) noexcept {
  return static_cast<std::int32_t>(ReadLeU32(p));
}
constexpr std::uint64_t ReadLeU64(const std::uint8_t* p) noexcept {
  return std::uint64_t{ReadLeU32(p)} | (std::uint64_t{ReadLeU32(p + 4)} << 32);
}
constexpr float ReadLeF32(const std::uint8_t* p) noexcept {
  return std::bit_cast<float>(ReadLeU32(p));
}
constexpr double ReadLeF64(const std::uint8_t* p) noexcept {
  return std::bit_cast<double>(ReadLeU64(p));
}

inline void PutBe16(std::uint8_t* p, std::uint32_t v) noexcept {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
inline void PutBe32(std::uint8_t* p, std::uint32_t v) noexcept {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}
inline void PutBeS16(std::uint8_t* p, std::int32_t v) noexcept {
  PutBe16(p, static_cast<std::uint32_t>(v) & 0xFFFFu);
}
inline void PutBeS32(std::uint8_t* p, std::int32_t v) noexcept {
  PutBe32(p, static_cast<std::uint32_t>(v));
}
inline void PutBeF32(std::uint8_t* p, float v) noexcept {
  PutBe32(p, std::bit_cast<std::uint32_t>(v));
}
inline void PutBeF64(std::uint8_t* p, double v) noexcept {
  const auto bits = std::bit_cast<std::uint64_t>(v);
  PutBe32(p, static_cast<std::uint32_t>(bits >> 32));
  PutBe32(p + 4, static_cast<std::uint32_t>(bits));
}

inline void PutLe16(std::uint8_t* p, std::uint32_t v) noexcept {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
inline void PutLe32(std::uint8_t* p, std::uint32_t v) noexcept {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
  p[2] = static_cast<std::uint8_t>(v >> 16);
  p[3] = static_cast<std::uint8_t>(v >> 24);
}
inline void PutLeS16(std::uint8_t* p, std::int32_t v) noexcept {
  PutLe16(p, static_cast<std::uint32_t>(v) & 0xFFFFu);
}
inline void PutLeS32(std::uint8_t* p, std::int32_t v) noexcept {
  PutLe32(p, static_cast<std::uint32_t>(v));
}
inline void PutLeF32(std::uint8_t* p, float v) noexcept {
  PutLe32(p, std::bit_cast<std::uint32_t>(v));
}
inline void PutLeF64(std::uint8_t* p, double v) noexcept {
  const auto bits = std::bit_cast<std::uint64_t>(v);
  PutLe32(p, static_cast<std::uint32_t>(bits));
  PutLe32(p + 4, static_cast<std::uint32_t>(bits >> 32));
}

}  // namespace kvora::bytes
