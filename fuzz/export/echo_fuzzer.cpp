// Feeds arbitrary text to the echo-file reader of kvora-export soundings.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "export/gis/soundings.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kvora::exporting::gis::EchoFile echo;
  std::string error;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  unsigned sum = 0;
  if (kvora::exporting::gis::ParseEchoFile(text, echo, error)) {
    for (const auto& l : echo.lines) sum += static_cast<unsigned>(l.number);
  }
  return static_cast<int>(sum & 0);
}
