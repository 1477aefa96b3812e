// Memory stream.
#include "platform/com/stream.hpp"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

namespace kvora::com {
namespace {

// Keeps a growable byte buffer and one cursor behind IStream. Read, Write and Seek share the
// cursor, which may stand past the end of the data: reading there yields nothing, and writing
// there first extends the buffer. CreateMemoryStream copies the initial bytes up front, so the
// constructor only has to swap them in.
class MemoryStream final : public Object<IStream> {
 public:
  static constexpr bool kAggregatable = false;

  MemoryStream(Module* module, IUnknown* outer, std::vector<std::uint8_t>* bytes) noexcept
      : Object(module, outer) {
    bytes_.swap(*bytes);
  }

  HRESULT Read(void* buffer, std::uint32_t size, std::uint32_t* read) override {
    if (buffer == nullptr && size > 0) return E_POINTER;
    // Past the end the unsigned difference would wrap, so it counts as zero. A short read is still
    // S_OK: with 10 bytes and the cursor at 8, asking for 4 copies and reports 2.
    const std::size_t available = position_ < bytes_.size() ? bytes_.size() - position_ : 0;
    const std::size_t n = std::min<std::size_t>(size, available);
    if (n > 0) std::memcpy(buffer, bytes_.data() + position_, n);
    position_ += n;
    if (read != nullptr) *read = static_cast<std::uint32_t>(n);
    return S_OK;
  }

  HRESULT Write(const void* buffer, std::uint32_t size, std::uint32_t* written) override {
    if (written != nullptr) *written = 0;
    if (buffer == nullptr && size > 0) return E_POINTER;
    // The first test keeps the subtraction in the second from wrapping. A write that would cross
    // the limit is refused whole.
    if (position_ > kMaxMemoryStreamBytes || size > kMaxMemoryStreamBytes - position_) {
      return E_OUTOFMEMORY;
    }
    const std::size_t end = position_ + size;
    try {
      // A gap is filled with zeros: with 4 bytes and the cursor at 10, writing 2 makes 12 bytes,
      // of which 4 to 9 are zero.
      if (end > bytes_.size()) bytes_.resize(end);
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    }
    if (size > 0) std::memcpy(bytes_.data() + position_, buffer, size);
    position_ = end;
    if (written != nullptr) *written = size;
    return S_OK;
  }

  HRESULT Seek(std::int64_t move, std::uint32_t origin, std::uint64_t* newPosition) override {
    std::int64_t base;
    switch (origin) {
      case STREAM_SEEK_SET:
        base = 0;
        break;
      case STREAM_SEEK_CUR:
        base = static_cast<std::int64_t>(position_);
        break;
      case STREAM_SEEK_END:
        base = static_cast<std::int64_t>(bytes_.size());
        break;
      default:
        return E_INVALIDARG;
    }
    // Both terms are at most kMaxMemoryStreamBytes in size or a caller's value; check before
    // adding so that the sum cannot overflow.
    if ((move < 0 && -(move + 1) >= base) ||
        (move > 0 && move > static_cast<std::int64_t>(kMaxMemoryStreamBytes) - base)) {
      // Negating move + 1 avoids overflow at the lowest 64-bit value. From base 5, -5 lands on 0,
      // while -6 gives 5 >= 5 and is refused.
      return E_INVALIDARG;
    }
    position_ = static_cast<std::size_t>(base + move);
    if (newPosition != nullptr) *newPosition = position_;
    return S_OK;
  }

 private:
  std::vector<std::uint8_t> bytes_;
  std::size_t position_ = 0;
};

}  // namespace

HRESULT CreateMemoryStream(Module* module, std::span<const std::uint8_t> initial,
                           IStream** stream) noexcept {
  if (stream == nullptr) return E_POINTER;
  *stream = nullptr;
  if (initial.size() > kMaxMemoryStreamBytes) return E_OUTOFMEMORY;
  std::vector<std::uint8_t> bytes;
  try {
    bytes.assign(initial.begin(), initial.end());
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  void* p = nullptr;
  const HRESULT hr = CreateObject<MemoryStream>(module, nullptr, IID_IStream, &p, &bytes);
  if (Succeeded(hr)) *stream = static_cast<IStream*>(p);
  return hr;
}

}  // namespace kvora::com
