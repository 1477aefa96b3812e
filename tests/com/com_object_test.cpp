// Objects, aggregation, class factories, the module's lock count, connection points and the
// memory stream, over small test objects.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/com/connection.hpp"
#include "platform/com/object.hpp"
#include "platform/com/stream.hpp"

namespace kvora::com {
namespace {

// Checks the COM base layer by building small objects on Object and driving them through their
// interfaces. The Module passed to each creation counts live objects and server locks, so several
// tests end by dropping their pointers and expecting a count of zero. Holder aggregates a
// ValueObject, which lets the tests follow identity and reference counts across the two. Source
// fires its connection point at Sink objects, which write to a log in the ConnectionTest fixture,
// so the order of calls can be compared as text. The stream test at the end stands alone.
constexpr IID kIValueIid{
    0x1D5E2A01, 0x7C3B, 0x4E55, {0x8A, 0x21, 0x3F, 0x00, 0x6C, 0x12, 0x90, 0x01}};
constexpr IID kIHolderIid{
    0x1D5E2A02, 0x7C3B, 0x4E55, {0x8A, 0x21, 0x3F, 0x00, 0x6C, 0x12, 0x90, 0x01}};
constexpr IID kEventsIid{
    0x1D5E2A03, 0x7C3B, 0x4E55, {0x8A, 0x21, 0x3F, 0x00, 0x6C, 0x12, 0x90, 0x01}};
constexpr CLSID kValueClsid{
    0x1D5E2A04, 0x7C3B, 0x4E55, {0x8A, 0x21, 0x3F, 0x00, 0x6C, 0x12, 0x90, 0x01}};

// Make reads kIid to know which interface to request, so the id here must be the one the
// implementing object answers with a pointer of this type.
class IValue : public IUnknown {
 public:
  static constexpr IID kIid = kIValueIid;
  using BaseInterface = IUnknown;
  virtual HRESULT Get(std::int32_t* value) = 0;
  virtual HRESULT Set(std::int32_t value) = 0;

 protected:
  // Protected and non-virtual, so code holding an IValue pointer cannot delete it and has to end
  // its use with Release.
  ~IValue() = default;
};

class IHolder : public IUnknown {
 public:
  static constexpr IID kIid = kIHolderIid;
  using BaseInterface = IUnknown;
  virtual HRESULT Name(std::int32_t* tag) = 0;

 protected:
  ~IHolder() = default;
};

// Serves both as the inner object of Holder and as the plain class the factory creates.
class ValueObject final : public Object<IValue> {
 public:
  ValueObject(Module* module, IUnknown* outer) : Object(module, outer) {}
  HRESULT Get(std::int32_t* value) override {
    *value = value_;
    return S_OK;
  }
  HRESULT Set(std::int32_t value) override {
    value_ = value;
    return S_OK;
  }

 private:
  std::int32_t value_ = 0;
};

class Standalone final : public Object<IValue> {
 public:
  // With this flag false, creation under an outer object is refused even when the caller correctly
  // asks for IID_IUnknown.
  static constexpr bool kAggregatable = false;
  Standalone(Module* module, IUnknown* outer) : Object(module, outer) {}
  HRESULT Get(std::int32_t*) override { return E_NOTIMPL; }
  HRESULT Set(std::int32_t) override { return E_NOTIMPL; }
};

class FailsToInitialize final : public Object<IValue> {
 public:
  FailsToInitialize(Module* module, IUnknown* outer) : Object(module, outer) {}
  HRESULT Get(std::int32_t*) override { return E_NOTIMPL; }
  HRESULT Set(std::int32_t) override { return E_NOTIMPL; }

 protected:
  // Fails after construction, so CreateObject has a finished object to destroy before it passes
  // E_FAIL on.
  HRESULT InitializeObject() noexcept override { return E_FAIL; }
};

// The outer object: answers IHolder itself and hands every other request to the aggregated
// ValueObject, which it owns through the inner's non-delegating unknown.
class Holder final : public Object<IHolder> {
 public:
  Holder(Module* module, IUnknown* outer) : Object(module, outer) {}
  // The null check covers a Holder whose inner object was never created. This Release ends the
  // inner, because inner_ is its own unknown and does not delegate to the outer.
  ~Holder() override {
    if (inner_ != nullptr) inner_->Release();
  }
  HRESULT Name(std::int32_t* tag) override {
    *tag = 42;
    return S_OK;
  }

 protected:
  // Creates the inner object under ControllingUnknown() rather than this, so that the inner would
  // follow the outermost object if Holder were itself aggregated. IID_IUnknown is the one id
  // allowed here. A failed creation is returned, which makes creating the Holder fail too.
  HRESULT InitializeObject() noexcept override {
    void* inner = nullptr;
    const HRESULT hr =
        CreateObject<ValueObject>(OwnerModule(), ControllingUnknown(), IID_IUnknown, &inner);
    inner_ = static_cast<IUnknown*>(inner);
    return hr;
  }
  // Asks the inner's own unknown, which answers for the inner alone. An interface pointer of the
  // inner would send the request back to the outer object and loop.
  HRESULT QueryOtherInterface(const IID& iid, void** object) noexcept override {
    return inner_->QueryInterface(iid, object);
  }

 private:
  IUnknown* inner_ = nullptr;
};

// Creates an object without an outer and takes over the reference that creation already counted;
// adding another would keep the object alive for good. EXPECT is used because ASSERT macros need a
// function returning void, so callers that depend on the result must check it.
template <class I>
ComPtr<I> Make(HRESULT (*create)(Module*, IUnknown*, const IID&, void**), Module* module) {
  void* p = nullptr;
  EXPECT_EQ(create(module, nullptr, I::kIid, &p), S_OK);
  return ComPtr<I>::AdoptVoid(p);
}

TEST(ComAggregation, OuterObjectControlsIdentityAndCount) {
  Module module;
  ComPtr<IHolder> holder = Make<IHolder>(&CreatorOf<Holder>, &module);
  ASSERT_TRUE(holder);
  // One for the Holder and one for the ValueObject it created in InitializeObject.
  EXPECT_EQ(module.ObjectCount(), 2u);
  auto* outer = static_cast<Holder*>(holder.Get());

  // Through the outer object to the inner's interface, and back.
  ComPtr<IValue> value = holder.As<IValue>();
  ASSERT_TRUE(value);
  EXPECT_EQ(value->Set(7), S_OK);
  ComPtr<IUnknown> fromInner = value.As<IUnknown>();
  ComPtr<IUnknown> fromOuter = holder.As<IUnknown>();
  EXPECT_EQ(fromInner.Get(), fromOuter.Get());  // one identity: the outer's
  // The inner does not know IHolder, so this succeeds only if its QueryInterface delegates to the
  // outer.
  EXPECT_TRUE(value.As<IHolder>());

  // The inner's interfaces count references on the outer object.
  const std::uint32_t before = outer->InnerRefCount();
  // The extra reference is taken through the inner's interface but read from the outer's counter.
  // It must be given back below, or the final object count would not reach zero.
  value->AddRef();
  EXPECT_EQ(outer->InnerRefCount(), before + 1);
  value->Release();
  EXPECT_FALSE(value.As<IStream>());

  fromInner.Reset();
  fromOuter.Reset();
  value.Reset();
  // Dropping the last reference destroys the Holder, whose destructor releases the inner, so both
  // objects leave the count.
  holder.Reset();
  EXPECT_EQ(module.ObjectCount(), 0u);
}

TEST(ComAggregation, RefusesWhatAggregationRulesForbid) {
  Module module;
  ComPtr<IHolder> outer = Make<IHolder>(&CreatorOf<Holder>, &module);
  // Starts as a non-null value so that the null check after the call proves the output was
  // cleared.
  void* p = reinterpret_cast<void*>(1);
  // Under an outer object only IID_IUnknown may be requested, since the outer needs the inner's
  // non-delegating unknown to own it.
  EXPECT_EQ(CreateObject<ValueObject>(&module, outer.Get(), kIValueIid, &p), CLASS_E_NOAGGREGATION);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(CreateObject<Standalone>(&module, outer.Get(), IID_IUnknown, &p),
            CLASS_E_NOAGGREGATION);
  EXPECT_EQ(CreateObject<FailsToInitialize>(&module, nullptr, kIValueIid, &p), E_FAIL);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(CreateObject<ValueObject>(&module, nullptr, kIHolderIid, &p), E_NOINTERFACE);
  outer.Reset();
  // Also shows that none of the refused creations left a counted object behind.
  EXPECT_EQ(module.ObjectCount(), 0u);
}

constexpr ClassEntry kClasses[] = {{kValueClsid, &CreatorOf<ValueObject>}};

TEST(ComClassFactory, CreatesPlainAndAggregatedAndCountsLocks) {
  Module module;
  EXPECT_EQ(module.CanUnloadNow(), S_OK);
  void* p = nullptr;
  // An interface id serves as a class id that is not in kClasses; both are plain GUIDs, so the
  // call compiles.
  EXPECT_EQ(GetClassObject(module, kClasses, kIValueIid, IID_IClassFactory, &p),
            CLASS_E_CLASSNOTAVAILABLE);
  ASSERT_EQ(GetClassObject(module, kClasses, kValueClsid, IID_IClassFactory, &p), S_OK);
  ComPtr<IClassFactory> factory = ComPtr<IClassFactory>::AdoptVoid(p);
  EXPECT_EQ(module.CanUnloadNow(), S_FALSE);  // a live factory holds the library

  ASSERT_EQ(factory->CreateInstance(nullptr, kIValueIid, &p), S_OK);
  ComPtr<IValue> plain = ComPtr<IValue>::AdoptVoid(p);
  ComPtr<IHolder> outer = Make<IHolder>(&CreatorOf<Holder>, &module);
  ASSERT_EQ(factory->CreateInstance(outer.Get(), IID_IUnknown, &p), S_OK);
  // This is the inner's own unknown, so the release destroys the new ValueObject and leaves the
  // outer as it was.
  static_cast<IUnknown*>(p)->Release();
  EXPECT_EQ(factory->CreateInstance(outer.Get(), kIValueIid, &p), CLASS_E_NOAGGREGATION);

  // The lock is kept by the module, not the factory: after the factory is gone the object count is
  // 0, yet the lock count is still 1 and unloading is refused.
  EXPECT_EQ(factory->LockServer(true), S_OK);
  plain.Reset();
  outer.Reset();
  factory.Reset();
  EXPECT_EQ(module.ObjectCount(), 0u);
  EXPECT_EQ(module.LockCount(), 1u);
  EXPECT_EQ(module.CanUnloadNow(), S_FALSE);
  module.LockServer(false);
  module.LockServer(false);  // one unlock too many changes nothing
  EXPECT_EQ(module.LockCount(), 0u);
  EXPECT_EQ(module.CanUnloadNow(), S_OK);
}

// An event sink answering the event interface through IDispatch; writes each call to a log.
class Sink final : public Object<IDispatch> {
 public:
  // The log is borrowed, so it must outlive the sink. CreateObject supplies module and outer and
  // forwards its trailing arguments as log and name.
  Sink(Module* module, IUnknown* outer, std::vector<std::string>* log, std::string name)
      : Object(module, outer), log_(log), name_(std::move(name)) {}

  HRESULT GetTypeInfoCount(std::uint32_t* count) override {
    *count = 0;
    return S_OK;
  }
  HRESULT GetTypeInfo(std::uint32_t, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(const IID&, const OLECHAR* const*, std::uint32_t, LCID, DISPID*) override {
    return E_NOTIMPL;
  }
  // Logs name, dispatch id and first argument, so Fire(-1) on the sink named first gives
  // "first:13:-1". Callers must pass at least one argument holding a 32-bit integer, as it is read
  // unchecked.
  HRESULT Invoke(DISPID id, const IID&, LCID, std::uint16_t, DISPPARAMS* params, VARIANT*,
                 EXCEPINFO*, std::uint32_t*) override {
    log_->push_back(name_ + ":" + std::to_string(id) + ":" +
                    std::to_string(params->rgvarg[0].lVal));
    // The hook may disconnect this sink, and name_ is read after it returns, so the caller must
    // hold a reference for the whole call.
    if (onCall) onCall();
    return name_ == "failing" ? E_FAIL : S_OK;
  }

  std::function<void()> onCall;

 protected:
  // The event interface adds no methods of its own to IDispatch, so the same pointer answers both
  // ids. Without this override Advise would refuse the sink, as it refuses a Holder below.
  void* FindInterface(const IID& iid) noexcept override {
    if (iid == kEventsIid) return static_cast<IDispatch*>(this);
    return Object::FindInterface(iid);
  }

 private:
  std::vector<std::string>* log_;
  std::string name_;
};

// An object with one connection point, firing the way the control does: the slot count taken
// once, empty slots skipped, a reference held on each sink for its call.
class Source final : public Object<IConnectionPointContainer> {
 public:
  Source(Module* module, IUnknown* outer)
      : Object(module, outer), point(ControllingUnknown(), this, kEventsIid, module) {}

  HRESULT EnumConnectionPoints(IEnumConnectionPoints** points) override {
    ConnectionPoint* const list[] = {&point};
    return EnumConnectionPointsOf(OwnerModule(), list, points);
  }
  HRESULT FindConnectionPoint(const IID& iid, IConnectionPoint** found) override {
    ConnectionPoint* const list[] = {&point};
    return FindConnectionPointIn(list, iid, found);
  }

  // A sink that takes a new slot during the walk waits for the next Fire, since the slot count was
  // read before. One that fills an empty slot further on is still called.
  void Fire(std::int32_t value) {
    const std::size_t slots = point.SlotCount();
    for (std::size_t i = 0; i < slots; ++i) {
      ComPtr<IDispatch> sink(point.SinkAs<IDispatch>(i));
      if (!sink) continue;
      VARIANT arg;
      VariantInit(&arg);
      arg.vt = VT_I4;
      arg.lVal = value;
      DISPPARAMS params{&arg, nullptr, 1, 0};
      // The result is ignored, so a sink that returns a failure does not stop the calls to later
      // slots.
      sink->Invoke(13, IID_NULL, 1024, DISPATCH_METHOD, &params, nullptr, nullptr, nullptr);
    }
  }

  ConnectionPoint point;
};

// The module and the log are declared before the pointers, so they are destroyed after them and
// outlast the objects that use them.
class ConnectionTest : public ::testing::Test {
 protected:
  // The optional raw pointer carries no reference and is valid only while something else holds the
  // sink. The void pointer was produced as an IDispatch, so it is cast to that type first and only
  // then down to Sink.
  ComPtr<IDispatch> NewSink(const std::string& name, Sink** raw = nullptr) {
    void* p = nullptr;
    EXPECT_EQ(CreateObject<Sink>(&module, nullptr, IID_IDispatch, &p, &log, name), S_OK);
    if (raw != nullptr) *raw = static_cast<Sink*>(static_cast<IDispatch*>(p));
    return ComPtr<IDispatch>::AdoptVoid(p);
  }
  void SetUp() override {
    source = Make<IConnectionPointContainer>(&CreatorOf<Source>, &module);
    ASSERT_EQ(source->FindConnectionPoint(kEventsIid, point.Put()), S_OK);
  }
  Source& Raw() { return *static_cast<Source*>(source.Get()); }

  Module module;
  std::vector<std::string> log;
  ComPtr<IConnectionPointContainer> source;
  ComPtr<IConnectionPoint> point;
};

TEST_F(ConnectionTest, CallsSinksInSlotOrderAndSkipsEmptySlots) {
  ComPtr<IDispatch> first = NewSink("first");
  ComPtr<IDispatch> second = NewSink("failing");
  std::uint32_t c1 = 0, c2 = 0;
  ASSERT_EQ(point->Advise(first.Get(), &c1), S_OK);
  ASSERT_EQ(point->Advise(second.Get(), &c2), S_OK);
  // A cookie is the slot index plus one: slot 0 gives 1 and slot 1 gives 2.
  EXPECT_EQ(c1, 1u);
  EXPECT_EQ(c2, 2u);
  Raw().Fire(-1);
  EXPECT_EQ(log, (std::vector<std::string>{"first:13:-1", "failing:13:-1"}));

  // Disconnecting leaves the slot empty; the walk skips it.
  ASSERT_EQ(point->Unadvise(c1), S_OK);
  EXPECT_EQ(Raw().point.SlotCount(), 2u);
  EXPECT_EQ(Raw().point.SinkAt(0), nullptr);
  log.clear();
  Raw().Fire(5);
  EXPECT_EQ(log, (std::vector<std::string>{"failing:13:5"}));

  // The first empty slot is reused, and its cookie with it.
  ComPtr<IDispatch> third = NewSink("third");
  std::uint32_t c3 = 0;
  ASSERT_EQ(point->Advise(third.Get(), &c3), S_OK);
  EXPECT_EQ(c3, 1u);
  log.clear();
  Raw().Fire(6);
  EXPECT_EQ(log, (std::vector<std::string>{"third:13:6", "failing:13:6"}));

  // 0 belongs to no slot, 3 is one past the two slots in use, and 99 is far outside.
  for (const std::uint32_t bad : {0u, 3u, 99u}) {
    EXPECT_EQ(point->Unadvise(bad), CONNECT_E_NOCONNECTION) << bad;
  }
  EXPECT_EQ(point->Unadvise(c2), S_OK);
  EXPECT_EQ(point->Unadvise(c2), CONNECT_E_NOCONNECTION);
}

TEST_F(ConnectionTest, SinkLeavingDuringTheWalkIsSkippedSafely) {
  Sink* raw = nullptr;
  ComPtr<IDispatch> leaver = NewSink("leaver", &raw);
  ComPtr<IDispatch> next = NewSink("next");
  std::uint32_t leaverCookie = 0, nextCookie = 0;
  ASSERT_EQ(point->Advise(leaver.Get(), &leaverCookie), S_OK);
  ASSERT_EQ(point->Advise(next.Get(), &nextCookie), S_OK);
  // The first sink disconnects both itself and the next one from inside its handler, and drops
  // the last outside reference to itself: the walk's own reference keeps it alive.
  raw->onCall = [&] {
    point->Unadvise(leaverCookie);
    point->Unadvise(nextCookie);
  };
  // Now only the connection point holds the sink, so raw stays valid just until the handler
  // disconnects it.
  leaver.Reset();
  Raw().Fire(1);
  // The handler emptied slot 1 before the walk reached it, so the second sink is never called
  // although it was connected when Fire began.
  EXPECT_EQ(log, (std::vector<std::string>{"leaver:13:1"}));
}

TEST_F(ConnectionTest, HoldsSinksAndReleasesThem) {
  Sink* raw = nullptr;
  ComPtr<IDispatch> sink = NewSink("s", &raw);
  std::uint32_t cookie = 0;
  ASSERT_EQ(point->Advise(sink.Get(), &cookie), S_OK);
  // One reference is the test's own and the other belongs to the connection point.
  EXPECT_EQ(raw->InnerRefCount(), 2u);
  ASSERT_EQ(point->Unadvise(cookie), S_OK);
  EXPECT_EQ(raw->InnerRefCount(), 1u);

  // A sink without the event interface cannot connect.
  ComPtr<IHolder> other = Make<IHolder>(&CreatorOf<Holder>, &module);
  EXPECT_EQ(point->Advise(other.Get(), &cookie), CONNECT_E_CANNOTCONNECT);
  // The cookie still held the value of the earlier connection, so a failed Advise must clear it.
  EXPECT_EQ(cookie, 0u);

  // Destroying the container releases what is still connected.
  ASSERT_EQ(point->Advise(sink.Get(), &cookie), S_OK);
  // Both fixture pointers go, so nothing here keeps the source alive. raw can still be read
  // because the local pointer holds the sink.
  point.Reset();
  source.Reset();
  EXPECT_EQ(raw->InnerRefCount(), 1u);
  sink.Reset();
  other.Reset();
  EXPECT_EQ(module.ObjectCount(), 0u);
}

TEST_F(ConnectionTest, EnumeratesConnectionsAndPoints) {
  ComPtr<IDispatch> a = NewSink("a");
  ComPtr<IDispatch> b = NewSink("b");
  std::uint32_t ca = 0, cb = 0, cc = 0;
  point->Advise(a.Get(), &ca);
  // The same sink is connected twice and gets cookies 2 and 3. Removing 2 leaves a gap in the
  // middle that the enumeration has to pass over.
  point->Advise(b.Get(), &cc);
  point->Advise(b.Get(), &cb);
  point->Unadvise(cc);

  ComPtr<IEnumConnections> connections;
  ASSERT_EQ(point->EnumConnections(connections.Put()), S_OK);
  CONNECTDATA items[3] = {};
  std::uint32_t fetched = 0;
  EXPECT_EQ(connections->Next(3, items, &fetched), S_FALSE);
  ASSERT_EQ(fetched, 2u);
  EXPECT_EQ(items[0].dwCookie, ca);
  EXPECT_EQ(items[1].dwCookie, cb);
  EXPECT_EQ(items[1].pUnk, static_cast<IUnknown*>(b.Get()));
  // Each returned entry carries a reference that the caller must release.
  for (std::uint32_t i = 0; i < fetched; ++i) items[i].pUnk->Release();
  ComPtr<IEnumConnections> copy;
  ASSERT_EQ(connections->Reset(), S_OK);
  ASSERT_EQ(connections->Skip(1), S_OK);
  // The copy starts at the original's position, after the first connection, so its next item is
  // the one with cookie cb.
  ASSERT_EQ(connections->Clone(copy.Put()), S_OK);
  ASSERT_EQ(copy->Next(1, items, nullptr), S_OK);
  EXPECT_EQ(items[0].dwCookie, cb);
  items[0].pUnk->Release();
  EXPECT_EQ(copy->Skip(1), S_FALSE);

  ComPtr<IEnumConnectionPoints> points;
  ASSERT_EQ(source->EnumConnectionPoints(points.Put()), S_OK);
  IConnectionPoint* found = nullptr;
  ASSERT_EQ(points->Next(1, &found, nullptr), S_OK);
  IID iid;
  found->GetConnectionInterface(&iid);
  EXPECT_EQ(iid, kEventsIid);
  ComPtr<IConnectionPointContainer> back;
  ASSERT_EQ(found->GetConnectionPointContainer(back.Put()), S_OK);
  EXPECT_EQ(back.Get(), source.Get());
  found->Release();
  EXPECT_EQ(points->Next(1, &found, nullptr), S_FALSE);
  ComPtr<IConnectionPoint> none;
  EXPECT_EQ(source->FindConnectionPoint(kIValueIid, none.Put()), CONNECT_E_NOCONNECTION);
}

TEST(ComStream, WritesSeeksAndReads) {
  Module module;
  const std::uint8_t initial[] = {1, 2, 3};
  ComPtr<IStream> stream;
  ASSERT_EQ(CreateMemoryStream(&module, initial, stream.Put()), S_OK);
  std::uint64_t position = 0;
  ASSERT_EQ(stream->Seek(0, STREAM_SEEK_END, &position), S_OK);
  EXPECT_EQ(position, 3u);
  const std::uint8_t more[] = {4, 5};
  std::uint32_t n = 0;
  ASSERT_EQ(stream->Write(more, 2, &n), S_OK);
  EXPECT_EQ(n, 2u);
  // The stream now holds 1, 2, 3, 4, 5, so reading from offset 1 yields the four bytes 2 to 5 and
  // leaves the position at 5.
  ASSERT_EQ(stream->Seek(1, STREAM_SEEK_SET, nullptr), S_OK);
  std::uint8_t back[8] = {};
  ASSERT_EQ(stream->Read(back, sizeof back, &n), S_OK);
  EXPECT_EQ(n, 4u);  // a short read at the end
  EXPECT_EQ(back[0], 2);
  EXPECT_EQ(back[3], 5);
  // From position 5 this would land at -1. The two calls below try the extreme offsets, which must
  // be refused without the sum overflowing.
  EXPECT_EQ(stream->Seek(-6, STREAM_SEEK_CUR, nullptr), E_INVALIDARG);
  EXPECT_EQ(stream->Seek(INT64_MIN, STREAM_SEEK_END, nullptr), E_INVALIDARG);
  EXPECT_EQ(stream->Seek(INT64_MAX, STREAM_SEEK_SET, nullptr), E_INVALIDARG);
  EXPECT_TRUE(stream.As<ISequentialStream>());
}

}  // namespace
}  // namespace kvora::com
