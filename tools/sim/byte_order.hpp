// Field writers for the simulated devices' frames. SiRF fields are big-endian, Garmin fields
// little-endian IEEE 754; the helper's name says which, as the decoders' readers do.
#pragma once

#include <bit>
#include <cstdint>

namespace kvora::sim {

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

inline std::uint32_t ReadBe16(const std::uint8_t* p) noexcept {
  return static_cast<std::uint32_t>(p[0]) << 8 | p[1];
}

inline std::uint32_t ReadLe16(const std::uint8_t* p) noexcept {
  return static_cast<std::uint32_t>(p[1]) << 8 | p[0];
}

}  // namespace kvora::sim
