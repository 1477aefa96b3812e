// COM string allocation. The block is [byte length, 32 bits][characters][0 character]; the prefix
// is read with memcpy so that no alignment is assumed of the pointer the caller hands back.
#include "platform/com/bstr.hpp"

#include <cstdlib>
#include <cstring>

namespace kvora::com {
namespace {

// Allocates, measures and frees length-prefixed UTF-16 strings and converts between UTF-8 and
// UTF-16. Callers hold a pointer to the characters, and the length and free functions step back
// over the prefix to reach the start of the block. SysAllocStringLen does the allocating for the
// other constructors, so the size limit, failure hook and terminator are handled there. Bstr wraps
// one such pointer, and its moves, Detach and Reset keep a single owner for it.
constexpr std::size_t kPrefixBytes = sizeof(std::uint32_t);

BstrFailureHook gFailureHook = nullptr;

// Needs a non-null pointer to the first character of a block made here; callers test for null
// first.
void* StartOf(BSTR text) noexcept { return reinterpret_cast<unsigned char*>(text) - kPrefixBytes; }

std::uint32_t PrefixOf(BSTR text) noexcept {
  std::uint32_t bytes;
  std::memcpy(&bytes, StartOf(text), sizeof bytes);
  return bytes;
}

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one code point at text[i], advancing i; ill-formed input gives U+FFFD for one byte.
char32_t DecodeUtf8(std::string_view text, std::size_t& i) noexcept {
  // Goes through unsigned char because a plain char may be signed, which would upset the
  // comparisons and shifts.
  const auto byte = [&text](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  if (lead < 0x80) {
    ++i;
    return lead;
  }
  std::size_t extra;
  char32_t cp;
  char32_t minimum;
  if ((lead & 0xE0) == 0xC0) {
    // minimum is the smallest code point that needs this many bytes; it exposes overlong forms
    // such as C0 80, which decodes to 0.
    extra = 1, cp = lead & 0x1F, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    extra = 2, cp = lead & 0x0F, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    extra = 3, cp = lead & 0x07, minimum = 0x10000;
  } else {
    ++i;
    return kReplacement;
  }
  if (i + extra >= text.size()) {  // truncated sequence
    ++i;
    return kReplacement;
  }
  // Each continuation byte adds six bits: E2 82 AC starts at 2, becomes 0x82, then 0x20AC.
  for (std::size_t k = 1; k <= extra; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) {
      // Skips the lead byte alone, so the bytes after it are decoded afresh: E2 41 42 gives
      // U+FFFD, then A and B.
      ++i;
      return kReplacement;
    }
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  // Refuses overlong forms, values past the Unicode range, and surrogates, which are not
  // characters in UTF-8.
  if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return kReplacement;
  }
  i += extra + 1;
  return cp;
}

}  // namespace

BstrFailureHook SetBstrFailureHook(BstrFailureHook hook) noexcept {
  BstrFailureHook previous = gFailureHook;
  gFailureHook = hook;
  return previous;
}

BSTR SysAllocStringLen(const OLECHAR* text, std::uint32_t length) noexcept {
  if (length > kMaxBstrLength) return nullptr;
  // Widened before multiplying. For two characters this is 4 bytes, and the total is 4 + 4 + 2 =
  // 10.
  const std::size_t characterBytes = std::size_t{length} * sizeof(OLECHAR);
  const std::size_t total = kPrefixBytes + characterBytes + sizeof(OLECHAR);
  // The hook sees the full block size, prefix and terminator included, and is asked before malloc.
  if (gFailureHook != nullptr && gFailureHook(total)) return nullptr;
  auto* block = static_cast<unsigned char*>(std::malloc(total));
  if (block == nullptr) return nullptr;
  const auto prefix = static_cast<std::uint32_t>(characterBytes);
  std::memcpy(block, &prefix, sizeof prefix);
  unsigned char* characters = block + kPrefixBytes;
  if (text != nullptr) {
    std::memcpy(characters, text, characterBytes);
  } else {
    // SysAllocStringUtf8 relies on this branch to get a block it then fills in place.
    std::memset(characters, 0, characterBytes);
  }
  std::memset(characters + characterBytes, 0, sizeof(OLECHAR));
  return reinterpret_cast<BSTR>(characters);
}

BSTR SysAllocString(const OLECHAR* text) noexcept {
  if (text == nullptr) return nullptr;
  std::size_t length = 0;
  while (text[length] != 0) {
    // Tested before the increment, so length stays within the limit and the cast below loses
    // nothing.
    if (length == kMaxBstrLength) return nullptr;
    ++length;
  }
  return SysAllocStringLen(text, static_cast<std::uint32_t>(length));
}

BSTR SysAllocStringUtf8(std::string_view text) noexcept {
  // Count first so that the one allocation is the only one that can fail.
  std::size_t units = 0;
  // Code points from 0x10000 up take a surrogate pair. The filling loop decodes the same way, so
  // it writes exactly this many units.
  for (std::size_t i = 0; i < text.size();) units += DecodeUtf8(text, i) >= 0x10000 ? 2 : 1;
  if (units > kMaxBstrLength) return nullptr;
  BSTR out = SysAllocStringLen(nullptr, static_cast<std::uint32_t>(units));
  if (out == nullptr) return nullptr;
  std::size_t k = 0;
  for (std::size_t i = 0; i < text.size();) {
    const char32_t cp = DecodeUtf8(text, i);
    if (cp >= 0x10000) {
      // Splits the 20 bits above 0x10000 into two halves: U+1F600 leaves 0xF600, giving D83D and
      // DE00.
      out[k++] = static_cast<OLECHAR>(0xD800 + ((cp - 0x10000) >> 10));
      out[k++] = static_cast<OLECHAR>(0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
      out[k++] = static_cast<OLECHAR>(cp);
    }
  }
  return out;
}

void SysFreeString(BSTR text) noexcept {
  // Frees from the prefix, the address malloc returned, not from the character pointer.
  if (text != nullptr) std::free(StartOf(text));
}

std::uint32_t SysStringByteLen(BSTR text) noexcept { return text == nullptr ? 0 : PrefixOf(text); }

std::uint32_t SysStringLen(BSTR text) noexcept {
  return SysStringByteLen(text) / static_cast<std::uint32_t>(sizeof(OLECHAR));
}

std::u16string_view BstrView(BSTR text) noexcept {
  if (text == nullptr) return {};
  return std::u16string_view(text, SysStringLen(text));
}

std::u16string Utf8ToUtf16(std::string_view text) {
  std::u16string out;
  // Enough for the whole result: no sequence yields more UTF-16 units than it has bytes.
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const char32_t cp = DecodeUtf8(text, i);
    if (cp >= 0x10000) {
      out += static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
      out += static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
  }
  return out;
}

std::string Utf16ToUtf8(std::u16string_view text) {
  std::string out;
  // Only a starting size, as one unit can need up to three bytes.
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t cp = text[i];
    // A high surrogate counts as half of a pair only when a low one follows; the bounds test comes
    // before the look ahead.
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      // Undoes the split: D83D DE00 gives 0xF400 + 0x200 + 0x10000 = 0x1F600. The extra increment
      // then skips the low half.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = kReplacement;  // an unpaired surrogate
    }
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      // For U+1F600 the four bytes are F0 9F 98 80.
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  return out;
}

// The size is tested before the cast to 32 bits, which would otherwise wrap a huge length to a
// small one.
Bstr::Bstr(std::u16string_view text) noexcept
    : text_(text.size() > kMaxBstrLength
                ? nullptr
                : SysAllocStringLen(text.data(), static_cast<std::uint32_t>(text.size()))) {}

Bstr Bstr::FromUtf8(std::string_view text) noexcept { return Adopt(SysAllocStringUtf8(text)); }

Bstr Bstr::Adopt(BSTR text) noexcept {
  Bstr b;
  b.text_ = text;
  return b;
}

// Detach leaves the source null, so only the new owner frees the string.
Bstr::Bstr(Bstr&& other) noexcept : text_(other.Detach()) {}

Bstr& Bstr::operator=(Bstr&& other) noexcept {
  // Without this test a self-move would free the string and end up null.
  if (this != &other) {
    Reset();
    text_ = other.Detach();
  }
  return *this;
}

Bstr::~Bstr() { Reset(); }

// The slot is null when handed out, so a callee can overwrite it without leaking the old string.
BSTR* Bstr::Put() noexcept {
  Reset();
  return &text_;
}

// The caller takes over the string and must release it with SysFreeString.
BSTR Bstr::Detach() noexcept {
  BSTR t = text_;
  text_ = nullptr;
  return t;
}

void Bstr::Reset() noexcept {
  SysFreeString(text_);
  // Cleared so that a second Reset, or the destructor, doesn't free the block again.
  text_ = nullptr;
}

}  // namespace kvora::com
