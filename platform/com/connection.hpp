// Connection points: how an object keeps the event sinks its host connected, and how its
// firing code walks them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/com/interfaces.hpp"
#include "platform/com/object.hpp"

namespace kvora::com {

/// Most sinks one point keeps: bounds what a leaking or hostile host can make it hold.
inline constexpr std::size_t kMaxConnections = 1024;

/// One connection point, a member of the object that owns it (the container). Its references go
/// to the container's controlling unknown, so it lives exactly as long as the container.
/// The sink array keeps a disconnected sink's slot empty; Advise reuses the first empty slot and
/// the cookie is the slot index plus 1. Firing code takes SlotCount() once and walks the slots,
/// skipping empty ones and holding a reference on each sink for its call; a sink connected
/// during the walk may land in a slot the walk does not reach, one disconnected during the walk
/// is skipped from then on.
class ConnectionPoint final : public IConnectionPoint {
 public:
  /// `owner` is the container's controlling unknown, `container` its container interface.
  ConnectionPoint(IUnknown* owner, IConnectionPointContainer* container, const IID& iid,
                  Module* module) noexcept;
  /// Releases every sink still connected.
  ~ConnectionPoint();
  ConnectionPoint(const ConnectionPoint&) = delete;
  ConnectionPoint& operator=(const ConnectionPoint&) = delete;

  /// Answers IUnknown and IConnectionPoint.
  HRESULT QueryInterface(const IID& iid, void** object) override;
  std::uint32_t AddRef() override { return owner_->AddRef(); }
  std::uint32_t Release() override { return owner_->Release(); }

  HRESULT GetConnectionInterface(IID* iid) override;
  HRESULT GetConnectionPointContainer(IConnectionPointContainer** container) override;
  /// Queries the sink for the point's interface (CONNECT_E_CANNOTCONNECT when it lacks it) and
  /// keeps that pointer in the first empty slot or a new one; *cookie = slot + 1.
  /// CONNECT_E_ADVISELIMIT past kMaxConnections, E_OUTOFMEMORY when the array cannot grow.
  HRESULT Advise(IUnknown* sink, std::uint32_t* cookie) override;
  /// Empties the slot and releases its sink; CONNECT_E_NOCONNECTION for a cookie naming no sink.
  HRESULT Unadvise(std::uint32_t cookie) override;
  /// A snapshot of the connected sinks, in slot order.
  HRESULT EnumConnections(IEnumConnections** connections) override;

  const IID& ConnectionIid() const noexcept { return iid_; }
  /// Slots in the array, empty ones included.
  std::size_t SlotCount() const noexcept { return sinks_.size(); }
  /// The sink in a slot, as the interface the point connects; no reference added. Null for an
  /// empty slot or one past the end.
  IUnknown* SinkAt(std::size_t slot) const noexcept {
    return slot < sinks_.size() ? sinks_[slot] : nullptr;
  }
  /// The same, typed: I must be the point's interface or one it derives from (IDispatch for an
  /// event dispinterface).
  template <class I>
  I* SinkAs(std::size_t slot) const noexcept {
    return static_cast<I*>(SinkAt(slot));
  }
  /// Releases every sink and empties the array (for a container that shuts down).
  void UnadviseAll() noexcept;

 private:
  IUnknown* owner_;
  IConnectionPointContainer* container_;
  IID iid_;
  Module* module_;
  std::vector<IUnknown*> sinks_;
};

/// FindConnectionPoint over an object's points: CONNECT_E_NOCONNECTION when none has `iid`.
HRESULT FindConnectionPointIn(std::span<ConnectionPoint* const> points, const IID& iid,
                              IConnectionPoint** point) noexcept;

/// EnumConnectionPoints over an object's points.
HRESULT EnumConnectionPointsOf(Module* module, std::span<ConnectionPoint* const> points,
                               IEnumConnectionPoints** out) noexcept;

}  // namespace kvora::com
