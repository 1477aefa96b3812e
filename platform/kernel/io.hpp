// Results of the platform's input and output calls: failures come back as values, an errno code
// beside the count of bytes actually moved, never as exceptions.
#pragma once

#include <cstddef>
#include <memory>

namespace kvora::platform {

/// Bytes moved by one read, write or append, and why it stopped short (0 when it did not).
struct IoResult {
  std::size_t count = 0;
  int error = 0;  ///< errno value; a call may move some bytes and still report an error

  bool Ok() const noexcept { return error == 0; }
};

/// An object just opened, or the errno value of the failed open (the object is then null).
template <class Object>
struct Opened {
  std::unique_ptr<Object> object;
  int error = 0;

  explicit operator bool() const noexcept { return object != nullptr; }
};

}  // namespace kvora::platform
