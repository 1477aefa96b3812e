#include "platform/ui/message_box.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstddef>

#include "platform/kernel/utf.hpp"

namespace kvora::platform {
namespace {

// A box's text goes out in pieces of this size: no allocation, whatever its length.
constexpr std::size_t kChunkSize = 256;

void WriteAll(int fd, const char* bytes, std::size_t count) {
  while (count > 0) {
    const ssize_t n = ::write(fd, bytes, count);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nowhere to report it
    bytes += n;
    count -= static_cast<std::size_t>(n);
  }
}

void WriteUtf8(int fd, std::u16string_view text) {
  char chunk[kChunkSize];
  while (!text.empty()) {
    const Utf16ToUtf8Progress p = Utf16ToUtf8(text, chunk, sizeof chunk);
    WriteAll(fd, chunk, p.bytesWritten);
    text.remove_prefix(p.unitsRead);
  }
}

}  // namespace

void StderrMessageBoxPresenter::ShowMessageBox(std::u16string_view text,
                                               std::u16string_view caption) {
  WriteUtf8(fd_, caption);
  WriteAll(fd_, ": ", 2);
  WriteUtf8(fd_, text);
  WriteAll(fd_, "\n", 1);
}

MessageBoxPresenter& DefaultMessageBoxPresenter() {
  static StderrMessageBoxPresenter presenter;
  return presenter;
}

}  // namespace kvora::platform
