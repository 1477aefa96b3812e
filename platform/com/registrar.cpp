// Registration scripts: a tokenizer, a recursive-descent parser with a depth limit, and the two
// passes over the hive. The whole script is parsed before the hive is touched, so a malformed
// script changes nothing.
#include "platform/com/registrar.hpp"

#include <cctype>
#include <charconv>

namespace kvora::com {
namespace {

struct Token {
  enum class Kind : std::uint8_t { kWord, kQuoted, kOpen, kClose, kEquals, kEnd };
  Kind kind;
  std::string text;
  std::size_t line;
};

class Tokenizer {
 public:
  explicit Tokenizer(std::string_view text) : text_(text) {}

  bool Tokenize(std::vector<Token>& out, std::string& error) {
    while (true) {
      SkipBlanks();
      if (pos_ >= text_.size()) {
        out.push_back({Token::Kind::kEnd, {}, line_});
        return true;
      }
      const char c = text_[pos_];
      if (const std::size_t length = BracedNameLength(); length > 0) {
        out.push_back({Token::Kind::kWord, std::string(text_.substr(pos_, length)), line_});
        pos_ += length;
      } else if (c == '{' || c == '}' || c == '=') {
        const Token::Kind kind = c == '{'   ? Token::Kind::kOpen
                                 : c == '}' ? Token::Kind::kClose
                                            : Token::Kind::kEquals;
        out.push_back({kind, std::string(1, c), line_});
        ++pos_;
      } else if (c == '\'') {
        std::string quoted;
        ++pos_;
        while (true) {
          if (pos_ >= text_.size() || text_[pos_] == '\n') {
            return Fail(error, "quoted text without closing '");
          }
          if (text_[pos_] == '\'') {
            if (pos_ + 1 < text_.size() && text_[pos_ + 1] == '\'') {
              quoted += '\'';
              pos_ += 2;
              continue;
            }
            ++pos_;
            break;
          }
          quoted += text_[pos_++];
        }
        out.push_back({Token::Kind::kQuoted, std::move(quoted), line_});
      } else {
        const std::size_t start = pos_;
        while (pos_ < text_.size() && !IsBlank(text_[pos_]) && text_[pos_] != '{' &&
               text_[pos_] != '}' && text_[pos_] != '=' && text_[pos_] != '\'') {
          ++pos_;
        }
        out.push_back({Token::Kind::kWord, std::string(text_.substr(start, pos_ - start)), line_});
      }
    }
  }

 private:
  // A name such as a GUID in braces at pos_: '{', hex digits and dashes, '}'. 0 when the brace
  // at pos_ is not one (then it opens a block).
  std::size_t BracedNameLength() const noexcept {
    if (text_[pos_] != '{') return 0;
    std::size_t i = pos_ + 1;
    while (i < text_.size() &&
           (std::isxdigit(static_cast<unsigned char>(text_[i])) != 0 || text_[i] == '-')) {
      ++i;
    }
    if (i == pos_ + 1 || i >= text_.size() || text_[i] != '}') return 0;
    return i + 1 - pos_;
  }
  static bool IsBlank(char c) noexcept {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
  }
  void SkipBlanks() noexcept {
    while (pos_ < text_.size() && IsBlank(text_[pos_])) {
      if (text_[pos_] == '\n') ++line_;
      ++pos_;
    }
  }
  bool Fail(std::string& error, std::string_view what) const {
    error = "line " + std::to_string(line_) + ": " + std::string(what);
    return false;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t line_ = 1;
};

bool SameWord(std::string_view a, std::string_view b) noexcept { return RegistryNameEquals(a, b); }

class Parser {
 public:
  Parser(const std::vector<Token>& tokens, const RegistrarReplacements& replacements)
      : tokens_(tokens), replacements_(replacements) {}

  bool ParseScript(RegistrarScript& script, std::string& error) {
    while (Peek().kind != Token::Kind::kEnd) {
      const Token& root = Next();
      if (root.kind != Token::Kind::kWord) return Fail(error, root, "expected a root key");
      if (!SameWord(root.text, "HKCR") && !SameWord(root.text, "HKEY_CLASSES_ROOT")) {
        return Fail(error, root, "unsupported root key " + root.text + " (only HKCR)");
      }
      if (Next().kind != Token::Kind::kOpen) return Fail(error, Last(), "expected { after HKCR");
      if (!ParseEntries(script.keys, nullptr, 1, error)) return false;
    }
    return true;
  }

 private:
  const Token& Peek() const { return tokens_[pos_]; }
  const Token& Next() {
    const Token& t = tokens_[pos_];
    if (t.kind != Token::Kind::kEnd) ++pos_;
    return t;
  }
  const Token& Last() const { return tokens_[pos_ > 0 ? pos_ - 1 : 0]; }

  static bool Fail(std::string& error, const Token& at, const std::string& what) {
    error = "line " + std::to_string(at.line) + ": " + what;
    return false;
  }

  static bool IsKeyword(const Token& t, std::string_view word) {
    return t.kind == Token::Kind::kWord && SameWord(t.text, word);
  }

  // Replaces %NAME% and %% in a name or value.
  bool Substitute(const Token& t, std::string& out, std::string& error) const {
    out.clear();
    std::size_t pos = 0;
    while (pos < t.text.size()) {
      const std::size_t percent = t.text.find('%', pos);
      if (percent == std::string::npos) {
        out.append(t.text, pos, std::string::npos);
        break;
      }
      out.append(t.text, pos, percent - pos);
      const std::size_t close = t.text.find('%', percent + 1);
      if (close == std::string::npos) return Fail(error, t, "unmatched % in " + t.text);
      const std::string_view name(t.text.data() + percent + 1, close - percent - 1);
      if (name.empty()) {
        out += '%';
      } else {
        bool found = false;
        for (const auto& [key, value] : replacements_) {
          if (SameWord(key, name)) {
            out += value;
            found = true;
            break;
          }
        }
        if (!found) return Fail(error, t, "unknown replacement %" + std::string(name) + "%");
      }
      pos = close + 1;
    }
    return true;
  }

  bool ParseName(std::string& name, std::string& error) {
    const Token& t = Next();
    if (t.kind != Token::Kind::kWord && t.kind != Token::Kind::kQuoted) {
      return Fail(error, t,
                  t.kind == Token::Kind::kEnd ? "unexpected end of script"
                                              : "expected a name, found " + t.text);
    }
    return Substitute(t, name, error);
  }

  // "= type value" after a key name or a val name; the = is already taken.
  bool ParseTypedValue(RegistryValue& value, std::string& error) {
    const Token& type = Next();
    if (type.kind != Token::Kind::kWord) return Fail(error, type, "expected a value type");
    const Token& literal = Next();
    if (literal.kind != Token::Kind::kQuoted && literal.kind != Token::Kind::kWord) {
      return Fail(error, literal, "expected a value after " + type.text);
    }
    std::string text;
    if (!Substitute(literal, text, error)) return false;
    if (SameWord(type.text, "s")) {
      if (literal.kind != Token::Kind::kQuoted) {
        return Fail(error, literal, "a string value must be quoted: " + literal.text);
      }
      if (text.find('\0') != std::string::npos) {
        return Fail(error, literal, "0 character in a value");
      }
      value = RegistryValue::String(std::move(text));
      return true;
    }
    if (SameWord(type.text, "d")) {
      std::uint32_t n = 0;
      const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
      const char* first = text.data() + (hex ? 2 : 0);
      const char* last = text.data() + text.size();
      const auto [end, ec] = std::from_chars(first, last, n, hex ? 16 : 10);
      if (ec != std::errc() || end != last || first == last) {
        return Fail(error, literal, "not a 32-bit number: " + text);
      }
      value = RegistryValue::Dword(n);
      return true;
    }
    return Fail(error, type, "unsupported value type " + type.text + " (s or d)");
  }

  // Entries up to the closing brace of the block; `owner` is the key whose block it is (null
  // directly under the root).
  bool ParseEntries(std::vector<RegistrarKey>& keys, RegistrarKey* owner, std::size_t depth,
                    std::string& error) {
    if (depth > kMaxScriptDepth) return Fail(error, Peek(), "keys nested too deep");
    while (true) {
      const Token& t = Peek();
      if (t.kind == Token::Kind::kEnd) return Fail(error, t, "missing }");
      if (t.kind == Token::Kind::kClose) {
        Next();
        return true;
      }
      if (IsKeyword(t, "val")) {
        Next();
        if (owner == nullptr) return Fail(error, t, "val directly under the root key");
        std::string name;
        if (!ParseName(name, error)) return false;
        if (name.empty() || name.find('\0') != std::string::npos) {
          return Fail(error, Last(), "invalid value name");
        }
        if (Next().kind != Token::Kind::kEquals)
          return Fail(error, Last(), "expected = after val name");
        RegistryValue value;
        if (!ParseTypedValue(value, error)) return false;
        owner->namedValues.emplace_back(std::move(name), std::move(value));
        continue;
      }
      RegistrarKey key;
      while (IsKeyword(Peek(), "NoRemove") || IsKeyword(Peek(), "ForceRemove") ||
             IsKeyword(Peek(), "Delete")) {
        const Token& flag = Next();
        if (key.flag != RegistrarKey::Flag::kNone) {
          return Fail(error, flag, "more than one of NoRemove, ForceRemove, Delete");
        }
        key.flag = SameWord(flag.text, "NoRemove")      ? RegistrarKey::Flag::kNoRemove
                   : SameWord(flag.text, "ForceRemove") ? RegistrarKey::Flag::kForceRemove
                                                        : RegistrarKey::Flag::kDelete;
      }
      if (!ParseName(key.name, error)) return false;
      if (!IsValidKeyName(key.name)) return Fail(error, Last(), "invalid key name " + key.name);
      if (Peek().kind == Token::Kind::kEquals) {
        Next();
        RegistryValue value;
        if (!ParseTypedValue(value, error)) return false;
        key.value = std::move(value);
      }
      if (Peek().kind == Token::Kind::kOpen) {
        Next();
        if (!ParseEntries(key.children, &key, depth + 1, error)) return false;
      }
      keys.push_back(std::move(key));
    }
  }

  const std::vector<Token>& tokens_;
  const RegistrarReplacements& replacements_;
  std::size_t pos_ = 0;
};

std::string Join(const std::string& parent, const std::string& name) {
  return parent.empty() ? name : parent + '\\' + name;
}

void Register(const std::vector<RegistrarKey>& keys, const std::string& parent,
              RegistryHive& hive) {
  for (const RegistrarKey& key : keys) {
    const std::string path = Join(parent, key.name);
    if (key.flag == RegistrarKey::Flag::kDelete) {
      hive.DeleteKey(path);
      continue;
    }
    if (key.flag == RegistrarKey::Flag::kForceRemove) hive.DeleteKey(path);
    hive.CreateKey(path);
    if (key.value) hive.SetValue(path, "", *key.value);
    for (const auto& [name, value] : key.namedValues) hive.SetValue(path, name, value);
    Register(key.children, path, hive);
  }
}

void Unregister(const std::vector<RegistrarKey>& keys, const std::string& parent,
                RegistryHive& hive) {
  for (const RegistrarKey& key : keys) {
    const std::string path = Join(parent, key.name);
    switch (key.flag) {
      case RegistrarKey::Flag::kDelete:
        break;
      case RegistrarKey::Flag::kNoRemove:
        for (const auto& entry : key.namedValues) hive.DeleteValue(path, entry.first);
        Unregister(key.children, path, hive);
        break;
      default:
        hive.DeleteKey(path);
        break;
    }
  }
}

std::string Hex(std::uint32_t n) {
  char digits[9];
  const auto end = std::to_chars(digits, digits + sizeof digits, n, 16).ptr;
  return std::string(digits, static_cast<std::size_t>(end - digits));
}

std::string TypeLibVersionKey(const Guid& libid, std::uint16_t major, std::uint16_t minor) {
  return "TypeLib\\" + FormatGuid(libid) + '\\' + Hex(major) + '.' + Hex(minor);
}

}  // namespace

bool ParseRegistrarScript(std::string_view text, const RegistrarReplacements& replacements,
                          RegistrarScript& script, std::string& error) {
  std::vector<Token> tokens;
  if (!Tokenizer(text).Tokenize(tokens, error)) return false;
  RegistrarScript parsed;
  if (!Parser(tokens, replacements).ParseScript(parsed, error)) return false;
  script = std::move(parsed);
  return true;
}

void ApplyRegistrarScript(const RegistrarScript& script, RegistrarMode mode, RegistryHive& hive) {
  if (mode == RegistrarMode::kRegister) {
    Register(script.keys, std::string(), hive);
  } else {
    Unregister(script.keys, std::string(), hive);
  }
}

HRESULT RunRegistrarScript(std::string_view text, const RegistrarReplacements& replacements,
                           RegistrarMode mode, RegistryHive& hive, std::string* error) {
  RegistrarScript script;
  std::string why;
  if (!ParseRegistrarScript(text, replacements, script, why)) {
    if (error != nullptr) *error = "registration script, " + why;
    return DISP_E_EXCEPTION;
  }
  ApplyRegistrarScript(script, mode, hive);
  return S_OK;
}

HRESULT RunRegistrarScriptOnFile(const std::string& hivePath, std::string_view text,
                                 const RegistrarReplacements& replacements, RegistrarMode mode,
                                 std::string* error) {
  RegistrarScript script;
  std::string why;
  if (!ParseRegistrarScript(text, replacements, script, why)) {
    if (error != nullptr) *error = "registration script, " + why;
    return DISP_E_EXCEPTION;
  }
  const bool ok = UpdateHiveFile(
      hivePath,
      [&](RegistryHive& hive, std::string&) {
        ApplyRegistrarScript(script, mode, hive);
        return true;
      },
      why);
  if (!ok) {
    if (error != nullptr) *error = why;
    return REGDB_E_WRITEREGDB;
  }
  return S_OK;
}

void RegisterTypeLibrary(RegistryHive& hive, const TypeLibDesc& lib, std::string_view path,
                         std::string_view helpDir, LCID lcid, std::uint32_t flags) {
  const std::string key = TypeLibVersionKey(lib.guid, lib.majorVersion, lib.minorVersion);
  hive.DeleteKey(key);
  hive.SetString(key, "", lib.help);
  hive.SetString(key + '\\' + Hex(lcid) + "\\win32", "", path);
  hive.SetString(key + "\\FLAGS", "", std::to_string(flags));
  hive.SetString(key + "\\HELPDIR", "", helpDir);
}

bool UnregisterTypeLibrary(RegistryHive& hive, const Guid& libid, std::uint16_t major,
                           std::uint16_t minor) {
  if (!hive.DeleteKey(TypeLibVersionKey(libid, major, minor))) return false;
  const std::string libKey = "TypeLib\\" + FormatGuid(libid);
  if (hive.SubKeys(libKey).empty()) hive.DeleteKey(libKey);
  return true;
}

std::optional<std::string> LookUpTypeLibrary(const RegistryHive& hive, const Guid& libid,
                                             std::uint16_t major, std::uint16_t minor, LCID lcid) {
  return hive.GetString(TypeLibVersionKey(libid, major, minor) + '\\' + Hex(lcid) + "\\win32", "");
}

}  // namespace kvora::com
