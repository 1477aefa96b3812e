// An input file read front to back, more than once, in little memory: a regular file is mapped
// and the pages a reading has passed are given back as it goes, so a week of recording costs
// what a minute does. Anything else (a pipe, a device) is read whole. A file cut shorter by
// another program while it is mapped ends this one (SIGBUS), as with any mapped reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "export/files/input_files.hpp"

namespace kvora::exporting::files {

class MappedInput {
 public:
  MappedInput() = default;
  ~MappedInput();
  MappedInput(const MappedInput&) = delete;
  MappedInput& operator=(const MappedInput&) = delete;

  /// False when `path` cannot be opened or read.
  bool Open(const std::string& path);
  /// A recorded input: a regular file mapped and refused when its first bytes are not what
  /// `rules` wants; standard input ("-"), a pipe or anything else read whole under `rules`
  /// (ReadInput), so that a device or an endless stream is refused. False with one sentence.
  bool Open(const std::string& path, const InputRules& rules, std::string& error);
  std::span<const std::uint8_t> Bytes() const { return bytes_; }
  /// The reading under way looks at nothing before `offset` again: those pages may go. An
  /// offset before the last one starts a new reading.
  void Passed(std::size_t offset);
  /// Every page goes: a reading that looked at the whole file is over.
  void GiveBack();

 private:
  void* map_ = nullptr;
  std::size_t mapped_ = 0;
  std::size_t given_ = 0;  // pages before this offset were given back in this reading
  std::vector<std::uint8_t> whole_;
  std::span<const std::uint8_t> bytes_;
};

}  // namespace kvora::exporting::files
