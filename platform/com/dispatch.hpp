// Table-driven dispatch: name look-up and Invoke over the type library model, and the
// type-information objects that serve the same tables.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "platform/com/interfaces.hpp"
#include "platform/com/object.hpp"
#include "platform/com/type_description.hpp"

namespace kvora::com {

/// Most parameters a member may declare: the widest event has 20.
inline constexpr std::size_t kMaxDispatchParams = 32;

/// The arguments of one call, checked against the member's table and converted; indexes are
/// parameter positions in declaration order.
class DispatchArgs {
 public:
  const MemberDesc& Member() const noexcept { return *member_; }
  std::size_t Count() const noexcept { return count_; }

  /// An integer-kind in-parameter (int, long, short, byte, enumeration) as 32 bits; a Boolean as
  /// -1 or 0.
  std::int32_t Int(std::size_t index) const noexcept { return slots_[index].value; }
  bool Bool(std::size_t index) const noexcept { return slots_[index].value != 0; }
  /// A string in-parameter, borrowed from the caller for the call; null is the empty string.
  BSTR String(std::size_t index) const noexcept { return slots_[index].text; }
  /// Where an [out] or [out, retval] integer goes; holds 0 when the call begins.
  std::int32_t* Out(std::size_t index) noexcept { return slots_[index].out; }
  /// The caller's exception record, or null; fill it in when returning DISP_E_EXCEPTION.
  EXCEPINFO* Exception() const noexcept { return exception_; }

 private:
  friend HRESULT InvokeFromTable(const TypeDesc&, DISPID, const IID&, std::uint16_t, DISPPARAMS*,
                                 VARIANT*, EXCEPINFO*, std::uint32_t*,
                                 HRESULT (*)(void*, const MemberDesc&, DispatchArgs&),
                                 void*) noexcept;
  struct Slot {
    std::int32_t value = 0;
    BSTR text = nullptr;
    std::int32_t* out = nullptr;
    VARIANT* outVariant = nullptr;  // a by-reference variant to fill after the call
  };
  const MemberDesc* member_ = nullptr;
  std::size_t count_ = 0;
  EXCEPINFO* exception_ = nullptr;
  Slot slots_[kMaxDispatchParams];
};

/// GetIDsOfNames over a table: names[0] is a member, the others its parameters (their ids are
/// their positions). Case-insensitive. Every unknown name gets DISPID_UNKNOWN and the result is
/// DISP_E_UNKNOWNNAME; the known ones are filled in all the same.
HRESULT GetIDsOfNamesFromTable(const TypeDesc& type, const OLECHAR* const* names,
                               std::uint32_t count, DISPID* ids) noexcept;

/// The member with this id whose kind the flags allow: a write for DISPATCH_PROPERTYPUT, else a
/// method for DISPATCH_METHOD, else (or when no method has the id) a read for
/// DISPATCH_PROPERTYGET. Null when there is none.
const MemberDesc* FindMember(const TypeDesc& type, DISPID id, std::uint16_t flags) noexcept;

/// Invoke over a table. Checks, in this order, and fails with:
/// - `iid` not IID_NULL: DISP_E_UNKNOWNINTERFACE; `params` null or inconsistent: E_INVALIDARG;
/// - no member for `id` and `flags`: DISP_E_MEMBERNOTFOUND;
/// - argument count other than the member's in and [out] parameters: DISP_E_BADPARAMCOUNT;
/// - a named argument that is not a parameter of the member (DISPID_PROPERTYPUT names the value
///   of a property write, which may also come positionally): DISP_E_PARAMNOTFOUND;
/// - an argument marked missing (VT_ERROR, DISP_E_PARAMNOTFOUND): DISP_E_PARAMNOTOPTIONAL;
/// - an argument of the wrong type: DISP_E_TYPEMISMATCH; too large for a short or byte
///   parameter: DISP_E_OVERFLOW.
/// For the argument failures `*argError` is the argument's index in rgvarg. Integer parameters
/// take VT_I4, VT_INT, VT_I2, VT_UI1, VT_BOOL (as -1/0), the other integer kinds and VT_EMPTY
/// (as 0), directly or by reference; strings take VT_BSTR directly or by reference. An [out]
/// parameter takes VT_BYREF|VT_I4, VT_BYREF|VT_INT or VT_BYREF|VT_VARIANT. Then `call` runs;
/// when it succeeds, a retval parameter becomes `*result` (integers as VT_I4, short VT_I2,
/// byte VT_UI1, Boolean VT_BOOL), and `*result` is VT_EMPTY for members without one. Only
/// integer-kind parameters may be [out] (E_NOTIMPL otherwise). The call's status is returned.
HRESULT InvokeFromTable(const TypeDesc& type, DISPID id, const IID& iid, std::uint16_t flags,
                        DISPPARAMS* params, VARIANT* result, EXCEPINFO* exception,
                        std::uint32_t* argError,
                        HRESULT (*call)(void* context, const MemberDesc& member,
                                        DispatchArgs& args),
                        void* context) noexcept;

template <class F>
HRESULT InvokeFromTable(const TypeDesc& type, DISPID id, const IID& iid, std::uint16_t flags,
                        DISPPARAMS* params, VARIANT* result, EXCEPINFO* exception,
                        std::uint32_t* argError, F&& call) noexcept {
  using Callable = std::remove_reference_t<F>;
  return InvokeFromTable(
      type, id, iid, flags, params, result, exception, argError,
      [](void* context, const MemberDesc& member, DispatchArgs& args) -> HRESULT {
        return (*static_cast<Callable*>(context))(member, args);
      },
      const_cast<void*>(static_cast<const void*>(&call)));
}

/// A type library object serving `desc`, which must outlive it (a constant table).
HRESULT CreateTypeLib(Module* module, const TypeLibDesc& desc, ITypeLib** lib) noexcept;

/// Type information of the type with this identifier in `lib`; TYPE_E_ELEMENTNOTFOUND if none.
HRESULT CreateTypeInfo(Module* module, const TypeLibDesc& lib, const Guid& guid,
                       ITypeInfo** info) noexcept;

/// What an object's four IDispatch methods forward to, for one interface of a library. Invoke
/// maps each member to the C++ call:
///
///   return table.Invoke(id, iid, flags, params, result, exception, argError,
///                       [this](const MemberDesc& m, DispatchArgs& a) -> HRESULT {
///                         switch (m.id) {
///                           case 15: return Inicia(a.Int(0));
///                           case 11: return IniciaSerial(a.Int(0), a.String(1), a.Int(2),
///                                                        a.Out(3));
///                         }
///                         return DISP_E_MEMBERNOTFOUND;
///                       });
class DispatchTable {
 public:
  constexpr DispatchTable(const TypeLibDesc& lib, const TypeDesc& type) noexcept
      : lib_(&lib), type_(&type) {}

  const TypeDesc& Type() const noexcept { return *type_; }

  /// Always 1.
  HRESULT GetTypeInfoCount(std::uint32_t* count) const noexcept;
  /// DISP_E_BADINDEX for an index other than 0.
  HRESULT GetTypeInfo(Module* module, std::uint32_t index, ITypeInfo** info) const noexcept;
  /// DISP_E_UNKNOWNINTERFACE for an iid other than IID_NULL.
  HRESULT GetIDsOfNames(const IID& iid, const OLECHAR* const* names, std::uint32_t count,
                        DISPID* ids) const noexcept;
  template <class F>
  HRESULT Invoke(DISPID id, const IID& iid, std::uint16_t flags, DISPPARAMS* params,
                 VARIANT* result, EXCEPINFO* exception, std::uint32_t* argError,
                 F&& call) const noexcept {
    return InvokeFromTable(*type_, id, iid, flags, params, result, exception, argError,
                           std::forward<F>(call));
  }

 private:
  const TypeLibDesc* lib_;
  const TypeDesc* type_;
};

}  // namespace kvora::com
