// Reference counting and creation of objects. Counts are plain integers: one thread only.
#include "platform/com/object.hpp"

namespace kvora::com {

ObjectBase::ObjectBase(Module* module, IUnknown* outer) noexcept : module_(module), outer_(outer) {
  if (module_ != nullptr) module_->AddObject();
}

ObjectBase::~ObjectBase() {
  if (module_ != nullptr) module_->RemoveObject();
}

HRESULT ObjectBase::Inner::QueryInterface(const IID& iid, void** object) {
  if (object == nullptr) return E_POINTER;
  if (iid == IID_IUnknown) {
    *object = static_cast<IUnknown*>(this);
    AddRef();
    return S_OK;
  }
  void* found = owner_->FindInterface(iid);
  if (found == nullptr) return owner_->QueryOtherInterface(iid, object);
  *object = found;
  owner_->ControllingUnknown()->AddRef();  // the interface's AddRef, which goes there anyway
  return S_OK;
}

std::uint32_t ObjectBase::Inner::AddRef() { return ++owner_->refs_; }

std::uint32_t ObjectBase::Inner::Release() {
  const std::uint32_t left = --owner_->refs_;
  if (left == 0) {
    // A destructor that takes and drops a reference must not come back here.
    owner_->refs_ = 1;
    delete owner_;
  }
  return left;
}

HRESULT ObjectBase::FinishCreation(ObjectBase* object, const IID& iid, void** out) noexcept {
  IUnknown* inner = object->InnerUnknown();
  inner->AddRef();
  HRESULT hr = object->InitializeObject();
  if (Succeeded(hr)) {
    if (object->IsAggregated()) {
      *out = inner;
      return S_OK;  // the outer object keeps the reference taken above
    }
    hr = inner->QueryInterface(iid, out);
  }
  inner->Release();
  return hr;
}

HRESULT ClassFactory::CreateInstance(IUnknown* outer, const IID& iid, void** object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  return create_(OwnerModule(), outer, iid, object);
}

HRESULT ClassFactory::LockServer(bool lock) {
  if (OwnerModule() != nullptr) OwnerModule()->LockServer(lock);
  return S_OK;
}

HRESULT GetClassObject(Module& module, std::span<const ClassEntry> classes, const CLSID& clsid,
                       const IID& iid, void** object) noexcept {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  for (const ClassEntry& entry : classes) {
    if (entry.clsid == clsid) {
      return CreateObject<ClassFactory>(&module, nullptr, iid, object, entry.create);
    }
  }
  return CLASS_E_CLASSNOTAVAILABLE;
}

}  // namespace kvora::com
