// libComKVORAax.so as a host meets it: loaded with dlopen, registered into a hive of the test's
// own, created by programmatic id and class id through the activator, driven by name, and
// delivering events to sinks. The library runs on the real POSIX platform, so ports are names
// that cannot open and files go to a temporary folder.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bytes/byte_order.hpp"
#include "control/shell/identifiers.hpp"
#include "control/shell/interfaces.hpp"
#include "control/shell/library_resources.hpp"
#include "platform/com/activation.hpp"
#include "platform/com/hive.hpp"
#include "platform/com/registrar.hpp"
#include "platform/kernel/virtual_clock.hpp"
#include "tests/com/test_support.hpp"
#include "tests/gps/garmin_packets.hpp"
#include "tests/shell/shell_fixture.hpp"

namespace kvora::control::shell {
namespace {

using com::ComPtr;
using com::HRESULT;
using com::RegistryHive;

constexpr char kLibrary[] = KVORA_SHELL_LIBRARY;
const std::string kClsidText = "{4204051D-0231-44E4-91E2-B2C4F5DA8299}";
const std::string kClassKey = "CLSID\\" + kClsidText;
const std::string kTypeLibKey = "TypeLib\\{927DAE3D-9ED7-451C-AAA3-99F7270CDB43}";

std::string LibraryPath() { return std::filesystem::canonical(kLibrary).string(); }

class ShellLibrary : public ::testing::Test {
 protected:
  ShellLibrary() {
    env_.Set("KVORA_REGISTRY", hivePath_.c_str());
    env_.Set("KVORA_DATA_DIR", dir_.File("data").c_str());
    handle_ = ::dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
    EXPECT_NE(handle_, nullptr) << ::dlerror();
    if (handle_ == nullptr) return;
    register_ = Export<com::DllRegisterServerFunction>("DllRegisterServer");
    unregister_ = Export<com::DllUnregisterServerFunction>("DllUnregisterServer");
    getClassObject_ = Export<com::DllGetClassObjectFunction>("DllGetClassObject");
    canUnloadNow_ = Export<com::DllCanUnloadNowFunction>("DllCanUnloadNow");
  }
  ~ShellLibrary() override {
    if (canUnloadNow_ != nullptr) {
      EXPECT_EQ(canUnloadNow_(), com::S_OK) << "objects left alive";
    }
    if (handle_ != nullptr) ::dlclose(handle_);
  }

  template <class F>
  F Export(const char* name) {
    F f = reinterpret_cast<F>(::dlsym(handle_, name));
    EXPECT_NE(f, nullptr) << name;
    return f;
  }

  RegistryHive Hive() {
    RegistryHive hive;
    std::string error;
    EXPECT_TRUE(com::LoadHiveFile(hivePath_, hive, error)) << error;
    return hive;
  }
  void WriteHive(const RegistryHive& hive) {
    std::string error;
    ASSERT_TRUE(com::SaveHiveFile(hivePath_, hive, error)) << error;
  }

  /// A control made through the activator, as a host makes it.
  ComPtr<IComKVORAc> Create(std::string_view name) {
    void* p = nullptr;
    EXPECT_EQ(activator_.CreateInstance(name, nullptr, kIidIComKVORAc, &p), com::S_OK)
        << activator_.LastError();
    return ComPtr<IComKVORAc>::AdoptVoid(p);
  }

  // The host's loop: it outlives every control the tests make.
  platform::VirtualClock clock_;
  platform::MessageLoop loop_{clock_};
  com::testing::TempDir dir_;
  std::string hivePath_ = dir_.File("classes.reg");
  com::testing::ScopedEnv env_;
  void* handle_ = nullptr;
  com::DllRegisterServerFunction register_ = nullptr;
  com::DllUnregisterServerFunction unregister_ = nullptr;
  com::DllGetClassObjectFunction getClassObject_ = nullptr;
  com::DllCanUnloadNowFunction canUnloadNow_ = nullptr;
  com::Activator activator_{hivePath_};
};

void AddTypeLibrary(RegistryHive& h, const std::string& path) {
  h.SetString(kTypeLibKey + "\\1.0", "", "ComKVORAax 1.0 Type Library");
  h.SetString(kTypeLibKey + "\\1.0\\0\\win32", "", path);
  h.SetString(kTypeLibKey + "\\1.0\\FLAGS", "", "0");
  h.SetString(kTypeLibKey + "\\1.0\\HELPDIR", "",
              std::filesystem::path(path).parent_path().string());
}

// What one registration writes: the keys of the registration script and the type library.
RegistryHive RegisteredHive(const std::string& path) {
  RegistryHive h;
  h.SetString("ComKVORAax.ComKVORAc.1", "", "ComKVORAc Class");
  h.SetString("ComKVORAax.ComKVORAc.1\\CLSID", "", kClsidText);
  h.SetString("ComKVORAax.ComKVORAc", "", "ComKVORAc Class");
  h.SetString("ComKVORAax.ComKVORAc\\CLSID", "", kClsidText);
  h.SetString("ComKVORAax.ComKVORAc\\CurVer", "", "ComKVORAax.ComKVORAc.1");
  h.SetString(kClassKey, "", "ComKVORAc Class");
  h.SetString(kClassKey + "\\ProgID", "", "ComKVORAax.ComKVORAc.1");
  h.SetString(kClassKey + "\\VersionIndependentProgID", "", "ComKVORAax.ComKVORAc");
  h.CreateKey(kClassKey + "\\Programmable");
  h.SetString(kClassKey + "\\InprocServer32", "", path);  // no threading model
  h.CreateKey(kClassKey + "\\Control");
  h.CreateKey(kClassKey + "\\Insertable");
  h.SetString(kClassKey + "\\ToolboxBitmap32", "", path + ", 101");
  h.SetString(kClassKey + "\\MiscStatus", "", "0");
  h.SetString(kClassKey + "\\MiscStatus\\1", "", "131473");
  h.SetString(kClassKey + "\\TypeLib", "", "{927DAE3D-9ED7-451C-AAA3-99F7270CDB43}");
  h.SetString(kClassKey + "\\Version", "", "1.0");
  AddTypeLibrary(h, path);
  return h;
}

// Another class, and something an older version of ours left under the class key.
void AddNeighbours(RegistryHive& h) {
  h.SetString("CLSID\\{11111111-2222-3333-4444-555555555555}\\InprocServer32", "", "/x/other.so");
  h.SetString("Other.Thing", "", "Other Class");
}

// ---- Registration ----

TEST_F(ShellLibrary, RegistrationWritesExactlyTheScriptsKeysAndTheTypeLibrary) {
  ASSERT_EQ(register_(), com::S_OK);
  EXPECT_EQ(Hive().ToText(), RegisteredHive(LibraryPath()).ToText());
}

TEST_F(ShellLibrary, UnregisteringKeepsTheClsidKeyAndTheTypeLibraryAndRegisteringAgainRestores) {
  RegistryHive before;
  AddNeighbours(before);
  before.SetString(kClassKey + "\\Stale", "", "from an older version");
  WriteHive(before);

  ASSERT_EQ(register_(), com::S_OK);
  RegistryHive once = RegisteredHive(LibraryPath());
  AddNeighbours(once);
  EXPECT_EQ(Hive().ToText(), once.ToText()) << "the class key is replaced whole";

  ASSERT_EQ(unregister_(), com::S_OK);
  RegistryHive removed;
  AddNeighbours(removed);
  AddTypeLibrary(removed, LibraryPath());
  EXPECT_EQ(Hive().ToText(), removed.ToText());
  ASSERT_EQ(unregister_(), com::S_OK);  // twice: nothing left to remove, still fine
  EXPECT_EQ(Hive().ToText(), removed.ToText());

  // The CLSID key stays even with no class under it.
  RegistryHive alone;
  WriteHive(alone);
  ASSERT_EQ(register_(), com::S_OK);
  ASSERT_EQ(unregister_(), com::S_OK);
  EXPECT_TRUE(Hive().KeyExists("CLSID"));
  EXPECT_TRUE(Hive().SubKeys("CLSID").empty());
  EXPECT_EQ(com::LookUpTypeLibrary(Hive(), kLibidComKVORAax, 1, 0), LibraryPath());

  WriteHive(removed);
  ASSERT_EQ(register_(), com::S_OK);
  EXPECT_EQ(Hive().ToText(), once.ToText());
}

TEST_F(ShellLibrary, ToolboxBitmapNamesAResourceTheLibraryDoesNotHold) {
  ASSERT_EQ(register_(), com::S_OK);
  EXPECT_EQ(Hive().GetString(kClassKey + "\\ToolboxBitmap32", ""), LibraryPath() + ", 101");
  std::string error;
  const auto resources = ReadLibraryResources(kLibrary, &error);
  ASSERT_TRUE(resources.has_value()) << error;
  for (const auto& [name, value] : resources->entries) {
    EXPECT_NE(name.substr(name.find('/') + 1), "101") << name;
  }
}

TEST_F(ShellLibrary, UnwritableHiveFailsRegistrationButNotUnregistration) {
  std::ofstream(dir_.File("file")) << "not a folder";
  env_.Set("KVORA_REGISTRY", dir_.File("file/classes.reg").c_str());
  EXPECT_EQ(register_(), com::REGDB_E_WRITEREGDB);
  EXPECT_EQ(unregister_(), com::S_OK);
}

TEST_F(ShellLibrary, VersionBlockAndProjectNameAreInTheLibraryFile) {
  std::string error;
  const auto resources = ReadLibraryResources(kLibrary, &error);
  ASSERT_TRUE(resources.has_value()) << error;
  EXPECT_EQ(resources->Find("string/100"), "ComKVORAax");
  EXPECT_EQ(resources->Find("version/FILEVERSION"), "1.0.0.1");
  EXPECT_EQ(resources->Find("version/PRODUCTVERSION"), "1.0.0.1");
  EXPECT_EQ(resources->Find("version/FILETYPE"), "VFT_DLL");
  EXPECT_EQ(resources->Find("version/Translation"), "040904B0");
  EXPECT_EQ(resources->Find("version/FileDescription"), "ComKVORAax Module");
  EXPECT_EQ(resources->Find("version/InternalName"), "COMKVORAAX");
  EXPECT_EQ(resources->Find("version/OriginalFilename"), "COMKVORAAX.DLL");
  EXPECT_EQ(resources->Find("version/OLESelfRegister"), "");  // present and empty
  std::ifstream rgs(KVORA_RESOURCES_DIR "/ComKVORAc.rgs", std::ios::binary);
  const std::string script((std::istreambuf_iterator<char>(rgs)), {});
  EXPECT_EQ(resources->Find("registry/102"), script);

  // Files that are not such a library say so.
  EXPECT_FALSE(ReadLibraryResources(dir_.File("missing.so"), &error));
  std::ofstream(dir_.File("text.so")) << "\x7F"
                                         "ELF but nothing more";
  EXPECT_FALSE(ReadLibraryResources(dir_.File("text.so"), &error));
  EXPECT_FALSE(ReadLibraryResources("/proc/self/exe", &error));  // an ELF file without them
  EXPECT_NE(error.find(".kvora.resources"), std::string::npos) << error;
}

TEST_F(ShellLibrary, ResourceSectionCutAnywhereIsRefusedCleanly) {
  std::ifstream in(kLibrary, std::ios::binary);
  const std::string whole((std::istreambuf_iterator<char>(in)), {});
  const std::size_t at = whole.find("KVORA-RESOURCES-1");
  ASSERT_NE(at, std::string::npos);
  // Inside the section's bytes, and in the middle of the section headers at the end.
  for (const std::size_t cut : {at + 5, at + 40, whole.size() - 100, whole.size() - 1}) {
    SCOPED_TRACE(cut);
    std::ofstream(dir_.File("cut.so"), std::ios::binary) << whole.substr(0, cut);
    std::string error;
    EXPECT_FALSE(ReadLibraryResources(dir_.File("cut.so"), &error));
  }
}

// ---- Creation and unloading ----

TEST_F(ShellLibrary, CreatedByEitherProgIdOrByClassId) {
  ASSERT_EQ(register_(), com::S_OK);
  for (const std::string& name :
       {std::string(kVersionIndependentProgId), std::string(kProgId), kClsidText}) {
    SCOPED_TRACE(name);
    ComPtr<IComKVORAc> control = Create(name);
    ASSERT_TRUE(control);
    std::int32_t version = 0;
    EXPECT_EQ(control->PegaVersao(&version), com::S_OK);
    EXPECT_EQ(version, 1201);
  }
  void* p = nullptr;
  ASSERT_EQ(activator_.CreateInstance(kClsidComKVORAc, nullptr, com::IID_IDispatch, &p), com::S_OK);
  static_cast<com::IDispatch*>(p)->Release();
  EXPECT_EQ(activator_.CreateInstance("ComKVORAax.Nothing", nullptr, kIidIComKVORAc, &p),
            com::REGDB_E_CLASSNOTREG);
}

// The outer object of an aggregate: everything but IOuter comes from the control inside it.
class IOuter : public com::IUnknown {
 public:
  static constexpr com::IID kIid{0x6A1B7E10, 0x0C2D, 0x4E3F, {0x9A, 0, 0, 0, 0, 0, 0, 1}};
  using BaseInterface = com::IUnknown;
  virtual HRESULT Nothing() = 0;

 protected:
  ~IOuter() = default;
};

class Outer final : public com::Object<IOuter> {
 public:
  Outer(com::Module* m, com::IUnknown* o, com::Activator* activator, HRESULT* created)
      : Object(m, o), activator_(activator), created_(created) {}
  ~Outer() override {
    if (inner_ != nullptr) inner_->Release();
  }
  HRESULT Nothing() override { return com::S_OK; }

 protected:
  HRESULT InitializeObject() noexcept override {
    void* p = nullptr;
    *created_ =
        activator_->CreateInstance(kClsidComKVORAc, ControllingUnknown(), com::IID_IUnknown, &p);
    inner_ = static_cast<com::IUnknown*>(p);
    return *created_;
  }
  HRESULT QueryOtherInterface(const com::IID& iid, void** object) noexcept override {
    return inner_->QueryInterface(iid, object);
  }

 private:
  com::Activator* activator_;
  HRESULT* created_;
  com::IUnknown* inner_ = nullptr;
};

TEST_F(ShellLibrary, AggregatedControlSpeaksForItsOuterObject) {
  ASSERT_EQ(register_(), com::S_OK);
  HRESULT created = com::E_FAIL;
  void* p = nullptr;
  ASSERT_EQ(com::CreateObject<Outer>(nullptr, nullptr, IOuter::kIid, &p, &activator_, &created),
            com::S_OK);
  EXPECT_EQ(created, com::S_OK);
  ComPtr<IOuter> outer = ComPtr<IOuter>::AdoptVoid(p);
  auto* object = static_cast<Outer*>(outer.Get());

  ComPtr<IComKVORAc> control = outer.As<IComKVORAc>();
  ASSERT_TRUE(control);
  EXPECT_TRUE(control.As<IOuter>());  // back to the outer object through the inner's interface
  EXPECT_EQ(control.As<com::IUnknown>().Get(), outer.As<com::IUnknown>().Get());
  const std::uint32_t before = object->InnerRefCount();
  ComPtr<IOleObject> ole = control.As<IOleObject>();
  EXPECT_EQ(object->InnerRefCount(), before + 1);  // counted on the outer object
  ole.Reset();
  std::int32_t version = 0;
  EXPECT_EQ(control->PegaVersao(&version), com::S_OK);
  EXPECT_EQ(version, 1201);

  // Aggregation asks for the inner unknown, nothing else.
  ASSERT_EQ(getClassObject_(kClsidComKVORAc, com::IID_IClassFactory, &p), com::S_OK);
  ComPtr<com::IClassFactory> factory = ComPtr<com::IClassFactory>::AdoptVoid(p);
  EXPECT_EQ(factory->CreateInstance(outer.As<com::IUnknown>().Get(), kIidIComKVORAc, &p),
            com::CLASS_E_NOAGGREGATION);
  EXPECT_EQ(p, nullptr);
}

TEST_F(ShellLibrary, OtherClassIdsAreNotAvailable) {
  void* p = reinterpret_cast<void*>(this);
  const com::CLSID other{0x4204051D, 0x0231, 0x44E4, {0x91, 0xE2, 0xB2, 0xC4, 0xF5, 0xDA, 0x82, 0}};
  EXPECT_EQ(getClassObject_(other, com::IID_IClassFactory, &p), com::CLASS_E_CLASSNOTAVAILABLE);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(getClassObject_(kIidIComKVORAc, com::IID_IClassFactory, &p),
            com::CLASS_E_CLASSNOTAVAILABLE);
}

TEST_F(ShellLibrary, CanUnloadOnlyWhenNothingIsAlive) {
  EXPECT_EQ(canUnloadNow_(), com::S_OK);
  void* p = nullptr;
  ASSERT_EQ(getClassObject_(kClsidComKVORAc, com::IID_IClassFactory, &p), com::S_OK);
  ComPtr<com::IClassFactory> factory = ComPtr<com::IClassFactory>::AdoptVoid(p);
  EXPECT_EQ(canUnloadNow_(), com::S_FALSE);  // the factory points into the library
  ASSERT_EQ(factory->CreateInstance(nullptr, kIidIComKVORAc, &p), com::S_OK);
  ComPtr<IComKVORAc> control = ComPtr<IComKVORAc>::AdoptVoid(p);
  ASSERT_EQ(factory->LockServer(true), com::S_OK);
  factory.Reset();
  EXPECT_EQ(canUnloadNow_(), com::S_FALSE);
  ComPtr<com::ITypeInfo> info;
  ASSERT_EQ(control->GetTypeInfo(0, 0, info.Put()), com::S_OK);
  control.Reset();
  EXPECT_EQ(canUnloadNow_(), com::S_FALSE);  // the server lock, and the type information
  info.Reset();
  EXPECT_EQ(canUnloadNow_(), com::S_FALSE);
  ASSERT_EQ(getClassObject_(kClsidComKVORAc, com::IID_IClassFactory, &p), com::S_OK);
  factory = ComPtr<com::IClassFactory>::AdoptVoid(p);
  factory->LockServer(false);
  factory.Reset();
  EXPECT_EQ(canUnloadNow_(), com::S_OK);  // after the last release

  // The activator unloads it again once the host is done with it.
  ASSERT_EQ(register_(), com::S_OK);
  ComPtr<IComKVORAc> made = Create(kVersionIndependentProgId);
  EXPECT_EQ(activator_.FreeUnusedLibraries(), 0u);
  made.Reset();
  EXPECT_EQ(activator_.FreeUnusedLibraries(), 1u);
}

// ---- A late-bound host ----

template <class... T>
std::vector<com::Variant> Args(T&&... values) {
  std::vector<com::Variant> out;
  (out.push_back(std::forward<T>(values)), ...);
  return out;
}

com::Variant S(std::u16string_view text) { return com::Variant::String(text); }
com::Variant I(std::int32_t value) { return com::Variant(value); }

// Looks the name up and invokes it with the arguments given in declaration order.
HRESULT CallByName(com::IDispatch* d, const char16_t* name, std::uint16_t flags,
                   std::vector<com::Variant> args, com::Variant* result = nullptr) {
  com::DISPID id = 0;
  const HRESULT found = d->GetIDsOfNames(com::IID_NULL, &name, 1, 0, &id);
  if (com::Failed(found)) return found;
  std::vector<com::VARIANT> reversed(args.rbegin(), args.rend());  // borrowed, not owned
  com::DISPID put = com::DISPID_PROPERTYPUT;
  com::DISPPARAMS params{reversed.data(), nullptr, static_cast<std::uint32_t>(reversed.size()), 0};
  if (flags == com::DISPATCH_PROPERTYPUT) {
    params.rgdispidNamedArgs = &put;
    params.cNamedArgs = 1;
  }
  com::Variant ignored;
  return d->Invoke(id, com::IID_NULL, 0, flags, &params, result != nullptr ? result : &ignored,
                   nullptr, nullptr);
}

TEST_F(ShellLibrary, LateBoundHostDrivesEveryEntryByName) {
  ASSERT_EQ(register_(), com::S_OK);
  ComPtr<com::IDispatch> d = Create(kVersionIndependentProgId).As<com::IDispatch>();
  ASSERT_TRUE(d);
  ASSERT_EQ(d.As<IOleObject>()->DoVerb(OLEIVERB_INPLACEACTIVATE, nullptr, &loop_), com::S_OK);

  constexpr auto M = com::DISPATCH_METHOD;
  const std::string echoFile = dir_.File("echo.txt");
  const std::string surveyFile = dir_.File("survey.dat");
  com::Variant r;
  EXPECT_EQ(CallByName(d.Get(), u"Inicia", M, Args(I(2))), com::S_OK);
  EXPECT_EQ(CallByName(d.Get(), u"PEGAVERSAO", M, {}, &r), com::S_OK);  // any case
  EXPECT_EQ(r.vt, com::VT_I4);
  EXPECT_EQ(r.lVal, 1201);
  EXPECT_EQ(CallByName(d.Get(), u"TipoCoordComando_A", com::DISPATCH_PROPERTYPUT, Args(I(5))),
            com::S_OK);
  EXPECT_EQ(CallByName(d.Get(), u"TipoCoordComando_A", com::DISPATCH_PROPERTYGET, {}, &r),
            com::S_OK);
  EXPECT_EQ(r.lVal, 5);
  EXPECT_EQ(CallByName(d.Get(), u"Datum", M, Args(I(-66), I(4), I(-38), I(6378160), I(298))),
            com::S_OK);
  // The port cannot open: a message box on standard error, and the receiver not accepted.
  EXPECT_EQ(CallByName(d.Get(), u"IniciaSerial", M, Args(I(150), S(u"/nonexistent/tty"), I(1)), &r),
            com::S_OK);
  EXPECT_EQ(r.vt, com::VT_I4);
  EXPECT_EQ(r.lVal, 0);
  EXPECT_EQ(CallByName(d.Get(), u"IniciaEcho", M, Args(S(u"/nonexistent/tty"), I(30), I(1480)), &r),
            com::S_OK);
  EXPECT_EQ(r.lVal, 0);
  EXPECT_EQ(CallByName(d.Get(), u"IniciaArqEcho", M, Args(S(com::Utf8ToUtf16(echoFile)), I(1))),
            com::S_OK);
  EXPECT_TRUE(std::filesystem::exists(echoFile));
  // Without an accepted receiver the survey file is not created, and records go nowhere.
  EXPECT_EQ(CallByName(d.Get(), u"IniciaArq", M,
                       Args(S(u"0" + com::Utf8ToUtf16(surveyFile)), I(1), I(150), I(0))),
            com::S_OK);
  EXPECT_FALSE(std::filesystem::exists(surveyFile));
  EXPECT_EQ(CallByName(d.Get(), u"GravaFeicao", M, Args(I(1), I(1), I(150), S(u"poste"))),
            com::S_OK);
  EXPECT_EQ(CallByName(d.Get(), u"GravaAtrib", M, Args(I(1), S(u"tipo"), S(u"madeira"))),
            com::S_OK);
  EXPECT_EQ(CallByName(d.Get(), u"AcertaHora", M, {}), com::S_OK);  // no fix: clock untouched
  EXPECT_EQ(CallByName(d.Get(), u"TerminaArq", M, {}), com::S_OK);
  EXPECT_EQ(CallByName(d.Get(), u"TerminaSerial", M, {}), com::S_OK);
  EXPECT_EQ(CallByName(d.Get(), u"Termina", M, {}), com::S_OK);

  // Names of parameters, and names that are not there.
  const char16_t* names[] = {u"iniciaserial", u"Porta", u"pIntervGrav"};
  com::DISPID ids[3] = {};
  EXPECT_EQ(d->GetIDsOfNames(com::IID_NULL, names, 3, 0, ids), com::S_OK);
  EXPECT_EQ(ids[0], kDispidIniciaSerial);
  EXPECT_EQ(ids[1], 1);
  EXPECT_EQ(ids[2], 2);
  EXPECT_EQ(CallByName(d.Get(), u"Iniciar", M, {}), com::DISP_E_UNKNOWNNAME);
  EXPECT_EQ(CallByName(d.Get(), u"Inicia", M, {}), com::DISP_E_BADPARAMCOUNT);
  EXPECT_EQ(CallByName(d.Get(), u"Inicia", M, Args(S(u"2"))), com::DISP_E_TYPEMISMATCH);
}

// ---- Events ----

TEST_F(ShellLibrary, SinksReceiveEventsInSlotOrderSkippingEmptySlotsAndFailures) {
  ASSERT_EQ(register_(), com::S_OK);
  ComPtr<IComKVORAc> control = Create(kVersionIndependentProgId);
  ASSERT_EQ(control.As<IOleObject>()->DoVerb(OLEIVERB_PRIMARY, nullptr, &loop_), com::S_OK);

  std::vector<test::ReceivedCall> log;
  ComPtr<test::RecordingSink> failing = test::MakeSink(&log, "failing");
  ComPtr<test::RecordingSink> gone = test::MakeSink(&log, "gone");
  ComPtr<test::RecordingSink> last = test::MakeSink(&log, "last");
  failing->status = com::E_UNEXPECTED;
  ASSERT_NE(test::Connect(control.Get(), failing.Get()), 0u);
  const std::uint32_t goneCookie = test::Connect(control.Get(), gone.Get());
  ASSERT_NE(test::Connect(control.Get(), last.Get()), 0u);
  ASSERT_EQ(test::Disconnect(control.Get(), goneCookie), com::S_OK);

  // No receiver at all: the timer's reads find nothing, and the 21st in a row reports it.
  control->Inicia(3);
  std::int32_t accepted = -1;
  control->IniciaSerial(0, nullptr, 1, &accepted);
  EXPECT_EQ(accepted, 0);
  loop_.RunFor(21 * 100);
  control->Termina();

  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].sink, "failing");
  EXPECT_EQ(log[1].sink, "last");
  for (const test::ReceivedCall& call : log) {
    SCOPED_TRACE(call.sink);
    EXPECT_EQ(call.id, kDispidSirf);
    EXPECT_EQ(call.lcid, kEventLocale);
    ASSERT_EQ(call.args.size(), kSirfArgumentCount);
    EXPECT_EQ(call.args[1].value, 8);  // Ping: the port is silent
    EXPECT_EQ(call.args[2].vt, com::VT_BSTR);
    EXPECT_TRUE(call.args[2].nullString);
    EXPECT_EQ(call.args[12].vt, com::VT_I4);
    EXPECT_EQ(call.args[12].value, 0);
  }
  EXPECT_EQ(log[0].args.size(), log[1].args.size());
  for (std::size_t i = 0; i < log[0].args.size(); ++i) {
    EXPECT_EQ(log[0].args[i].vt, log[1].args[i].vt);
    EXPECT_EQ(log[0].args[i].value, log[1].args[i].value);
  }
}

// A host that creates the control by name and never activates it in place: the control makes its
// window on the host's own loop (one platform library in the process), so the host's loop
// delivers its ticks and events. A Garmin receiver on a pseudo-terminal sends one position.
TEST_F(ShellLibrary, AHostThatNeverActivatesTheControlGetsItsEventsOnItsOwnLoop) {
  ASSERT_EQ(register_(), com::S_OK);
  ComPtr<IComKVORAc> control = Create(kProgId);
  ASSERT_TRUE(control);
  std::vector<test::ReceivedCall> log;
  ComPtr<test::RecordingSink> sink = test::MakeSink(&log, "host");
  ASSERT_NE(test::Connect(control.Get(), sink.Get()), 0u);

  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const com::Bstr port = com::Bstr::FromUtf8(::ptsname(master));
  control->Inicia(2);
  std::int32_t accepted = -1;
  control->IniciaSerial(0, port.Get(), 1, &accepted);
  EXPECT_EQ(accepted, 1);

  std::array<std::uint8_t, 64> pvt{};
  bytes::PutLeF64(pvt.data() + 18, 100.0);  // time of week: a whole second
  bytes::PutLeF64(pvt.data() + 26, 0.5);    // latitude, radians
  bytes::PutLeF64(pvt.data() + 34, -0.75);  // longitude
  const std::vector<std::uint8_t> packet = kvora::testing::GarminPacketBytes(51, pvt);
  ASSERT_EQ(::write(master, packet.data(), packet.size()), static_cast<ssize_t>(packet.size()));
  // The host runs its loop; the bytes are in the pseudo-terminal already.
  for (int k = 0; k < 50 && log.empty(); ++k) loop_.RunFor(100);
  control->Termina();
  ::close(master);

  ASSERT_FALSE(log.empty()) << "no event reached a host that did not activate the control";
  EXPECT_EQ(log[0].id, kDispidGarmin);
  ASSERT_EQ(log[0].args.size(), kGarminArgumentCount);
  EXPECT_EQ(log[0].args[kGarminArgumentCount - 1].value, 28647889);  // Lat, degrees x 1000000
}

}  // namespace
}  // namespace kvora::control::shell
