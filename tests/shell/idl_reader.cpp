// The IDL reader: a tokenizer (words, numbers, strings, punctuation; // and /* */ comments) and
// a recursive-descent parser over the constructs the control's IDL uses.
#include "tests/shell/idl_reader.hpp"

#include <algorithm>
#include <cctype>
#include <set>

namespace kvora::control::shell::test {
namespace {

// Text becomes a flat list of tokens closed by one kEnd token, and the parser walks that list with
// a single position, looking one token ahead. Each parse method consumes exactly its own construct
// and leaves the position on the token after it. The first mismatch throws a string that carries
// the line, and ParseFile turns it into a false result and an error text. ReadIdl runs both stages
// in order, and LibraryOrder later works on the finished lists without the tokens.
struct Token {
  enum class Kind { kWord, kString, kPunct, kEnd };
  Kind kind;
  std::string text;
  int line;
};

// The cast matters because isalnum is undefined for negative char values. Accepting a dash also
// makes a negative number such as -1 one word.
bool IsWordChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '.' || c == '-';
}

// On success the list ends with kEnd even for empty text, which the parser relies on to stop. On
// failure error is set and out may hold the tokens read so far.
bool Tokenize(const std::string& s, std::vector<Token>& out, std::string& error) {
  int line = 1;
  std::size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (c == '\n') {
      ++line;
      ++i;
    } else if (std::isspace(static_cast<unsigned char>(c)) != 0) {
      ++i;
    } else if (s.compare(i, 2, "//") == 0) {
      while (i < s.size() && s[i] != '\n') ++i;
    } else if (s.compare(i, 2, "/*") == 0) {
      const std::size_t end = s.find("*/", i + 2);
      if (end == std::string::npos) {
        error = "line " + std::to_string(line) + ": unterminated comment";
        return false;
      }
      // The jump below skips the newlines inside the comment, so they are counted here to keep
      // later line numbers right.
      line += static_cast<int>(std::count(s.begin() + static_cast<std::ptrdiff_t>(i),
                                          s.begin() + static_cast<std::ptrdiff_t>(end), '\n'));
      i = end + 2;
    } else if (c == '"') {
      const std::size_t end = s.find('"', i + 1);
      if (end == std::string::npos) {
        error = "line " + std::to_string(line) + ": unterminated string";
        return false;
      }
      // The quotes are dropped: for "ab" at i = 0, end is 3 and the text is the 2 characters from
      // index 1. There are no escapes, so the next quote ends the string.
      out.push_back({Token::Kind::kString, s.substr(i + 1, end - i - 1), line});
      i = end + 1;
    } else if (IsWordChar(c)) {
      // Words take dots and dashes so that uuids and versions are one token.
      const std::size_t start = i;
      while (i < s.size() && IsWordChar(s[i])) ++i;
      out.push_back({Token::Kind::kWord, s.substr(start, i - start), line});
    } else {
      out.push_back({Token::Kind::kPunct, std::string(1, c), line});
      ++i;
    }
  }
  out.push_back({Token::Kind::kEnd, "", line});
  return true;
}

class Parser {
 public:
  // The list must end with a kEnd token, because Peek does no bounds check.
  explicit Parser(std::vector<Token> tokens) : t_(std::move(tokens)) {}

  // Returns false with error set at the first syntax error, and file then keeps whatever was
  // parsed before it. Imports are checked for form but not recorded.
  bool ParseFile(IdlFile& file, std::string& error) {
    try {
      while (!AtEnd()) {
        if (IsWord("import")) {
          Next();
          ExpectKind(Token::Kind::kString);
          Expect(";");
        } else if (IsWord("typedef")) {
          file.outside.push_back(ParseEnum());
        } else {
          // Attributes come before the keyword, so they are read first and then handed to either
          // the library or the type.
          IdlAttributes attributes = ParseAttributes();
          if (IsWord("library")) {
            Next();
            file.libraryAttributes = std::move(attributes);
            file.libraryName = Word();
            ParseLibraryBody(file.inside);
          } else {
            file.outside.push_back(ParseType(std::move(attributes)));
          }
        }
      }
    } catch (const std::string& what) {
      error = what;
      return false;
    }
    return true;
  }

 private:
  const Token& Peek() const { return t_[pos_]; }
  bool AtEnd() const { return Peek().kind == Token::Kind::kEnd; }
  // The position never moves past kEnd. The reference stays valid after the step because the token
  // list is not changed during parsing.
  const Token& Next() {
    const Token& t = t_[pos_];
    if (t.kind != Token::Kind::kEnd) ++pos_;
    return t;
  }
  bool IsWord(const std::string& w) const {
    return Peek().kind == Token::Kind::kWord && Peek().text == w;
  }
  bool IsPunct(const std::string& p) const {
    return Peek().kind == Token::Kind::kPunct && Peek().text == p;
  }
  [[noreturn]] void Fail(const std::string& what) const {
    throw "line " + std::to_string(Peek().line) + ": " + what + " (at '" + Peek().text + "')";
  }
  void Expect(const std::string& p) {
    if (!IsPunct(p)) Fail("expected " + p);
    Next();
  }
  std::string ExpectKind(Token::Kind kind) {
    if (Peek().kind != kind) Fail("unexpected token");
    return Next().text;
  }
  std::string Word() { return ExpectKind(Token::Kind::kWord); }

  // [a, b(x), c("text")] or nothing.
  IdlAttributes ParseAttributes() {
    IdlAttributes out;
    if (!IsPunct("[")) return out;
    Next();
    // At the end of input Word fails on kEnd, so an unclosed list ends in an error and not an
    // endless loop. The other brace and parenthesis loops end the same way.
    while (!IsPunct("]")) {
      std::string name = Word();
      std::string value;
      if (IsPunct("(")) {
        Next();
        // A value is exactly one token, quoted or not. An attribute without parentheses keeps an
        // empty value.
        value = Peek().kind == Token::Kind::kString ? Next().text : Word();
        Expect(")");
      }
      out.emplace_back(std::move(name), std::move(value));
      // The comma is optional, so a trailing one is accepted too.
      if (IsPunct(",")) Next();
    }
    Next();
    return out;
  }

  // typedef enum NAME { A = 0, ... } NAME;
  IdlType ParseEnum() {
    Next();
    if (!IsWord("enum")) Fail("expected enum");
    Next();
    IdlType type;
    type.kind = "enum";
    type.name = Word();
    Expect("{");
    while (!IsPunct("}")) {
      std::string name = Word();
      Expect("=");
      const std::string number = Word();
      // Base 0 lets the prefix choose the radix: 0x10 gives 16, 010 gives 8 and 10 gives 10.
      type.values.emplace_back(std::move(name), std::stoll(number, nullptr, 0));
      if (IsPunct(",")) Next();
    }
    Next();
    if (Word() != type.name) Fail("typedef name differs from the enum's");
    Expect(";");
    return type;
  }

  IdlParam ParseParam() {
    IdlParam p;
    p.attributes = ParseAttributes();
    p.type = Word();
    // At most one star is taken; a second one would fail as the parameter's name.
    if (IsPunct("*")) {
      Next();
      p.pointer = true;
    }
    p.name = Word();
    return p;
  }

  // [attributes] RETURN NAME(params);
  IdlMember ParseMember() {
    IdlMember m;
    m.attributes = ParseAttributes();
    m.returnType = Word();
    m.name = Word();
    Expect("(");
    // A (void) list leaves params empty, the same result as ().
    if (IsWord("void")) {
      Next();
    } else {
      while (!IsPunct(")")) {
        m.params.push_back(ParseParam());
        if (IsPunct(",")) Next();
      }
    }
    Expect(")");
    Expect(";");
    return m;
  }

  // The caller has already read the attributes. Each accepted kind stops at its closing brace,
  // which the shared tail consumes together with the semicolon.
  IdlType ParseType(IdlAttributes attributes) {
    IdlType type;
    type.attributes = std::move(attributes);
    type.kind = Word();
    type.name = Word();
    if (type.kind == "interface") {
      Expect(":");
      type.base = Word();
      Expect("{");
      while (!IsPunct("}")) type.members.push_back(ParseMember());
    } else if (type.kind == "dispinterface") {
      Expect("{");
      while (!IsPunct("}")) {
        // The section labels are skipped and not stored, so entries under either one go into the
        // same members list and must have the form of a method.
        if (IsWord("properties") || IsWord("methods")) {
          Next();
          Expect(":");
          continue;
        }
        type.members.push_back(ParseMember());
      }
    } else if (type.kind == "coclass") {
      Expect("{");
      while (!IsPunct("}")) {
        IdlType::Implemented implemented;
        implemented.attributes = ParseAttributes();
        const std::string kind = Word();
        if (kind != "interface" && kind != "dispinterface") Fail("expected an interface");
        implemented.name = Word();
        Expect(";");
        type.implemented.push_back(std::move(implemented));
      }
    } else {
      Fail("unknown declaration " + type.kind);
    }
    Next();
    Expect(";");
    return type;
  }

  // Enums and types are appended in source order, which LibraryOrder later uses as its starting
  // order. An importlib line is only checked for form.
  void ParseLibraryBody(std::vector<IdlType>& inside) {
    Expect("{");
    while (!IsPunct("}")) {
      if (IsWord("importlib")) {
        Next();
        Expect("(");
        ExpectKind(Token::Kind::kString);
        Expect(")");
        Expect(";");
        continue;
      }
      if (IsWord("typedef")) {
        inside.push_back(ParseEnum());
        continue;
      }
      IdlAttributes attributes = ParseAttributes();
      inside.push_back(ParseType(std::move(attributes)));
    }
    Next();
    Expect(";");
  }

  std::vector<Token> t_;
  std::size_t pos_ = 0;
};

}  // namespace

// Testing for presence and not for text makes a plain flag count, although its value is empty.
bool HasAttribute(const IdlAttributes& attributes, const std::string& name) {
  return AttributeValue(attributes, name).has_value();
}

// The first match wins if a name is repeated, and the value is returned as a copy.
std::optional<std::string> AttributeValue(const IdlAttributes& attributes,
                                          const std::string& name) {
  for (const auto& [key, value] : attributes) {
    if (key == name) return value;
  }
  return std::nullopt;
}

// Lists the library's types in source order, each followed depth first by the outside types it
// needs. If coclass C implements IA and a method of IA takes enum E, both declared outside, the
// result is C, IA, E. The pointers refer to this object's own vectors, so they last only while it
// lives and those vectors stay unchanged.
std::vector<const IdlType*> IdlFile::LibraryOrder() const {
  std::vector<const IdlType*> order;
  std::set<std::string> added;
  auto outsideType = [this](const std::string& name) -> const IdlType* {
    for (const IdlType& t : outside) {
      if (t.name == name) return &t;
    }
    return nullptr;
  };
  // Adds a type, then what it refers to from outside the library.
  auto add = [&](const IdlType& type, auto& self) -> void {
    // Marking the name before following references lists a type once and stops the recursion when
    // an interface takes itself as a parameter.
    if (!added.insert(type.name).second) return;
    order.push_back(&type);
    for (const IdlType::Implemented& i : type.implemented) {
      if (const IdlType* t = outsideType(i.name)) self(*t, self);
    }
    for (const IdlMember& m : type.members) {
      // Only parameter types are followed here; return types and base interfaces do not pull
      // anything in.
      for (const IdlParam& p : m.params) {
        if (const IdlType* t = outsideType(p.type)) self(*t, self);
      }
    }
  };
  // A lambda cannot name itself, so add is passed in as its own argument to allow recursion.
  for (const IdlType& t : inside) add(t, add);
  return order;
}

// Empty text is valid and gives an empty IdlFile. On failure the partly filled file is dropped and
// error says why.
std::optional<IdlFile> ReadIdl(const std::string& text, std::string& error) {
  std::vector<Token> tokens;
  if (!Tokenize(text, tokens, error)) return std::nullopt;
  IdlFile file;
  if (!Parser(std::move(tokens)).ParseFile(file, error)) return std::nullopt;
  return file;
}

}  // namespace kvora::control::shell::test
