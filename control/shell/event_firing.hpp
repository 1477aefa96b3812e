// Delivering one event to every sink connected to a connection point: the argument array built
// in reverse order, integers as VT_I4, strings copied afresh for each sink.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/com/connection.hpp"

namespace kvora::control::shell {

/// The widest event, Garmin, has 20 arguments.
inline constexpr std::size_t kMaxEventArguments = 20;

/// One argument of an event: a 32-bit integer, or a zero-terminated UTF-16 string owned by the
/// caller (null for the empty string).
struct EventArgument {
  enum class Kind : std::uint8_t { kInteger, kString };
  Kind kind;
  std::int32_t integer;
  const char16_t* text;

  static constexpr EventArgument Integer(std::int32_t value) noexcept {
    return {Kind::kInteger, value, nullptr};
  }
  static constexpr EventArgument String(const char16_t* value) noexcept {
    return {Kind::kString, 0, value};
  }
};

/// Calls IDispatch::Invoke(id, IID_NULL, 1024, DISPATCH_METHOD) on every sink of `point`: the
/// slot count is taken once, empty slots are skipped, each sink is held by a reference for its
/// call and gets the arguments in reverse order (the first one last). A string is copied for
/// each sink up to its first 0 character (null: a VT_BSTR holding the null, empty, string); a
/// copy that cannot be allocated arrives as VT_ERROR with E_OUTOFMEMORY. Sink failures are
/// ignored. More than kMaxEventArguments arguments fire nothing.
void FireEvent(const com::ConnectionPoint& point, com::DISPID id,
               std::span<const EventArgument> arguments) noexcept;

}  // namespace kvora::control::shell
