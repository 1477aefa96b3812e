// A small reader of the IDL that resources/ComKVORAax.idl is written in: imports, a typedef'd
// enumeration, object interfaces, and a library block with dispinterfaces, coclasses and
// importlib lines. Enough to check the compiled type tables against the file, no more.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kvora::control::shell::test {

/// `[name(argument), flag, ...]`: each attribute's name and its argument text ("" for none);
/// uuid arguments as written, string arguments without their quotes.
using IdlAttributes = std::vector<std::pair<std::string, std::string>>;

bool HasAttribute(const IdlAttributes& attributes, const std::string& name);
std::optional<std::string> AttributeValue(const IdlAttributes& attributes, const std::string& name);

struct IdlParam {
  IdlAttributes attributes;
  std::string type;  ///< "int", "long", "BSTR", an enumeration's name
  bool pointer = false;
  std::string name;
};

struct IdlMember {
  IdlAttributes attributes;
  std::string returnType;
  std::string name;
  std::vector<IdlParam> params;
};

struct IdlType {
  std::string kind;  ///< "enum", "interface", "dispinterface", "coclass"
  IdlAttributes attributes;
  std::string name;
  std::string base;                                          ///< interfaces
  std::vector<IdlMember> members;                            ///< interfaces
  std::vector<std::pair<std::string, std::int64_t>> values;  ///< enumerations
  struct Implemented {
    IdlAttributes attributes;
    std::string name;
  };
  std::vector<Implemented> implemented;  ///< coclasses
};

struct IdlFile {
  std::vector<IdlType> outside;  ///< declared before the library block, in file order
  IdlAttributes libraryAttributes;
  std::string libraryName;
  std::vector<IdlType> inside;  ///< declared in the library block, in file order

  /// The library's types in the order a compiler gives them: the library's own declarations
  /// in order, each followed at once by the types from outside that it refers to first
  /// (implemented interfaces, parameter types), depth first.
  std::vector<const IdlType*> LibraryOrder() const;
};

/// Reads the text; on failure returns nothing with "line N: what" in `error`.
std::optional<IdlFile> ReadIdl(const std::string& text, std::string& error);

}  // namespace kvora::control::shell::test
