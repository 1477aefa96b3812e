// Plays the input as a recording session (method calls and receiver bytes, see
// tests/writers/writer_session.hpp) and aborts when a file the writers left does not read clean.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "tests/writers/writer_session.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto findings = kvora::writers::Session(std::span<const std::uint8_t>(data, size)).Play();
  for (const auto& f : findings) {
    std::fprintf(stderr, "%s at %zu: %s\n", f.file.c_str(), f.offset, f.text.c_str());
  }
  if (!findings.empty()) std::abort();
  return 0;
}
