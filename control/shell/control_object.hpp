// ComKVORAcObject: the COM object around one control::ComKVORAc. It answers IComKVORAc (direct
// entries and table-driven dispatch), the connection points of the events and of property
// notification, class information, persistence of the extent, the view object's draw, the OLE
// object's site, extent and in-place activation, and the OLE window. The control's events come
// back through ControlEvents and go out to the connected sinks.
#pragma once

#include <cstdint>
#include <thread>

#include "control/com_kvora_c.hpp"
#include "control/shell/interfaces.hpp"
#include "platform/com/connection.hpp"
#include "platform/com/object.hpp"
#include "state/control_events.hpp"

namespace kvora::control::shell {

/// The extent of a new control: 2 inches square, in HIMETRIC units.
inline constexpr SIZEL kDefaultExtent{5080, 5080};

/// The persisted state, little-endian: a format version (kPersistFormatVersion), then the
/// extent's width `_cx` and height `_cy`, 32-bit signed HIMETRIC each.
inline constexpr std::uint32_t kPersistFormatVersion = 1;
inline constexpr std::uint32_t kPersistedBytes = 12;

/// OLEMISC bits of the control: recompose on resize, cannot link inside, inside-out, activate
/// when visible, set the client site first (131473, as registered under MiscStatus\1).
inline constexpr std::uint32_t kMiscStatus = OLEMISC_RECOMPOSEONRESIZE | OLEMISC_CANTLINKINSIDE |
                                             OLEMISC_INSIDEOUT | OLEMISC_ACTIVATEWHENVISIBLE |
                                             OLEMISC_SETCLIENTSITEFIRST;
static_assert(kMiscStatus == 131473);

class ComKVORAcObject final
    : public com::Object<IComKVORAc, IViewObject2, IOleInPlaceObject, IOleControl, IOleObject,
                         com::IPersistStreamInit, com::IConnectionPointContainer,
                         ISpecifyPropertyPages, com::IProvideClassInfo2, IKvoraHealth>,
      private ControlEvents,
      private ControlOwner {
 public:
  ComKVORAcObject(com::Module* module, com::IUnknown* outer,
                  const ControlEnvironment& environment = {});
  ~ComKVORAcObject() override;

  /// The control inside, for the statically linked tests and tools.
  ComKVORAc& Control() noexcept { return control_; }
  com::ConnectionPoint& EventsPoint() noexcept { return events_; }
  /// IOleControl::FreezeEvents calls not yet undone.
  std::uint32_t FreezeCount() const noexcept { return freezeCount_; }

  // IDispatch, over the IComKVORAc table.
  HRESULT GetTypeInfoCount(std::uint32_t* count) override;
  HRESULT GetTypeInfo(std::uint32_t index, com::LCID lcid, com::ITypeInfo** info) override;
  HRESULT GetIDsOfNames(const com::IID& iid, const com::OLECHAR* const* names, std::uint32_t count,
                        com::LCID lcid, com::DISPID* ids) override;
  HRESULT Invoke(com::DISPID id, const com::IID& iid, com::LCID lcid, std::uint16_t flags,
                 com::DISPPARAMS* params, com::VARIANT* result, com::EXCEPINFO* exception,
                 std::uint32_t* argError) override;

  // IComKVORAc.
  HRESULT Termina() override;
  HRESULT TerminaSerial() override;
  HRESULT GravaFeicao(std::int32_t Acao, std::int32_t Contador, std::int32_t Altura,
                      BSTR Feicao) override;
  HRESULT TerminaArq() override;
  HRESULT get_TipoCoordComando_A(std::int32_t* pVal) override;
  HRESULT put_TipoCoordComando_A(std::int32_t newVal) override;
  HRESULT IniciaSerial(std::int32_t Elev, BSTR Porta, std::int32_t pIntervGrav,
                       std::int32_t* pVal) override;
  HRESULT AcertaHora() override;
  HRESULT IniciaArq(BSTR Filename, std::int32_t pIntervGrav, std::int32_t AltAnt,
                    std::int32_t GravCont) override;
  HRESULT GravaAtrib(std::int32_t Contador, BSTR Atributo, BSTR Valor) override;
  HRESULT Inicia(std::int32_t pTipoSensor) override;
  HRESULT PegaVersao(std::int32_t* pVal) override;
  HRESULT Datum(std::int32_t Dx, std::int32_t Dy, std::int32_t Dz, std::int32_t a,
                std::int32_t f) override;
  HRESULT IniciaArqEcho(BSTR NomeArq, std::int32_t pIntervGrav) override;
  HRESULT IniciaEcho(BSTR pPorta, std::int32_t pDraft, std::int32_t pVelSom,
                     std::int32_t* pVal) override;

  // IViewObject2.
  HRESULT Draw(std::uint32_t aspect, platform::DeviceContext* dc,
               const platform::Rect* bounds) override;
  HRESULT GetExtent(std::uint32_t aspect, SIZEL* size) override;  // also IOleObject's

  // IOleInPlaceObject.
  HRESULT GetWindow(platform::WindowId* window) override;
  HRESULT ContextSensitiveHelp(bool enter) override;
  HRESULT InPlaceDeactivate() override;
  HRESULT UIDeactivate() override;

  // IOleControl.
  HRESULT GetControlInfo(CONTROLINFO* info) override;
  HRESULT OnMnemonic(std::uint32_t key) override;
  HRESULT OnAmbientPropertyChange(com::DISPID id) override;
  HRESULT FreezeEvents(bool freeze) override;

  // IOleObject.
  HRESULT SetClientSite(IOleClientSite* site) override;
  HRESULT GetClientSite(IOleClientSite** site) override;
  HRESULT Close(std::uint32_t saveOption) override;
  HRESULT DoVerb(std::int32_t verb, IOleClientSite* site, platform::MessageLoop* loop) override;
  HRESULT GetUserClassID(com::CLSID* clsid) override;
  HRESULT SetExtent(std::uint32_t aspect, const SIZEL* size) override;
  HRESULT GetMiscStatus(std::uint32_t aspect, std::uint32_t* status) override;

  // IPersistStreamInit.
  HRESULT GetClassID(com::CLSID* clsid) override;
  HRESULT IsDirty() override;
  HRESULT Load(com::IStream* stream) override;
  HRESULT Save(com::IStream* stream, bool clearDirty) override;
  HRESULT GetSizeMax(std::uint64_t* size) override;
  HRESULT InitNew() override;

  // IConnectionPointContainer.
  HRESULT EnumConnectionPoints(com::IEnumConnectionPoints** points) override;
  HRESULT FindConnectionPoint(const com::IID& iid, com::IConnectionPoint** point) override;

  // ISpecifyPropertyPages.
  HRESULT GetPages(CAUUID* pages) override;

  // IKvoraHealth.
  HRESULT GetFileStatus(std::uint32_t file, FileWriteStatus* status) override;
  HRESULT GetSounderStatus(SounderStatus* status) override;

  // IProvideClassInfo2.
  HRESULT GetClassInfo(com::ITypeInfo** info) override;
  HRESULT GetGUID(std::uint32_t kind, com::Guid* guid) override;

 private:
  // The control lives on the thread of the message loop that made it: its timer, its ports and
  // its events are that loop's. A call from any other thread is refused before anything is done.
  bool OffThread() const noexcept { return std::this_thread::get_id() != owner_; }
  const std::thread::id owner_ = std::this_thread::get_id();

  // ControlOwner: a reference on the object for each tick.
  void HoldOwner() noexcept override;
  void ReleaseOwner() noexcept override;

  // ControlEvents: the control's events, fired to the sinks, each with a reference held.
  void Comando_B(const ComandoBEvent& e) override;
  void Garmin(const GarminEvent& e) override;
  void Sirf(const SirfEvent& e) override;

  com::ConnectionPoint events_;
  com::ConnectionPoint propertyNotify_;
  com::ComPtr<IOleClientSite> clientSite_;
  SIZEL extent_ = kDefaultExtent;
  bool dirty_ = false;
  std::uint32_t freezeCount_ = 0;
  // Last, so that it goes first: its destructor may still reach the points above.
  ComKVORAc control_;
};

/// Creates a ComKVORAcObject on the given platform services (the class factory uses the
/// defaults); `outer` for aggregation, as CreateObject.
HRESULT CreateComKVORAcObject(com::Module* module, com::IUnknown* outer, const com::IID& iid,
                              void** object, const ControlEnvironment& environment = {}) noexcept;

}  // namespace kvora::control::shell
