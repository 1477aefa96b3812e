// The type library COMKVORAAXLib as constant tables, compiled into the library: what
// resources/ComKVORAax.idl describes (a test keeps the two equal), served to hosts through
// IDispatch::GetTypeInfo and IProvideClassInfo.
#pragma once

#include <cstddef>

#include "platform/com/type_description.hpp"

namespace kvora::control::shell {

/// Positions of the types in the library, in its order.
inline constexpr std::size_t kEventsTypeIndex = 0;     ///< _IComKVORAcEvents
inline constexpr std::size_t kClassTypeIndex = 1;      ///< ComKVORAc
inline constexpr std::size_t kInterfaceTypeIndex = 2;  ///< IComKVORAc
inline constexpr std::size_t kEnumTypeIndex = 3;       ///< CoordsComando_A

const com::TypeLibDesc& TypeLibrary() noexcept;

inline const com::TypeDesc& EventsType() noexcept { return TypeLibrary().types[kEventsTypeIndex]; }
inline const com::TypeDesc& InterfaceType() noexcept {
  return TypeLibrary().types[kInterfaceTypeIndex];
}

}  // namespace kvora::control::shell
