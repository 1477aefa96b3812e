// The running program's own path, for finding files that lie beside it.
#pragma once

#include <string>

namespace kvora::platform {

/// The absolute path of the running executable (/proc/self/exe); empty when it cannot be read.
std::string OwnExecutablePath();

}  // namespace kvora::platform
