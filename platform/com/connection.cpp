// Connection points and the two enumerators they hand out.
#include "platform/com/connection.hpp"

#include <new>

namespace kvora::com {
namespace {

// Keeps the event sinks connected to an object and lists them, or the object's connection points,
// for a host. Advise puts the interface pointer obtained from a sink into a slot array that
// Unadvise, EnumConnections and UnadviseAll also work on; a single disconnect blanks its slot
// instead of erasing it, so the other cookies stay valid. The enumerators run over a copied list,
// so later changes to the slots do not disturb an enumeration under way. The Hold and Drop
// overloads let one enumerator template count references on both CONNECTDATA records and bare
// connection point pointers.
void Hold(CONNECTDATA& item) noexcept { item.pUnk->AddRef(); }
void Drop(CONNECTDATA& item) noexcept { item.pUnk->Release(); }
void Hold(IConnectionPoint* item) noexcept { item->AddRef(); }
void Drop(IConnectionPoint* item) noexcept { item->Release(); }

// A snapshot enumerator: holds a reference on every item for its whole life and gives each
// item handed out a reference of its own.
template <class IEnum, class Item>
class Enumerator final : public Object<IEnum> {
 public:
  static constexpr bool kAggregatable = false;

  Enumerator(Module* module, IUnknown* outer, std::vector<Item>* items, std::size_t position)
      : Object<IEnum>(module, outer), position_(position) {
    // The swap takes over the prepared list without allocating. Its pointers are only borrowed
    // until the loop adds the references that the destructor drops.
    items_.swap(*items);
    for (Item& item : items_) Hold(item);
  }
  ~Enumerator() override {
    for (Item& item : items_) Drop(item);
  }

  HRESULT Next(std::uint32_t count, Item* out, std::uint32_t* fetched) override {
    if (out == nullptr || (fetched == nullptr && count != 1)) return E_POINTER;
    std::uint32_t n = 0;
    while (n < count && position_ < items_.size()) {
      out[n] = items_[position_++];
      Hold(out[n]);
      ++n;
    }
    if (fetched != nullptr) *fetched = n;
    // With 3 items, position 2 and count 4, one item is delivered, *fetched is 1 and the result is
    // S_FALSE.
    return n == count ? S_OK : S_FALSE;
  }

  HRESULT Skip(std::uint32_t count) override {
    // position_ never passes items_.size(), so this cannot wrap. With 5 items at position 3,
    // Skip(2) and Skip(3) both stop at the end, but only the second returns S_FALSE.
    const std::size_t left = items_.size() - position_;
    if (count > left) {
      position_ = items_.size();
      return S_FALSE;
    }
    position_ += count;
    return S_OK;
  }

  HRESULT Reset() override {
    position_ = 0;
    return S_OK;
  }

  HRESULT Clone(IEnum** copy) override {
    if (copy == nullptr) return E_POINTER;
    *copy = nullptr;
    // The copy starts at the current position, not at the beginning.
    return Create(this->OwnerModule(), items_, position_, copy);
  }

  static HRESULT Create(Module* module, const std::vector<Item>& items, std::size_t position,
                        IEnum** out) noexcept {
    std::vector<Item> copy;
    try {
      copy = items;
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    }
    void* p = nullptr;
    const HRESULT hr = CreateObject<Enumerator>(module, nullptr, IEnum::kIid, &p, &copy, position);
    *out = Succeeded(hr) ? static_cast<IEnum*>(p) : nullptr;
    return hr;
  }

 private:
  std::vector<Item> items_;
  std::size_t position_;
};

using ConnectionsEnumerator = Enumerator<IEnumConnections, CONNECTDATA>;
using PointsEnumerator = Enumerator<IEnumConnectionPoints, IConnectionPoint*>;

}  // namespace

ConnectionPoint::ConnectionPoint(IUnknown* owner, IConnectionPointContainer* container,
                                 const IID& iid, Module* module) noexcept
    : owner_(owner), container_(container), iid_(iid), module_(module) {}

ConnectionPoint::~ConnectionPoint() { UnadviseAll(); }

// The point answers for its own two interfaces only, although its count is the owner's; the
// container is reached through GetConnectionPointContainer.
HRESULT ConnectionPoint::QueryInterface(const IID& iid, void** object) {
  if (object == nullptr) return E_POINTER;
  if (iid == IID_IUnknown || iid == IID_IConnectionPoint) {
    *object = static_cast<IConnectionPoint*>(this);
    AddRef();
    return S_OK;
  }
  *object = nullptr;
  return E_NOINTERFACE;
}

HRESULT ConnectionPoint::GetConnectionInterface(IID* iid) {
  if (iid == nullptr) return E_POINTER;
  *iid = iid_;
  return S_OK;
}

HRESULT ConnectionPoint::GetConnectionPointContainer(IConnectionPointContainer** container) {
  if (container == nullptr) return E_POINTER;
  *container = container_;
  // This reference is the caller's. The point itself holds none on its container, which would
  // otherwise keep itself alive.
  container_->AddRef();
  return S_OK;
}

HRESULT ConnectionPoint::Advise(IUnknown* sink, std::uint32_t* cookie) {
  if (cookie == nullptr) return E_POINTER;
  *cookie = 0;
  if (sink == nullptr) return E_POINTER;
  // With slots {A, empty, B} the new sink gets slot 1 and cookie 2, so a cookie must not be used
  // again after its Unadvise.
  std::size_t slot = 0;
  while (slot < sinks_.size() && sinks_[slot] != nullptr) ++slot;
  if (slot == sinks_.size()) {
    if (sinks_.size() >= kMaxConnections) return CONNECT_E_ADVISELIMIT;
    // Growing before the sink is queried means that running out of memory leaves no sink reference
    // to give back.
    try {
      sinks_.reserve(sinks_.size() + 1);
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    }
  }
  void* connected = nullptr;
  if (Failed(sink->QueryInterface(iid_, &connected)) || connected == nullptr) {
    return CONNECT_E_CANNOTCONNECT;
  }
  if (slot == sinks_.size()) {
    sinks_.push_back(static_cast<IUnknown*>(connected));  // room reserved above
  } else {
    sinks_[slot] = static_cast<IUnknown*>(connected);
  }
  *cookie = static_cast<std::uint32_t>(slot + 1);
  return S_OK;
}

HRESULT ConnectionPoint::Unadvise(std::uint32_t cookie) {
  // Zero is refused first because cookie - 1 would wrap.
  if (cookie == 0 || cookie > sinks_.size() || sinks_[cookie - 1] == nullptr) {
    return CONNECT_E_NOCONNECTION;
  }
  IUnknown* sink = sinks_[cookie - 1];
  sinks_[cookie - 1] = nullptr;  // empty before the release, which may call back into us
  sink->Release();
  return S_OK;
}

HRESULT ConnectionPoint::EnumConnections(IEnumConnections** connections) {
  if (connections == nullptr) return E_POINTER;
  *connections = nullptr;
  std::vector<CONNECTDATA> items;
  try {
    for (std::size_t i = 0; i < sinks_.size(); ++i) {
      // The cookie is rebuilt from the slot, so {A, empty, B} lists cookies 1 and 3. The pointers
      // stay borrowed until the enumerator is constructed.
      if (sinks_[i] != nullptr) items.push_back({sinks_[i], static_cast<std::uint32_t>(i + 1)});
    }
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  return ConnectionsEnumerator::Create(module_, items, 0, connections);
}

void ConnectionPoint::UnadviseAll() noexcept {
  for (std::size_t i = 0; i < sinks_.size(); ++i) {
    if (IUnknown* sink = sinks_[i]) {
      // Emptied first, so an Unadvise made from inside Release finds no connection instead of
      // releasing the sink twice.
      sinks_[i] = nullptr;
      sink->Release();
    }
  }
  sinks_.clear();
}

HRESULT FindConnectionPointIn(std::span<ConnectionPoint* const> points, const IID& iid,
                              IConnectionPoint** point) noexcept {
  if (point == nullptr) return E_POINTER;
  *point = nullptr;
  for (ConnectionPoint* p : points) {
    if (p->ConnectionIid() == iid) {
      *point = p;
      // The reference lands on the object that owns the point.
      p->AddRef();
      return S_OK;
    }
  }
  return CONNECT_E_NOCONNECTION;
}

HRESULT EnumConnectionPointsOf(Module* module, std::span<ConnectionPoint* const> points,
                               IEnumConnectionPoints** out) noexcept {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  std::vector<IConnectionPoint*> items;
  try {
    items.assign(points.begin(), points.end());
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  return PointsEnumerator::Create(module, items, 0, out);
}

}  // namespace kvora::com
