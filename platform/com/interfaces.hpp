// The standard interfaces of our small COM, with their usual identifiers: dispatch and type
// information, class factory, connection points, class information, property notification,
// streams and stream persistence. Each interface names its identifier `kIid` and the interface it
// derives from `BaseInterface`, which Object<> uses to answer QueryInterface.
#pragma once

#include <cstdint>

#include "platform/com/bstr.hpp"
#include "platform/com/guid.hpp"
#include "platform/com/hresult.hpp"
#include "platform/com/type_description.hpp"
#include "platform/com/unknown.hpp"
#include "platform/com/variant.hpp"

namespace kvora::com {

/// Invoke's arguments: rgvarg holds cArgs values in reverse order (the last argument first); its
/// first cNamedArgs elements are the named ones, whose dispatch ids are in rgdispidNamedArgs. A
/// property write passes its value as one named argument with id DISPID_PROPERTYPUT.
struct DISPPARAMS {
  VARIANT* rgvarg;
  DISPID* rgdispidNamedArgs;
  std::uint32_t cArgs;
  std::uint32_t cNamedArgs;
};

/// What a member that fails with DISP_E_EXCEPTION says about the failure. Optional everywhere.
struct EXCEPINFO {
  std::uint16_t wCode;
  std::uint16_t wReserved;
  BSTR bstrSource;
  BSTR bstrDescription;
  BSTR bstrHelpFile;
  std::uint32_t dwHelpContext;
  HRESULT scode;
};

/// Frees the strings of an EXCEPINFO and zeroes it.
void ClearExcepInfo(EXCEPINFO* info) noexcept;

class ITypeLib;

/// Type information of one type of a library. Our own reduced form: the describing table itself is
/// available, valid as long as the type information is held.
class ITypeInfo : public IUnknown {
 public:
  static constexpr IID kIid{0x00020401, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
  using BaseInterface = IUnknown;

  virtual HRESULT GetTypeDesc(const TypeDesc** desc) = 0;
  /// Member name first, then parameter names; unknown names get DISPID_UNKNOWN and the call
  /// returns DISP_E_UNKNOWNNAME.
  virtual HRESULT GetIDsOfNames(const OLECHAR* const* names, std::uint32_t count, DISPID* ids) = 0;
  /// The member's name followed by its parameter names; TYPE_E_ELEMENTNOTFOUND for an unknown id.
  virtual HRESULT GetNames(DISPID id, BSTR* names, std::uint32_t maxNames,
                           std::uint32_t* count) = 0;
  /// Name and help string of a member, or of the type itself for MEMBERID_NIL. Either
  /// out-parameter may be null.
  virtual HRESULT GetDocumentation(DISPID id, BSTR* name, BSTR* help) = 0;
  virtual HRESULT GetContainingTypeLib(ITypeLib** lib, std::uint32_t* index) = 0;
  /// For a class: the type information of its index-th implemented interface.
  virtual HRESULT GetRefTypeInfoOfImplType(std::uint32_t index, ITypeInfo** info) = 0;
  virtual HRESULT GetImplTypeFlags(std::uint32_t index, std::int32_t* flags) = 0;

 protected:
  ~ITypeInfo() = default;
};

class ITypeLib : public IUnknown {
 public:
  static constexpr IID kIid{0x00020402, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
  using BaseInterface = IUnknown;

  virtual HRESULT GetTypeLibDesc(const TypeLibDesc** desc) = 0;
  virtual std::uint32_t GetTypeInfoCount() = 0;
  /// TYPE_E_ELEMENTNOTFOUND for an index past the end.
  virtual HRESULT GetTypeInfo(std::uint32_t index, ITypeInfo** info) = 0;
  virtual HRESULT GetTypeInfoOfGuid(const Guid& guid, ITypeInfo** info) = 0;
  /// Name and help string of the index-th type, or of the library for index -1.
  virtual HRESULT GetDocumentation(std::int32_t index, BSTR* name, BSTR* help) = 0;

 protected:
  ~ITypeLib() = default;
};

class IDispatch : public IUnknown {
 public:
  static constexpr IID kIid{0x00020400, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
  using BaseInterface = IUnknown;

  virtual HRESULT GetTypeInfoCount(std::uint32_t* count) = 0;
  virtual HRESULT GetTypeInfo(std::uint32_t index, LCID lcid, ITypeInfo** info) = 0;
  /// `iid` must be IID_NULL. Case-insensitive.
  virtual HRESULT GetIDsOfNames(const IID& iid, const OLECHAR* const* names, std::uint32_t count,
                                LCID lcid, DISPID* ids) = 0;
  /// `iid` must be IID_NULL. `result`, `exception` and `argError` may each be null. `result`,
  /// when given, must be empty: it is overwritten, not cleared.
  virtual HRESULT Invoke(DISPID id, const IID& iid, LCID lcid, std::uint16_t flags,
                         DISPPARAMS* params, VARIANT* result, EXCEPINFO* exception,
                         std::uint32_t* argError) = 0;

 protected:
  ~IDispatch() = default;
};

class IClassFactory : public IUnknown {
 public:
  static constexpr IID kIid{0x00000001, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
  using BaseInterface = IUnknown;

  /// With an outer unknown, `iid` must be IID_IUnknown and the result is the object's
  /// non-delegating unknown; CLASS_E_NOAGGREGATION otherwise or for classes that refuse it.
  virtual HRESULT CreateInstance(IUnknown* outer, const IID& iid, void** object) = 0;
  /// Holds (true) or lets go (false) the server, whatever objects are alive.
  virtual HRESULT LockServer(bool lock) = 0;

 protected:
  ~IClassFactory() = default;
};

class IConnectionPointContainer;

struct CONNECTDATA {
  IUnknown* pUnk;  ///< one reference, released by whoever received it
  std::uint32_t dwCookie;
};

class IEnumConnections : public IUnknown {
 public:
  static constexpr IID kIid{
      0xB196B287, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};
  using BaseInterface = IUnknown;

  /// S_OK when `count` items were fetched, S_FALSE when fewer. `fetched` may be null only for 1.
  virtual HRESULT Next(std::uint32_t count, CONNECTDATA* items, std::uint32_t* fetched) = 0;
  virtual HRESULT Skip(std::uint32_t count) = 0;
  virtual HRESULT Reset() = 0;
  virtual HRESULT Clone(IEnumConnections** copy) = 0;

 protected:
  ~IEnumConnections() = default;
};

class IConnectionPoint : public IUnknown {
 public:
  static constexpr IID kIid{
      0xB196B286, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};
  using BaseInterface = IUnknown;

  virtual HRESULT GetConnectionInterface(IID* iid) = 0;
  virtual HRESULT GetConnectionPointContainer(IConnectionPointContainer** container) = 0;
  virtual HRESULT Advise(IUnknown* sink, std::uint32_t* cookie) = 0;
  virtual HRESULT Unadvise(std::uint32_t cookie) = 0;
  virtual HRESULT EnumConnections(IEnumConnections** connections) = 0;

 protected:
  ~IConnectionPoint() = default;
};

class IEnumConnectionPoints : public IUnknown {
 public:
  static constexpr IID kIid{
      0xB196B285, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};
  using BaseInterface = IUnknown;

  virtual HRESULT Next(std::uint32_t count, IConnectionPoint** items, std::uint32_t* fetched) = 0;
  virtual HRESULT Skip(std::uint32_t count) = 0;
  virtual HRESULT Reset() = 0;
  virtual HRESULT Clone(IEnumConnectionPoints** copy) = 0;

 protected:
  ~IEnumConnectionPoints() = default;
};

class IConnectionPointContainer : public IUnknown {
 public:
  static constexpr IID kIid{
      0xB196B284, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};
  using BaseInterface = IUnknown;

  virtual HRESULT EnumConnectionPoints(IEnumConnectionPoints** points) = 0;
  /// CONNECT_E_NOCONNECTION when the object has no point for `iid`.
  virtual HRESULT FindConnectionPoint(const IID& iid, IConnectionPoint** point) = 0;

 protected:
  ~IConnectionPointContainer() = default;
};

class IProvideClassInfo : public IUnknown {
 public:
  static constexpr IID kIid{
      0xB196B283, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};
  using BaseInterface = IUnknown;

  /// The type information of the object's class.
  virtual HRESULT GetClassInfo(ITypeInfo** info) = 0;

 protected:
  ~IProvideClassInfo() = default;
};

inline constexpr std::uint32_t GUIDKIND_DEFAULT_SOURCE_DISP_IID = 1;

class IProvideClassInfo2 : public IProvideClassInfo {
 public:
  static constexpr IID kIid{
      0xA6BC3AC0, 0xDBAA, 0x11CE, {0x9D, 0xE3, 0x00, 0xAA, 0x00, 0x4B, 0xB8, 0x51}};
  using BaseInterface = IProvideClassInfo;

  /// For GUIDKIND_DEFAULT_SOURCE_DISP_IID: the default source (event) interface.
  virtual HRESULT GetGUID(std::uint32_t kind, Guid* guid) = 0;

 protected:
  ~IProvideClassInfo2() = default;
};

class IPropertyNotifySink : public IUnknown {
 public:
  static constexpr IID kIid{
      0x9BFBBC02, 0xEFF1, 0x101A, {0x84, 0xED, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};
  using BaseInterface = IUnknown;

  virtual HRESULT OnChanged(DISPID id) = 0;
  virtual HRESULT OnRequestEdit(DISPID id) = 0;

 protected:
  ~IPropertyNotifySink() = default;
};

class ISequentialStream : public IUnknown {
 public:
  static constexpr IID kIid{
      0x0C733A30, 0x2A1C, 0x11CE, {0xAD, 0xE5, 0x00, 0xAA, 0x00, 0x44, 0x77, 0x3D}};
  using BaseInterface = IUnknown;

  /// Reads up to `size` bytes; fewer (S_OK all the same) at the end of the stream. `read` may
  /// be null.
  virtual HRESULT Read(void* buffer, std::uint32_t size, std::uint32_t* read) = 0;
  virtual HRESULT Write(const void* buffer, std::uint32_t size, std::uint32_t* written) = 0;

 protected:
  ~ISequentialStream() = default;
};

inline constexpr std::uint32_t STREAM_SEEK_SET = 0;
inline constexpr std::uint32_t STREAM_SEEK_CUR = 1;
inline constexpr std::uint32_t STREAM_SEEK_END = 2;

class IStream : public ISequentialStream {
 public:
  static constexpr IID kIid{0x0000000C, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
  using BaseInterface = ISequentialStream;

  /// Moves the position; `newPosition` may be null. E_INVALIDARG before the start.
  virtual HRESULT Seek(std::int64_t move, std::uint32_t origin, std::uint64_t* newPosition) = 0;

 protected:
  ~IStream() = default;
};

class IPersist : public IUnknown {
 public:
  static constexpr IID kIid{0x0000010C, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
  using BaseInterface = IUnknown;

  virtual HRESULT GetClassID(CLSID* clsid) = 0;

 protected:
  ~IPersist() = default;
};

class IPersistStreamInit : public IPersist {
 public:
  static constexpr IID kIid{
      0x7FD52380, 0x4E07, 0x101B, {0xAE, 0x2D, 0x08, 0x00, 0x2B, 0x2E, 0xC7, 0x13}};
  using BaseInterface = IPersist;

  /// S_OK when there are unsaved changes, S_FALSE otherwise.
  virtual HRESULT IsDirty() = 0;
  virtual HRESULT Load(IStream* stream) = 0;
  virtual HRESULT Save(IStream* stream, bool clearDirty) = 0;
  virtual HRESULT GetSizeMax(std::uint64_t* size) = 0;
  virtual HRESULT InitNew() = 0;

 protected:
  ~IPersistStreamInit() = default;
};

// Identifiers of the control interfaces whose declarations need the user-interface layer's types
// (windows, device contexts, extents); declared where those types live.
inline constexpr IID IID_IOleObject{0x00000112, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr IID IID_IOleClientSite{0x00000118, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr IID IID_IOleWindow{0x00000114, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr IID IID_IOleInPlaceObject{
    0x00000113, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr IID IID_IOleInPlaceActiveObject{
    0x00000117, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr IID IID_IOleInPlaceSite{
    0x00000119, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr IID IID_IOleInPlaceObjectWindowless{
    0x1C2056CC, 0x5EF4, 0x101B, {0x8B, 0xC8, 0x00, 0xAA, 0x00, 0x3E, 0x3B, 0x29}};
inline constexpr IID IID_IOleControl{
    0xB196B288, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};
inline constexpr IID IID_IViewObject{0x0000010D, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr IID IID_IViewObject2{0x00000127, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr IID IID_IViewObjectEx{
    0x3AF24292, 0x0C96, 0x11CE, {0xA0, 0xCF, 0x00, 0xAA, 0x00, 0x60, 0x0A, 0xB8}};
inline constexpr IID IID_IPersistStorage{
    0x0000010A, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr IID IID_IDataObject{0x0000010E, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr IID IID_ISpecifyPropertyPages{
    0xB196B28B, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};
inline constexpr IID IID_IQuickActivate{
    0xCF51ED10, 0x62FE, 0x11CF, {0xBF, 0x86, 0x00, 0xA0, 0xC9, 0x03, 0x48, 0x36}};

inline constexpr IID IID_IDispatch = IDispatch::kIid;
inline constexpr IID IID_ITypeInfo = ITypeInfo::kIid;
inline constexpr IID IID_ITypeLib = ITypeLib::kIid;
inline constexpr IID IID_IClassFactory = IClassFactory::kIid;
inline constexpr IID IID_IConnectionPointContainer = IConnectionPointContainer::kIid;
inline constexpr IID IID_IConnectionPoint = IConnectionPoint::kIid;
inline constexpr IID IID_IEnumConnections = IEnumConnections::kIid;
inline constexpr IID IID_IEnumConnectionPoints = IEnumConnectionPoints::kIid;
inline constexpr IID IID_IProvideClassInfo = IProvideClassInfo::kIid;
inline constexpr IID IID_IProvideClassInfo2 = IProvideClassInfo2::kIid;
inline constexpr IID IID_IPropertyNotifySink = IPropertyNotifySink::kIid;
inline constexpr IID IID_ISequentialStream = ISequentialStream::kIid;
inline constexpr IID IID_IStream = IStream::kIid;
inline constexpr IID IID_IPersist = IPersist::kIid;
inline constexpr IID IID_IPersistStreamInit = IPersistStreamInit::kIid;

}  // namespace kvora::com
