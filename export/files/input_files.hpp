// The office tools' inputs, read whole but never without a bound: what kvora records is a
// regular file of at most some hundreds of megabytes, so a device (/dev/zero, a serial port
// named by mistake), an endless pipe or bytes that cannot be what was asked for are refused with
// one sentence instead of being read until memory runs out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kvora::exporting::files {

struct InputRules {
  /// "survey data file", "echo file": the sentences name what was wanted.
  std::string what;
  /// Inputs larger than this are refused; a file is refused by its size, before it is read.
  std::size_t maxBytes = 0;
  /// Once this many bytes have come, `looksRight` says whether they can begin the input wanted;
  /// false with the reason, in a few words, in `why`. A shorter input is not judged here: the
  /// reader that gets it says what is missing. Empty: any bytes may be.
  std::size_t firstBytes = 0;
  std::function<bool(std::span<const std::uint8_t> first, std::string& why)> looksRight;
};

/// The largest recording the office tools read: more than a day of a receiver at 38400 baud.
inline constexpr std::size_t kMaxRecordedBytes = std::size_t{1} << 30;

/// A survey data file, raw-stream file or receiver capture: at most kMaxRecordedBytes, and
/// refused at once when its first megabyte holds nothing a receiver or kvora writes (zeros,
/// text, another program's file, an endless stream of them).
InputRules RecordedInputRules();

/// An echo file of at most `maxBytes`, whose three header lines end within its first four
/// kilobytes. The lines themselves are judged by the echo-file parser.
InputRules EchoFileInputRules(std::size_t maxBytes);

/// Reads `path` whole, "-" meaning standard input. False with one sentence in `error` when it
/// cannot be opened or read, is a folder or a device (standard input may be anything), grows
/// past `rules.maxBytes`, begins with bytes `rules.looksRight` refuses, or does not fit in
/// memory.
bool ReadInput(const std::string& path, const InputRules& rules, std::vector<std::uint8_t>& out,
               std::string& error);

/// The same, as text.
bool ReadInputText(const std::string& path, const InputRules& rules, std::string& out,
                   std::string& error);

/// Reads `path` as ReadInput does, a line at a time, holding no more than a line: `line` gets
/// each one without its '\n', or only its first `maxLineBytes` with `cut` set when it is longer.
bool ReadInputLines(const std::string& path, const InputRules& rules, std::size_t maxLineBytes,
                    const std::function<void(std::string_view line, bool cut)>& line,
                    std::string& error);

}  // namespace kvora::exporting::files
