// Class map and registration. The whole script is parsed before the hive is touched, and the
// class keys and the type library are written in one update under the hive's lock.
#include "control/shell/server.hpp"

#include "control/shell/control_object.hpp"
#include "control/shell/identifiers.hpp"
#include "control/shell/registration_script.hpp"
#include "control/shell/type_library.hpp"
#include "platform/com/registrar.hpp"

namespace kvora::control::shell {
namespace {

com::Module gModule;

constexpr com::ClassEntry kClasses[] = {
    {kClsidComKVORAc, &com::CreatorOf<ComKVORAcObject>},
};

void SetError(std::string* error, std::string text) {
  if (error != nullptr) *error = std::move(text);
}

std::string FolderOf(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

com::HRESULT RunScript(const std::string& hivePath, const std::string& modulePath,
                       com::RegistrarMode mode, std::string* error) {
  com::RegistrarScript script;
  std::string why;
  if (!com::ParseRegistrarScript(RegistrationScript(), {{"MODULE", modulePath}}, script, why)) {
    SetError(error, "registration script, " + why);
    return com::DISP_E_EXCEPTION;
  }
  const bool ok = com::UpdateHiveFile(
      hivePath,
      [&](com::RegistryHive& hive, std::string&) {
        com::ApplyRegistrarScript(script, mode, hive);
        if (mode == com::RegistrarMode::kRegister) {
          com::RegisterTypeLibrary(hive, TypeLibrary(), modulePath, FolderOf(modulePath));
        }
        return true;
      },
      why);
  if (!ok) {
    SetError(error, why);
    return com::REGDB_E_WRITEREGDB;
  }
  return com::S_OK;
}

}  // namespace

com::Module& ServerModule() noexcept { return gModule; }

com::HRESULT GetServerClassObject(const com::CLSID& clsid, const com::IID& iid,
                                  void** object) noexcept {
  return com::GetClassObject(gModule, kClasses, clsid, iid, object);
}

com::HRESULT CanUnloadServer() noexcept { return gModule.CanUnloadNow(); }

std::string_view RegistrationScript() noexcept {
  return {kRegistrationScriptText, sizeof kRegistrationScriptText - 1};
}

com::HRESULT RegisterServer(const std::string& hivePath, const std::string& modulePath,
                            std::string* error) {
  if (modulePath.empty()) {
    SetError(error, "the library cannot tell its own path");
    return com::E_UNEXPECTED;
  }
  return RunScript(hivePath, modulePath, com::RegistrarMode::kRegister, error);
}

com::HRESULT UnregisterServer(const std::string& hivePath, const std::string& modulePath,
                              std::string* error) {
  return RunScript(hivePath, modulePath, com::RegistrarMode::kUnregister, error);
}

}  // namespace kvora::control::shell
