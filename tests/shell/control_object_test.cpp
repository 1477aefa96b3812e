// The COM object around the control, linked statically and run on the platform's test doubles:
// the interfaces it answers, event delivery to the connection point's sinks, persistence of the
// extent, the OLE object and in-place activation on the host's loop, class information.
#include "control/shell/control_object.hpp"

#include <gtest/gtest.h>

#include <array>
#include <thread>

#include "bytes/byte_order.hpp"
#include "control/shell/identifiers.hpp"
#include "control/shell/type_library.hpp"
#include "platform/com/dispatch.hpp"
#include "platform/com/stream.hpp"
#include "platform/kernel/memory_file_system.hpp"
#include "platform/kernel/scripted_serial.hpp"
#include "platform/kernel/virtual_clock.hpp"
#include "tests/gps/garmin_packets.hpp"
#include "tests/shell/shell_fixture.hpp"

namespace kvora::control::shell {
namespace {

using com::ComPtr;
using com::HRESULT;
using test::ReceivedArg;
using test::ReceivedCall;

class ShellObject : public ::testing::Test {
 protected:
  ShellObject() {
    ControlEnvironment env;
    env.serialOpener = &opener_;
    env.fileSystem = &files_;
    env.clock = &clock_;
    env.presenter = &presenter_;
    env.messageLoop = &loop_;
    env.dataDirectory = "/data";
    void* p = nullptr;
    EXPECT_EQ(CreateComKVORAcObject(&module_, nullptr, com::IID_IUnknown, &p, env), com::S_OK);
    unknown_ = ComPtr<com::IUnknown>::AdoptVoid(p);
  }
  ~ShellObject() override {
    unknown_.Reset();
    EXPECT_EQ(module_.ObjectCount(), 0u);
  }

  template <class I>
  ComPtr<I> As() {
    ComPtr<I> out;
    EXPECT_EQ(com::QueryInto(unknown_.Get(), out), com::S_OK);
    return out;
  }
  ComKVORAcObject& Object() { return *static_cast<ComKVORAcObject*>(As<IComKVORAc>().Get()); }
  ComKVORAc& Control() { return Object().Control(); }

  ComPtr<test::RecordingSink> Sink(const std::string& name) {
    ComPtr<test::RecordingSink> sink = test::MakeSink(&log_, name);
    cookies_[name] = test::Connect(unknown_.Get(), sink.Get());
    return sink;
  }
  std::vector<std::string> Order() const {
    std::vector<std::string> names;
    for (const ReceivedCall& c : log_) names.push_back(c.sink);
    return names;
  }

  platform::VirtualClock clock_;
  platform::MessageLoop loop_{clock_};
  platform::ScriptedSerialOpener opener_{&clock_};
  platform::ScriptedSerialLine& gps_ = opener_.AddLine("/dev/ttyS0");
  platform::MemoryFileSystem files_;
  platform::RecordingMessageBoxPresenter presenter_;
  com::Module module_;
  ComPtr<com::IUnknown> unknown_;
  std::vector<ReceivedCall> log_;
  std::map<std::string, std::uint32_t> cookies_;
};

// ---- Interfaces ----

TEST_F(ShellObject, AnswersTheControlInterfacesAndRefusesTheRest) {
  struct Case {
    const char* legend;
    com::IID iid;
    bool answered;
  };
  const Case cases[] = {
      {"IComKVORAc", kIidIComKVORAc, true},
      {"IDispatch", com::IID_IDispatch, true},
      {"IViewObject2", com::IID_IViewObject2, true},
      {"IViewObject", com::IID_IViewObject, true},
      {"IOleInPlaceObject", com::IID_IOleInPlaceObject, true},
      {"IOleWindow", com::IID_IOleWindow, true},
      {"IOleControl", com::IID_IOleControl, true},
      {"IOleObject", com::IID_IOleObject, true},
      {"IPersistStreamInit", com::IID_IPersistStreamInit, true},
      {"IPersist", com::IID_IPersist, true},
      {"IConnectionPointContainer", com::IID_IConnectionPointContainer, true},
      {"ISpecifyPropertyPages", com::IID_ISpecifyPropertyPages, true},
      {"IProvideClassInfo", com::IID_IProvideClassInfo, true},
      {"IProvideClassInfo2", com::IID_IProvideClassInfo2, true},
      {"IViewObjectEx", com::IID_IViewObjectEx, false},
      {"IOleInPlaceObjectWindowless", com::IID_IOleInPlaceObjectWindowless, false},
      {"IOleInPlaceActiveObject", com::IID_IOleInPlaceActiveObject, false},
      {"IQuickActivate", com::IID_IQuickActivate, false},
      {"IPersistStorage", com::IID_IPersistStorage, false},
      {"IDataObject", com::IID_IDataObject, false},
      {"the events (outgoing only)", kIidIComKVORAcEvents, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.legend);
    void* p = nullptr;
    const HRESULT hr = unknown_->QueryInterface(c.iid, &p);
    EXPECT_EQ(hr, c.answered ? com::S_OK : com::E_NOINTERFACE);
    if (p == nullptr) continue;
    auto* got = static_cast<com::IUnknown*>(p);
    ComPtr<com::IUnknown> identity;
    EXPECT_EQ(com::QueryInto(got, identity), com::S_OK);
    EXPECT_EQ(identity.Get(), unknown_.Get());  // one object whatever the way in
    got->Release();
  }
}

TEST_F(ShellObject, EntriesReachTheControlEarlyBound) {
  ComPtr<IComKVORAc> c = As<IComKVORAc>();
  EXPECT_EQ(c->Inicia(2), com::S_OK);
  EXPECT_EQ(c->put_TipoCoordComando_A(COORDS_UTM), com::S_OK);
  std::int32_t v = 0;
  EXPECT_EQ(c->get_TipoCoordComando_A(&v), com::S_OK);
  EXPECT_EQ(v, COORDS_UTM);
  EXPECT_EQ(c->PegaVersao(&v), com::S_OK);
  EXPECT_EQ(v, 1201);
  // The port name ends at its first 0 character, as the control reads strings.
  const std::u16string port(u"/dev/ttyS0\0junk", 15);
  com::Bstr name(port);
  ASSERT_EQ(name.Length(), 15u);
  std::int32_t accepted = -1;
  EXPECT_EQ(c->IniciaSerial(150, name.Get(), 1, &accepted), com::S_OK);
  EXPECT_EQ(accepted, 1);
  EXPECT_EQ(c->Termina(), com::S_OK);
  EXPECT_FALSE(Control().TimerRunning());
}

// A call from another thread than the control's is refused whole, early bound or through
// IDispatch, and the control is as it was.
TEST_F(ShellObject, CallsFromAnotherThreadAreRefusedBeforeAnythingIsDone) {
  ComPtr<IComKVORAc> c = As<IComKVORAc>();
  ASSERT_EQ(c->put_TipoCoordComando_A(COORDS_UTM), com::S_OK);
  HRESULT put = com::S_OK, invoked = com::S_OK, serial = com::S_OK;
  std::int32_t accepted = -1;
  std::thread other([&] {
    put = c->put_TipoCoordComando_A(COORDS_LATLONG);
    com::Bstr name(u"/dev/ttyS0");
    serial = c->IniciaSerial(150, name.Get(), 1, &accepted);
    com::DISPPARAMS none{};
    com::VARIANT result{};
    invoked = c->Invoke(kDispidTermina, com::IID_NULL, 0, com::DISPATCH_METHOD, &none, &result,
                        nullptr, nullptr);
  });
  other.join();
  EXPECT_EQ(put, com::RPC_E_WRONG_THREAD);
  EXPECT_EQ(serial, com::RPC_E_WRONG_THREAD);
  EXPECT_EQ(invoked, com::RPC_E_WRONG_THREAD);
  EXPECT_EQ(accepted, -1);
  std::int32_t v = 0;
  EXPECT_EQ(c->get_TipoCoordComando_A(&v), com::S_OK);
  EXPECT_EQ(v, COORDS_UTM);
  EXPECT_FALSE(Control().TimerRunning());
}

TEST_F(ShellObject, ClassInformationNamesTheEventsAsDefaultSource) {
  ComPtr<com::IProvideClassInfo2> info = As<com::IProvideClassInfo2>();
  com::Guid source;
  EXPECT_EQ(info->GetGUID(com::GUIDKIND_DEFAULT_SOURCE_DISP_IID, &source), com::S_OK);
  EXPECT_EQ(source, kIidIComKVORAcEvents);
  EXPECT_EQ(info->GetGUID(7, &source), com::E_INVALIDARG);

  ComPtr<com::ITypeInfo> type;
  ASSERT_EQ(info->GetClassInfo(type.Put()), com::S_OK);
  com::Bstr name, help;
  ASSERT_EQ(type->GetDocumentation(com::MEMBERID_NIL, name.Put(), help.Put()), com::S_OK);
  EXPECT_EQ(name.Utf8(), "ComKVORAc");
  EXPECT_EQ(help.Utf8(), "ComKVORAc Class");
  std::int32_t flags = 0;
  EXPECT_EQ(type->GetImplTypeFlags(1, &flags), com::S_OK);
  EXPECT_EQ(flags, com::IMPLTYPEFLAG_FDEFAULT | com::IMPLTYPEFLAG_FSOURCE);
  ComPtr<com::ITypeInfo> events;
  ASSERT_EQ(type->GetRefTypeInfoOfImplType(1, events.Put()), com::S_OK);
  const com::TypeDesc* desc = nullptr;
  ASSERT_EQ(events->GetTypeDesc(&desc), com::S_OK);
  EXPECT_EQ(desc->guid, kIidIComKVORAcEvents);

  // The dispatch interface's own type information, and the library holding it.
  ComPtr<com::ITypeInfo> dual;
  ASSERT_EQ(As<com::IDispatch>()->GetTypeInfo(0, 0, dual.Put()), com::S_OK);
  ASSERT_EQ(dual->GetDocumentation(com::MEMBERID_NIL, name.Put(), help.Put()), com::S_OK);
  EXPECT_EQ(help.Utf8(), "IComKVORAc Interface");
  ComPtr<com::ITypeLib> lib;
  ASSERT_EQ(dual->GetContainingTypeLib(lib.Put(), nullptr), com::S_OK);
  ASSERT_EQ(lib->GetDocumentation(-1, name.Put(), help.Put()), com::S_OK);
  EXPECT_EQ(name.Utf8(), "COMKVORAAXLib");
  EXPECT_EQ(help.Utf8(), "ComKVORAax 1.0 Type Library");
}

TEST_F(ShellObject, PropertyPagesAreNoneAndControlInfoHasNoMnemonics) {
  CAUUID pages{9, reinterpret_cast<com::Guid*>(this)};
  EXPECT_EQ(As<ISpecifyPropertyPages>()->GetPages(&pages), com::S_OK);
  EXPECT_EQ(pages.cElems, 0u);
  EXPECT_EQ(pages.pElems, nullptr);

  ComPtr<IOleControl> control = As<IOleControl>();
  CONTROLINFO info{};
  EXPECT_EQ(control->GetControlInfo(&info), com::S_OK);
  EXPECT_EQ(info.cAccel, 0);
  EXPECT_EQ(control->FreezeEvents(true), com::S_OK);
  EXPECT_EQ(Object().FreezeCount(), 1u);
  EXPECT_EQ(control->FreezeEvents(false), com::S_OK);
  EXPECT_EQ(control->FreezeEvents(false), com::S_OK);  // unbalanced: stays at 0
  EXPECT_EQ(Object().FreezeCount(), 0u);
}

TEST_F(ShellObject, ConnectionPointsAreTheEventsAndPropertyNotification) {
  ComPtr<com::IConnectionPointContainer> container = As<com::IConnectionPointContainer>();
  ComPtr<com::IConnectionPoint> point;
  EXPECT_EQ(container->FindConnectionPoint(com::IID_IPropertyNotifySink, point.Put()), com::S_OK);
  EXPECT_EQ(container->FindConnectionPoint(com::IID_IDispatch, point.Put()),
            com::CONNECT_E_NOCONNECTION);
  ComPtr<com::IEnumConnectionPoints> all;
  ASSERT_EQ(container->EnumConnectionPoints(all.Put()), com::S_OK);
  com::IConnectionPoint* items[3] = {};
  std::uint32_t fetched = 0;
  EXPECT_EQ(all->Next(3, items, &fetched), com::S_FALSE);
  ASSERT_EQ(fetched, 2u);
  com::IID iids[2];
  for (std::uint32_t i = 0; i < fetched; ++i) {
    items[i]->GetConnectionInterface(&iids[i]);
    items[i]->Release();
  }
  EXPECT_EQ(iids[0], kIidIComKVORAcEvents);
  EXPECT_EQ(iids[1], com::IID_IPropertyNotifySink);

  // A sink must answer the events' own identifier; a bare IDispatch is not enough.
  class BareDispatch final : public com::Object<com::IDispatch> {
   public:
    BareDispatch(com::Module* m, com::IUnknown* o) : Object(m, o) {}
    HRESULT GetTypeInfoCount(std::uint32_t*) override { return com::E_NOTIMPL; }
    HRESULT GetTypeInfo(std::uint32_t, com::LCID, com::ITypeInfo**) override {
      return com::E_NOTIMPL;
    }
    HRESULT GetIDsOfNames(const com::IID&, const com::OLECHAR* const*, std::uint32_t, com::LCID,
                          com::DISPID*) override {
      return com::E_NOTIMPL;
    }
    HRESULT Invoke(com::DISPID, const com::IID&, com::LCID, std::uint16_t, com::DISPPARAMS*,
                   com::VARIANT*, com::EXCEPINFO*, std::uint32_t*) override {
      return com::S_OK;
    }
  };
  void* p = nullptr;
  ASSERT_EQ(com::CreateObject<BareDispatch>(nullptr, nullptr, com::IID_IDispatch, &p), com::S_OK);
  ComPtr<com::IDispatch> bare = ComPtr<com::IDispatch>::AdoptVoid(p);
  ASSERT_EQ(container->FindConnectionPoint(kIidIComKVORAcEvents, point.Put()), com::S_OK);
  std::uint32_t cookie = 0;
  EXPECT_EQ(point->Advise(bare.Get(), &cookie), com::CONNECT_E_CANNOTCONNECT);
}

// ---- Events ----

SirfEvent NumberedSirf(const char16_t* sn) {
  return SirfEvent{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, sn, 12, 13};
}

// What one Sirf event from NumberedSirf looks like to a sink.
void ExpectNumberedSirf(const ReceivedCall& call, std::u16string_view sn) {
  EXPECT_EQ(call.id, kDispidSirf);
  ASSERT_EQ(call.args.size(), kSirfArgumentCount);
  for (std::size_t k = 0; k < kSirfArgumentCount; ++k) {
    const ReceivedArg& a = call.args[kSirfArgumentCount - 1 - k];  // first argument last
    if (k == 10) {
      EXPECT_EQ(a.vt, com::VT_BSTR);
      EXPECT_EQ(a.text, sn);
    } else {
      EXPECT_EQ(a.vt, com::VT_I4) << "argument " << k;
      EXPECT_EQ(a.value, static_cast<std::int32_t>(k + 1)) << "argument " << k;
    }
  }
}

TEST_F(ShellObject, TwoSinksReceiveTheEventInSlotOrderWithEqualValues) {
  ComPtr<test::RecordingSink> first = Sink("first");
  ComPtr<test::RecordingSink> second = Sink("second");
  first->scribble = true;  // changing its own copy leaves the second sink's alone
  Control().FireSirf(NumberedSirf(u"\x05\x07\x09"));

  EXPECT_EQ(Order(), (std::vector<std::string>{"first", "second"}));
  for (const ReceivedCall& call : log_) {
    SCOPED_TRACE(call.sink);
    ExpectNumberedSirf(call, u"\x05\x07\x09");
    EXPECT_EQ(call.iid, com::IID_NULL);
    EXPECT_EQ(call.lcid, 1024u);
    EXPECT_EQ(call.flags, com::DISPATCH_METHOD);
    EXPECT_EQ(call.namedCount, 0u);
    EXPECT_TRUE(call.namedIdsNull && call.resultNull && call.exceptionNull && call.argErrorNull);
  }
}

TEST_F(ShellObject, EachEventGoesOutWithItsIdAndArgumentsReversed) {
  ComPtr<test::RecordingSink> sink = Sink("sink");
  Control().FireComandoB(ComandoBEvent{-3, u"\x02\x0B", u"\x2A", nullptr, u"\x1E"});
  GarminEvent garmin{};
  std::int32_t* fields[] = {&garmin.Lat,    &garmin.Lon,     &garmin.Alt,     &garmin.utm_N,
                            &garmin.utm_E,  &garmin.LonVel,  &garmin.LatVel,  &garmin.AltVel,
                            &garmin.Epe,    &garmin.Ehp,     &garmin.Epv,     &garmin.Fx,
                            &garmin.GpsTow, &garmin.MslHght, &garmin.LeapSec, &garmin.GrmnDays,
                            &garmin.TamArq};
  for (std::size_t i = 0; i < std::size(fields); ++i) *fields[i] = static_cast<std::int32_t>(i + 1);
  garmin.SN = u"\x01";
  garmin.Status = 19;
  garmin.Prof = 20;
  Control().FireGarmin(garmin);

  ASSERT_EQ(log_.size(), 2u);
  const ReceivedCall& b = log_[0];
  EXPECT_EQ(b.id, kDispidComando_B);
  ASSERT_EQ(b.args.size(), kComandoBArgumentCount);
  EXPECT_EQ(b.args[4].vt, com::VT_I4);
  EXPECT_EQ(b.args[4].value, -3);
  EXPECT_EQ(b.args[3].text, u"\x02\x0B");
  EXPECT_EQ(b.args[2].text, u"\x2A");
  EXPECT_EQ(b.args[1].vt, com::VT_BSTR);  // a null string is an empty string, still a string
  EXPECT_TRUE(b.args[1].nullString);
  EXPECT_EQ(b.args[0].text, u"\x1E");

  const ReceivedCall& g = log_[1];
  EXPECT_EQ(g.id, kDispidGarmin);
  ASSERT_EQ(g.args.size(), kGarminArgumentCount);
  for (std::size_t k = 0; k < kGarminArgumentCount; ++k) {
    const ReceivedArg& a = g.args[kGarminArgumentCount - 1 - k];
    if (k == 17) {
      EXPECT_EQ(a.vt, com::VT_BSTR);
      EXPECT_EQ(a.text, u"\x01");
    } else {
      EXPECT_EQ(a.vt, com::VT_I4);
      EXPECT_EQ(a.value, static_cast<std::int32_t>(k + 1)) << "argument " << k;
    }
  }
}

TEST_F(ShellObject, EmptySlotIsSkippedAndAFailingSinkDoesNotStopTheOthers) {
  ComPtr<test::RecordingSink> failing = Sink("failing");
  ComPtr<test::RecordingSink> gone = Sink("gone");
  ComPtr<test::RecordingSink> last = Sink("last");
  failing->status = com::E_FAIL;
  ASSERT_EQ(test::Disconnect(unknown_.Get(), cookies_["gone"]), com::S_OK);
  Control().FireSirf(NumberedSirf(nullptr));
  EXPECT_EQ(Order(), (std::vector<std::string>{"failing", "last"}));
  ExpectNumberedSirf(log_.back(), u"");
}

TEST_F(ShellObject, SinksConnectingOrLeavingDuringAnEventAreHandledSafely) {
  bool leaverDestroyed = false;
  ComPtr<test::RecordingSink> leaver = Sink("leaver");
  leaver->destroyed = &leaverDestroyed;
  ComPtr<test::RecordingSink> late;
  leaver->onCall = [&] {
    // Leaves and drops the last reference but the event's own: it must outlive its call.
    EXPECT_EQ(test::Disconnect(unknown_.Get(), cookies_["leaver"]), com::S_OK);
    EXPECT_FALSE(leaverDestroyed);
    late = Sink("late");  // lands past the slot count taken for this event
  };
  leaver.Reset();
  Control().FireSirf(NumberedSirf(nullptr));
  EXPECT_TRUE(leaverDestroyed);
  EXPECT_EQ(Order(), (std::vector<std::string>{"leaver"}));
  Control().FireSirf(NumberedSirf(nullptr));
  EXPECT_EQ(Order(), (std::vector<std::string>{"leaver", "late"}));
}

TEST_F(ShellObject, DecoderValuesArriveUnchanged) {
  ComPtr<test::RecordingSink> sink = Sink("sink");
  Control().Inicia(1);  // every satellite's signal value 1
  std::array<char16_t, kSignalTableSize> sn{};
  for (std::size_t k = 0; k < kSignalTableSize; ++k) {
    sn[k] = static_cast<char16_t>(Control().State().signalTable[k]);
  }
  SirfEvent e{-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, sn.data(), -1, -1};
  Control().FireSirf(e);
  ASSERT_EQ(log_.size(), 1u);
  const std::vector<ReceivedArg>& args = log_[0].args;
  EXPECT_EQ(args[2].text, std::u16string(40, u'\x01'));
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i == 2) continue;
    EXPECT_EQ(args[i].vt, com::VT_I4);  // int and long alike
    EXPECT_EQ(args[i].value, -1);
  }
}

bool FailEveryAllocation(std::size_t) { return true; }

TEST_F(ShellObject, StringThatCannotBeCopiedArrivesAsOutOfMemoryError) {
  ComPtr<test::RecordingSink> sink = Sink("sink");
  const com::BstrFailureHook previous = com::SetBstrFailureHook(&FailEveryAllocation);
  Control().FireSirf(NumberedSirf(u"\x01\x02"));
  Control().FireSirf(NumberedSirf(nullptr));  // nothing to copy: no failure
  com::SetBstrFailureHook(previous);
  ASSERT_EQ(log_.size(), 2u);
  const ReceivedArg& sn = log_[0].args[2];
  EXPECT_EQ(sn.vt, com::VT_ERROR);
  EXPECT_EQ(sn.scode, com::E_OUTOFMEMORY);
  EXPECT_EQ(log_[0].args[12].value, 1);  // the call is made all the same
  EXPECT_EQ(log_[1].args[2].vt, com::VT_BSTR);
}

TEST_F(ShellObject, IdlePortEventsReachSinksOnceActivatedOnTheHostLoop) {
  ComPtr<test::RecordingSink> sink = Sink("sink");
  ComPtr<IOleObject> ole = As<IOleObject>();
  ASSERT_EQ(ole->DoVerb(OLEIVERB_INPLACEACTIVATE, nullptr, &loop_), com::S_OK);
  ComPtr<IComKVORAc> c = As<IComKVORAc>();
  c->Inicia(3);  // no receiver: every tick reads nothing
  std::int32_t accepted = -1;
  c->IniciaSerial(0, nullptr, 1, &accepted);
  loop_.RunFor(21 * 100);  // the 21st empty read in a row reports a silent port
  ASSERT_EQ(log_.size(), 1u);
  EXPECT_EQ(log_[0].id, kDispidSirf);
  EXPECT_EQ(log_[0].args[1].value, 8);  // Ping
  EXPECT_TRUE(log_[0].args[2].nullString);
  c->Termina();
}

// A host whose handler lets go of its last reference to the control: the control lives on to
// the end of the tick (it was freed inside the firing, then written by the tick).
TEST_F(ShellObject, AHandlerDroppingTheLastReferenceLeavesTheTickAliveToItsEnd) {
  for (const bool fixReport : {false, true}) {
    SCOPED_TRACE(fixReport ? "from a fix report" : "from the silent-port report");
    if (!unknown_) {
      void* p = nullptr;
      ControlEnvironment env;
      env.serialOpener = &opener_;
      env.fileSystem = &files_;
      env.clock = &clock_;
      env.presenter = &presenter_;
      env.messageLoop = &loop_;
      ASSERT_EQ(CreateComKVORAcObject(&module_, nullptr, com::IID_IUnknown, &p, env), com::S_OK);
      unknown_ = ComPtr<com::IUnknown>::AdoptVoid(p);
    }
    ComPtr<test::RecordingSink> sink = Sink("sink");
    std::uint32_t aliveInHandler = 99;
    sink->onCall = [&] {
      if (!unknown_) return;
      unknown_.Reset();  // the host's last reference
      aliveInHandler = module_.ObjectCount();
    };
    {
      ComPtr<IComKVORAc> c = As<IComKVORAc>();
      c->Inicia(fixReport ? 2 : 3);
      std::int32_t accepted = -1;
      com::Bstr port(u"/dev/ttyS0");
      c->IniciaSerial(0, fixReport ? port.Get() : nullptr, 1, &accepted);
    }
    if (fixReport) {
      // A Garmin position packet: the fix report, then the signal table is reset.
      std::array<std::uint8_t, 64> pvt{};
      bytes::PutLeF64(pvt.data() + 26, 0.4);
      bytes::PutLeF64(pvt.data() + 34, -0.7);
      gps_.Deliver(kvora::testing::GarminPacketBytes(51, pvt));
      loop_.RunFor(100);
    } else {
      loop_.RunFor(21 * 100);  // the 21st empty read fires the silent-port report
    }
    ASSERT_FALSE(log_.empty());
    EXPECT_EQ(aliveInHandler, 1u) << "destroyed inside the firing";
    EXPECT_EQ(module_.ObjectCount(), 0u) << "not destroyed once the tick was over";
    loop_.RunFor(500);  // its window and timer went with it
    EXPECT_EQ(log_.size(), 1u);
    log_.clear();
  }
}

// ---- OLE object, window, view ----

class RecordingSite final : public com::Object<IOleClientSite> {
 public:
  RecordingSite(com::Module* m, com::IUnknown* o) : Object(m, o) {}
  HRESULT SaveObject() override {
    ++saves;
    return com::S_OK;
  }
  HRESULT ShowObject() override {
    ++shows;
    return com::S_OK;
  }
  int saves = 0;
  int shows = 0;
};

ComPtr<RecordingSite> MakeSite() {
  void* p = nullptr;
  EXPECT_EQ(com::CreateObject<RecordingSite>(nullptr, nullptr, IOleClientSite::kIid, &p),
            com::S_OK);
  return ComPtr<RecordingSite>::Adopt(static_cast<RecordingSite*>(static_cast<IOleClientSite*>(p)));
}

TEST_F(ShellObject, InPlaceActivationGivesTheControlItsWindowOnTheHostLoop) {
  ComPtr<IOleObject> ole = As<IOleObject>();
  ComPtr<IOleInPlaceObject> inPlace = As<IOleInPlaceObject>();
  ComPtr<RecordingSite> site = MakeSite();
  platform::WindowId window = 99;
  EXPECT_EQ(inPlace->GetWindow(&window), com::E_FAIL);  // not active yet
  EXPECT_EQ(window, 0u);

  EXPECT_EQ(ole->SetClientSite(site.Get()), com::S_OK);
  EXPECT_EQ(ole->DoVerb(OLEIVERB_INPLACEACTIVATE, nullptr, &loop_), com::S_OK);
  EXPECT_EQ(site->shows, 1);
  EXPECT_EQ(inPlace->GetWindow(&window), com::S_OK);
  EXPECT_EQ(window, Control().Window());
  EXPECT_EQ(Control().Loop(), &loop_);
  EXPECT_TRUE(loop_.IsWindow(window));
  EXPECT_EQ(As<IOleWindow>()->GetWindow(&window), com::S_OK);

  EXPECT_EQ(ole->DoVerb(OLEIVERB_OPEN, nullptr, &loop_), com::E_NOTIMPL);
  EXPECT_EQ(ole->DoVerb(7, nullptr, &loop_), OLEOBJ_S_INVALIDVERB);
  EXPECT_EQ(inPlace->InPlaceDeactivate(), com::S_OK);
  EXPECT_FALSE(loop_.IsWindow(window));
  EXPECT_EQ(inPlace->GetWindow(&window), com::E_FAIL);
}

TEST_F(ShellObject, ClientSiteIsKeptWithAReferenceAndAskedToSaveOnClose) {
  ComPtr<IOleObject> ole = As<IOleObject>();
  ComPtr<RecordingSite> site = MakeSite();
  const std::uint32_t alone = site->InnerRefCount();
  ASSERT_EQ(ole->SetClientSite(site.Get()), com::S_OK);
  EXPECT_EQ(site->InnerRefCount(), alone + 1);
  ComPtr<IOleClientSite> got;
  ASSERT_EQ(ole->GetClientSite(got.Put()), com::S_OK);
  EXPECT_EQ(got.Get(), static_cast<IOleClientSite*>(site.Get()));
  got.Reset();

  EXPECT_EQ(ole->Close(OLECLOSE_SAVEIFDIRTY), com::S_OK);
  EXPECT_EQ(site->saves, 0);  // nothing changed
  const SIZEL size{1000, 500};
  ASSERT_EQ(ole->SetExtent(DVASPECT_CONTENT, &size), com::S_OK);
  EXPECT_EQ(ole->Close(OLECLOSE_NOSAVE), com::S_OK);
  EXPECT_EQ(site->saves, 0);
  EXPECT_EQ(ole->Close(OLECLOSE_SAVEIFDIRTY), com::S_OK);
  EXPECT_EQ(site->saves, 1);

  ASSERT_EQ(ole->SetClientSite(nullptr), com::S_OK);
  EXPECT_EQ(site->InnerRefCount(), alone);
  ASSERT_EQ(ole->GetClientSite(got.Put()), com::S_OK);
  EXPECT_EQ(got.Get(), nullptr);
}

TEST_F(ShellObject, ExtentAndStatusBitsAsRegistered) {
  ComPtr<IOleObject> ole = As<IOleObject>();
  SIZEL size{};
  EXPECT_EQ(ole->GetExtent(DVASPECT_CONTENT, &size), com::S_OK);
  EXPECT_EQ(size, kDefaultExtent);
  const SIZEL wanted{3000, 1200};
  EXPECT_EQ(ole->SetExtent(DVASPECT_CONTENT, &wanted), com::S_OK);
  EXPECT_EQ(ole->SetExtent(4, &wanted), com::E_FAIL);
  EXPECT_EQ(As<IViewObject2>()->GetExtent(DVASPECT_CONTENT, &size), com::S_OK);
  EXPECT_EQ(size, wanted);
  std::uint32_t status = 0;
  EXPECT_EQ(ole->GetMiscStatus(DVASPECT_CONTENT, &status), com::S_OK);
  EXPECT_EQ(status, 131473u);
  com::CLSID clsid;
  EXPECT_EQ(ole->GetUserClassID(&clsid), com::S_OK);
  EXPECT_EQ(clsid, kClsidComKVORAc);
}

TEST_F(ShellObject, ViewObjectDrawsTheFace) {
  ComPtr<IViewObject> view = As<IViewObject>();
  platform::DeviceContext dc;
  const platform::Rect bounds{0, 0, 120, 30};
  EXPECT_EQ(view->Draw(DVASPECT_CONTENT, &dc, &bounds), com::S_OK);
  ASSERT_EQ(dc.Operations().size(), 4u);
  EXPECT_EQ(dc.Operations()[1].rect, bounds);
  EXPECT_EQ(dc.Operations()[3].text, u"ComKVORA - Brevonix");
  EXPECT_EQ(view->Draw(2, &dc, &bounds), DV_E_DVASPECT);
  EXPECT_EQ(view->Draw(DVASPECT_CONTENT, nullptr, &bounds), com::E_POINTER);
  EXPECT_EQ(view->Draw(DVASPECT_CONTENT, &dc, nullptr), com::E_POINTER);
}

// ---- Persistence ----

ComPtr<com::IStream> Stream(std::vector<std::uint8_t> bytes = {}) {
  ComPtr<com::IStream> s;
  EXPECT_EQ(com::CreateMemoryStream(nullptr, bytes, s.Put()), com::S_OK);
  return s;
}

std::vector<std::uint8_t> Contents(com::IStream* s) {
  s->Seek(0, com::STREAM_SEEK_SET, nullptr);
  std::vector<std::uint8_t> out(64);
  std::uint32_t n = 0;
  s->Read(out.data(), static_cast<std::uint32_t>(out.size()), &n);
  out.resize(n);
  return out;
}

TEST_F(ShellObject, ExtentIsSavedInTheDocumentedFormatAndLoadedBack) {
  ComPtr<IOleObject> ole = As<IOleObject>();
  ComPtr<com::IPersistStreamInit> persist = As<com::IPersistStreamInit>();
  EXPECT_EQ(persist->IsDirty(), com::S_FALSE);
  const SIZEL size{0x01020304, -2};
  ASSERT_EQ(ole->SetExtent(DVASPECT_CONTENT, &size), com::S_OK);
  EXPECT_EQ(persist->IsDirty(), com::S_OK);
  std::uint64_t max = 0;
  EXPECT_EQ(persist->GetSizeMax(&max), com::S_OK);
  EXPECT_EQ(max, kPersistedBytes);

  ComPtr<com::IStream> stream = Stream();
  ASSERT_EQ(persist->Save(stream.Get(), false), com::S_OK);
  EXPECT_EQ(persist->IsDirty(), com::S_OK);
  ASSERT_EQ(persist->Save(stream.Get(), true), com::S_OK);
  EXPECT_EQ(persist->IsDirty(), com::S_FALSE);
  const std::vector<std::uint8_t> saved = Contents(stream.Get());
  const std::vector<std::uint8_t> expected = {1, 0, 0, 0, 4, 3, 2, 1, 0xFE, 0xFF, 0xFF, 0xFF};
  // Saved twice: the second record follows the first.
  ASSERT_EQ(saved.size(), 2 * kPersistedBytes);
  EXPECT_EQ(std::vector<std::uint8_t>(saved.begin() + kPersistedBytes, saved.end()), expected);

  // Into a fresh control.
  void* p = nullptr;
  ASSERT_EQ(CreateComKVORAcObject(&module_, nullptr, com::IID_IPersistStreamInit, &p), com::S_OK);
  ComPtr<com::IPersistStreamInit> other = ComPtr<com::IPersistStreamInit>::AdoptVoid(p);
  ASSERT_EQ(other->Load(Stream(expected).Get()), com::S_OK);
  SIZEL loaded{};
  other.As<IOleObject>()->GetExtent(DVASPECT_CONTENT, &loaded);
  EXPECT_EQ(loaded, size);
  EXPECT_EQ(other->InitNew(), com::S_OK);
  other.As<IOleObject>()->GetExtent(DVASPECT_CONTENT, &loaded);
  EXPECT_EQ(loaded, kDefaultExtent);
  com::CLSID clsid;
  EXPECT_EQ(other->GetClassID(&clsid), com::S_OK);
  EXPECT_EQ(clsid, kClsidComKVORAc);
}

TEST_F(ShellObject, ShortOrForeignStreamLeavesTheExtentAlone) {
  ComPtr<com::IPersistStreamInit> persist = As<com::IPersistStreamInit>();
  const std::vector<std::vector<std::uint8_t>> bad = {
      {},
      {1, 0, 0, 0, 4, 3, 2, 1, 0xFE, 0xFF, 0xFF},        // one byte short
      {2, 0, 0, 0, 4, 3, 2, 1, 0xFE, 0xFF, 0xFF, 0xFF},  // a format we do not know
  };
  for (const auto& bytes : bad) {
    EXPECT_EQ(persist->Load(Stream(bytes).Get()), STG_E_READFAULT);
    SIZEL size{};
    As<IOleObject>()->GetExtent(DVASPECT_CONTENT, &size);
    EXPECT_EQ(size, kDefaultExtent);
  }
  EXPECT_EQ(persist->Load(nullptr), com::E_POINTER);
}

}  // namespace
}  // namespace kvora::control::shell
