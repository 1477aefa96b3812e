// Dispatch over the type tables, and the type library and type information objects.
#include "platform/com/dispatch.hpp"

#include <cstring>
#include <limits>

namespace kvora::com {
namespace {

// Answers late-bound calls from type tables and serves the same tables as type library and type
// information objects. A call runs through InvokeFromTable: FindMember picks the table entry, the
// arguments are matched to parameters and converted into DispatchArgs slots, the callback runs,
// and its results go back into variants. Name look-up supplies the member ids and parameter
// positions that such calls use. The type objects keep pointers to the descriptions instead of
// copies, and find types by their index in the library. DispatchTable ties one library and one
// type to these functions.
bool IsMissing(const VARIANT& v) noexcept {
  return v.vt == VT_ERROR && v.scode == DISP_E_PARAMNOTFOUND;
}

// Hands back the caller's own BSTR without copying it, so it must not be freed here and lasts only
// as long as the argument. A by-reference variant is followed one level, and numbers are not
// turned into text.
HRESULT ReadString(const VARIANT& v, BSTR* out) noexcept {
  if (v.vt == VT_BSTR) {
    *out = v.bstrVal;
    return S_OK;
  }
  if (v.vt == (VT_BYREF | VT_BSTR) && v.pbstrVal != nullptr) {
    *out = *v.pbstrVal;
    return S_OK;
  }
  if (v.vt == (VT_BYREF | VT_VARIANT) && v.pvarVal != nullptr && v.pvarVal->vt == VT_BSTR) {
    *out = v.pvarVal->bstrVal;
    return S_OK;
  }
  return DISP_E_TYPEMISMATCH;
}

// Converts to 32 bits first and then applies the declared type's range: 40000 overflows a short,
// 256 and -1 both overflow a byte, and a Boolean given as 5 becomes -1. *out is written only on
// success.
HRESULT ReadIntegerParam(const VARIANT& v, ParamType type, std::int32_t* out) noexcept {
  std::int32_t n = 0;
  const HRESULT hr = VariantToInt32(v, &n);
  if (Failed(hr)) return hr;
  switch (type) {
    case ParamType::kShort:
      if (n < std::numeric_limits<std::int16_t>::min() ||
          n > std::numeric_limits<std::int16_t>::max()) {
        return DISP_E_OVERFLOW;
      }
      break;
    case ParamType::kByte:
      if (n < 0 || n > 0xFF) return DISP_E_OVERFLOW;
      break;
    case ParamType::kBool:
      n = n != 0 ? VARIANT_TRUE : VARIANT_FALSE;
      break;
    default:
      break;
  }
  *out = n;
  return S_OK;
}

// Writes an integer result in the variant type that matches the parameter's declared type.
void StoreResult(VARIANT* v, ParamType type, std::int32_t value) noexcept {
  // This overwrites the variant without freeing what it held, so a caller reusing a live variant
  // has to clear it first.
  VariantInit(v);
  switch (type) {
    case ParamType::kShort:
      v->vt = VT_I2;
      v->iVal = static_cast<std::int16_t>(value);
      break;
    case ParamType::kByte:
      v->vt = VT_UI1;
      v->bVal = static_cast<std::uint8_t>(value);
      break;
    case ParamType::kBool:
      v->vt = VT_BOOL;
      v->boolVal = value != 0 ? VARIANT_TRUE : VARIANT_FALSE;
      break;
    default:
      v->vt = VT_I4;
      v->lVal = value;
      break;
  }
}

// The read and the write of a property can share one id, so the kind is needed to tell their
// entries apart.
const MemberDesc* FindByKind(const TypeDesc& type, DISPID id, InvokeKind kind) noexcept {
  for (const MemberDesc& m : type.members) {
    if (m.id == id && m.kind == kind) return &m;
  }
  return nullptr;
}

HRESULT AllocUtf8(std::string_view text, BSTR* out) noexcept {
  // A null out-pointer means the caller does not want this text, which counts as success.
  if (out == nullptr) return S_OK;
  *out = SysAllocStringUtf8(text);
  return *out == nullptr ? E_OUTOFMEMORY : S_OK;
}

// Name and help for the optional out-parameters of GetDocumentation.
HRESULT Document(std::string_view name, std::string_view help, BSTR* nameOut,
                 BSTR* helpOut) noexcept {
  // Both outputs are nulled before anything is allocated, so a failure at either string leaves the
  // caller nothing to free.
  if (nameOut != nullptr) *nameOut = nullptr;
  if (helpOut != nullptr) *helpOut = nullptr;
  if (Failed(AllocUtf8(name, nameOut))) return E_OUTOFMEMORY;
  if (Failed(AllocUtf8(help, helpOut))) {
    if (nameOut != nullptr) {
      SysFreeString(*nameOut);
      *nameOut = nullptr;
    }
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

// Describes one type, identified by its index in the library's table. It keeps the library object
// at hand to answer for the containing library and to create the information of types that a
// coclass refers to.
class TypeInfoObject final : public Object<ITypeInfo> {
 public:
  static constexpr bool kAggregatable = false;

  TypeInfoObject(Module* module, IUnknown* outer, ITypeLib* lib, const TypeLibDesc* libDesc,
                 std::uint32_t index) noexcept
      : Object(module, outer), lib_(lib), libDesc_(libDesc), index_(index) {}

  HRESULT GetTypeDesc(const TypeDesc** desc) override {
    if (desc == nullptr) return E_POINTER;
    *desc = &Desc();
    return S_OK;
  }

  HRESULT GetIDsOfNames(const OLECHAR* const* names, std::uint32_t count, DISPID* ids) override {
    return GetIDsOfNamesFromTable(Desc(), names, count, ids);
  }

  // Lists the names for the first entry with this id: the member's own, then its parameters in
  // declaration order. Names beyond maxNames are dropped without an error, so a member with 3
  // parameters and maxNames 2 yields its name and the first parameter, with *count 2.
  HRESULT GetNames(DISPID id, BSTR* names, std::uint32_t maxNames, std::uint32_t* count) override {
    if (names == nullptr || count == nullptr) return E_POINTER;
    *count = 0;
    for (const MemberDesc& m : Desc().members) {
      if (m.id != id) continue;
      std::uint32_t n = 0;
      auto add = [&](std::string_view text) {
        // A full array counts as success; false is kept for a failed allocation. Since n advances
        // only after a successful one, it is also the exact number of strings to free on failure.
        if (n >= maxNames) return true;
        names[n] = SysAllocStringUtf8(text);
        if (names[n] == nullptr) return false;
        ++n;
        return true;
      };
      bool ok = add(m.name);
      for (const ParamDesc& p : m.params) ok = ok && add(p.name);
      if (!ok) {
        for (std::uint32_t i = 0; i < n; ++i) SysFreeString(names[i]);
        return E_OUTOFMEMORY;
      }
      *count = n;
      return S_OK;
    }
    return TYPE_E_ELEMENTNOTFOUND;
  }

  HRESULT GetDocumentation(DISPID id, BSTR* name, BSTR* help) override {
    if (id == MEMBERID_NIL) return Document(Desc().name, Desc().help, name, help);
    for (const MemberDesc& m : Desc().members) {
      // The first entry with the id answers, so for a property with separate read and write
      // entries the table order decides whose help text is returned.
      if (m.id == id) return Document(m.name, m.help, name, help);
    }
    return TYPE_E_ELEMENTNOTFOUND;
  }

  HRESULT GetContainingTypeLib(ITypeLib** lib, std::uint32_t* index) override {
    if (lib == nullptr) return E_POINTER;
    *lib = lib_.Get();
    lib_->AddRef();
    if (index != nullptr) *index = index_;
    return S_OK;
  }

  HRESULT GetRefTypeInfoOfImplType(std::uint32_t index, ITypeInfo** info) override {
    if (info == nullptr) return E_POINTER;
    *info = nullptr;
    const TypeDesc& d = Desc();
    // Only a coclass has implemented types to list; other kinds answer like an index past the end.
    if (d.kind != TypeKind::kCoClass || index >= d.implTypes.size()) return TYPE_E_ELEMENTNOTFOUND;
    const TypeDesc* target = FindType(*libDesc_, d.implTypes[index].name);
    if (target == nullptr) return TYPE_E_ELEMENTNOTFOUND;
    // The coclass names its interfaces by text. Subtracting the start of the table turns the entry
    // found into an index, which works only because FindType points into that same table.
    return lib_->GetTypeInfo(static_cast<std::uint32_t>(target - libDesc_->types.data()), info);
  }

  HRESULT GetImplTypeFlags(std::uint32_t index, std::int32_t* flags) override {
    if (flags == nullptr) return E_POINTER;
    const TypeDesc& d = Desc();
    if (d.kind != TypeKind::kCoClass || index >= d.implTypes.size()) return TYPE_E_ELEMENTNOTFOUND;
    *flags = d.implTypes[index].flags;
    return S_OK;
  }

 private:
  const TypeDesc& Desc() const noexcept { return libDesc_->types[index_]; }

  ComPtr<ITypeLib> lib_;
  const TypeLibDesc* libDesc_;
  std::uint32_t index_;
};

// Builds a new information object for each request and keeps none of them, so the library and its
// type information do not hold each other alive in a cycle.
class TypeLibObject final : public Object<ITypeLib> {
 public:
  static constexpr bool kAggregatable = false;

  TypeLibObject(Module* module, IUnknown* outer, const TypeLibDesc* desc) noexcept
      : Object(module, outer), desc_(desc) {}

  HRESULT GetTypeLibDesc(const TypeLibDesc** desc) override {
    if (desc == nullptr) return E_POINTER;
    *desc = desc_;
    return S_OK;
  }

  std::uint32_t GetTypeInfoCount() override {
    return static_cast<std::uint32_t>(desc_->types.size());
  }

  HRESULT GetTypeInfo(std::uint32_t index, ITypeInfo** info) override {
    if (info == nullptr) return E_POINTER;
    *info = nullptr;
    if (index >= desc_->types.size()) return TYPE_E_ELEMENTNOTFOUND;
    void* out = nullptr;
    const HRESULT hr = CreateObject<TypeInfoObject>(OwnerModule(), nullptr, IID_ITypeInfo, &out,
                                                    static_cast<ITypeLib*>(this), desc_, index);
    if (Succeeded(hr)) *info = static_cast<ITypeInfo*>(out);
    return hr;
  }

  HRESULT GetTypeInfoOfGuid(const Guid& guid, ITypeInfo** info) override {
    if (info == nullptr) return E_POINTER;
    *info = nullptr;
    const TypeDesc* type = FindType(*desc_, guid);
    if (type == nullptr) return TYPE_E_ELEMENTNOTFOUND;
    return GetTypeInfo(static_cast<std::uint32_t>(type - desc_->types.data()), info);
  }

  HRESULT GetDocumentation(std::int32_t index, BSTR* name, BSTR* help) override {
    // Index -1 asks for the library itself. Other negative values are refused before the cast,
    // which would turn them into huge indexes.
    if (index == -1) return Document(desc_->name, desc_->help, name, help);
    if (index < 0 || static_cast<std::size_t>(index) >= desc_->types.size()) {
      return TYPE_E_ELEMENTNOTFOUND;
    }
    const TypeDesc& t = desc_->types[static_cast<std::size_t>(index)];
    return Document(t.name, t.help, name, help);
  }

 private:
  const TypeLibDesc* desc_;
};

}  // namespace

// The strings are freed and the record zeroed, so clearing it again finds only nulls. The record
// must have been initialised before its first use here, or the frees would act on stray pointers.
void ClearExcepInfo(EXCEPINFO* info) noexcept {
  if (info == nullptr) return;
  SysFreeString(info->bstrSource);
  SysFreeString(info->bstrDescription);
  SysFreeString(info->bstrHelpFile);
  std::memset(info, 0, sizeof *info);
}

HRESULT GetIDsOfNamesFromTable(const TypeDesc& type, const OLECHAR* const* names,
                               std::uint32_t count, DISPID* ids) noexcept {
  if (names == nullptr || ids == nullptr) return E_POINTER;
  if (count == 0) return E_INVALIDARG;
  // Presetting the ids gives each entry a defined value on the early returns below, and the loop
  // further down uses the same value to mean not found yet.
  for (std::uint32_t i = 0; i < count; ++i) ids[i] = DISPID_UNKNOWN;
  if (names[0] == nullptr) return DISP_E_UNKNOWNNAME;
  const std::u16string_view memberName(names[0]);
  const MemberDesc* first = nullptr;
  for (const MemberDesc& m : type.members) {
    if (NameEquals(memberName, m.name)) {
      first = &m;
      break;
    }
  }
  if (first == nullptr) return DISP_E_UNKNOWNNAME;
  ids[0] = first->id;
  HRESULT hr = S_OK;
  for (std::uint32_t i = 1; i < count; ++i) {
    if (names[i] != nullptr) {
      const std::u16string_view paramName(names[i]);
      // A property's read and write share the name; look at every member so named.
      for (const MemberDesc& m : type.members) {
        if (ids[i] != DISPID_UNKNOWN) break;
        if (m.id != first->id || !NameEquals(memberName, m.name)) continue;
        for (std::size_t p = 0; p < m.params.size(); ++p) {
          if (NameEquals(paramName, m.params[p].name)) {
            // A parameter's id is its zero-based position, so asking for a member and its second
            // parameter yields the member's id and 1.
            ids[i] = static_cast<DISPID>(p);
            break;
          }
        }
      }
    }
    // The loop carries on after an unknown name so that the remaining ids are still filled in.
    if (ids[i] == DISPID_UNKNOWN) hr = DISP_E_UNKNOWNNAME;
  }
  return hr;
}

const MemberDesc* FindMember(const TypeDesc& type, DISPID id, std::uint16_t flags) noexcept {
  // A write flag rules out methods and reads. DISPATCH_PROPERTYPUTREF alone finds nothing, while
  // both write flags together select the ordinary write.
  if ((flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF)) != 0) {
    return (flags & DISPATCH_PROPERTYPUT) != 0 ? FindByKind(type, id, InvokeKind::kPropertyPut)
                                               : nullptr;
  }
  // Some callers cannot tell a call from a property read and set both flags; the method is tried
  // first and the read is the fallback.
  if ((flags & DISPATCH_METHOD) != 0) {
    if (const MemberDesc* m = FindByKind(type, id, InvokeKind::kMethod)) return m;
  }
  if ((flags & DISPATCH_PROPERTYGET) != 0) {
    return FindByKind(type, id, InvokeKind::kPropertyGet);
  }
  return nullptr;
}

// Because this function is noexcept, `call` must report trouble through its status: an exception
// leaving it would end the process. When the call fails, *result is left untouched.
HRESULT InvokeFromTable(const TypeDesc& type, DISPID id, const IID& iid, std::uint16_t flags,
                        DISPPARAMS* params, VARIANT* result, EXCEPINFO* exception,
                        std::uint32_t* argError,
                        HRESULT (*call)(void* context, const MemberDesc& member,
                                        DispatchArgs& args),
                        void* context) noexcept {
  if (iid != IID_NULL) return DISP_E_UNKNOWNINTERFACE;
  if (params == nullptr || (params->cArgs > 0 && params->rgvarg == nullptr) ||
      params->cNamedArgs > params->cArgs ||
      (params->cNamedArgs > 0 && params->rgdispidNamedArgs == nullptr)) {
    return E_INVALIDARG;
  }
  const MemberDesc* member = FindMember(type, id, flags);
  if (member == nullptr) return DISP_E_MEMBERNOTFOUND;

  // The table itself must be one we can serve: a retval only last, [out] only for integers.
  const std::span<const ParamDesc> decl = member->params;
  // This bound protects the fixed arrays below and the slots in DispatchArgs, which are indexed by
  // parameter position.
  if (decl.size() > kMaxDispatchParams) return E_NOTIMPL;
  // Counts the parameters the caller has to supply. As a retval may only come last, these are
  // exactly positions 0 to passed - 1; two inputs and a retval give 3 declared and 2 passed.
  std::size_t passed = 0;
  for (std::size_t p = 0; p < decl.size(); ++p) {
    if (decl[p].dir != ParamDir::kIn && decl[p].type == ParamType::kBstr) return E_NOTIMPL;
    if (decl[p].dir == ParamDir::kRetval) {
      if (p + 1 != decl.size()) return E_NOTIMPL;
    } else {
      ++passed;
    }
  }
  if (params->cArgs != passed) return DISP_E_BADPARAMCOUNT;

  // Which element of rgvarg feeds each parameter: named ones first, then the positional ones,
  // the first argument being the last element.
  constexpr std::uint32_t kUnassigned = std::numeric_limits<std::uint32_t>::max();
  std::uint32_t source[kMaxDispatchParams];
  for (std::uint32_t& s : source) s = kUnassigned;
  const std::uint32_t named = params->cNamedArgs;
  for (std::uint32_t i = 0; i < named; ++i) {
    const DISPID d = params->rgdispidNamedArgs[i];
    std::size_t target;
    if (d == DISPID_PROPERTYPUT && member->kind == InvokeKind::kPropertyPut && passed > 0) {
      // The value of a property write is its last parameter. With one index and a value, passed is
      // 2 and the value goes to position 1.
      target = passed - 1;
    } else if (d >= 0 && static_cast<std::size_t>(d) < passed) {
      target = static_cast<std::size_t>(d);
    } else {
      if (argError != nullptr) *argError = i;
      return DISP_E_PARAMNOTFOUND;
    }
    // No parameter may be fed twice. Together with the exact count check above, this means that
    // once both loops finish, each passed parameter has a source.
    if (source[target] != kUnassigned) {
      if (argError != nullptr) *argError = i;
      return DISP_E_PARAMNOTFOUND;
    }
    source[target] = i;
  }
  // Named arguments occupy the front of rgvarg and positional ones follow in reverse. With 3
  // arguments, one of them named for position 2, source[2] is 0, then source[0] becomes 2 and
  // source[1] becomes 1.
  for (std::uint32_t k = 0; k < params->cArgs - named; ++k) {
    if (source[k] != kUnassigned) {
      // Here the index reported is that of the named argument that already took the position.
      if (argError != nullptr) *argError = source[k];
      return DISP_E_PARAMNOTFOUND;
    }
    source[k] = params->cArgs - 1 - k;
  }

  DispatchArgs args;
  args.member_ = member;
  args.count_ = decl.size();
  args.exception_ = exception;
  // Holds the integers for retvals and by-reference variants until the call has succeeded and they
  // can be stored with their proper type.
  std::int32_t outStore[kMaxDispatchParams] = {};
  for (std::size_t p = 0; p < decl.size(); ++p) {
    DispatchArgs::Slot& slot = args.slots_[p];
    if (decl[p].dir == ParamDir::kRetval) {
      slot.out = &outStore[p];
      continue;
    }
    const std::uint32_t at = source[p];
    VARIANT& v = params->rgvarg[at];
    HRESULT hr = S_OK;
    if (decl[p].dir == ParamDir::kOut) {
      if ((v.vt == (VT_BYREF | VT_I4) || v.vt == (VT_BYREF | VT_INT)) && v.plVal != nullptr) {
        // The callee writes straight into the caller's integer, so a value written before a
        // failure remains there. A by-reference variant, in contrast, is filled only after
        // success.
        slot.out = v.plVal;
      } else if (v.vt == (VT_BYREF | VT_VARIANT) && v.pvarVal != nullptr) {
        slot.out = &outStore[p];
        slot.outVariant = v.pvarVal;
      } else {
        hr = DISP_E_TYPEMISMATCH;
      }
    } else if (IsMissing(v)) {
      // The tables' parameters have no defaults here, so an input marked as missing is refused
      // instead of being replaced by zero or an empty string.
      hr = DISP_E_PARAMNOTOPTIONAL;
    } else if (decl[p].type == ParamType::kBstr) {
      hr = ReadString(v, &slot.text);
    } else {
      hr = ReadIntegerParam(v, decl[p].type, &slot.value);
    }
    if (Failed(hr)) {
      // Reports the index in rgvarg, not the parameter position; for two positional arguments, a
      // bad first one gives 1.
      if (argError != nullptr) *argError = at;
      return hr;
    }
  }
  // Only now, with every argument accepted, touch the caller's out-parameters.
  for (std::size_t p = 0; p < decl.size(); ++p) {
    if (args.slots_[p].out != nullptr) *args.slots_[p].out = 0;
  }

  const HRESULT hr = call(context, *member, args);
  if (Failed(hr)) return hr;
  for (std::size_t p = 0; p < decl.size(); ++p) {
    if (VARIANT* target = args.slots_[p].outVariant) {
      // Frees the old content before StoreResult overwrites it. This has to wait until after the
      // call, since a string argument may be borrowed from the same variant.
      VariantClear(target);
      StoreResult(target, decl[p].type, *args.slots_[p].out);
    }
  }
  if (result != nullptr) {
    // By the Invoke convention the result arrives uninitialised, so it is initialised and not
    // cleared; clearing could free garbage. Without a retval it stays VT_EMPTY.
    VariantInit(result);
    if (!decl.empty() && decl.back().dir == ParamDir::kRetval) {
      StoreResult(result, decl.back().type, *args.slots_[decl.size() - 1].out);
    }
  }
  return hr;
}

HRESULT CreateTypeLib(Module* module, const TypeLibDesc& desc, ITypeLib** lib) noexcept {
  if (lib == nullptr) return E_POINTER;
  void* out = nullptr;
  // Only the address of desc is passed on, so the description must stay in place for as long as
  // the object is used.
  const HRESULT hr = CreateObject<TypeLibObject>(module, nullptr, IID_ITypeLib, &out, &desc);
  *lib = Succeeded(hr) ? static_cast<ITypeLib*>(out) : nullptr;
  return hr;
}

HRESULT CreateTypeInfo(Module* module, const TypeLibDesc& lib, const Guid& guid,
                       ITypeInfo** info) noexcept {
  if (info == nullptr) return E_POINTER;
  *info = nullptr;
  // The library is created just to look up the type, and this local pointer lets go of it on
  // return.
  ComPtr<ITypeLib> library;
  const HRESULT hr = CreateTypeLib(module, lib, library.Put());
  if (Failed(hr)) return hr;
  return library->GetTypeInfoOfGuid(guid, info);
}

HRESULT DispatchTable::GetTypeInfoCount(std::uint32_t* count) const noexcept {
  if (count == nullptr) return E_POINTER;
  *count = 1;
  return S_OK;
}

HRESULT DispatchTable::GetTypeInfo(Module* module, std::uint32_t index,
                                   ITypeInfo** info) const noexcept {
  if (info == nullptr) return E_POINTER;
  *info = nullptr;
  if (index != 0) return DISP_E_BADINDEX;
  // Nothing is cached: each request builds a new library object and a new information object.
  return CreateTypeInfo(module, *lib_, type_->guid, info);
}

HRESULT DispatchTable::GetIDsOfNames(const IID& iid, const OLECHAR* const* names,
                                     std::uint32_t count, DISPID* ids) const noexcept {
  // IDispatch reserves this identifier, so it must be IID_NULL. A wrong one is refused before the
  // table look-up, leaving ids unwritten.
  if (iid != IID_NULL) return DISP_E_UNKNOWNINTERFACE;
  return GetIDsOfNamesFromTable(*type_, names, count, ids);
}

}  // namespace kvora::com
