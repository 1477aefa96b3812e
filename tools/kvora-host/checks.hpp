// Checks made before a call that the control would only answer with "port in use" or not at
// all: does the port exist, may we open it, is another program holding it; can the file be
// created where it is named. Each failure is one sentence for the user.
#pragma once

#include <optional>
#include <string>

namespace kvora::host {

/// `what` names the device in the sentence ("receiver", "echo sounder").
std::optional<std::string> CheckPort(const std::string& path, const std::string& what);

/// A file the control is to create (and replace) for writing.
std::optional<std::string> CheckWritableFile(const std::string& path);

/// Something other than a regular file at `path` (a FIFO, a device), which the control refuses
/// as it refuses a file it cannot create; nothing when the path is a regular file or absent.
std::optional<std::string> CheckNotRegular(const std::string& path);

}  // namespace kvora::host
