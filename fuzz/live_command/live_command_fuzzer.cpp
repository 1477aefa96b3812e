// What the live server takes from the network past the HTTP library: command bodies and the
// listening address. Any bytes must end cleanly; what is accepted must fit the survey file.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "live/requests.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  using Kind = kvora::live::Command::Kind;
  for (const Kind kind : {Kind::kStartFeature, Kind::kEndFeature, Kind::kAttribute}) {
    kvora::live::Command c;
    std::string error;
    if (!kvora::live::ParseCommand(kind, text, c, error)) {
      if (error.empty()) std::abort();  // a refusal always says why
      continue;
    }
    std::string latin1;
    if (!kvora::live::Latin1Text(c.name, 16, latin1) ||
        !kvora::live::Latin1Text(c.value, 16, latin1) || c.heightCm < 0 || c.heightCm > 65535) {
      std::abort();
    }
    if (kind != Kind::kEndFeature && c.name.empty()) std::abort();
  }
  std::string address, error;
  int port = -1;
  if (kvora::live::ParseListen(text, address, port, error) && (port < 0 || port > 65535)) {
    std::abort();
  }
  return 0;
}
