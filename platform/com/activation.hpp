// Activation of in-process servers: class id or programmatic id -> the hive -> the library's
// path -> dlopen -> DllGetClassObject -> IClassFactory::CreateInstance. The host owns one
// Activator; it keeps the libraries it loaded until they agree to be unloaded.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/com/hive.hpp"
#include "platform/com/object.hpp"

namespace kvora::com {

/// CurVer links followed from one programmatic id before giving up (a loop ends sooner).
inline constexpr std::size_t kMaxCurVerHops = 8;

class Activator {
 public:
  /// The hive is read afresh at each look-up, so registrations made meanwhile count.
  explicit Activator(std::string hivePath = DefaultRegistryPath());
  /// Unloads the libraries that agree to it (FreeUnusedLibraries); the others stay loaded, as
  /// objects from them may still be alive.
  ~Activator();
  Activator(const Activator&) = delete;
  Activator& operator=(const Activator&) = delete;

  const std::string& HivePath() const noexcept { return hivePath_; }

  /// ProgID -> class id: CurVer is followed to the current version's key when it exists, whose
  /// CLSID value is taken (the given key's when the current one has none). CO_E_CLASSSTRING for
  /// an unknown id or a CLSID value that is not a braced GUID; REGDB_E_READREGDB when the hive
  /// cannot be read.
  HRESULT ClassIdFromProgId(std::string_view progId, CLSID* clsid);

  /// The InprocServer32 path registered for the class; REGDB_E_CLASSNOTREG when none.
  HRESULT ServerPathOf(const CLSID& clsid, std::string* path);

  /// The class object of a registered class, loading its library when needed.
  /// REGDB_E_CLASSNOTREG, CO_E_DLLNOTFOUND (dlopen failed), CO_E_ERRORINDLL (no
  /// DllGetClassObject), or the library's own status.
  HRESULT GetClassObject(const CLSID& clsid, const IID& iid, void** object);

  /// Creates an object through the class's factory; `outer` for aggregation.
  HRESULT CreateInstance(const CLSID& clsid, IUnknown* outer, const IID& iid, void** object);

  /// The same by programmatic id, or by class id in braces. REGDB_E_CLASSNOTREG when the name is
  /// neither a registered programmatic id nor a registered class.
  HRESULT CreateInstance(std::string_view name, IUnknown* outer, const IID& iid, void** object);

  /// dlcloses each loaded library whose DllCanUnloadNow returns S_OK; returns how many.
  std::size_t FreeUnusedLibraries();
  std::size_t LoadedLibraryCount() const noexcept { return libraries_.size(); }

  /// What went wrong last, in words (dlerror's text, the hive's message, the missing key).
  const std::string& LastError() const noexcept { return lastError_; }

 private:
  struct Library {
    std::string path;
    void* handle;
    DllGetClassObjectFunction getClassObject;
    DllCanUnloadNowFunction canUnloadNow;  // may be null: then never unloaded
  };
  HRESULT Load(const std::string& path, Library** library);
  HRESULT ReadHive(RegistryHive& hive);

  std::string hivePath_;
  std::vector<Library> libraries_;
  std::string lastError_;
};

/// The absolute path of the loaded shared object (or program) that contains `address`, as the
/// server's %MODULE%; empty when it cannot be told.
std::string ModulePathOf(const void* address);

/// What a registration tool does: loads the library, calls its DllRegisterServer (or
/// DllUnregisterServer), unloads it. CO_E_DLLNOTFOUND or CO_E_ERRORINDLL with the reason in
/// `*error`; otherwise the export's status.
HRESULT CallServerRegistration(const std::string& libraryPath, bool unregister, std::string* error);

}  // namespace kvora::com
