// Name matching over the type tables. Names in the tables are ASCII in practice; other
// characters compare exactly after decoding.
#include "platform/com/type_description.hpp"

#include "platform/com/bstr.hpp"

namespace kvora::com {
namespace {

// Looks up types and compares names by folding ASCII letters to upper case and leaving other
// characters exact. NameEquals matches UTF-16 against a UTF-8 table name, and decodes the table
// name only when it holds non-ASCII bytes. The FindType overloads scan the library in order and
// return a pointer into its table.
char16_t FoldAscii(char16_t c) noexcept {
  return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - (u'a' - u'A')) : c;
}

bool IsAscii(std::string_view s) noexcept {
  for (const char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

bool EqualsFolded(std::u16string_view a, std::u16string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (FoldAscii(a[i]) != FoldAscii(b[i])) return false;
  }
  return true;
}

}  // namespace

bool NameEquals(std::u16string_view name, std::string_view tableName) noexcept {
  if (IsAscii(tableName)) {
    // An ASCII byte is one UTF-16 unit, so lengths compare directly and nothing is allocated.
    if (name.size() != tableName.size()) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
      if (FoldAscii(name[i]) != FoldAscii(static_cast<char16_t>(tableName[i]))) return false;
    }
    return true;
  }
  // Decoding may throw, and the function is noexcept; a failure counts as no match.
  try {
    return EqualsFolded(name, Utf8ToUtf16(tableName));
  } catch (...) {
    return false;
  }
}

const TypeDesc* FindType(const TypeLibDesc& lib, std::string_view name) noexcept {
  for (const TypeDesc& type : lib.types) {
    if (type.name.size() != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < name.size() && same; ++i) {
      same = FoldAscii(static_cast<unsigned char>(type.name[i])) ==
             FoldAscii(static_cast<unsigned char>(name[i]));
    }
    if (same) return &type;
  }
  return nullptr;
}

const TypeDesc* FindType(const TypeLibDesc& lib, const Guid& guid) noexcept {
  // Enumerations may carry a null identifier, so a null search would otherwise return the first of
  // those.
  if (IsNullGuid(guid)) return nullptr;
  for (const TypeDesc& type : lib.types) {
    if (type.guid == guid) return &type;
  }
  return nullptr;
}

}  // namespace kvora::com
