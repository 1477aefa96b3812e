// The interfaces of the ComKVORAc object: the dual IComKVORAc, the event dispinterface, and the
// small OLE control interfaces that have a meaning on this platform. The OLE ones carry their
// usual identifiers but only the methods our hosts use, in our own binary layout: windows are
// the message loop's window ids, drawing goes to the recording device context.
#pragma once

#include <cstdint>

#include "control/file_status.hpp"
#include "control/shell/identifiers.hpp"
#include "platform/com/interfaces.hpp"
#include "platform/ui/device_context.hpp"
#include "platform/ui/message_loop.hpp"

namespace kvora::control::shell {

using com::BSTR;
using com::HRESULT;

/// IComKVORAc: the fifteen entries in the interface's order after those of IDispatch. Every
/// entry returns S_OK; integers are 32-bit signed, strings COM strings owned by the caller
/// (null is the empty string), out-parameters may be null.
class IComKVORAc : public com::IDispatch {
 public:
  static constexpr com::IID kIid = kIidIComKVORAc;
  using BaseInterface = com::IDispatch;

  virtual HRESULT Termina() = 0;
  virtual HRESULT TerminaSerial() = 0;
  virtual HRESULT GravaFeicao(std::int32_t Acao, std::int32_t Contador, std::int32_t Altura,
                              BSTR Feicao) = 0;
  virtual HRESULT TerminaArq() = 0;
  /// `pVal` a CoordsComando_A value.
  virtual HRESULT get_TipoCoordComando_A(std::int32_t* pVal) = 0;
  virtual HRESULT put_TipoCoordComando_A(std::int32_t newVal) = 0;
  virtual HRESULT IniciaSerial(std::int32_t Elev, BSTR Porta, std::int32_t pIntervGrav,
                               std::int32_t* pVal) = 0;
  virtual HRESULT AcertaHora() = 0;
  virtual HRESULT IniciaArq(BSTR Filename, std::int32_t pIntervGrav, std::int32_t AltAnt,
                            std::int32_t GravCont) = 0;
  virtual HRESULT GravaAtrib(std::int32_t Contador, BSTR Atributo, BSTR Valor) = 0;
  virtual HRESULT Inicia(std::int32_t pTipoSensor) = 0;
  virtual HRESULT PegaVersao(std::int32_t* pVal) = 0;
  virtual HRESULT Datum(std::int32_t Dx, std::int32_t Dy, std::int32_t Dz, std::int32_t a,
                        std::int32_t f) = 0;
  virtual HRESULT IniciaArqEcho(BSTR NomeArq, std::int32_t pIntervGrav) = 0;
  virtual HRESULT IniciaEcho(BSTR pPorta, std::int32_t pDraft, std::int32_t pVelSom,
                             std::int32_t* pVal) = 0;

 protected:
  ~IComKVORAc() = default;
};

/// The dispinterface _IComKVORAcEvents (renamed: a leading underscore and a capital are
/// reserved in C++). A sink answers its identifier with an IDispatch whose Invoke receives
/// Comando_B, Garmin and Sirf by dispatch id, arguments in reverse order.
class IComKVORAcEvents : public com::IDispatch {
 public:
  static constexpr com::IID kIid = kIidIComKVORAcEvents;
  using BaseInterface = com::IDispatch;

 protected:
  ~IComKVORAcEvents() = default;
};

// ---- OLE control interfaces ----

/// An extent in HIMETRIC units (0.01 mm), as OLE keeps a control's size.
struct SIZEL {
  std::int32_t cx;
  std::int32_t cy;
  friend bool operator==(const SIZEL&, const SIZEL&) = default;
};

/// The drawing aspect of a control's face; the only one it has.
inline constexpr std::uint32_t DVASPECT_CONTENT = 1;

inline constexpr HRESULT DV_E_DVASPECT = com::MakeStatus(0x8004006B);
inline constexpr HRESULT STG_E_READFAULT = com::MakeStatus(0x8003001E);
inline constexpr HRESULT OLEOBJ_S_INVALIDVERB = com::MakeStatus(0x00040180);

inline constexpr std::int32_t OLEIVERB_PRIMARY = 0;
inline constexpr std::int32_t OLEIVERB_SHOW = -1;
inline constexpr std::int32_t OLEIVERB_OPEN = -2;
inline constexpr std::int32_t OLEIVERB_HIDE = -3;
inline constexpr std::int32_t OLEIVERB_UIACTIVATE = -4;
inline constexpr std::int32_t OLEIVERB_INPLACEACTIVATE = -5;

inline constexpr std::uint32_t OLECLOSE_SAVEIFDIRTY = 0;
inline constexpr std::uint32_t OLECLOSE_NOSAVE = 1;
inline constexpr std::uint32_t OLECLOSE_PROMPTSAVE = 2;

// Status bits of a control (the registry's MiscStatus\1).
inline constexpr std::uint32_t OLEMISC_RECOMPOSEONRESIZE = 0x1;
inline constexpr std::uint32_t OLEMISC_CANTLINKINSIDE = 0x10;
inline constexpr std::uint32_t OLEMISC_INSIDEOUT = 0x80;
inline constexpr std::uint32_t OLEMISC_ACTIVATEWHENVISIBLE = 0x100;
inline constexpr std::uint32_t OLEMISC_SETCLIENTSITEFIRST = 0x20000;

/// The container's side of a control, as the control calls it.
class IOleClientSite : public com::IUnknown {
 public:
  static constexpr com::IID kIid = com::IID_IOleClientSite;
  using BaseInterface = com::IUnknown;

  /// Asks the container to save the control's persisted state (from Close).
  virtual HRESULT SaveObject() = 0;
  /// Tells the container that the control is shown (from in-place activation).
  virtual HRESULT ShowObject() = 0;

 protected:
  ~IOleClientSite() = default;
};

/// The embedding: client site, extent, status bits, verbs.
class IOleObject : public com::IUnknown {
 public:
  static constexpr com::IID kIid = com::IID_IOleObject;
  using BaseInterface = com::IUnknown;

  /// Keeps the site (a reference of its own); null lets go of it.
  virtual HRESULT SetClientSite(IOleClientSite* site) = 0;
  /// S_OK with null when no site is set.
  virtual HRESULT GetClientSite(IOleClientSite** site) = 0;
  /// Deactivates; with OLECLOSE_SAVEIFDIRTY or OLECLOSE_PROMPTSAVE a dirty control first asks
  /// its site to save it.
  virtual HRESULT Close(std::uint32_t saveOption) = 0;
  /// OLEIVERB_PRIMARY, SHOW, UIACTIVATE and INPLACEACTIVATE activate the control in place: it
  /// makes its window on `loop` (null: the calling thread's loop) and tells the site (the given
  /// one, else the one set) ShowObject. HIDE does nothing visible; OPEN is E_NOTIMPL; any other
  /// verb OLEOBJ_S_INVALIDVERB.
  virtual HRESULT DoVerb(std::int32_t verb, IOleClientSite* site, platform::MessageLoop* loop) = 0;
  virtual HRESULT GetUserClassID(com::CLSID* clsid) = 0;
  /// DVASPECT_CONTENT only (E_FAIL otherwise). Marks the persisted state dirty.
  virtual HRESULT SetExtent(std::uint32_t aspect, const SIZEL* size) = 0;
  virtual HRESULT GetExtent(std::uint32_t aspect, SIZEL* size) = 0;
  /// The OLEMISC bits, as registered.
  virtual HRESULT GetMiscStatus(std::uint32_t aspect, std::uint32_t* status) = 0;

 protected:
  ~IOleObject() = default;
};

class IOleWindow : public com::IUnknown {
 public:
  static constexpr com::IID kIid = com::IID_IOleWindow;
  using BaseInterface = com::IUnknown;

  /// The control's window on its loop; E_FAIL while it has none (not activated).
  virtual HRESULT GetWindow(platform::WindowId* window) = 0;
  virtual HRESULT ContextSensitiveHelp(bool enter) = 0;

 protected:
  ~IOleWindow() = default;
};

class IOleInPlaceObject : public IOleWindow {
 public:
  static constexpr com::IID kIid = com::IID_IOleInPlaceObject;
  using BaseInterface = IOleWindow;

  /// Destroys the window; a running acquisition resumes with the next activation.
  virtual HRESULT InPlaceDeactivate() = 0;
  virtual HRESULT UIDeactivate() = 0;

 protected:
  ~IOleInPlaceObject() = default;
};

class IViewObject : public com::IUnknown {
 public:
  static constexpr com::IID kIid = com::IID_IViewObject;
  using BaseInterface = com::IUnknown;

  /// Paints the face into `bounds` of the context. DV_E_DVASPECT for an aspect other than
  /// DVASPECT_CONTENT.
  virtual HRESULT Draw(std::uint32_t aspect, platform::DeviceContext* dc,
                       const platform::Rect* bounds) = 0;

 protected:
  ~IViewObject() = default;
};

class IViewObject2 : public IViewObject {
 public:
  static constexpr com::IID kIid = com::IID_IViewObject2;
  using BaseInterface = IViewObject;

  /// The extent the face is drawn at, as IOleObject::GetExtent.
  virtual HRESULT GetExtent(std::uint32_t aspect, SIZEL* size) = 0;

 protected:
  ~IViewObject2() = default;
};

/// A counted array of identifiers; `pElems` is freed with std::free by the receiver.
struct CAUUID {
  std::uint32_t cElems;
  com::Guid* pElems;
};

class ISpecifyPropertyPages : public com::IUnknown {
 public:
  static constexpr com::IID kIid = com::IID_ISpecifyPropertyPages;
  using BaseInterface = com::IUnknown;

  virtual HRESULT GetPages(CAUUID* pages) = 0;

 protected:
  ~ISpecifyPropertyPages() = default;
};

/// What a control tells its container about its keyboard mnemonics.
struct CONTROLINFO {
  std::uint32_t cb;      ///< sizeof(CONTROLINFO)
  std::uint16_t cAccel;  ///< accelerator entries; the table itself is not modelled
  std::uint32_t dwFlags;
};

class IOleControl : public com::IUnknown {
 public:
  static constexpr com::IID kIid = com::IID_IOleControl;
  using BaseInterface = com::IUnknown;

  virtual HRESULT GetControlInfo(CONTROLINFO* info) = 0;
  virtual HRESULT OnMnemonic(std::uint32_t key) = 0;
  virtual HRESULT OnAmbientPropertyChange(com::DISPID id) = 0;
  /// Counted; events are delivered all the same, as the firing has no frozen state.
  virtual HRESULT FreezeEvents(bool freeze) = 0;

 protected:
  ~IOleControl() = default;
};

/// Our own interface, for hosts that know it: how each file of the recording takes what the
/// control writes (a full disk, a file that could not be created), which IComKVORAc cannot say.
class IKvoraFileStatus : public com::IUnknown {
 public:
  static constexpr com::IID kIid = kIidIKvoraFileStatus;
  using BaseInterface = com::IUnknown;

  /// E_INVALIDARG for a file number beyond WrittenFile, E_POINTER for a null status.
  virtual HRESULT GetFileStatus(std::uint32_t file, FileWriteStatus* status) = 0;

 protected:
  ~IKvoraFileStatus() = default;
};

}  // namespace kvora::control::shell
