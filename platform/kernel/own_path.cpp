#include "platform/kernel/own_path.hpp"

#include <unistd.h>

#include <vector>

namespace kvora::platform {

std::string OwnExecutablePath() {
  // readlink does not say how long the link is: grow until the answer fits with room to spare.
  for (std::size_t size = 256; size <= 65536; size *= 2) {
    std::vector<char> buffer(size);
    const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) return std::string();
    if (static_cast<std::size_t>(n) < buffer.size()) {
      return std::string(buffer.data(), static_cast<std::size_t>(n));
    }
  }
  return std::string();
}

}  // namespace kvora::platform
