// VARIANT life cycle and the integer coercions that dispatch relies on.
#include "platform/com/variant.hpp"

#include <charconv>
#include <cstring>
#include <limits>

#include "platform/com/interfaces.hpp"

namespace kvora::com {
namespace {

// Manages what a VARIANT owns and converts between its integer kinds and strings. Conversions go
// through a 64-bit integer: ReadInteger widens the source, and StoreInteger checks the range and
// narrows it to the target type. VariantClear, VariantCopy and VariantCopyInd look after strings
// and interface references, while by-reference values stay borrowed. VariantCopyInd and
// VariantChangeType build their result in a local first, so a failed conversion leaves the
// destination as it was. The Variant factories and moves rest on the same functions.
bool IsKnownType(VARTYPE vt) noexcept {
  const VARTYPE base = vt & VT_TYPEMASK;
  if ((vt & ~(VT_TYPEMASK | VT_BYREF)) != 0) return false;
  switch (base) {
    case VT_EMPTY:
    case VT_NULL:
      return (vt & VT_BYREF) == 0;
    case VT_VARIANT:
      return (vt & VT_BYREF) != 0;
    case VT_I2:
    case VT_I4:
    case VT_BSTR:
    case VT_DISPATCH:
    case VT_ERROR:
    case VT_BOOL:
    case VT_UNKNOWN:
    case VT_I1:
    case VT_UI1:
    case VT_UI2:
    case VT_UI4:
    case VT_INT:
    case VT_UINT:
      return true;
    default:
      return false;
  }
}

// VT_BOOL and VT_EMPTY belong here because ReadInteger gives them a number. VariantChangeType
// passes the full type, so a by-reference target matches no case and is refused.
bool IsIntegerKind(VARTYPE base) noexcept {
  switch (base) {
    case VT_I1:
    case VT_I2:
    case VT_I4:
    case VT_INT:
    case VT_UI1:
    case VT_UI2:
    case VT_UI4:
    case VT_UINT:
    case VT_BOOL:
    case VT_EMPTY:
      return true;
    default:
      return false;
  }
}

// Reads an integer-kind value, following one level of reference. False for other kinds.
bool ReadInteger(const VARIANT& v, std::int64_t& out) noexcept {
  const VARIANT* src = &v;
  if (v.vt == (VT_BYREF | VT_VARIANT)) {
    // Only one level is followed: a variant that refers to another by-reference value is refused.
    if (v.pvarVal == nullptr || (v.pvarVal->vt & VT_BYREF) != 0) return false;
    src = v.pvarVal;
  }
  const bool byref = (src->vt & VT_BYREF) != 0;
  const VARTYPE base = src->vt & VT_TYPEMASK;
  if (byref && src->byref == nullptr) return false;
  switch (base) {
    case VT_EMPTY:
      if (byref) return false;
      out = 0;
      return true;
    case VT_I1:
      out = byref ? *static_cast<const std::int8_t*>(src->byref) : src->cVal;
      return true;
    case VT_I2:
      out = byref ? *src->piVal : src->iVal;
      return true;
    case VT_I4:
      out = byref ? *src->plVal : src->lVal;
      return true;
    case VT_INT:
      out = byref ? *src->pintVal : src->intVal;
      return true;
    case VT_UI1:
      out = byref ? *src->pbVal : src->bVal;
      return true;
    case VT_UI2:
      out = byref ? *static_cast<const std::uint16_t*>(src->byref) : src->uiVal;
      return true;
    case VT_UI4:
      out = byref ? *static_cast<const std::uint32_t*>(src->byref) : src->ulVal;
      return true;
    case VT_UINT:
      out = byref ? *static_cast<const std::uint32_t*>(src->byref) : src->uintVal;
      return true;
    case VT_BOOL:
      // Any nonzero boolean becomes -1, the numeric value of VARIANT_TRUE, so a stored 1 also
      // reads as -1.
      out = (byref ? *src->pboolVal : src->boolVal) != 0 ? -1 : 0;
      return true;
    default:
      return false;
  }
}

// T must be at most 32 bits wide or signed, so that its limits convert to 64 bits unchanged. With
// an unsigned 64-bit T, a negative value would be compared as a huge one.
template <class T>
bool Fits(std::int64_t value) noexcept {
  return value >= std::numeric_limits<T>::min() && value <= std::numeric_limits<T>::max();
}

// Stores an integer as type `vt` into `out` (already empty). DISP_E_OVERFLOW when it does not fit.
HRESULT StoreInteger(VARIANT& out, std::int64_t value, VARTYPE vt) noexcept {
  switch (vt) {
    case VT_I1:
      if (!Fits<std::int8_t>(value)) return DISP_E_OVERFLOW;
      out.cVal = static_cast<std::int8_t>(value);
      break;
    case VT_I2:
      if (!Fits<std::int16_t>(value)) return DISP_E_OVERFLOW;
      out.iVal = static_cast<std::int16_t>(value);
      break;
    case VT_I4:
      if (!Fits<std::int32_t>(value)) return DISP_E_OVERFLOW;
      out.lVal = static_cast<std::int32_t>(value);
      break;
    case VT_INT:
      if (!Fits<std::int32_t>(value)) return DISP_E_OVERFLOW;
      out.intVal = static_cast<std::int32_t>(value);
      break;
    case VT_UI1:
      if (!Fits<std::uint8_t>(value)) return DISP_E_OVERFLOW;
      out.bVal = static_cast<std::uint8_t>(value);
      break;
    case VT_UI2:
      if (!Fits<std::uint16_t>(value)) return DISP_E_OVERFLOW;
      out.uiVal = static_cast<std::uint16_t>(value);
      break;
    case VT_UI4:
      if (!Fits<std::uint32_t>(value)) return DISP_E_OVERFLOW;
      out.ulVal = static_cast<std::uint32_t>(value);
      break;
    case VT_UINT:
      if (!Fits<std::uint32_t>(value)) return DISP_E_OVERFLOW;
      out.uintVal = static_cast<std::uint32_t>(value);
      break;
    case VT_BOOL:
      out.boolVal = value != 0 ? VARIANT_TRUE : VARIANT_FALSE;
      break;
    case VT_BSTR: {
      // The longest 64-bit value takes 20 characters with its sign. No terminator is written, so
      // the length comes from the end pointer.
      char digits[24];
      const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
      out.bstrVal =
          SysAllocStringUtf8(std::string_view(digits, static_cast<std::size_t>(end - digits)));
      if (out.bstrVal == nullptr) return E_OUTOFMEMORY;
      break;
    }
    default:
      return DISP_E_TYPEMISMATCH;
  }
  // The type is set last, so after a failure the variant still reads as empty and clearing it
  // frees nothing.
  out.vt = vt;
  return S_OK;
}

}  // namespace

// Zero bytes mean VT_EMPTY. Nothing is released, so calling this on a variant that owns a string
// or reference leaks it.
void VariantInit(VARIANT* v) noexcept { std::memset(v, 0, sizeof *v); }

HRESULT VariantClear(VARIANT* v) noexcept {
  if (v == nullptr) return E_POINTER;
  if (!IsKnownType(v->vt)) return DISP_E_BADVARTYPE;
  // The switch is on the full type, so VT_BYREF | VT_BSTR falls to the default: the string behind
  // a reference belongs to someone else.
  switch (v->vt) {
    case VT_BSTR:
      SysFreeString(v->bstrVal);
      break;
    case VT_UNKNOWN:
      if (v->punkVal != nullptr) v->punkVal->Release();
      break;
    case VT_DISPATCH:
      if (v->pdispVal != nullptr) v->pdispVal->Release();
      break;
    default:
      break;
  }
  VariantInit(v);
  return S_OK;
}

HRESULT VariantCopy(VARIANT* dest, const VARIANT* src) noexcept {
  if (dest == nullptr || src == nullptr) return E_POINTER;
  if (!IsKnownType(src->vt)) return DISP_E_BADVARTYPE;
  if (dest == src) return S_OK;
  // The destination must already be initialised, because its old content is released here. If the
  // string allocation below fails, it is left empty.
  const HRESULT cleared = VariantClear(dest);
  if (Failed(cleared)) return cleared;
  // The bitwise copy is enough for numbers and by-reference pointers. Strings need their own
  // allocation and interfaces one more reference, or both variants would release the same one.
  VARIANT copy = *src;
  switch (src->vt) {
    case VT_BSTR:
      if (src->bstrVal != nullptr) {
        copy.bstrVal = SysAllocStringLen(src->bstrVal, SysStringLen(src->bstrVal));
        if (copy.bstrVal == nullptr) return E_OUTOFMEMORY;
      }
      break;
    case VT_UNKNOWN:
      if (src->punkVal != nullptr) src->punkVal->AddRef();
      break;
    case VT_DISPATCH:
      if (src->pdispVal != nullptr) src->pdispVal->AddRef();
      break;
    default:
      break;
  }
  *dest = copy;
  return S_OK;
}

HRESULT VariantCopyInd(VARIANT* dest, const VARIANT* src) noexcept {
  if (dest == nullptr || src == nullptr) return E_POINTER;
  if ((src->vt & VT_BYREF) == 0) return VariantCopy(dest, src);
  if (!IsKnownType(src->vt)) return DISP_E_BADVARTYPE;
  if (src->byref == nullptr) return E_INVALIDARG;
  if (src->vt == (VT_BYREF | VT_VARIANT)) {
    if ((src->pvarVal->vt & VT_BYREF) != 0) return E_INVALIDARG;  // one level only
    VARIANT copy;
    VariantInit(&copy);
    // The copy is complete before dest is cleared, so dest may be the same variant as src.
    const HRESULT hr = VariantCopy(&copy, src->pvarVal);
    if (Failed(hr)) return hr;
    VariantClear(dest);
    *dest = copy;
    return S_OK;
  }
  VARIANT value;
  VariantInit(&value);
  // Dropping VT_BYREF gives the type of the value that the reference points to.
  value.vt = src->vt & VT_TYPEMASK;
  switch (value.vt) {
    case VT_BSTR:
      value.bstrVal = *src->pbstrVal;
      break;
    case VT_UNKNOWN:
      value.punkVal = *static_cast<IUnknown* const*>(src->byref);
      break;
    case VT_DISPATCH:
      value.pdispVal = *static_cast<IDispatch* const*>(src->byref);
      break;
    case VT_ERROR:
      value.scode = *static_cast<const HRESULT*>(src->byref);
      break;
    default: {
      // Reading and storing with the same base type dereferences the integer kinds. A boolean is
      // normalised on the way, so a referenced 1 becomes VARIANT_TRUE.
      std::int64_t n = 0;
      if (!ReadInteger(*src, n)) return DISP_E_BADVARTYPE;
      VARIANT tmp;
      VariantInit(&tmp);
      const HRESULT hr = StoreInteger(tmp, n, value.vt);
      if (Failed(hr)) return hr;
      value = tmp;
      break;
    }
  }
  // `value` borrows; VariantCopy makes the owned copy.
  VARIANT copy;
  VariantInit(&copy);
  const HRESULT hr = VariantCopy(&copy, &value);
  if (Failed(hr)) return hr;
  VariantClear(dest);
  *dest = copy;
  return S_OK;
}

HRESULT VariantChangeType(VARIANT* dest, const VARIANT* src, VARTYPE vt) noexcept {
  if (dest == nullptr || src == nullptr) return E_POINTER;
  if (!IsKnownType(src->vt)) return DISP_E_BADVARTYPE;
  VARIANT result;
  VariantInit(&result);
  const VARTYPE srcBase = src->vt & VT_TYPEMASK;
  const VARIANT* inner = src->vt == (VT_BYREF | VT_VARIANT) ? src->pvarVal : src;
  if (inner == nullptr) return E_INVALIDARG;
  // A string to string change copies the text and is the one case where a string source is
  // accepted; strings are not parsed into numbers.
  if (vt == VT_BSTR && (inner->vt & VT_TYPEMASK) == VT_BSTR) {
    const HRESULT hr = VariantCopyInd(&result, src);
    if (Failed(hr)) return hr;
  } else if (vt == VT_EMPTY && srcBase == VT_EMPTY) {
    // nothing to convert
  } else {
    // Numbers become decimal text, so VT_BOOL true gives "-1" and an empty source gives "0". An I4
    // of 300 changed to VT_UI1 fails with DISP_E_OVERFLOW.
    const bool targetOk = vt == VT_BSTR || (IsIntegerKind(vt) && vt != VT_EMPTY);
    std::int64_t n = 0;
    if (!targetOk || !ReadInteger(*src, n)) return DISP_E_TYPEMISMATCH;
    const HRESULT hr = StoreInteger(result, n, vt);
    if (Failed(hr)) return hr;
  }
  VariantClear(dest);  // when dest is src, everything needed has been read
  *dest = result;
  return S_OK;
}

// The caller must pass a valid out, which is written only on success. A VT_UI4 of 3000000000 is
// readable but exceeds the signed range, so it gives DISP_E_OVERFLOW.
HRESULT VariantToInt32(const VARIANT& v, std::int32_t* out) noexcept {
  std::int64_t n = 0;
  if (!ReadInteger(v, n)) return DISP_E_TYPEMISMATCH;
  if (!Fits<std::int32_t>(n)) return DISP_E_OVERFLOW;
  *out = static_cast<std::int32_t>(n);
  return S_OK;
}

Variant::Variant(std::int32_t value) noexcept {
  VariantInit(this);
  vt = VT_I4;
  lVal = value;
}

// Cannot report failure through a status, so an allocation failure comes back as a VT_ERROR
// variant holding E_OUTOFMEMORY. On success Detach hands the string to the variant, so the local
// Bstr no longer frees it.
Variant Variant::String(std::u16string_view text) noexcept {
  Variant v;
  Bstr copy(text);
  if (copy.Get() == nullptr) {
    v.vt = VT_ERROR;
    v.scode = E_OUTOFMEMORY;
  } else {
    v.vt = VT_BSTR;
    v.bstrVal = copy.Detach();
  }
  return v;
}

Variant Variant::Error(HRESULT status) noexcept {
  Variant v;
  v.vt = VT_ERROR;
  v.scode = status;
  return v;
}

Variant Variant::Bool(bool value) noexcept {
  Variant v;
  v.vt = VT_BOOL;
  v.boolVal = value ? VARIANT_TRUE : VARIANT_FALSE;
  return v;
}

// A value that does not fit or an unsupported type yields an empty variant: VT_UI1 with 300 gives
// VT_EMPTY.
Variant Variant::OfType(VARTYPE type, std::int64_t value) noexcept {
  Variant v;
  if (Failed(StoreInteger(v, value, type))) VariantInit(&v);
  return v;
}

// Borrows the target, which must outlive the variant; clearing the variant does not touch it.
Variant Variant::ByRefI4(std::int32_t* target) noexcept {
  Variant v;
  v.vt = VT_BYREF | VT_I4;
  v.plVal = target;
  return v;
}

// Takes the bits without a new reference, then empties the source so that only one variant owns
// the string or interface.
Variant::Variant(Variant&& other) noexcept : VARIANT(other) { VariantInit(&other); }

Variant& Variant::operator=(Variant&& other) noexcept {
  // Without this test, a self-move would release the value and then lose it.
  if (this != &other) {
    VariantClear(this);
    static_cast<VARIANT&>(*this) = other;
    VariantInit(&other);
  }
  return *this;
}

}  // namespace kvora::com
