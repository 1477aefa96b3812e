// Activation through the hive and dlopen of a real server library built beside this test:
// self-registration, creation by class id and by both programmatic ids, aggregation, the
// failures a host meets, and unloading when the library agrees.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/com/activation.hpp"
#include "platform/com/registrar.hpp"
#include "tests/com/test_server.hpp"
#include "tests/com/test_support.hpp"

namespace kvora::com {
namespace {

using test_server::ICounter;
using test_server::kCounterClsid;

const std::string kServerPath = std::filesystem::canonical(KVORA_COM_TEST_SERVER).string();

class ActivationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hive = dir.File("kvora/classes.reg");
    env.Set("KVORA_REGISTRY", hive.c_str());
    std::string error;
    ASSERT_EQ(CallServerRegistration(kServerPath, false, &error), S_OK) << error;
  }

  RegistryHive ReadHive() {
    RegistryHive h;
    std::string error;
    EXPECT_TRUE(LoadHiveFile(hive, h, error)) << error;
    return h;
  }

  // Loaded in this process right now (without loading it).
  static bool ServerLoaded() {
    void* handle = ::dlopen(kServerPath.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr) return false;
    ::dlclose(handle);
    return true;
  }

  testing::TempDir dir;
  testing::ScopedEnv env;
  std::string hive;
};

TEST_F(ActivationTest, ServerRegistersItselfWithItsOwnPath) {
  RegistryHive h = ReadHive();
  const std::string cls = std::string("CLSID\\") + test_server::kCounterClsidText;
  EXPECT_EQ(h.GetString(cls + "\\InprocServer32", ""), kServerPath);
  EXPECT_EQ(h.GetString("KvoraTest.Counter\\CurVer", ""), "KvoraTest.Counter.1");

  std::string error;
  ASSERT_EQ(CallServerRegistration(kServerPath, true, &error), S_OK) << error;
  h = ReadHive();
  EXPECT_TRUE(h.KeyExists("CLSID"));
  EXPECT_FALSE(h.KeyExists(cls));
  EXPECT_FALSE(h.KeyExists("KvoraTest.Counter"));

  EXPECT_EQ(CallServerRegistration(dir.File("missing.so"), false, &error), CO_E_DLLNOTFOUND);
  EXPECT_NE(error.find("missing.so"), std::string::npos);
}

TEST_F(ActivationTest, CreatesByClassIdAndByEitherProgrammaticId) {
  Activator activator(hive);
  CLSID viaCurVer, versioned;
  ASSERT_EQ(activator.ClassIdFromProgId(test_server::kProgId, &viaCurVer), S_OK);
  ASSERT_EQ(activator.ClassIdFromProgId("kvoratest.counter.1", &versioned), S_OK);
  EXPECT_EQ(viaCurVer, kCounterClsid);
  EXPECT_EQ(versioned, kCounterClsid);

  for (const char* name :
       {test_server::kProgId, test_server::kVersionedProgId, test_server::kCounterClsidText}) {
    SCOPED_TRACE(name);
    void* p = nullptr;
    ASSERT_EQ(activator.CreateInstance(name, nullptr, ICounter::kIid, &p), S_OK)
        << activator.LastError();
    ComPtr<ICounter> counter = ComPtr<ICounter>::AdoptVoid(p);
    EXPECT_EQ(counter->Add(5), S_OK);

    // Late-bound, as a host that knows only names does it.
    const char16_t* name16 = u"VALUE";
    DISPID id = 0;
    ASSERT_EQ(counter->GetIDsOfNames(IID_NULL, &name16, 1, 0, &id), S_OK);
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    VARIANT result;
    VariantInit(&result);
    ASSERT_EQ(
        counter->Invoke(id, IID_NULL, 0, DISPATCH_PROPERTYGET, &none, &result, nullptr, nullptr),
        S_OK);
    EXPECT_EQ(result.vt, VT_I4);
    EXPECT_EQ(result.lVal, 5);
  }
  void* p = nullptr;
  ASSERT_EQ(activator.CreateInstance(kCounterClsid, nullptr, IID_IDispatch, &p), S_OK);
  static_cast<IDispatch*>(p)->Release();
  EXPECT_EQ(activator.LoadedLibraryCount(), 1u);  // loaded once, cached
}

// An outer object of the host's that aggregates the server's Counter.
class IOuter : public IUnknown {
 public:
  static constexpr IID kIid{
      0x9C2E7A5F, 0x4D1B, 0x4A3F, {0x8E, 0x6D, 0x21, 0x5B, 0x7C, 0x90, 0xA4, 0x01}};
  using BaseInterface = IUnknown;
  virtual int Tag() = 0;

 protected:
  ~IOuter() = default;
};

class Outer final : public Object<IOuter> {
 public:
  Outer(Module* module, IUnknown* outer, Activator* activator)
      : Object(module, outer), activator_(activator) {}
  ~Outer() override {
    if (inner_ != nullptr) inner_->Release();
  }
  int Tag() override { return 7; }

 protected:
  HRESULT InitializeObject() noexcept override {
    void* inner = nullptr;
    const HRESULT hr =
        activator_->CreateInstance(kCounterClsid, ControllingUnknown(), IID_IUnknown, &inner);
    inner_ = static_cast<IUnknown*>(inner);
    return hr;
  }
  HRESULT QueryOtherInterface(const IID& iid, void** object) noexcept override {
    return inner_->QueryInterface(iid, object);
  }

 private:
  Activator* activator_;
  IUnknown* inner_ = nullptr;
};

TEST_F(ActivationTest, AggregatesTheServersObject) {
  Activator activator(hive);
  void* p = nullptr;
  ASSERT_EQ(CreateObject<Outer>(nullptr, nullptr, IOuter::kIid, &p, &activator), S_OK);
  ComPtr<IOuter> outer = ComPtr<IOuter>::AdoptVoid(p);
  ComPtr<ICounter> counter = outer.As<ICounter>();
  ASSERT_TRUE(counter);
  EXPECT_EQ(counter->Add(2), S_OK);
  EXPECT_EQ(counter.As<IOuter>().Get(), outer.Get());  // the inner answers for the outer
  EXPECT_EQ(counter.As<IUnknown>().Get(), outer.As<IUnknown>().Get());
  EXPECT_EQ(activator.CreateInstance(kCounterClsid, outer.Get(), ICounter::kIid, &p),
            CLASS_E_NOAGGREGATION);
  counter.Reset();
  outer.Reset();
  EXPECT_EQ(activator.FreeUnusedLibraries(), 1u);
}

TEST_F(ActivationTest, ReportsClassesThatAreNotRegistered) {
  Activator activator(hive);
  void* p = nullptr;
  EXPECT_EQ(activator.CreateInstance("Nobody.Here", nullptr, IID_IUnknown, &p),
            REGDB_E_CLASSNOTREG);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(
      activator.CreateInstance("{9C2E7A50-0000-0000-0000-000000000000}", nullptr, IID_IUnknown, &p),
      REGDB_E_CLASSNOTREG);
  EXPECT_NE(activator.LastError().find("{9C2E7A50-0000-0000-0000-000000000000}"),
            std::string::npos);
  CLSID clsid;
  EXPECT_EQ(activator.ClassIdFromProgId("Nobody.Here", &clsid), CO_E_CLASSSTRING);
  EXPECT_EQ(activator.ClassIdFromProgId("CLSID\\x", &clsid), CO_E_CLASSSTRING);

  std::string error;
  ASSERT_EQ(CallServerRegistration(kServerPath, true, &error), S_OK);
  EXPECT_EQ(activator.CreateInstance(test_server::kProgId, nullptr, IID_IUnknown, &p),
            REGDB_E_CLASSNOTREG);
  EXPECT_EQ(activator.CreateInstance(kCounterClsid, nullptr, IID_IUnknown, &p),
            REGDB_E_CLASSNOTREG);
  EXPECT_EQ(activator.LoadedLibraryCount(), 0u);
}

TEST_F(ActivationTest, ReportsBrokenRegistrations) {
  const std::string cls = std::string("CLSID\\") + test_server::kCounterClsidText;
  std::string error;
  auto edit = [&](const std::string& key, const std::string& value) {
    ASSERT_TRUE(UpdateHiveFile(
        hive, [&](RegistryHive& h, std::string&) { return h.SetString(key, "", value); }, error));
  };
  Activator activator(hive);
  void* p = nullptr;

  edit(cls + "\\InprocServer32", dir.File("gone.so"));
  EXPECT_EQ(activator.CreateInstance(kCounterClsid, nullptr, IID_IUnknown, &p), CO_E_DLLNOTFOUND);
  EXPECT_NE(activator.LastError().find("gone.so"), std::string::npos);

  edit(cls + "\\InprocServer32", "libm.so.6");  // loads, but is no server
  EXPECT_EQ(activator.CreateInstance(kCounterClsid, nullptr, IID_IUnknown, &p), CO_E_ERRORINDLL);

  edit("KvoraTest.Counter.1\\CLSID", "not a guid");
  CLSID clsid;
  EXPECT_EQ(activator.ClassIdFromProgId(test_server::kProgId, &clsid), CO_E_CLASSSTRING);

  // CurVer links that go round in a circle end.
  edit("KvoraTest.Counter.1\\CLSID", test_server::kCounterClsidText);
  edit("KvoraTest.Counter.1\\CurVer", test_server::kProgId);
  EXPECT_EQ(activator.ClassIdFromProgId(test_server::kProgId, &clsid), S_OK);
  EXPECT_EQ(clsid, kCounterClsid);

  std::ofstream(hive, std::ios::app) << "broken line\n";
  EXPECT_EQ(activator.CreateInstance(kCounterClsid, nullptr, IID_IUnknown, &p), REGDB_E_READREGDB);
  EXPECT_NE(activator.LastError().find("line"), std::string::npos);
}

TEST_F(ActivationTest, UnloadsTheLibraryOnlyWhenItAgrees) {
  ASSERT_FALSE(ServerLoaded());
  Activator activator(hive);
  void* p = nullptr;
  ASSERT_EQ(activator.CreateInstance(test_server::kProgId, nullptr, ICounter::kIid, &p), S_OK);
  ComPtr<ICounter> counter = ComPtr<ICounter>::AdoptVoid(p);
  ASSERT_TRUE(ServerLoaded());

  void* handle = ::dlopen(kServerPath.c_str(), RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(handle, nullptr);
  const auto canUnloadNow =
      reinterpret_cast<DllCanUnloadNowFunction>(::dlsym(handle, "DllCanUnloadNow"));
  ASSERT_NE(canUnloadNow, nullptr);
  EXPECT_EQ(canUnloadNow(), S_FALSE);  // a live object
  EXPECT_EQ(activator.FreeUnusedLibraries(), 0u);
  counter.Reset();
  EXPECT_EQ(canUnloadNow(), S_OK);
  ::dlclose(handle);

  EXPECT_EQ(activator.FreeUnusedLibraries(), 1u);
  EXPECT_EQ(activator.LoadedLibraryCount(), 0u);
  EXPECT_FALSE(ServerLoaded());

  // Loaded again on demand.
  ASSERT_EQ(activator.CreateInstance(kCounterClsid, nullptr, ICounter::kIid, &p), S_OK);
  static_cast<ICounter*>(p)->Release();
  EXPECT_EQ(activator.LoadedLibraryCount(), 1u);
}

}  // namespace
}  // namespace kvora::com
