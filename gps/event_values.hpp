// Conversions of the decoders' values into the 32-bit integer arguments of the events.
#pragma once

#include <cstdint>
#include <limits>

namespace kvora::gps {

/// Truncates towards zero into the 32-bit range of the event arguments. A value beyond it is
/// clamped rather than wrapped and a NaN gives 0, where a plain conversion would be undefined;
/// the handheld's ARM conversion saturates alike.
constexpr std::int32_t TruncateToInt32(double v) noexcept {
  if (v != v) return 0;
  if (v >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
  if (v <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(v);
}

}  // namespace kvora::gps
