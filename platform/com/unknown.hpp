// IUnknown, the root of every interface, and ComPtr, the owner of one reference.
// Our interfaces are C++ abstract classes; an interface pointer is also a pointer to its
// IUnknown (each interface derives from one base only), which is all the binary rule we need.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "platform/com/guid.hpp"
#include "platform/com/hresult.hpp"

namespace kvora::com {

class IUnknown {
 public:
  static constexpr IID kIid{0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

  /// On success stores an interface pointer holding a new reference; on failure stores null.
  virtual HRESULT QueryInterface(const IID& iid, void** object) = 0;
  /// Reference counting is single-threaded: no interlocking. The counts returned are for tests.
  virtual std::uint32_t AddRef() = 0;
  virtual std::uint32_t Release() = 0;

 protected:
  ~IUnknown() = default;  // objects go through Release, never delete
};

inline constexpr IID IID_IUnknown = IUnknown::kIid;

/// Owns one reference to an interface pointer.
template <class T>
class ComPtr {
 public:
  ComPtr() noexcept = default;
  ComPtr(std::nullptr_t) noexcept {}
  /// Adds a reference of its own.
  explicit ComPtr(T* p) noexcept : p_(p) {
    if (p_ != nullptr) p_->AddRef();
  }
  /// Takes over the reference that the caller holds.
  static ComPtr Adopt(T* p) noexcept {
    ComPtr c;
    c.p_ = p;
    return c;
  }
  /// Takes over the reference held by an interface pointer returned through `void**`.
  static ComPtr AdoptVoid(void* p) noexcept { return Adopt(static_cast<T*>(p)); }

  ComPtr(const ComPtr& other) noexcept : ComPtr(other.p_) {}
  ComPtr(ComPtr&& other) noexcept : p_(other.Detach()) {}
  ComPtr& operator=(const ComPtr& other) noexcept {
    ComPtr(other).Swap(*this);
    return *this;
  }
  ComPtr& operator=(ComPtr&& other) noexcept {
    ComPtr(std::move(other)).Swap(*this);
    return *this;
  }
  ~ComPtr() { Reset(); }

  T* Get() const noexcept { return p_; }
  T* operator->() const noexcept { return p_; }
  explicit operator bool() const noexcept { return p_ != nullptr; }

  /// Releases what is held and gives the slot for an out-parameter of type T**.
  T** Put() noexcept {
    Reset();
    return &p_;
  }
  T* Detach() noexcept { return std::exchange(p_, nullptr); }
  void Reset() noexcept {
    if (T* p = std::exchange(p_, nullptr)) p->Release();
  }
  void Swap(ComPtr& other) noexcept { std::swap(p_, other.p_); }

  /// QueryInterface for U; empty on failure.
  template <class U>
  ComPtr<U> As() const noexcept {
    void* out = nullptr;
    if (p_ == nullptr || Failed(p_->QueryInterface(U::kIid, &out))) return {};
    return ComPtr<U>::AdoptVoid(out);
  }

 private:
  T* p_ = nullptr;
};

/// QueryInterface into a ComPtr: `QueryInto(unknown, dispatch)`.
template <class U>
HRESULT QueryInto(IUnknown* from, ComPtr<U>& out) noexcept {
  out.Reset();
  if (from == nullptr) return E_POINTER;
  void* p = nullptr;
  const HRESULT hr = from->QueryInterface(U::kIid, &p);
  if (Succeeded(hr)) out = ComPtr<U>::AdoptVoid(p);
  return hr;
}

}  // namespace kvora::com
