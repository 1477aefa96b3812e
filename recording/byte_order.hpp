// Reading fields of receiver frames and records byte by byte, with the byte order in the name:
// SiRF fields are big-endian, Garmin fields little-endian IEEE 754. Never a struct laid over a
// buffer, so alignment and the host's own order play no part.
#pragma once

#include <bit>
#include <cstdint>

namespace kvora::recording {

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

}  // namespace kvora::recording
