// A stream over memory, for hosts and tests that save and load an object's persisted state.
#pragma once

#include <cstdint>
#include <span>

#include "platform/com/interfaces.hpp"
#include "platform/com/object.hpp"

namespace kvora::com {

/// Largest memory stream: persisted control state is a few bytes; this keeps a runaway writer
/// from taking the machine's memory.
inline constexpr std::size_t kMaxMemoryStreamBytes = 16 * 1024 * 1024;

/// A new stream holding a copy of `initial`, positioned at its start. Writes past the end grow
/// it up to kMaxMemoryStreamBytes (E_OUTOFMEMORY beyond).
HRESULT CreateMemoryStream(Module* module, std::span<const std::uint8_t> initial,
                           IStream** stream) noexcept;

}  // namespace kvora::com
