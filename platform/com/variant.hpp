// VARIANT: a tagged value as automation passes it. The kinds kept here are those the control and
// its hosts exchange: empty, integers of several widths, Boolean, string, error, interfaces, and
// by-reference forms for out-parameters.
#pragma once

#include <cstdint>

#include "platform/com/bstr.hpp"
#include "platform/com/hresult.hpp"

namespace kvora::com {

class IUnknown;
class IDispatch;

using VARTYPE = std::uint16_t;

inline constexpr VARTYPE VT_EMPTY = 0;
inline constexpr VARTYPE VT_NULL = 1;
inline constexpr VARTYPE VT_I2 = 2;
inline constexpr VARTYPE VT_I4 = 3;
inline constexpr VARTYPE VT_BSTR = 8;
inline constexpr VARTYPE VT_DISPATCH = 9;
inline constexpr VARTYPE VT_ERROR = 10;
inline constexpr VARTYPE VT_BOOL = 11;
inline constexpr VARTYPE VT_VARIANT = 12;  ///< only by reference
inline constexpr VARTYPE VT_UNKNOWN = 13;
inline constexpr VARTYPE VT_I1 = 16;
inline constexpr VARTYPE VT_UI1 = 17;
inline constexpr VARTYPE VT_UI2 = 18;
inline constexpr VARTYPE VT_UI4 = 19;
inline constexpr VARTYPE VT_INT = 22;   ///< machine integer: 32 bits here
inline constexpr VARTYPE VT_UINT = 23;  ///< 32 bits here
inline constexpr VARTYPE VT_BYREF = 0x4000;
inline constexpr VARTYPE VT_TYPEMASK = 0x0FFF;

using VARIANT_BOOL = std::int16_t;
inline constexpr VARIANT_BOOL VARIANT_TRUE = -1;
inline constexpr VARIANT_BOOL VARIANT_FALSE = 0;

struct VARIANT {
  VARTYPE vt;
  std::uint16_t reserved1;
  std::uint16_t reserved2;
  std::uint16_t reserved3;
  union {
    std::int32_t lVal;       ///< VT_I4
    std::int32_t intVal;     ///< VT_INT
    std::int16_t iVal;       ///< VT_I2
    std::uint8_t bVal;       ///< VT_UI1
    std::int8_t cVal;        ///< VT_I1
    std::uint16_t uiVal;     ///< VT_UI2
    std::uint32_t ulVal;     ///< VT_UI4
    std::uint32_t uintVal;   ///< VT_UINT
    VARIANT_BOOL boolVal;    ///< VT_BOOL: VARIANT_TRUE or VARIANT_FALSE
    HRESULT scode;           ///< VT_ERROR
    BSTR bstrVal;            ///< VT_BSTR, owned by the variant
    IUnknown* punkVal;       ///< VT_UNKNOWN, one reference owned
    IDispatch* pdispVal;     ///< VT_DISPATCH, one reference owned
    std::int32_t* plVal;     ///< VT_BYREF | VT_I4 (not owned, like every by-reference form)
    std::int32_t* pintVal;   ///< VT_BYREF | VT_INT
    std::int16_t* piVal;     ///< VT_BYREF | VT_I2
    std::uint8_t* pbVal;     ///< VT_BYREF | VT_UI1
    VARIANT_BOOL* pboolVal;  ///< VT_BYREF | VT_BOOL
    BSTR* pbstrVal;          ///< VT_BYREF | VT_BSTR
    VARIANT* pvarVal;        ///< VT_BYREF | VT_VARIANT
    void* byref;             ///< any VT_BYREF form
  };
};

/// Makes the variant empty without looking at what it held.
void VariantInit(VARIANT* v) noexcept;

/// Releases what the variant owns (string, interface) and makes it empty. By-reference forms own
/// nothing. DISP_E_BADVARTYPE, leaving the variant alone, for a type this library does not know.
HRESULT VariantClear(VARIANT* v) noexcept;

/// Clears `dest`, then copies `src` into it: strings are duplicated, interfaces get a reference,
/// by-reference forms copy the pointer. E_OUTOFMEMORY leaves `dest` empty.
HRESULT VariantCopy(VARIANT* dest, const VARIANT* src) noexcept;

/// As VariantCopy, but a by-reference `src` is followed and the value it points at is copied.
HRESULT VariantCopyInd(VARIANT* dest, const VARIANT* src) noexcept;

/// Converts `src` to type `vt` into `dest` (which may be `src`; otherwise it is cleared first).
/// Integer kinds (VT_I1, VT_I2, VT_I4, VT_INT, VT_UI1, VT_UI2, VT_UI4, VT_UINT), VT_BOOL and
/// VT_EMPTY (as 0) convert among each other, by-reference sources are followed; a Boolean becomes
/// -1 or 0 and any nonzero integer becomes VARIANT_TRUE. Integers also convert to VT_BSTR
/// (decimal), and VT_BSTR to VT_BSTR is a copy. DISP_E_OVERFLOW when the value does not fit,
/// DISP_E_TYPEMISMATCH for other pairs; `dest` is left unchanged on failure.
HRESULT VariantChangeType(VARIANT* dest, const VARIANT* src, VARTYPE vt) noexcept;

/// The strict integer reading used by dispatch: any integer kind, VT_BOOL or VT_EMPTY, directly
/// or by reference (one level, also through VT_BYREF | VT_VARIANT). Strings are refused
/// (DISP_E_TYPEMISMATCH); values outside 32-bit signed give DISP_E_OVERFLOW.
HRESULT VariantToInt32(const VARIANT& v, std::int32_t* out) noexcept;

/// Owns a VARIANT; move-only, cleared on destruction.
class Variant : public VARIANT {
 public:
  Variant() noexcept { VariantInit(this); }
  /// VT_I4.
  explicit Variant(std::int32_t value) noexcept;
  /// VT_BSTR copied from the text; VT_ERROR with E_OUTOFMEMORY when the copy fails.
  static Variant String(std::u16string_view text) noexcept;
  static Variant Error(HRESULT status) noexcept;
  static Variant Bool(bool value) noexcept;
  /// Typed constructors for the other integer kinds, for tests of coercion.
  static Variant OfType(VARTYPE vt, std::int64_t value) noexcept;
  static Variant ByRefI4(std::int32_t* target) noexcept;

  Variant(Variant&& other) noexcept;
  Variant& operator=(Variant&& other) noexcept;
  Variant(const Variant&) = delete;
  Variant& operator=(const Variant&) = delete;
  ~Variant() { VariantClear(this); }

  void Clear() noexcept { VariantClear(this); }
};

}  // namespace kvora::com
