// The host's side of COM: calls of the control late-bound by name (GetIDsOfNames, then Invoke
// with the arguments last first, a property write with its value as the DISPID_PROPERTYPUT
// named argument), failures put in words, and the event sink that the control's connection
// point calls.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/com/interfaces.hpp"
#include "platform/com/object.hpp"
#include "platform/com/unknown.hpp"

namespace kvora::host {

/// One argument of a call, its strings already expanded.
struct CallArgument {
  bool isString = false;
  std::int32_t integer = 0;
  std::u16string text;
};

struct CallOutcome {
  bool ok = false;
  /// The automation result: the out-parameter of IniciaSerial, PegaVersao, IniciaEcho, or the
  /// value of a property read.
  std::optional<std::int32_t> value;
  /// Its name, from the type information ("pVal"); empty when the control gives none.
  std::string valueName;
  /// The member's name as the control spells it.
  std::string memberName;
  /// The failure in words, when !ok.
  std::string error;
};

class ControlClient {
 public:
  explicit ControlClient(com::ComPtr<com::IDispatch> control);

  /// Looks the name up once (case does not matter); false with a sentence when the control has
  /// no such member.
  bool Resolve(std::string_view name, std::string& error);

  /// Checks a call before it is made: the argument count and, for each, a string or a number as
  /// the type information declares. True when the control gives no type information (it then
  /// judges at the call). `isString` holds one entry per argument, in call order.
  bool CheckArguments(std::string_view name, bool put, const std::vector<bool>& isString,
                      std::string& error);

  /// A method call, or a property read when the name is a property.
  CallOutcome Call(std::string_view name, std::span<const CallArgument> args);
  /// A property write.
  CallOutcome Put(std::string_view name, const CallArgument& value);

  com::IDispatch* Dispatch() const noexcept { return control_.Get(); }

 private:
  struct Member {
    com::DISPID id = com::DISPID_UNKNOWN;
    std::string name;
  };
  const Member* Find(std::string_view name, std::string& error);
  CallOutcome Invoke(std::string_view name, std::uint16_t flags, std::span<const CallArgument> args,
                     bool put);
  std::string Describe(com::DISPID id, std::uint16_t flags, std::size_t* inCount,
                       std::string* retvalName) const;

  com::ComPtr<com::IDispatch> control_;
  com::ComPtr<com::ITypeInfo> typeInfo_;   ///< may be empty: the names then come from the script
  std::map<std::string, Member> members_;  ///< by lower-case name
};

/// The object the control's connection point calls. It answers IUnknown, IDispatch and the
/// event interface; each Invoke goes to the handler.
class EventSink final : public com::Object<com::IDispatch> {
 public:
  using Handler = std::function<void(com::DISPID id, const com::DISPPARAMS& params)>;

  EventSink(com::Module* module, com::IUnknown* outer, const com::IID& eventsIid, Handler handler)
      : Object(module, outer), eventsIid_(eventsIid), handler_(std::move(handler)) {}

  static com::ComPtr<com::IDispatch> Create(const com::IID& eventsIid, Handler handler);

  com::HRESULT GetTypeInfoCount(std::uint32_t* count) override;
  com::HRESULT GetTypeInfo(std::uint32_t, com::LCID, com::ITypeInfo**) override;
  com::HRESULT GetIDsOfNames(const com::IID&, const com::OLECHAR* const*, std::uint32_t, com::LCID,
                             com::DISPID*) override;
  com::HRESULT Invoke(com::DISPID id, const com::IID& iid, com::LCID, std::uint16_t flags,
                      com::DISPPARAMS* params, com::VARIANT* result, com::EXCEPINFO*,
                      std::uint32_t*) override;

 protected:
  void* FindInterface(const com::IID& iid) noexcept override;

 private:
  com::IID eventsIid_;
  Handler handler_;
};

/// A sink connected to the control's event point for as long as this lives.
class EventConnection {
 public:
  EventConnection() = default;
  ~EventConnection() { Disconnect(); }
  EventConnection(const EventConnection&) = delete;
  EventConnection& operator=(const EventConnection&) = delete;

  /// Finds the control's connection point for `events` and advises the sink; false with a
  /// sentence on failure.
  bool Connect(com::IUnknown* control, const com::IID& events, com::ComPtr<com::IDispatch> sink,
               std::string& error);
  void Disconnect() noexcept;

 private:
  com::ComPtr<com::IConnectionPoint> point_;
  com::ComPtr<com::IDispatch> sink_;
  std::uint32_t cookie_ = 0;
};

/// The control's default source interface, from its class information; _IComKVORAcEvents
/// when it gives none.
com::IID DefaultSourceInterface(com::IUnknown* control);

/// A status in words for messages: "0x80020006 (unknown name)".
std::string DescribeStatus(com::HRESULT hr);

}  // namespace kvora::host
