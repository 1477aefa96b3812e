// The four exports of libComKVORAax.so, and its resource section. Everything else in the
// library is hidden (-fvisibility=hidden and the version script exports.map).
#include "control/shell/library_resources.hpp"
#include "control/shell/registration_script.hpp"
#include "control/shell/server.hpp"
#include "platform/com/activation.hpp"
#include "platform/com/hive.hpp"

namespace {

using kvora::control::shell::BuildResourceSection;
using kvora::control::shell::LibraryResourceEntries;
using kvora::control::shell::ResourceSectionSize;

constexpr auto kEntries =
    LibraryResourceEntries({kvora::control::shell::kRegistrationScriptText,
                            sizeof kvora::control::shell::kRegistrationScriptText - 1});

// Kept in the file by `used` whatever the optimiser thinks of it.
[[gnu::used, gnu::section(".kvora.resources")]] constexpr auto kResourceSection =
    BuildResourceSection<ResourceSectionSize(kEntries)>(kEntries);

// Registration names the library by its own file: the one that holds this section.
std::string ModulePath() { return kvora::com::ModulePathOf(kResourceSection.data()); }

}  // namespace

#define KVORA_EXPORT extern "C" [[gnu::visibility("default")]]

KVORA_EXPORT kvora::com::HRESULT DllCanUnloadNow() {
  return kvora::control::shell::CanUnloadServer();
}

KVORA_EXPORT kvora::com::HRESULT DllGetClassObject(const kvora::com::CLSID& clsid,
                                                   const kvora::com::IID& iid, void** object) {
  return kvora::control::shell::GetServerClassObject(clsid, iid, object);
}

KVORA_EXPORT kvora::com::HRESULT DllRegisterServer() {
  return kvora::control::shell::RegisterServer(kvora::com::DefaultRegistryPath(), ModulePath(),
                                               nullptr);
}

KVORA_EXPORT kvora::com::HRESULT DllUnregisterServer() {
  // Whatever the removal met, the library reports success.
  kvora::control::shell::UnregisterServer(kvora::com::DefaultRegistryPath(), ModulePath(), nullptr);
  return kvora::com::S_OK;
}
