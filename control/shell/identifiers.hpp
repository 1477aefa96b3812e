// The fixed names and numbers of the ComKVORAc COM class: class, interface and type-library
// identifiers, programmatic identifiers and dispatch ids. Header-only, so that a host can bind
// to the control knowing nothing else of it.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/com/guid.hpp"
#include "platform/com/hresult.hpp"

namespace kvora::control::shell {

/// {4204051D-0231-44E4-91E2-B2C4F5DA8299}: the class ComKVORAc.
inline constexpr com::CLSID kClsidComKVORAc{
    0x4204051D, 0x0231, 0x44E4, {0x91, 0xE2, 0xB2, 0xC4, 0xF5, 0xDA, 0x82, 0x99}};
/// {3AF7D093-E6E6-416A-AB96-9EC6926A5C20}: the dual interface IComKVORAc.
inline constexpr com::IID kIidIComKVORAc{
    0x3AF7D093, 0xE6E6, 0x416A, {0xAB, 0x96, 0x9E, 0xC6, 0x92, 0x6A, 0x5C, 0x20}};
/// {5361F559-0960-4639-881F-A58E3FFF3AD5}: the event dispinterface _IComKVORAcEvents.
inline constexpr com::IID kIidIComKVORAcEvents{
    0x5361F559, 0x0960, 0x4639, {0x88, 0x1F, 0xA5, 0x8E, 0x3F, 0xFF, 0x3A, 0xD5}};
/// {8C1E5B2A-4F07-4D6B-9A3E-61D2C7F0B915}: IKvoraFileStatus, the shell's own interface beside
/// IComKVORAc (not in the type library).
inline constexpr com::IID kIidIKvoraFileStatus{
    0x8C1E5B2A, 0x4F07, 0x4D6B, {0x9A, 0x3E, 0x61, 0xD2, 0xC7, 0xF0, 0xB9, 0x15}};
/// {927DAE3D-9ED7-451C-AAA3-99F7270CDB43}: the type library COMKVORAAXLib, version 1.0.
inline constexpr com::Guid kLibidComKVORAax{
    0x927DAE3D, 0x9ED7, 0x451C, {0xAA, 0xA3, 0x99, 0xF7, 0x27, 0x0C, 0xDB, 0x43}};
inline constexpr std::uint16_t kTypeLibMajorVersion = 1;
inline constexpr std::uint16_t kTypeLibMinorVersion = 0;

inline constexpr std::string_view kProgId = "ComKVORAax.ComKVORAc.1";
inline constexpr std::string_view kVersionIndependentProgId = "ComKVORAax.ComKVORAc";

// Dispatch ids of IComKVORAc; 1, 3, 5, 7, 9 and 18 are not used.
inline constexpr com::DISPID kDispidTermina = 2;
inline constexpr com::DISPID kDispidTerminaSerial = 4;
inline constexpr com::DISPID kDispidGravaFeicao = 6;
inline constexpr com::DISPID kDispidTerminaArq = 8;
inline constexpr com::DISPID kDispidTipoCoordComando_A = 10;  ///< the property, read and write
inline constexpr com::DISPID kDispidIniciaSerial = 11;
inline constexpr com::DISPID kDispidAcertaHora = 12;
inline constexpr com::DISPID kDispidIniciaArq = 13;
inline constexpr com::DISPID kDispidGravaAtrib = 14;
inline constexpr com::DISPID kDispidInicia = 15;
inline constexpr com::DISPID kDispidPegaVersao = 16;
inline constexpr com::DISPID kDispidDatum = 17;
inline constexpr com::DISPID kDispidIniciaArqEcho = 19;
inline constexpr com::DISPID kDispidIniciaEcho = 20;

// Dispatch ids of the events.
inline constexpr com::DISPID kDispidComando_B = 4;
inline constexpr com::DISPID kDispidGarmin = 12;
inline constexpr com::DISPID kDispidSirf = 13;

/// Arguments of each event.
inline constexpr std::uint32_t kComandoBArgumentCount = 5;
inline constexpr std::uint32_t kGarminArgumentCount = 20;
inline constexpr std::uint32_t kSirfArgumentCount = 13;

/// The locale events are invoked with: the user's default locale.
inline constexpr com::LCID kEventLocale = 1024;

}  // namespace kvora::control::shell
