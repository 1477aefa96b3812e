// The host application's path derived from the launcher's own path.
#include "launcher/host_path.hpp"

#include <algorithm>

namespace kvora::launcher {

std::size_t DeriveHostPath(std::string_view ownPath, std::span<char> out) noexcept {
  if (ownPath.empty() || ownPath.back() == '/') return 0;

  const std::size_t slash = ownPath.rfind('/');
  const std::size_t nameStart = slash == std::string_view::npos ? 0 : slash + 1;
  const std::string_view name = ownPath.substr(nameStart);
  if (name == "." || name == "..") return 0;
  // A dot at the start of the name marks a hidden file, not an extension.
  const std::size_t dot = name.rfind('.');
  const std::size_t stemLength =
      (dot == std::string_view::npos || dot == 0) ? ownPath.size() : nameStart + dot;

  const std::size_t length = stemLength + kHostExtension.size();
  if (length >= out.size()) return 0;
  std::copy_n(ownPath.data(), stemLength, out.data());
  std::copy(kHostExtension.begin(), kHostExtension.end(), out.data() + stemLength);
  out[length] = '\0';
  return length;
}

}  // namespace kvora::launcher
