// The test server library: the four exports of an in-process server over kvora::com, as the
// control library will have them. Registration goes to the hive named by the settings, with
// %MODULE% replaced by this library's own path.
#include "tests/com/test_server.hpp"

#include <string>

#include "platform/com/activation.hpp"
#include "platform/com/dispatch.hpp"
#include "platform/com/object.hpp"
#include "platform/com/registrar.hpp"

namespace kvora::com::test_server {
namespace {

// A host reaches the counter through the exported functions at the end, which hand their work to
// kvora::com together with the tables and the module object defined here. A class request is
// looked up in kClasses, whose entry creates a Counter. Calls then arrive either directly through
// ICounter or by name and id through kDispatch, and both ways end in the same Add and Value. The
// module object ties together class creation, the unload check and the path written at
// registration.
Module gModule;

constexpr ParamDesc kAddParams[] = {{"amount", ParamType::kLong}};
constexpr ParamDesc kValueParams[] = {{"pVal", ParamType::kLong, ParamDir::kRetval}};
// The ids must agree with the test in Counter::Invoke, and the position of a parameter in its
// array is the index used there to fetch it.
constexpr MemberDesc kMembers[] = {
    {1, InvokeKind::kMethod, "Add", "method Add", kAddParams},
    {2, InvokeKind::kPropertyGet, "Value", "property Value", kValueParams},
};
constexpr TypeDesc kTypes[] = {{.kind = TypeKind::kDualInterface,
                                .guid = kICounterIid,
                                .name = "ICounter",
                                .help = "ICounter Interface",
                                .flags = TYPEFLAG_FDUAL | TYPEFLAG_FDISPATCHABLE,
                                .members = kMembers}};
constexpr TypeLibDesc kLib{
    {0x9C2E7A52, 0x4D1B, 0x4A3F, {0x8E, 0x6D, 0x21, 0x5B, 0x7C, 0x90, 0xA4, 0x01}},
    "COUNTERLib",
    "Counter 1.0 Type Library",
    1,
    0,
    0,
    kTypes};
// Dispatch is bound to the first entry of kTypes, so ICounter has to stay at index 0.
constexpr DispatchTable kDispatch(kLib, kTypes[0]);

class Counter final : public Object<ICounter> {
 public:
  Counter(Module* module, IUnknown* outer) : Object(module, outer) {}

  HRESULT Add(std::int32_t amount) override {
    value_ += amount;
    return S_OK;
  }
  HRESULT Value(std::int32_t* value) override {
    *value = value_;
    return S_OK;
  }
  HRESULT GetTypeInfoCount(std::uint32_t* count) override {
    return kDispatch.GetTypeInfoCount(count);
  }
  // The locale is ignored, as in the other dispatch methods: names and help exist in one language.
  HRESULT GetTypeInfo(std::uint32_t index, LCID, ITypeInfo** info) override {
    return kDispatch.GetTypeInfo(OwnerModule(), index, info);
  }
  HRESULT GetIDsOfNames(const IID& iid, const OLECHAR* const* names, std::uint32_t count, LCID,
                        DISPID* ids) override {
    return kDispatch.GetIDsOfNames(iid, names, count, ids);
  }
  HRESULT Invoke(DISPID id, const IID& iid, LCID, std::uint16_t flags, DISPPARAMS* params,
                 VARIANT* result, EXCEPINFO* exception, std::uint32_t* argError) override {
    return kDispatch.Invoke(id, iid, flags, params, result, exception, argError,
                            [this](const MemberDesc& m, DispatchArgs& a) -> HRESULT {
                              // Every id but 1 goes to Value, so a third member in kMembers needs
                              // its own branch. For example, id 1 with amount 5 runs Add(5) and
                              // takes value_ from 0 to 5; id 2 then writes 5 through the return
                              // slot.
                              return m.id == 1 ? Add(a.Int(0)) : Value(a.Out(0));
                            });
  }

 private:
  std::int32_t value_ = 0;
};

constexpr ClassEntry kClasses[] = {{kCounterClsid, &CreatorOf<Counter>}};

// The class id is spelled out as text and must match kCounterClsid, or activation by program id
// would lead to a class that kClasses lacks. NoRemove protects the CLSID key, which other classes
// share, when this server is unregistered.
constexpr char kScript[] = R"(HKCR
{
	KvoraTest.Counter.1 = s 'Counter Class'
	{
		CLSID = s '{9C2E7A50-4D1B-4A3F-8E6D-215B7C90A401}'
	}
	KvoraTest.Counter = s 'Counter Class'
	{
		CLSID = s '{9C2E7A50-4D1B-4A3F-8E6D-215B7C90A401}'
		CurVer = s 'KvoraTest.Counter.1'
	}
	NoRemove CLSID
	{
		ForceRemove {9C2E7A50-4D1B-4A3F-8E6D-215B7C90A401} = s 'Counter Class'
		{
			ProgID = s 'KvoraTest.Counter.1'
			VersionIndependentProgID = s 'KvoraTest.Counter'
			InprocServer32 = s '%MODULE%'
		}
	}
})";

// Both modes run the same script, so unregistering works from the very keys that registering
// wrote.
HRESULT Registration(RegistrarMode mode) {
  const RegistrarReplacements replacements{{"MODULE", ModulePathOf(&gModule)}};
  return RunRegistrarScriptOnFile(DefaultRegistryPath(), kScript, replacements, mode, nullptr);
}

}  // namespace
}  // namespace kvora::com::test_server

using kvora::com::HRESULT;

extern "C" HRESULT DllCanUnloadNow() { return kvora::com::test_server::gModule.CanUnloadNow(); }

// C linkage keeps the name unmangled, so a host can find it with dlsym.
extern "C" HRESULT DllGetClassObject(const kvora::com::CLSID& clsid, const kvora::com::IID& iid,
                                     void** object) {
  using namespace kvora::com::test_server;
  return kvora::com::GetClassObject(gModule, kClasses, clsid, iid, object);
}

extern "C" HRESULT DllRegisterServer() {
  return kvora::com::test_server::Registration(kvora::com::RegistrarMode::kRegister);
}

extern "C" HRESULT DllUnregisterServer() {
  return kvora::com::test_server::Registration(kvora::com::RegistrarMode::kUnregister);
}
