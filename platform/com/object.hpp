// Building COM objects: the module's lock count, reference counting with aggregation (each object
// has a non-delegating inner unknown; when aggregated, every interface's IUnknown goes to the
// outer object), creation, and the class factory with its object map.
#pragma once

#include <cstdint>
#include <new>
#include <span>
#include <type_traits>
#include <utility>

#include "platform/com/interfaces.hpp"
#include "platform/com/unknown.hpp"

namespace kvora::com {

/// One per server library: counts live objects (every object this library made, class factories,
/// type information and enumerators included) and server locks. DllCanUnloadNow answers from it.
/// Counting the factories too means a host that keeps one also keeps the code it points into.
class Module {
 public:
  void AddObject() noexcept { ++objects_; }
  void RemoveObject() noexcept {
    if (objects_ > 0) --objects_;
  }
  /// IClassFactory::LockServer; an unlock without a lock is ignored.
  void LockServer(bool lock) noexcept {
    if (lock) {
      ++serverLocks_;
    } else if (serverLocks_ > 0) {
      --serverLocks_;
    }
  }
  std::uint32_t ObjectCount() const noexcept { return objects_; }
  std::uint32_t ServerLockCount() const noexcept { return serverLocks_; }
  std::uint32_t LockCount() const noexcept { return objects_ + serverLocks_; }
  /// S_OK when nothing holds the library, else S_FALSE.
  HRESULT CanUnloadNow() const noexcept { return LockCount() == 0 ? S_OK : S_FALSE; }

 private:
  std::uint32_t objects_ = 0;
  std::uint32_t serverLocks_ = 0;
};

/// Identity and reference count of one object. Derive through Object<Interfaces...>.
class ObjectBase {
 public:
  /// Whether the class may be aggregated; a class hides this with false to refuse.
  static constexpr bool kAggregatable = true;

  ObjectBase(const ObjectBase&) = delete;
  ObjectBase& operator=(const ObjectBase&) = delete;

  /// The object's own unknown: its identity when it stands alone, what the outer object holds
  /// when aggregated.
  IUnknown* InnerUnknown() noexcept { return &inner_; }
  /// Where every interface's IUnknown methods go: the outer unknown, or the inner one.
  IUnknown* ControllingUnknown() noexcept { return outer_ != nullptr ? outer_ : &inner_; }
  bool IsAggregated() const noexcept { return outer_ != nullptr; }
  Module* OwnerModule() const noexcept { return module_; }
  /// The inner reference count (for tests).
  std::uint32_t InnerRefCount() const noexcept { return refs_; }

  /// Ends creation for `object`, just allocated: runs InitializeObject, then answers `iid`
  /// (the inner unknown when aggregated). On failure the object is destroyed.
  static HRESULT FinishCreation(ObjectBase* object, const IID& iid, void** out) noexcept;

 protected:
  /// `module` may be null for objects that belong to no server (a host's event sink). The outer
  /// unknown is not referenced: the outer object owns this one.
  ObjectBase(Module* module, IUnknown* outer) noexcept;
  virtual ~ObjectBase();

  /// The interface `iid` of this object (IUnknown excluded) as the pointer QueryInterface hands
  /// out, or null. No reference is added.
  virtual void* FindInterface(const IID& iid) noexcept = 0;
  /// Runs once after construction with a reference held; a failure status destroys the object.
  virtual HRESULT InitializeObject() noexcept { return S_OK; }
  /// Asked for interfaces FindInterface does not know; an object that aggregates another
  /// forwards to the inner object's unknown here. Must add a reference, as QueryInterface does.
  virtual HRESULT QueryOtherInterface(const IID& iid, void** object) noexcept {
    (void)iid;
    *object = nullptr;
    return E_NOINTERFACE;
  }

 private:
  class Inner final : public IUnknown {
   public:
    explicit Inner(ObjectBase* owner) noexcept : owner_(owner) {}
    HRESULT QueryInterface(const IID& iid, void** object) override;
    std::uint32_t AddRef() override;
    std::uint32_t Release() override;

   private:
    ObjectBase* owner_;
  };

  Inner inner_{this};
  std::uint32_t refs_ = 0;
  Module* module_;
  IUnknown* outer_;
};

/// An object answering `Interfaces` (and the interfaces each derives from: IDispatch for a dual
/// interface, IPersist for IPersistStreamInit), in the order listed.
template <class... Interfaces>
class Object : public ObjectBase, public Interfaces... {
 public:
  HRESULT QueryInterface(const IID& iid, void** object) override {
    return ControllingUnknown()->QueryInterface(iid, object);
  }
  std::uint32_t AddRef() override { return ControllingUnknown()->AddRef(); }
  std::uint32_t Release() override { return ControllingUnknown()->Release(); }

 protected:
  Object(Module* module, IUnknown* outer) noexcept : ObjectBase(module, outer) {}

  void* FindInterface(const IID& iid) noexcept override {
    void* found = nullptr;
    ((found = found != nullptr ? found : Walk<Interfaces, Interfaces>(iid)), ...);
    return found;
  }

 private:
  template <class Leaf, class I>
  void* Walk(const IID& iid) noexcept {
    if constexpr (std::is_same_v<I, IUnknown>) {
      return nullptr;
    } else {
      if (iid == I::kIid) return static_cast<I*>(static_cast<Leaf*>(this));
      return Walk<Leaf, typename I::BaseInterface>(iid);
    }
  }
};

/// Creates a T, constructed as T(module, outer, args...), and answers `iid`. CLASS_E_NOAGGREGATION
/// for an outer unknown with an iid other than IID_IUnknown or a T that refuses aggregation,
/// E_OUTOFMEMORY when it cannot be allocated.
template <class T, class... Args>
HRESULT CreateObject(Module* module, IUnknown* outer, const IID& iid, void** object,
                     Args&&... args) noexcept {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  if (outer != nullptr && (!T::kAggregatable || iid != IID_IUnknown)) {
    return CLASS_E_NOAGGREGATION;
  }
  T* created = nullptr;
  try {
    created = new (std::nothrow) T(module, outer, std::forward<Args>(args)...);
  } catch (const std::bad_alloc&) {
    created = nullptr;
  }
  if (created == nullptr) return E_OUTOFMEMORY;
  return ObjectBase::FinishCreation(created, iid, object);
}

/// What a class factory calls to make one object.
using CreatorFunction = HRESULT (*)(Module* module, IUnknown* outer, const IID& iid, void** object);

template <class T>
HRESULT CreatorOf(Module* module, IUnknown* outer, const IID& iid, void** object) noexcept {
  return CreateObject<T>(module, outer, iid, object);
}

class ClassFactory final : public Object<IClassFactory> {
 public:
  static constexpr bool kAggregatable = false;

  ClassFactory(Module* module, IUnknown* outer, CreatorFunction create) noexcept
      : Object(module, outer), create_(create) {}

  HRESULT CreateInstance(IUnknown* outer, const IID& iid, void** object) override;
  HRESULT LockServer(bool lock) override;

 private:
  CreatorFunction create_;
};

/// One creatable class of a server library.
struct ClassEntry {
  CLSID clsid;
  CreatorFunction create;
};

/// DllGetClassObject's work: a class factory for `clsid` from the object map, answering `iid`;
/// CLASS_E_CLASSNOTAVAILABLE for a class not in the map.
HRESULT GetClassObject(Module& module, std::span<const ClassEntry> classes, const CLSID& clsid,
                       const IID& iid, void** object) noexcept;

/// The signatures of a server library's exports, looked up by name with dlsym.
using DllGetClassObjectFunction = HRESULT (*)(const CLSID& clsid, const IID& iid, void** object);
using DllCanUnloadNowFunction = HRESULT (*)();
using DllRegisterServerFunction = HRESULT (*)();
using DllUnregisterServerFunction = HRESULT (*)();

}  // namespace kvora::com
