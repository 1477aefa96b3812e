// Naming rule of the launcher: the host application is the file beside the launcher with the
// launcher's name and the extension "vb". Pure string work over caller-owned buffers.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace kvora::launcher {

/// Extension of the host application file, with its dot.
inline constexpr std::string_view kHostExtension = ".vb";

/// Writes into `out` the path of the host application file that belongs to the launcher at
/// `ownPath`, terminated by a 0 byte: the extension of the last path component is replaced by
/// ".vb" (kvora.exe -> kvora.vb), or ".vb" is appended when that component has none (kvora ->
/// kvora.vb). A dot in a folder name, or the leading dot of a hidden file, is no extension.
/// Returns the length written without the 0 byte, or 0 when `ownPath` is empty or names no file
/// (ends with '/', "." or ".."), or when the result and its 0 byte do not fit in `out`; nothing is
/// written beyond `out` in any case.
std::size_t DeriveHostPath(std::string_view ownPath, std::span<char> out) noexcept;

}  // namespace kvora::launcher
