// The COM object around the control. Strings from the host are taken up to their first 0
// character, as the control's methods read them.
#include "control/shell/control_object.hpp"

#include <array>

#include "bytes/byte_order.hpp"
#include "control/shell/event_firing.hpp"
#include "control/shell/face.hpp"
#include "control/shell/type_library.hpp"
#include "platform/com/dispatch.hpp"

namespace kvora::control::shell {
namespace {

using com::DispatchArgs;
using com::MemberDesc;

com::DispatchTable Dispatch() noexcept {
  return com::DispatchTable(TypeLibrary(), InterfaceType());
}

std::u16string_view Text(BSTR text) noexcept {
  const std::u16string_view all = com::BstrView(text);
  return all.substr(0, all.find(u'\0'));  // npos keeps the whole
}

void PutLe32(std::uint8_t* p, std::uint32_t v) noexcept {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

EventArgument Int(std::int32_t v) noexcept { return EventArgument::Integer(v); }
EventArgument Str(const char16_t* v) noexcept { return EventArgument::String(v); }

}  // namespace

ComKVORAcObject::ComKVORAcObject(com::Module* module, com::IUnknown* outer,
                                 const ControlEnvironment& environment)
    : Object(module, outer),
      events_(ControllingUnknown(), this, kIidIComKVORAcEvents, module),
      propertyNotify_(ControllingUnknown(), this, com::IID_IPropertyNotifySink, module),
      control_(environment) {
  control_.SetEventTarget(this);
  control_.SetOwner(this);
}

ComKVORAcObject::~ComKVORAcObject() {
  control_.SetOwner(nullptr);
  control_.SetEventTarget(nullptr);
}

void ComKVORAcObject::HoldOwner() noexcept { ControllingUnknown()->AddRef(); }
void ComKVORAcObject::ReleaseOwner() noexcept { ControllingUnknown()->Release(); }

// ---- IDispatch ----

HRESULT ComKVORAcObject::GetTypeInfoCount(std::uint32_t* count) {
  return Dispatch().GetTypeInfoCount(count);
}

HRESULT ComKVORAcObject::GetTypeInfo(std::uint32_t index, com::LCID, com::ITypeInfo** info) {
  return Dispatch().GetTypeInfo(OwnerModule(), index, info);
}

HRESULT ComKVORAcObject::GetIDsOfNames(const com::IID& iid, const com::OLECHAR* const* names,
                                       std::uint32_t count, com::LCID, com::DISPID* ids) {
  return Dispatch().GetIDsOfNames(iid, names, count, ids);
}

HRESULT ComKVORAcObject::Invoke(com::DISPID id, const com::IID& iid, com::LCID, std::uint16_t flags,
                                com::DISPPARAMS* params, com::VARIANT* result,
                                com::EXCEPINFO* exception, std::uint32_t* argError) {
  return Dispatch().Invoke(id, iid, flags, params, result, exception, argError,
                           [this](const MemberDesc& m, DispatchArgs& a) -> HRESULT {
                             switch (m.id) {
                               case kDispidTermina:
                                 return Termina();
                               case kDispidTerminaSerial:
                                 return TerminaSerial();
                               case kDispidGravaFeicao:
                                 return GravaFeicao(a.Int(0), a.Int(1), a.Int(2), a.String(3));
                               case kDispidTerminaArq:
                                 return TerminaArq();
                               case kDispidTipoCoordComando_A:
                                 return m.kind == com::InvokeKind::kPropertyGet
                                            ? get_TipoCoordComando_A(a.Out(0))
                                            : put_TipoCoordComando_A(a.Int(0));
                               case kDispidIniciaSerial:
                                 return IniciaSerial(a.Int(0), a.String(1), a.Int(2), a.Out(3));
                               case kDispidAcertaHora:
                                 return AcertaHora();
                               case kDispidIniciaArq:
                                 return IniciaArq(a.String(0), a.Int(1), a.Int(2), a.Int(3));
                               case kDispidGravaAtrib:
                                 return GravaAtrib(a.Int(0), a.String(1), a.String(2));
                               case kDispidInicia:
                                 return Inicia(a.Int(0));
                               case kDispidPegaVersao:
                                 return PegaVersao(a.Out(0));
                               case kDispidDatum:
                                 return Datum(a.Int(0), a.Int(1), a.Int(2), a.Int(3), a.Int(4));
                               case kDispidIniciaArqEcho:
                                 return IniciaArqEcho(a.String(0), a.Int(1));
                               case kDispidIniciaEcho:
                                 return IniciaEcho(a.String(0), a.Int(1), a.Int(2), a.Out(3));
                               default:
                                 return com::DISP_E_MEMBERNOTFOUND;
                             }
                           });
}

// ---- IComKVORAc ----

HRESULT ComKVORAcObject::Termina() {
  if (OffThread()) return com::RPC_E_WRONG_THREAD;
  return control_.Termina();
}
HRESULT ComKVORAcObject::TerminaSerial() {
  if (OffThread()) return com::RPC_E_WRONG_THREAD;
  return control_.TerminaSerial();
}

HRESULT ComKVORAcObject::GravaFeicao(std::int32_t Acao, std::int32_t Contador, std::int32_t Altura,
                                     BSTR Feicao) {
  if (OffThread()) return com::RPC_E_WRONG_THREAD;
  return control_.GravaFeicao(Acao, Contador, Altura, Text(Feicao));
}

HRESULT ComKVORAcObject::TerminaArq() {
  if (OffThread()) return com::RPC_E_WRONG_THREAD;
  return control_.TerminaArq();
}

HRESULT ComKVORAcObject::get_TipoCoordComando_A(std::int32_t* pVal) {
  if (OffThread()) return com::RPC_E_WRONG_THREAD;
  return control_.get_TipoCoordComando_A(pVal);
}

HRESULT ComKVORAcObject::put_TipoCoordComando_A(std::int32_t newVal) {
  if (OffThread()) return com::RPC_E_WRONG_THREAD;
  return control_.put_TipoCoordComando_A(newVal);
}

HRESULT ComKVORAcObject::IniciaSerial(std::int32_t Elev, BSTR Porta, std::int32_t pIntervGrav,
                                      std::int32_t* pVal) {
  if (OffThread()) return com::RPC_E_WRONG_THREAD;
  return control_.IniciaSerial(Elev, Text(Porta), pIntervGrav, pVal);
}

HRESULT ComKVORAcObject::AcertaHora() {
  if (OffThread()) return com::RPC_E_WRONG_THREAD;
  return control_.AcertaHora();
}

HRESULT ComKVORAcObject::IniciaArq(BSTR Filename, std::int32_t pIntervGrav, std::int32_t AltAnt,
                                   std::int32_t GravCont) {
  if (OffThread()) return com::RPC_E_WRONG_THREAD;
  return control_.IniciaArq(Text(Filename), pIntervGrav, AltAnt, GravCont);
}

HRESULT ComKVORAcObject::GravaAtrib(std::int32_t Contador, BSTR Atributo, BSTR Valor) {
  if (OffThread()) return com::RPC_E_WRONG_THREAD;
  return control_.GravaAtrib(Contador, Text(Atributo), Text(Valor));
}

HRESULT ComKVORAcObject::Inicia(std::int32_t pTipoSensor) {
  if (OffThread()) return com::RPC_E_WRONG_THREAD;
  return control_.Inicia(pTipoSensor);
}
HRESULT ComKVORAcObject::PegaVersao(std::int32_t* pVal) {
  if (OffThread()) return com::RPC_E_WRONG_THREAD;
  return control_.PegaVersao(pVal);
}

HRESULT ComKVORAcObject::Datum(std::int32_t Dx, std::int32_t Dy, std::int32_t Dz, std::int32_t a,
                               std::int32_t f) {
  if (OffThread()) return com::RPC_E_WRONG_THREAD;
  return control_.Datum(Dx, Dy, Dz, a, f);
}

HRESULT ComKVORAcObject::IniciaArqEcho(BSTR NomeArq, std::int32_t pIntervGrav) {
  if (OffThread()) return com::RPC_E_WRONG_THREAD;
  return control_.IniciaArqEcho(Text(NomeArq), pIntervGrav);
}

HRESULT ComKVORAcObject::IniciaEcho(BSTR pPorta, std::int32_t pDraft, std::int32_t pVelSom,
                                    std::int32_t* pVal) {
  if (OffThread()) return com::RPC_E_WRONG_THREAD;
  return control_.IniciaEcho(Text(pPorta), pDraft, pVelSom, pVal);
}

// ---- Events ----

void ComKVORAcObject::Comando_B(const ComandoBEvent& e) {
  // A sink may let go of the last reference; the walk over the sinks goes on after it.
  const com::ComPtr<com::IUnknown> self(ControllingUnknown());
  const std::array<EventArgument, kComandoBArgumentCount> args = {
      Int(e.NumSat), Str(e.IDs), Str(e.Sint), Str(e.Azim), Str(e.Elev)};
  FireEvent(events_, kDispidComando_B, args);
}

void ComKVORAcObject::Garmin(const GarminEvent& e) {
  // A sink may let go of the last reference; the walk over the sinks goes on after it.
  const com::ComPtr<com::IUnknown> self(ControllingUnknown());
  const std::array<EventArgument, kGarminArgumentCount> args = {
      Int(e.Lat),      Int(e.Lon),    Int(e.Alt),    Int(e.utm_N),   Int(e.utm_E),
      Int(e.LonVel),   Int(e.LatVel), Int(e.AltVel), Int(e.Epe),     Int(e.Ehp),
      Int(e.Epv),      Int(e.Fx),     Int(e.GpsTow), Int(e.MslHght), Int(e.LeapSec),
      Int(e.GrmnDays), Int(e.TamArq), Str(e.SN),     Int(e.Status),  Int(e.Prof)};
  FireEvent(events_, kDispidGarmin, args);
}

void ComKVORAcObject::Sirf(const SirfEvent& e) {
  // A sink may let go of the last reference; the walk over the sinks goes on after it.
  const com::ComPtr<com::IUnknown> self(ControllingUnknown());
  const std::array<EventArgument, kSirfArgumentCount> args = {
      Int(e.X),   Int(e.Y),      Int(e.Z),      Int(e.utm_N), Int(e.utm_E), Int(e.PDOP), Int(e.WN),
      Int(e.TOW), Int(e.NumSat), Int(e.TamArq), Str(e.SN),    Int(e.Ping),  Int(e.Prof)};
  FireEvent(events_, kDispidSirf, args);
}

// ---- IViewObject2 ----

HRESULT ComKVORAcObject::Draw(std::uint32_t aspect, platform::DeviceContext* dc,
                              const platform::Rect* bounds) {
  if (dc == nullptr || bounds == nullptr) return com::E_POINTER;
  if (aspect != DVASPECT_CONTENT) return DV_E_DVASPECT;
  DrawFace(*dc, *bounds);
  return com::S_OK;
}

HRESULT ComKVORAcObject::GetExtent(std::uint32_t aspect, SIZEL* size) {
  if (size == nullptr) return com::E_POINTER;
  if (aspect != DVASPECT_CONTENT) return com::E_FAIL;
  *size = extent_;
  return com::S_OK;
}

// ---- IOleInPlaceObject ----

HRESULT ComKVORAcObject::GetWindow(platform::WindowId* window) {
  if (window == nullptr) return com::E_POINTER;
  *window = control_.Window();
  return *window != 0 ? com::S_OK : com::E_FAIL;
}

HRESULT ComKVORAcObject::ContextSensitiveHelp(bool) { return com::E_NOTIMPL; }

HRESULT ComKVORAcObject::InPlaceDeactivate() {
  control_.Deactivate();
  return com::S_OK;
}

HRESULT ComKVORAcObject::UIDeactivate() { return com::S_OK; }

// ---- IOleControl ----

HRESULT ComKVORAcObject::GetControlInfo(CONTROLINFO* info) {
  if (info == nullptr) return com::E_POINTER;
  *info = CONTROLINFO{sizeof(CONTROLINFO), 0, 0};  // no mnemonics
  return com::S_OK;
}

HRESULT ComKVORAcObject::OnMnemonic(std::uint32_t) { return com::E_NOTIMPL; }
HRESULT ComKVORAcObject::OnAmbientPropertyChange(com::DISPID) { return com::S_OK; }

HRESULT ComKVORAcObject::FreezeEvents(bool freeze) {
  if (freeze) {
    ++freezeCount_;
  } else if (freezeCount_ > 0) {
    --freezeCount_;
  }
  return com::S_OK;
}

// ---- IOleObject ----

HRESULT ComKVORAcObject::SetClientSite(IOleClientSite* site) {
  clientSite_ = com::ComPtr<IOleClientSite>(site);
  return com::S_OK;
}

HRESULT ComKVORAcObject::GetClientSite(IOleClientSite** site) {
  if (site == nullptr) return com::E_POINTER;
  *site = clientSite_.Get();
  if (*site != nullptr) (*site)->AddRef();
  return com::S_OK;
}

HRESULT ComKVORAcObject::Close(std::uint32_t saveOption) {
  if (saveOption != OLECLOSE_NOSAVE && dirty_ && clientSite_) clientSite_->SaveObject();
  control_.Deactivate();
  return com::S_OK;
}

HRESULT ComKVORAcObject::DoVerb(std::int32_t verb, IOleClientSite* site,
                                platform::MessageLoop* loop) {
  switch (verb) {
    case OLEIVERB_PRIMARY:
    case OLEIVERB_SHOW:
    case OLEIVERB_UIACTIVATE:
    case OLEIVERB_INPLACEACTIVATE: {
      control_.Activate(loop != nullptr ? *loop : platform::MessageLoop::Current());
      // Held for the call: ShowObject may make the container let go of its site.
      const com::ComPtr<IOleClientSite> tell(site != nullptr ? site : clientSite_.Get());
      if (tell) tell->ShowObject();
      return com::S_OK;
    }
    case OLEIVERB_HIDE:
      return com::S_OK;  // the container paints the face; nothing of ours is on screen
    case OLEIVERB_OPEN:
      return com::E_NOTIMPL;  // no window of its own to open in
    default:
      return OLEOBJ_S_INVALIDVERB;
  }
}

HRESULT ComKVORAcObject::GetUserClassID(com::CLSID* clsid) { return GetClassID(clsid); }

HRESULT ComKVORAcObject::SetExtent(std::uint32_t aspect, const SIZEL* size) {
  if (size == nullptr) return com::E_POINTER;
  if (aspect != DVASPECT_CONTENT) return com::E_FAIL;
  if (*size != extent_) dirty_ = true;
  extent_ = *size;
  return com::S_OK;
}

HRESULT ComKVORAcObject::GetMiscStatus(std::uint32_t, std::uint32_t* status) {
  if (status == nullptr) return com::E_POINTER;
  *status = kMiscStatus;
  return com::S_OK;
}

// ---- IPersistStreamInit ----

HRESULT ComKVORAcObject::GetClassID(com::CLSID* clsid) {
  if (clsid == nullptr) return com::E_POINTER;
  *clsid = kClsidComKVORAc;
  return com::S_OK;
}

HRESULT ComKVORAcObject::IsDirty() { return dirty_ ? com::S_OK : com::S_FALSE; }

HRESULT ComKVORAcObject::Load(com::IStream* stream) {
  if (stream == nullptr) return com::E_POINTER;
  std::array<std::uint8_t, kPersistedBytes> bytes{};
  std::uint32_t read = 0;
  const HRESULT hr = stream->Read(bytes.data(), kPersistedBytes, &read);
  if (com::Failed(hr)) return hr;
  // A short or foreign stream leaves the extent as it was.
  if (read != kPersistedBytes || bytes::ReadLeU32(bytes.data()) != kPersistFormatVersion) {
    return STG_E_READFAULT;
  }
  extent_.cx = static_cast<std::int32_t>(bytes::ReadLeU32(bytes.data() + 4));
  extent_.cy = static_cast<std::int32_t>(bytes::ReadLeU32(bytes.data() + 8));
  dirty_ = false;
  return com::S_OK;
}

HRESULT ComKVORAcObject::Save(com::IStream* stream, bool clearDirty) {
  if (stream == nullptr) return com::E_POINTER;
  std::array<std::uint8_t, kPersistedBytes> bytes{};
  PutLe32(bytes.data(), kPersistFormatVersion);
  PutLe32(bytes.data() + 4, static_cast<std::uint32_t>(extent_.cx));
  PutLe32(bytes.data() + 8, static_cast<std::uint32_t>(extent_.cy));
  std::uint32_t written = 0;
  const HRESULT hr = stream->Write(bytes.data(), kPersistedBytes, &written);
  if (com::Failed(hr)) return hr;
  if (written != kPersistedBytes) return com::E_FAIL;
  if (clearDirty) dirty_ = false;
  return com::S_OK;
}

HRESULT ComKVORAcObject::GetSizeMax(std::uint64_t* size) {
  if (size == nullptr) return com::E_POINTER;
  *size = kPersistedBytes;
  return com::S_OK;
}

HRESULT ComKVORAcObject::InitNew() {
  extent_ = kDefaultExtent;
  dirty_ = false;
  return com::S_OK;
}

// ---- IConnectionPointContainer ----

HRESULT ComKVORAcObject::EnumConnectionPoints(com::IEnumConnectionPoints** points) {
  com::ConnectionPoint* const all[] = {&events_, &propertyNotify_};
  return com::EnumConnectionPointsOf(OwnerModule(), all, points);
}

HRESULT ComKVORAcObject::FindConnectionPoint(const com::IID& iid, com::IConnectionPoint** point) {
  com::ConnectionPoint* const all[] = {&events_, &propertyNotify_};
  return com::FindConnectionPointIn(all, iid, point);
}

// ---- ISpecifyPropertyPages ----

HRESULT ComKVORAcObject::GetPages(CAUUID* pages) {
  if (pages == nullptr) return com::E_POINTER;
  *pages = CAUUID{0, nullptr};
  return com::S_OK;
}

// ---- IProvideClassInfo2 ----

HRESULT ComKVORAcObject::GetClassInfo(com::ITypeInfo** info) {
  return com::CreateTypeInfo(OwnerModule(), TypeLibrary(), kClsidComKVORAc, info);
}

HRESULT ComKVORAcObject::GetGUID(std::uint32_t kind, com::Guid* guid) {
  if (guid == nullptr) return com::E_POINTER;
  if (kind != com::GUIDKIND_DEFAULT_SOURCE_DISP_IID) return com::E_INVALIDARG;
  *guid = kIidIComKVORAcEvents;
  return com::S_OK;
}

HRESULT ComKVORAcObject::GetFileStatus(std::uint32_t file, FileWriteStatus* status) {
  if (status == nullptr) return com::E_POINTER;
  if (file >= kWrittenFileCount) return com::E_INVALIDARG;
  *status = control_.FileStatus(static_cast<WrittenFile>(file));
  return com::S_OK;
}

HRESULT ComKVORAcObject::GetSounderStatus(SounderStatus* status) {
  if (status == nullptr) return com::E_POINTER;
  *status = control_.Sounder();
  return com::S_OK;
}

HRESULT CreateComKVORAcObject(com::Module* module, com::IUnknown* outer, const com::IID& iid,
                              void** object, const ControlEnvironment& environment) noexcept {
  return com::CreateObject<ComKVORAcObject>(module, outer, iid, object, environment);
}

}  // namespace kvora::control::shell
