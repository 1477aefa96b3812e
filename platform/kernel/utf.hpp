// UTF-16 <-> UTF-8. The host speaks UTF-16 (COM strings, device and file names); the system
// speaks UTF-8. Ill-formed input (an unpaired surrogate, a stray or overlong UTF-8 byte) becomes
// U+FFFD, never a crash or an overrun.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kvora::platform {

std::string Utf16ToUtf8(std::u16string_view text);
std::u16string Utf8ToUtf16(std::string_view text);

/// What one bounded conversion step did.
struct Utf16ToUtf8Progress {
  std::size_t unitsRead;     ///< UTF-16 code units consumed
  std::size_t bytesWritten;  ///< UTF-8 bytes stored
};

/// Converts as much of `text` as fits whole into `out` (never half a character) without
/// allocating; call again with the rest to go on.
Utf16ToUtf8Progress Utf16ToUtf8(std::u16string_view text, char* out, std::size_t room) noexcept;

}  // namespace kvora::platform
