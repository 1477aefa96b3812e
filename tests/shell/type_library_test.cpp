// The compiled type tables against resources/ComKVORAax.idl: both are rendered to the same
// lines (types in library order, flags, members with dispatch ids, parameters with kinds and
// directions) and compared, so that a change to one without the other fails here.
#include "control/shell/type_library.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "control/shell/identifiers.hpp"
#include "tests/shell/idl_reader.hpp"

namespace kvora::control::shell {
namespace {

using test::IdlFile;
using test::IdlType;

std::string Hex(unsigned v) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%X", v);
  return b;
}

std::string ParamTypeName(const com::ParamDesc& p) {
  switch (p.type) {
    case com::ParamType::kInt:
      return "int";
    case com::ParamType::kLong:
      return "long";
    case com::ParamType::kShort:
      return "short";
    case com::ParamType::kByte:
      return "unsigned char";
    case com::ParamType::kBool:
      return "VARIANT_BOOL";
    case com::ParamType::kBstr:
      return "BSTR";
    case com::ParamType::kEnum:
      return std::string(p.typeName);
  }
  return "?";
}

const char* DirName(com::ParamDir d) {
  return d == com::ParamDir::kIn ? "in" : d == com::ParamDir::kOut ? "out" : "out retval";
}

const char* KindName(com::InvokeKind k) {
  return k == com::InvokeKind::kMethod        ? "method"
         : k == com::InvokeKind::kPropertyGet ? "propget"
                                              : "propput";
}

std::vector<std::string> RenderTables(const com::TypeLibDesc& lib) {
  std::vector<std::string> out;
  out.push_back("library " + std::string(lib.name) + " " + com::FormatGuid(lib.guid) + " " +
                std::to_string(lib.majorVersion) + "." + std::to_string(lib.minorVersion) +
                " lcid " + std::to_string(lib.lcid) + " \"" + std::string(lib.help) + "\"");
  for (const com::TypeDesc& t : lib.types) {
    const char* kind = t.kind == com::TypeKind::kDispInterface   ? "dispinterface"
                       : t.kind == com::TypeKind::kDualInterface ? "interface"
                       : t.kind == com::TypeKind::kCoClass       ? "coclass"
                                                                 : "enum";
    out.push_back(std::string(kind) + " " + std::string(t.name) + " " + com::FormatGuid(t.guid) +
                  " flags " + Hex(t.flags) + " \"" + std::string(t.help) + "\"");
    for (const com::MemberDesc& m : t.members) {
      std::string line = "  " + std::to_string(m.id) + " " + KindName(m.kind) + " " +
                         std::string(m.name) + " \"" + std::string(m.help) + "\" (";
      for (std::size_t i = 0; i < m.params.size(); ++i) {
        const com::ParamDesc& p = m.params[i];
        line += (i > 0 ? ", " : "") + ParamTypeName(p) + " " + std::string(p.name) + " " +
                DirName(p.dir);
      }
      out.push_back(line + ")");
    }
    for (const com::ImplTypeDesc& i : t.implTypes) {
      std::string line = "  implements " + std::string(i.name);
      if (i.flags & com::IMPLTYPEFLAG_FDEFAULT) line += " default";
      if (i.flags & com::IMPLTYPEFLAG_FSOURCE) line += " source";
      out.push_back(line);
    }
    for (const com::EnumValueDesc& v : t.values) {
      out.push_back("  " + std::string(v.name) + " = " + std::to_string(v.value));
    }
  }
  return out;
}

std::string Braced(const std::optional<std::string>& uuid) {
  if (!uuid) return com::FormatGuid(com::kNullGuid);
  std::string s = "{" + *uuid + "}";
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The flags an IDL compiler gives each kind of declaration.
unsigned IdlFlags(const IdlType& t) {
  using test::HasAttribute;
  if (t.kind == "interface") {
    return HasAttribute(t.attributes, "dual")
               ? com::TYPEFLAG_FDUAL | com::TYPEFLAG_FOLEAUTOMATION | com::TYPEFLAG_FDISPATCHABLE
               : (HasAttribute(t.attributes, "oleautomation") ? com::TYPEFLAG_FOLEAUTOMATION : 0);
  }
  if (t.kind == "dispinterface") return com::TYPEFLAG_FDISPATCHABLE;
  if (t.kind == "coclass") {
    unsigned f = HasAttribute(t.attributes, "noncreatable") ? 0 : com::TYPEFLAG_FCANCREATE;
    if (HasAttribute(t.attributes, "control")) f |= com::TYPEFLAG_FCONTROL;
    return f;
  }
  return 0;
}

std::vector<std::string> RenderIdl(const IdlFile& idl) {
  using test::AttributeValue;
  using test::HasAttribute;
  std::vector<std::string> out;
  out.push_back("library " + idl.libraryName + " " +
                Braced(AttributeValue(idl.libraryAttributes, "uuid")) + " " +
                AttributeValue(idl.libraryAttributes, "version").value_or("?") + " lcid " +
                AttributeValue(idl.libraryAttributes, "lcid").value_or("0") + " \"" +
                AttributeValue(idl.libraryAttributes, "helpstring").value_or("") + "\"");
  for (const IdlType* t : idl.LibraryOrder()) {
    // A plain (not dual) object interface has no place in our tables: make it show.
    const std::string kind = t->kind == "interface" && !HasAttribute(t->attributes, "dual")
                                 ? "vtable-interface"
                                 : t->kind;
    out.push_back(kind + " " + t->name + " " + Braced(AttributeValue(t->attributes, "uuid")) +
                  " flags " + Hex(IdlFlags(*t)) + " \"" +
                  AttributeValue(t->attributes, "helpstring").value_or("") + "\"");
    for (const test::IdlMember& m : t->members) {
      const char* memberKind = HasAttribute(m.attributes, "propget")   ? "propget"
                               : HasAttribute(m.attributes, "propput") ? "propput"
                                                                       : "method";
      std::string line = "  " + AttributeValue(m.attributes, "id").value_or("?") + " " +
                         memberKind + " " + m.name + " \"" +
                         AttributeValue(m.attributes, "helpstring").value_or("") + "\" (";
      for (std::size_t i = 0; i < m.params.size(); ++i) {
        const test::IdlParam& p = m.params[i];
        const char* dir = HasAttribute(p.attributes, "retval") ? "out retval"
                          : HasAttribute(p.attributes, "out")  ? "out"
                                                               : "in";
        line += (i > 0 ? ", " : "") + p.type + " " + p.name + " " + dir;
      }
      out.push_back(line + ")");
    }
    for (const IdlType::Implemented& i : t->implemented) {
      std::string line = "  implements " + i.name;
      if (HasAttribute(i.attributes, "default")) line += " default";
      if (HasAttribute(i.attributes, "source")) line += " source";
      out.push_back(line);
    }
    for (const auto& [name, value] : t->values) {
      out.push_back("  " + name + " = " + std::to_string(value));
    }
  }
  return out;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(TypeLibrary, TablesDescribeWhatTheIdlDeclares) {
  const std::string text = ReadFile(KVORA_RESOURCES_DIR "/ComKVORAax.idl");
  ASSERT_FALSE(text.empty());
  std::string error;
  const std::optional<IdlFile> idl = test::ReadIdl(text, error);
  ASSERT_TRUE(idl.has_value()) << error;
  EXPECT_EQ(RenderTables(TypeLibrary()), RenderIdl(*idl));
}

TEST(TypeLibrary, InterfaceKeepsItsDispatchIdsInOrder) {
  // The host binds to these numbers; the gaps are part of the interface.
  std::vector<com::DISPID> ids;
  for (const com::MemberDesc& m : InterfaceType().members) ids.push_back(m.id);
  EXPECT_EQ(ids,
            (std::vector<com::DISPID>{2, 4, 6, 8, 10, 10, 11, 12, 13, 14, 15, 16, 17, 19, 20}));
  std::vector<com::DISPID> events;
  for (const com::MemberDesc& m : EventsType().members) events.push_back(m.id);
  EXPECT_EQ(events, (std::vector<com::DISPID>{4, 12, 13}));
}

}  // namespace
}  // namespace kvora::control::shell
