// Maps the Handle values that the control keeps to the port and file objects it opened. Each
// control owns its tables, so two controls never see each other's objects. Values are never
// reused, so a stale copy of a closed handle names nothing.
#pragma once

#include <array>
#include <cerrno>
#include <cstddef>
#include <memory>

#include "platform/kernel/handle.hpp"

namespace kvora::platform {

/// `Object` needs `int Close()` returning 0 or an errno value.
template <class Object, std::size_t kCapacity>
class HandleTable {
 public:
  HandleTable() = default;
  HandleTable(const HandleTable&) = delete;
  HandleTable& operator=(const HandleTable&) = delete;

  /// Takes the object and returns its new handle; 0 when the object is null or the table is
  /// full (the object is then destroyed, which closes it).
  Handle Add(std::unique_ptr<Object> object) {
    if (object == nullptr) return 0;
    for (Slot& slot : slots_) {
      if (slot.object != nullptr) continue;
      slot.handle = NextHandle();
      slot.object = std::move(object);
      return slot.handle;
    }
    return 0;
  }

  /// The object a handle names; null for 0, the closed value, and unknown or closed handles.
  Object* Find(Handle h) const noexcept {
    if (!IsOpenHandle(h)) return nullptr;
    for (const Slot& slot : slots_) {
      if (slot.handle == h && slot.object != nullptr) return slot.object.get();
    }
    return nullptr;
  }

  /// Closes the object and forgets the handle, whatever the close reports. Returns the close's
  /// result, or EBADF for a handle that names nothing (0 and the closed value included).
  int Close(Handle h) {
    std::unique_ptr<Object> object = Release(h);
    if (object == nullptr) return EBADF;
    return object->Close();
  }

  /// Hands the object back to the caller and forgets the handle; null when it names nothing.
  std::unique_ptr<Object> Release(Handle h) noexcept {
    if (!IsOpenHandle(h)) return nullptr;
    for (Slot& slot : slots_) {
      if (slot.handle == h && slot.object != nullptr) {
        slot.handle = 0;
        return std::move(slot.object);
      }
    }
    return nullptr;
  }

  std::size_t OpenCount() const noexcept {
    std::size_t n = 0;
    for (const Slot& slot : slots_) n += slot.object != nullptr ? 1 : 0;
    return n;
  }

 private:
  struct Slot {
    Handle handle = 0;
    std::unique_ptr<Object> object;
  };

  Handle NextHandle() noexcept {
    ++lastHandle_;
    if (!IsOpenHandle(lastHandle_)) lastHandle_ = 1;
    return lastHandle_;
  }

  std::array<Slot, kCapacity> slots_{};
  Handle lastHandle_ = 0;
};

}  // namespace kvora::platform
