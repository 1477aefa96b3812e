// Handles of ports and files as the control keeps them: 0 for "never opened or failed open",
// all bits set for "closed". Anything else names an open object of the platform layer.
#pragma once

#include <cstdint>

namespace kvora::platform {

using Handle = std::uintptr_t;

/// The value a successful close leaves in a handle member.
inline constexpr Handle kInvalidHandleValue = ~Handle{0};

/// True when the handle names an open object (neither 0 nor the closed value).
constexpr bool IsOpenHandle(Handle h) noexcept { return h != 0 && h != kInvalidHandleValue; }

}  // namespace kvora::platform
