// The in-process server behind the library's four exports: the module's lock count, the
// one-entry class map, and registration of the class and its type library on the hive.
#pragma once

#include <string>
#include <string_view>

#include "platform/com/object.hpp"

namespace kvora::control::shell {

/// The lock count of this copy of the server (one per library, or per program that links the
/// shell statically).
com::Module& ServerModule() noexcept;

/// DllGetClassObject: the class factory of ComKVORAc; CLASS_E_CLASSNOTAVAILABLE for any other
/// class. The factory makes plain and aggregated objects on the default platform services.
com::HRESULT GetServerClassObject(const com::CLSID& clsid, const com::IID& iid,
                                  void** object) noexcept;

/// DllCanUnloadNow: S_OK when no object, factory or server lock is alive, else S_FALSE.
com::HRESULT CanUnloadServer() noexcept;

/// The registration script (resources/ComKVORAc.rgs, resource 102) as built into the library.
std::string_view RegistrationScript() noexcept;

/// Runs the script's registration pass on the hive file with %MODULE% = `modulePath` and
/// records the type library (TypeLib\{libid}\1.0, locale 0, path `modulePath`, help folder its
/// folder), in one locked update. E_UNEXPECTED for an empty `modulePath` (a library that cannot
/// tell its own path), DISP_E_EXCEPTION for a malformed script, REGDB_E_WRITEREGDB when the
/// hive cannot be read or written; the message goes to `*error` (which may be null).
com::HRESULT RegisterServer(const std::string& hivePath, const std::string& modulePath,
                            std::string* error);

/// Runs the script's removal pass. The CLSID key stays (NoRemove), and so does the type
/// library's record. Returns the status of the work; DllUnregisterServer reports S_OK whatever.
com::HRESULT UnregisterServer(const std::string& hivePath, const std::string& modulePath,
                              std::string* error);

}  // namespace kvora::control::shell
