// In-process activation through dlopen. Exports are looked up by their plain C names.
#include "platform/com/activation.hpp"

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>

#include <algorithm>

namespace kvora::com {
namespace {

// Turns a class id or programmatic id into a live object. The hive gives the class's library path,
// Load opens that library or reuses an entry in libraries_, and its DllGetClassObject export
// supplies the factory that creates the object. Steps hand HRESULTs upward, and the step that
// finds a failure usually puts the words for it in lastError_. A library handle stays in
// libraries_ until FreeUnusedLibraries gets S_OK from its DllCanUnloadNow. The two free functions
// at the end work without an Activator and keep no library loaded.
std::string DlError() {
  const char* text = ::dlerror();
  return text != nullptr ? text : "unknown dynamic loader failure";
}

// Resolves links and relative parts so that one file compares equal under its different spellings.
// When realpath fails the path comes back as given, which leaves it to dlopen to report the
// problem.
std::string Canonical(const std::string& path) {
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) != nullptr) return resolved;
  return path;
}

// Gives null when the library lacks the symbol, so callers test the result before calling through
// it.
template <class F>
F LookUp(void* handle, const char* name) {
  return reinterpret_cast<F>(::dlsym(handle, name));
}

}  // namespace

// Only stores the path; a missing or unreadable hive shows up at the first look-up, not here.
Activator::Activator(std::string hivePath) : hivePath_(std::move(hivePath)) {}

Activator::~Activator() { FreeUnusedLibraries(); }

HRESULT Activator::ReadHive(RegistryHive& hive) {
  std::string error;
  if (!LoadHiveFile(hivePath_, hive, error)) {
    lastError_ = error;
    return REGDB_E_READREGDB;
  }
  return S_OK;
}

HRESULT Activator::ClassIdFromProgId(std::string_view progId, CLSID* clsid) {
  if (clsid == nullptr) return E_POINTER;
  *clsid = kNullGuid;
  // Checked before the hive is read, because the id becomes part of the key paths built below.
  if (!IsValidKeyName(progId)) {
    lastError_ = "not a programmatic id: " + std::string(progId);
    return CO_E_CLASSSTRING;
  }
  RegistryHive hive;
  const HRESULT hr = ReadHive(hive);
  if (Failed(hr)) return hr;
  if (!hive.KeyExists(progId)) {
    lastError_ = "programmatic id not registered: " + std::string(progId);
    return CO_E_CLASSSTRING;
  }
  std::string key(progId);
  // Kept as the fallback: a later version's CLSID replaces it only if that version has one.
  std::optional<std::string> value = hive.GetString(key + "\\CLSID", "");
  std::vector<std::string> seen{key};
  // Follows the version links. With App -> App.2, where App.2 has a CLSID, key becomes App.2 and
  // its CLSID wins. A missing, invalid or unregistered target ends the walk at the last good key,
  // and that is no error.
  for (std::size_t hop = 0; hop < kMaxCurVerHops; ++hop) {
    const std::optional<std::string> next = hive.GetString(key + "\\CurVer", "");
    if (!next || !IsValidKeyName(*next) || !hive.KeyExists(*next)) break;
    // The starting key is in the list too, so a link back to it stops the walk as well.
    const bool loop = std::any_of(seen.begin(), seen.end(), [&next](const std::string& s) {
      return RegistryNameEquals(s, *next);
    });
    if (loop) break;
    key = *next;
    seen.push_back(key);
    if (std::optional<std::string> current = hive.GetString(key + "\\CLSID", "")) {
      value = std::move(current);
    }
  }
  if (!value) {
    lastError_ = "programmatic id without CLSID: " + std::string(progId);
    return CO_E_CLASSSTRING;
  }
  const std::optional<Guid> parsed = ParseGuid(*value);
  if (!parsed) {
    lastError_ = "CLSID of " + key + " is not a class id: " + *value;
    return CO_E_CLASSSTRING;
  }
  *clsid = *parsed;
  return S_OK;
}

HRESULT Activator::ServerPathOf(const CLSID& clsid, std::string* path) {
  if (path == nullptr) return E_POINTER;
  RegistryHive hive;
  const HRESULT hr = ReadHive(hive);
  if (Failed(hr)) return hr;
  const std::string key = "CLSID\\" + FormatGuid(clsid) + "\\InprocServer32";
  const std::optional<std::string> value = hive.GetString(key, "");
  // An empty path counts as unregistered, so dlopen is not handed an empty name.
  if (!value || value->empty()) {
    lastError_ = "class not registered: " + FormatGuid(clsid);
    return REGDB_E_CLASSNOTREG;
  }
  *path = *value;
  return S_OK;
}

// Returns a pointer into libraries_, which a later push_back or erase can invalidate; use it at
// once and don't store it.
HRESULT Activator::Load(const std::string& path, Library** library) {
  const std::string canonical = Canonical(path);
  // First match is by canonical path, which avoids a dlopen call and the extra reference it would
  // take.
  for (Library& lib : libraries_) {
    if (lib.path == canonical) {
      *library = &lib;
      return S_OK;
    }
  }
  ::dlerror();
  // RTLD_NOW makes unresolved symbols fail here rather than in a later call, and RTLD_LOCAL keeps
  // one server's symbols from being used to resolve another's.
  void* handle = ::dlopen(canonical.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    lastError_ = "cannot load " + path + ": " + DlError();
    return CO_E_DLLNOTFOUND;
  }
  // The same library reached under another name: keep one entry (and one reference).
  for (Library& lib : libraries_) {
    if (lib.handle == handle) {
      ::dlclose(handle);
      *library = &lib;
      return S_OK;
    }
  }
  const auto getClassObject = LookUp<DllGetClassObjectFunction>(handle, "DllGetClassObject");
  if (getClassObject == nullptr) {
    lastError_ = path + " exports no DllGetClassObject";
    ::dlclose(handle);
    return CO_E_ERRORINDLL;
  }
  // This export is optional, unlike DllGetClassObject; null is stored as it is.
  const auto canUnloadNow = LookUp<DllCanUnloadNowFunction>(handle, "DllCanUnloadNow");
  libraries_.push_back({canonical, handle, getClassObject, canUnloadNow});
  *library = &libraries_.back();
  return S_OK;
}

HRESULT Activator::GetClassObject(const CLSID& clsid, const IID& iid, void** object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  std::string path;
  HRESULT hr = ServerPathOf(clsid, &path);
  if (Failed(hr)) return hr;
  Library* library = nullptr;
  hr = Load(path, &library);
  if (Failed(hr)) return hr;
  // The library fills `object` and its status goes back unchanged, with lastError_ adding which
  // library and class were involved.
  hr = library->getClassObject(clsid, iid, object);
  if (Failed(hr)) lastError_ = path + " has no class object for " + FormatGuid(clsid);
  return hr;
}

HRESULT Activator::CreateInstance(const CLSID& clsid, IUnknown* outer, const IID& iid,
                                  void** object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  void* factory = nullptr;
  HRESULT hr = GetClassObject(clsid, IID_IClassFactory, &factory);
  if (Failed(hr)) return hr;
  auto* classFactory = static_cast<IClassFactory*>(factory);
  hr = classFactory->CreateInstance(outer, iid, object);
  // Released whether or not creation succeeded: the factory reference belongs to this call, while
  // the new object carries its own.
  classFactory->Release();
  return hr;
}

HRESULT Activator::CreateInstance(std::string_view name, IUnknown* outer, const IID& iid,
                                  void** object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  CLSID clsid;
  // A braced class id is tried first and needs no programmatic id look-up.
  if (const std::optional<Guid> braced = ParseGuid(name)) {
    clsid = *braced;
  } else {
    const HRESULT hr = ClassIdFromProgId(name, &clsid);
    // Callers see one status for every name that leads to no class; LastError still tells an
    // unknown id from a bad CLSID value.
    if (hr == CO_E_CLASSSTRING) return REGDB_E_CLASSNOTREG;
    if (Failed(hr)) return hr;
  }
  return CreateInstance(clsid, outer, iid, object);
}

std::size_t Activator::FreeUnusedLibraries() {
  std::size_t unloaded = 0;
  for (auto it = libraries_.begin(); it != libraries_.end();) {
    // Any status other than S_OK keeps the library, since unloading it would pull the code from
    // under live objects.
    if (it->canUnloadNow != nullptr && it->canUnloadNow() == S_OK) {
      ::dlclose(it->handle);
      // erase returns the following entry, so the loop advances only in the other branch.
      it = libraries_.erase(it);
      ++unloaded;
    } else {
      ++it;
    }
  }
  return unloaded;
}

std::string ModulePathOf(const void* address) {
  Dl_info info;
  // dladdr returns 0 when the address lies in no loaded object.
  if (::dladdr(address, &info) == 0 || info.dli_fname == nullptr || info.dli_fname[0] == 0) {
    return {};
  }
  return Canonical(info.dli_fname);
}

// Uses its own dlopen reference, dropped on each path after a successful load. `error` may be
// null, and it stays untouched when the export itself returns a failure.
HRESULT CallServerRegistration(const std::string& libraryPath, bool unregister,
                               std::string* error) {
  ::dlerror();
  // A path without a slash would be searched for along the library path; name the file itself.
  const std::string path =
      libraryPath.find('/') == std::string::npos ? "./" + libraryPath : libraryPath;
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    if (error != nullptr) *error = "cannot load " + libraryPath + ": " + DlError();
    return CO_E_DLLNOTFOUND;
  }
  const char* name = unregister ? "DllUnregisterServer" : "DllRegisterServer";
  const auto entry = LookUp<DllRegisterServerFunction>(handle, name);
  if (entry == nullptr) {
    if (error != nullptr) *error = libraryPath + " exports no " + name;
    ::dlclose(handle);
    return CO_E_ERRORINDLL;
  }
  // The status is a plain value, so it outlives the dlclose that follows.
  const HRESULT hr = entry();
  ::dlclose(handle);
  return hr;
}

}  // namespace kvora::com
