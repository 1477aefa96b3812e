// Status codes of our small COM: the well-known values, so that a status read in a log or a host
// means what it means everywhere else, and the two tests on them.
#pragma once

#include <cstdint>

namespace kvora::com {

/// A COM status: negative for failure, 0 or positive for success.
using HRESULT = std::int32_t;
/// Dispatch identifier of a member or a parameter.
using DISPID = std::int32_t;
/// Locale identifier; accepted everywhere and ignored (texts are not localised).
using LCID = std::uint32_t;

constexpr HRESULT MakeStatus(std::uint32_t bits) noexcept { return static_cast<HRESULT>(bits); }

inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT S_FALSE = 1;
inline constexpr HRESULT E_NOTIMPL = MakeStatus(0x80004001);
inline constexpr HRESULT E_NOINTERFACE = MakeStatus(0x80004002);
inline constexpr HRESULT E_POINTER = MakeStatus(0x80004003);
inline constexpr HRESULT E_ABORT = MakeStatus(0x80004004);
inline constexpr HRESULT E_FAIL = MakeStatus(0x80004005);
inline constexpr HRESULT E_UNEXPECTED = MakeStatus(0x8000FFFF);
inline constexpr HRESULT E_ACCESSDENIED = MakeStatus(0x80070005);
inline constexpr HRESULT E_OUTOFMEMORY = MakeStatus(0x8007000E);
inline constexpr HRESULT E_INVALIDARG = MakeStatus(0x80070057);

inline constexpr HRESULT CLASS_E_NOAGGREGATION = MakeStatus(0x80040110);
inline constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = MakeStatus(0x80040111);
inline constexpr HRESULT REGDB_E_READREGDB = MakeStatus(0x80040150);
inline constexpr HRESULT REGDB_E_WRITEREGDB = MakeStatus(0x80040151);
inline constexpr HRESULT REGDB_E_CLASSNOTREG = MakeStatus(0x80040154);
inline constexpr HRESULT REGDB_E_INVALIDVALUE = MakeStatus(0x80040153);
/// A call on an object from a thread other than the one it lives on.
inline constexpr HRESULT RPC_E_WRONG_THREAD = MakeStatus(0x8001010E);
inline constexpr HRESULT CO_E_CLASSSTRING = MakeStatus(0x800401F3);
inline constexpr HRESULT CO_E_DLLNOTFOUND = MakeStatus(0x800401F8);
inline constexpr HRESULT CO_E_ERRORINDLL = MakeStatus(0x800401F9);
inline constexpr HRESULT TYPE_E_ELEMENTNOTFOUND = MakeStatus(0x8002802B);
inline constexpr HRESULT TYPE_E_LIBNOTREGISTERED = MakeStatus(0x8002801D);
inline constexpr HRESULT DISP_E_UNKNOWNINTERFACE = MakeStatus(0x80020001);
inline constexpr HRESULT DISP_E_MEMBERNOTFOUND = MakeStatus(0x80020003);
inline constexpr HRESULT DISP_E_PARAMNOTFOUND = MakeStatus(0x80020004);
inline constexpr HRESULT DISP_E_TYPEMISMATCH = MakeStatus(0x80020005);
inline constexpr HRESULT DISP_E_UNKNOWNNAME = MakeStatus(0x80020006);
/// Also the registrar's status for a script it cannot parse (the message says where).
inline constexpr HRESULT DISP_E_EXCEPTION = MakeStatus(0x80020009);
inline constexpr HRESULT DISP_E_BADVARTYPE = MakeStatus(0x80020008);
inline constexpr HRESULT DISP_E_OVERFLOW = MakeStatus(0x8002000A);
inline constexpr HRESULT DISP_E_BADINDEX = MakeStatus(0x8002000B);
inline constexpr HRESULT DISP_E_BADPARAMCOUNT = MakeStatus(0x8002000E);
inline constexpr HRESULT DISP_E_PARAMNOTOPTIONAL = MakeStatus(0x8002000F);

inline constexpr HRESULT CONNECT_E_NOCONNECTION = MakeStatus(0x80040200);
inline constexpr HRESULT CONNECT_E_ADVISELIMIT = MakeStatus(0x80040201);
inline constexpr HRESULT CONNECT_E_CANNOTCONNECT = MakeStatus(0x80040202);

constexpr bool Succeeded(HRESULT hr) noexcept { return hr >= 0; }
constexpr bool Failed(HRESULT hr) noexcept { return hr < 0; }

}  // namespace kvora::com
