// Feeds arbitrary bytes to the dumper as a survey data file and as raw-stream files, listed as
// text and as JSON: every record's fields are formatted, so a read past a message's end shows
// up under AddressSanitizer.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>

#include "dump/dump.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static std::FILE* const sink = std::fopen("/dev/null", "w");
  if (sink == nullptr) return 0;
  const std::span<const std::uint8_t> file(data, size);
  for (const bool rawStream : {false, true}) {
    for (const bool json : {false, true}) {
      kvora::dump::Options o;
      o.rawStream = rawStream;
      o.json = json;
      kvora::dump::DumpBytes(file, o, sink);
    }
  }
  kvora::dump::Options summary;
  summary.summary = true;
  summary.json = true;
  kvora::dump::DumpBytes(file, summary, sink);
  return 0;
}
