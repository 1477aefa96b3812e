// The type library model: constant tables, compiled into the library that serves the types,
// describing libraries, interfaces, their members with dispatch ids, parameters, help strings and
// enumerations. Dispatch (name look-up and Invoke) and the type-information objects read them.
// Names and help strings are UTF-8; names are matched case-insensitively (ASCII letters).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "platform/com/guid.hpp"
#include "platform/com/hresult.hpp"

namespace kvora::com {

inline constexpr DISPID DISPID_UNKNOWN = -1;
inline constexpr DISPID DISPID_VALUE = 0;
inline constexpr DISPID DISPID_PROPERTYPUT = -3;
inline constexpr DISPID MEMBERID_NIL = -1;

/// Invoke flags; a member's kind is one of the first three.
inline constexpr std::uint16_t DISPATCH_METHOD = 0x1;
inline constexpr std::uint16_t DISPATCH_PROPERTYGET = 0x2;
inline constexpr std::uint16_t DISPATCH_PROPERTYPUT = 0x4;
inline constexpr std::uint16_t DISPATCH_PROPERTYPUTREF = 0x8;

enum class InvokeKind : std::uint16_t {
  kMethod = DISPATCH_METHOD,
  kPropertyGet = DISPATCH_PROPERTYGET,
  kPropertyPut = DISPATCH_PROPERTYPUT,
};

/// Parameter types as the type library names them. All integers travel as 32-bit values.
enum class ParamType : std::uint8_t {
  kInt,    ///< "int", VT_INT
  kLong,   ///< "long", VT_I4
  kShort,  ///< "short", VT_I2
  kByte,   ///< "unsigned char", VT_UI1
  kBool,   ///< "VARIANT_BOOL", VT_BOOL
  kBstr,   ///< "BSTR", VT_BSTR
  kEnum,   ///< an enumeration of the library, named by ParamDesc::typeName; passed as VT_I4
};

enum class ParamDir : std::uint8_t {
  kIn,
  kOut,     ///< [out]: the caller passes a by-reference variant
  kRetval,  ///< [out, retval]: not passed; its value is the automation result
};

struct ParamDesc {
  std::string_view name;
  ParamType type;
  ParamDir dir = ParamDir::kIn;
  std::string_view typeName = {};  ///< the enumeration's name, for kEnum
};

struct MemberDesc {
  DISPID id;
  InvokeKind kind;
  std::string_view name;
  std::string_view help;
  std::span<const ParamDesc> params = {};  ///< in declaration order
};

struct EnumValueDesc {
  std::string_view name;
  std::int32_t value;
};

/// Flags of a class's implemented interfaces.
inline constexpr std::int32_t IMPLTYPEFLAG_FDEFAULT = 0x1;
inline constexpr std::int32_t IMPLTYPEFLAG_FSOURCE = 0x2;

struct ImplTypeDesc {
  std::string_view name;  ///< an interface of the same library
  std::int32_t flags;
};

enum class TypeKind : std::uint8_t {
  kDispInterface,  ///< dispatch only (event interfaces)
  kDualInterface,  ///< direct entries and dispatch
  kCoClass,
  kEnum,
};

/// Type flags as the type library keeps them.
inline constexpr std::uint16_t TYPEFLAG_FCANCREATE = 0x2;
inline constexpr std::uint16_t TYPEFLAG_FHIDDEN = 0x10;
inline constexpr std::uint16_t TYPEFLAG_FCONTROL = 0x20;
inline constexpr std::uint16_t TYPEFLAG_FDUAL = 0x40;
inline constexpr std::uint16_t TYPEFLAG_FOLEAUTOMATION = 0x100;
inline constexpr std::uint16_t TYPEFLAG_FDISPATCHABLE = 0x1000;

struct TypeDesc {
  TypeKind kind;
  Guid guid;  ///< null for an enumeration without one
  std::string_view name;
  std::string_view help;
  std::uint16_t flags = 0;
  std::span<const MemberDesc> members = {};      ///< interfaces
  std::span<const ImplTypeDesc> implTypes = {};  ///< classes
  std::span<const EnumValueDesc> values = {};    ///< enumerations
};

struct TypeLibDesc {
  Guid guid;
  std::string_view name;
  std::string_view help;
  std::uint16_t majorVersion;
  std::uint16_t minorVersion;
  LCID lcid;
  std::span<const TypeDesc> types;  ///< in the library's order
};

/// Case-insensitive comparison of a UTF-16 name with a table name (ASCII letters fold).
bool NameEquals(std::u16string_view name, std::string_view tableName) noexcept;

/// The type of the library with this name (case-insensitive), or null.
const TypeDesc* FindType(const TypeLibDesc& lib, std::string_view name) noexcept;
/// The type with this identifier, or null.
const TypeDesc* FindType(const TypeLibDesc& lib, const Guid& guid) noexcept;

}  // namespace kvora::com
