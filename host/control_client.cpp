// Late-bound calls and the event sink. The control is reached only through IDispatch; the type
// information, when the control offers it, serves to spell names and to explain a refused call.
#include "host/control_client.hpp"

#include <cstdio>

#include "host/events.hpp"
#include "platform/com/bstr.hpp"
#include "platform/com/dispatch.hpp"
#include "platform/com/variant.hpp"
#include "platform/kernel/ascii.hpp"

namespace kvora::host {
namespace {

// Drives a control through IDispatch and receives its events. ControlClient resolves a name to a
// DISPID once and keeps it; CheckArguments can compare a planned call with the type information
// beforehand, and Call and Put both end in Invoke, which builds the VARIANTs, makes the call and
// turns the status into a value or a sentence. Type information is optional throughout, and
// without it checks pass and messages carry less detail. For events, EventSink hands each valid
// Invoke to its handler, and EventConnection holds the connection point, the sink and the cookie
// needed to end the connection.
std::string Ordinal(std::size_t position) { return "argument " + std::to_string(position); }

}  // namespace

std::string DescribeStatus(com::HRESULT hr) {
  struct Known {
    com::HRESULT hr;
    const char* text;
  };
  static constexpr Known kKnown[] = {
      {com::E_NOTIMPL, "not implemented"},
      {com::E_NOINTERFACE, "no such interface"},
      {com::E_POINTER, "null pointer"},
      {com::E_FAIL, "failure"},
      {com::E_OUTOFMEMORY, "out of memory"},
      {com::E_INVALIDARG, "invalid argument"},
      {com::E_ACCESSDENIED, "access denied"},
      {com::REGDB_E_CLASSNOTREG, "class not registered"},
      {com::REGDB_E_READREGDB, "registry unreadable"},
      {com::CO_E_CLASSSTRING, "unknown programmatic identifier"},
      {com::CO_E_DLLNOTFOUND, "library not loadable"},
      {com::CO_E_ERRORINDLL, "library without DllGetClassObject"},
      {com::CLASS_E_CLASSNOTAVAILABLE, "class not available"},
      {com::DISP_E_UNKNOWNNAME, "unknown name"},
      {com::DISP_E_MEMBERNOTFOUND, "member not found"},
      {com::DISP_E_BADPARAMCOUNT, "wrong number of arguments"},
      {com::DISP_E_TYPEMISMATCH, "type mismatch"},
      {com::DISP_E_EXCEPTION, "exception"},
      {com::CONNECT_E_NOCONNECTION, "no such connection point"},
      {com::CONNECT_E_CANNOTCONNECT, "sink refused"},
  };
  char buf[64];
  // The cast prints a negative status as its eight hexadecimal digits, so DISP_E_TYPEMISMATCH
  // reads "0x80020005 (type mismatch)". A status outside the table is given as the number alone.
  std::snprintf(buf, sizeof buf, "0x%08X", static_cast<unsigned>(hr));
  std::string out = buf;
  for (const Known& k : kKnown) {
    if (k.hr == hr) return out + " (" + k.text + ")";
  }
  return out;
}

ControlClient::ControlClient(com::ComPtr<com::IDispatch> control) : control_(std::move(control)) {
  std::uint32_t count = 0;
  if (control_ && com::Succeeded(control_->GetTypeInfoCount(&count)) && count > 0) {
    // A failed fetch leaves typeInfo_ empty, the one state the other methods test for before using
    // it.
    if (com::Failed(control_->GetTypeInfo(0, 0, typeInfo_.Put()))) typeInfo_.Reset();
  }
}

const ControlClient::Member* ControlClient::Find(std::string_view name, std::string& error) {
  const std::string key = platform::AsciiLower(name);
  // Only successful lookups are kept, so an unknown name is asked of the control again each time.
  // The returned pointer stays good when more members are added, because std::map does not move
  // its elements.
  if (auto it = members_.find(key); it != members_.end()) return &it->second;
  const std::u16string wide = com::Utf8ToUtf16(name);
  const com::OLECHAR* names[] = {wide.c_str()};
  com::DISPID id = com::DISPID_UNKNOWN;
  const com::HRESULT hr = control_->GetIDsOfNames(com::IID_NULL, names, 1, 0, &id);
  if (com::Failed(hr) || id == com::DISPID_UNKNOWN) {
    error = hr == com::DISP_E_UNKNOWNNAME
                ? "the control has no method or property named " + std::string(name)
                : "looking up " + std::string(name) + " failed: " + DescribeStatus(hr);
    return nullptr;
  }
  Member m;
  m.id = id;
  m.name = std::string(name);
  // The control's own spelling, for messages.
  if (typeInfo_) {
    com::BSTR spelled = nullptr;
    // GetDocumentation passes ownership of the string to the caller, hence Adopt. If it fails, the
    // spelling first asked for stays, and later lookups in another case get that one too.
    if (com::Succeeded(typeInfo_->GetDocumentation(id, &spelled, nullptr)) && spelled) {
      m.name = com::Bstr::Adopt(spelled).Utf8();
    }
  }
  return &members_.emplace(key, std::move(m)).first->second;
}

bool ControlClient::Resolve(std::string_view name, std::string& error) {
  return Find(name, error) != nullptr;
}

bool ControlClient::CheckArguments(std::string_view name, bool put,
                                   const std::vector<bool>& isString, std::string& error) {
  const Member* member = Find(name, error);
  if (member == nullptr) return false;
  if (!typeInfo_) return true;
  const com::TypeDesc* desc = nullptr;
  // No description means no verdict, not a refusal: the call may go ahead and the control judges
  // it.
  if (com::Failed(typeInfo_->GetTypeDesc(&desc)) || desc == nullptr) return true;
  const std::uint16_t flags =
      put ? com::DISPATCH_PROPERTYPUT : com::DISPATCH_METHOD | com::DISPATCH_PROPERTYGET;
  const com::MemberDesc* m = com::FindMember(*desc, member->id, flags);
  if (m == nullptr) {
    error = put ? member->name + " is not a property that can be written"
                : member->name + " is a property: write it as " + member->name + " = value";
    return false;
  }
  std::vector<const com::ParamDesc*> in;
  for (const com::ParamDesc& p : m->params) {
    // A retval parameter comes back through the result of Invoke and is not written by the caller.
    // A method declared with three inputs and one retval must therefore be given three arguments.
    if (p.dir != com::ParamDir::kRetval) in.push_back(&p);
  }
  if (in.size() != isString.size()) {
    std::string names;
    for (std::size_t i = 0; i < in.size(); ++i) names += (i ? ", " : "") + std::string(in[i]->name);
    error = member->name + " takes " +
            (in.empty() ? std::string("no arguments")
                        : std::to_string(in.size()) +
                              (in.size() == 1 ? " argument (" : " arguments (") + names + ")") +
            ", not " + std::to_string(isString.size());
    return false;
  }
  for (std::size_t i = 0; i < in.size(); ++i) {
    // Only two kinds of argument exist here, so every declared type other than a BSTR asks for a
    // number. Both lists run in call order, which lets one index serve for both.
    const bool wantsString = in[i]->type == com::ParamType::kBstr;
    if (wantsString != isString[i]) {
      error = Ordinal(i + 1) + " (" + std::string(in[i]->name) + ") of " + member->name +
              " must be " + (wantsString ? "a \"string\"" : "a number");
      return false;
    }
  }
  return true;
}

std::string ControlClient::Describe(com::DISPID id, std::uint16_t flags, std::size_t* inCount,
                                    std::string* retvalName) const {
  // An empty return can mean no type information, no such member, or a member without input
  // parameters. *inCount is written only when the member was found, so the caller must set it
  // beforehand.
  if (!typeInfo_) return {};
  const com::TypeDesc* desc = nullptr;
  if (com::Failed(typeInfo_->GetTypeDesc(&desc)) || desc == nullptr) return {};
  const com::MemberDesc* m = com::FindMember(*desc, id, flags);
  if (m == nullptr) return {};
  std::string names;
  std::size_t n = 0;
  for (const com::ParamDesc& p : m->params) {
    if (p.dir == com::ParamDir::kRetval) {
      if (retvalName) *retvalName = std::string(p.name);
      continue;
    }
    names += (n++ == 0 ? "" : ", ") + std::string(p.name);
  }
  if (inCount) *inCount = n;
  return names;
}

CallOutcome ControlClient::Invoke(std::string_view name, std::uint16_t flags,
                                  std::span<const CallArgument> args, bool put) {
  CallOutcome out;
  const Member* member = Find(name, out.error);
  if (member == nullptr) return out;
  out.memberName = member->name;

  const std::size_t n = args.size();
  std::vector<com::VARIANT> vars(n);
  bool allocated = true;
  for (std::size_t i = 0; i < n; ++i) {
    // IDispatch takes positional arguments in reverse: with three arguments, args[0] goes to
    // vars[2] and args[2] to vars[0].
    com::VARIANT& v = vars[n - 1 - i];  // the first argument goes last
    com::VariantInit(&v);
    if (args[i].isString) {
      v.vt = com::VT_BSTR;
      v.bstrVal = com::SysAllocStringLen(args[i].text.data(),
                                         static_cast<std::uint32_t>(args[i].text.size()));
      // The loop goes on after a failed allocation so that every VARIANT is initialised before
      // VariantClear runs over them all. The call itself is then skipped and hr keeps
      // E_OUTOFMEMORY.
      allocated = allocated && v.bstrVal != nullptr;
    } else {
      v.vt = com::VT_I4;
      v.lVal = args[i].integer;
    }
  }
  // A property write must label its value with DISPID_PROPERTYPUT as a named argument. params
  // holds a pointer to this variable, so it has to outlive the call.
  com::DISPID named = com::DISPID_PROPERTYPUT;
  com::DISPPARAMS params{vars.data(), put ? &named : nullptr, static_cast<std::uint32_t>(n),
                         put ? 1u : 0u};
  com::VARIANT result;
  com::VariantInit(&result);
  com::EXCEPINFO exception{};
  std::uint32_t argError = 0;
  com::HRESULT hr = com::E_OUTOFMEMORY;
  if (allocated) {
    hr = control_->Invoke(member->id, com::IID_NULL, 0, flags, &params, put ? nullptr : &result,
                          &exception, &argError);
  }
  // The caller owns the arguments whatever the outcome, so their strings are freed here on success
  // and failure alike.
  for (com::VARIANT& v : vars) com::VariantClear(&v);

  std::size_t expected = 0;
  std::string retvalName;
  const std::string paramNames = Describe(member->id, flags, &expected, &retvalName);
  if (com::Succeeded(hr)) {
    out.ok = true;
    std::int32_t value = 0;
    // A call can succeed without a value: an empty result, or one that does not convert to a
    // 32-bit integer, leaves out.value unset while out.ok is true.
    if (result.vt != com::VT_EMPTY && com::Succeeded(com::VariantToInt32(result, &value))) {
      out.value = value;
      out.valueName = retvalName;
    }
    com::VariantClear(&result);
    com::ClearExcepInfo(&exception);
    return out;
  }
  com::VariantClear(&result);

  const std::string& who = member->name;
  // argError indexes the reversed array. With n = 3, an argError of 2 gives position 1, the first
  // argument as written; 0 means that no argument can be named.
  const std::size_t position = argError < n ? n - argError : 0;  // 1-based, in call order
  auto argumentName = [&](std::size_t pos) {
    std::string s = Ordinal(pos);
    // The parameter's name, when the type information tells it.
    std::size_t k = 0;
    std::string rest = paramNames;
    // Drops one name for each position before `pos`: for position 2 of "a, b, c" it cuts once,
    // leaving "b, c", and the text up to the next comma is "b".
    while (!rest.empty() && ++k < pos) {
      const std::size_t comma = rest.find(", ");
      rest = comma == std::string::npos ? std::string() : rest.substr(comma + 2);
    }
    if (!rest.empty()) s += " (" + rest.substr(0, rest.find(", ")) + ")";
    return s;
  };
  if (hr == com::DISP_E_BADPARAMCOUNT) {
    out.error = who + " takes " +
                (paramNames.empty()
                     ? std::string("another number of arguments")
                     : std::to_string(expected) + (expected == 1 ? " argument (" : " arguments (") +
                           paramNames + ")") +
                ", not " + std::to_string(n);
    // An empty name list alone does not show that the member takes nothing. A retval name can only
    // come from a description that was found, so here the count of zero is known to be real.
    if (paramNames.empty() && expected == 0 && !retvalName.empty()) {
      out.error = who + " takes no arguments, not " + std::to_string(n);
    }
  } else if (hr == com::DISP_E_TYPEMISMATCH && position > 0) {
    // The control reports only that the type is wrong. As arguments go out either as strings or as
    // integers, the wanted kind is taken to be the one not sent.
    out.error = argumentName(position) + " of " + who + " must be " +
                (args[position - 1].isString ? "a number" : "a \"string\"");
  } else if (hr == com::DISP_E_OVERFLOW && position > 0) {
    out.error = argumentName(position) + " of " + who + " is out of range";
  } else if (hr == com::DISP_E_PARAMNOTOPTIONAL && position > 0) {
    out.error = argumentName(position) + " of " + who + " is missing";
  } else if (hr == com::DISP_E_MEMBERNOTFOUND) {
    out.error = put ? who + " is not a property that can be written"
                    : who + " is a property: write it as " + who + " = value";
  } else if (hr == com::DISP_E_EXCEPTION && exception.bstrDescription != nullptr) {
    out.error = who + ": " + com::Utf16ToUtf8(com::BstrView(exception.bstrDescription));
  } else {
    out.error = who + " failed: " + DescribeStatus(hr);
  }
  // The strings in EXCEPINFO belong to the caller. They are freed only now because the description
  // may just have been read for the message.
  com::ClearExcepInfo(&exception);
  return out;
}

CallOutcome ControlClient::Call(std::string_view name, std::span<const CallArgument> args) {
  // As script hosts do: a method, or a property read for a property's name.
  return Invoke(name, com::DISPATCH_METHOD | com::DISPATCH_PROPERTYGET, args, false);
}

CallOutcome ControlClient::Put(std::string_view name, const CallArgument& value) {
  // The span covers the caller's own value as a list of one; Invoke makes its own VARIANT from it,
  // so nothing refers to `value` afterwards.
  return Invoke(name, com::DISPATCH_PROPERTYPUT, std::span<const CallArgument>(&value, 1), true);
}

// ---- EventSink ----

com::ComPtr<com::IDispatch> EventSink::Create(const com::IID& eventsIid, Handler handler) {
  void* p = nullptr;
  if (com::Failed(com::CreateObject<EventSink>(nullptr, nullptr, com::IID_IDispatch, &p, eventsIid,
                                               std::move(handler)))) {
    // An empty pointer is the only sign of failure; no status or sentence goes with it.
    return {};
  }
  return com::ComPtr<com::IDispatch>::AdoptVoid(p);
}

void* EventSink::FindInterface(const com::IID& iid) noexcept {
  // A connection point commonly asks the sink for the event interface itself. That is a dispatch
  // interface, called through IDispatch, so the same pointer answers for it.
  if (iid == eventsIid_) return static_cast<com::IDispatch*>(this);
  return Object::FindInterface(iid);
}

com::HRESULT EventSink::GetTypeInfoCount(std::uint32_t* count) {
  if (count == nullptr) return com::E_POINTER;
  *count = 0;
  return com::S_OK;
}

com::HRESULT EventSink::GetTypeInfo(std::uint32_t, com::LCID, com::ITypeInfo** info) {
  if (info != nullptr) *info = nullptr;
  return com::E_NOTIMPL;
}

com::HRESULT EventSink::GetIDsOfNames(const com::IID&, const com::OLECHAR* const*, std::uint32_t,
                                      com::LCID, com::DISPID*) {
  // Events arrive by DISPID, so the sink has no names to look up.
  return com::E_NOTIMPL;
}

com::HRESULT EventSink::Invoke(com::DISPID id, const com::IID& iid, com::LCID, std::uint16_t flags,
                               com::DISPPARAMS* params, com::VARIANT* result, com::EXCEPINFO*,
                               std::uint32_t*) {
  if (iid != com::IID_NULL) return com::DISP_E_UNKNOWNINTERFACE;
  if (params == nullptr) return com::E_INVALIDARG;
  if ((flags & com::DISPATCH_METHOD) == 0) return com::DISP_E_MEMBERNOTFOUND;
  if (result != nullptr) com::VariantInit(result);
  // The parameters are lent for the length of this call, last argument first; a handler must copy
  // what it wants to keep. It returns nothing, so an event it does not know is still answered with
  // S_OK.
  if (handler_) handler_(id, *params);
  return com::S_OK;
}

// ---- EventConnection ----

com::IID DefaultSourceInterface(com::IUnknown* control) {
  com::ComPtr<com::IProvideClassInfo2> info;
  if (com::Succeeded(com::QueryInto(control, info))) {
    com::Guid source;
    // A null identifier reported with success counts as no answer, and the fallback below is used.
    if (com::Succeeded(info->GetGUID(com::GUIDKIND_DEFAULT_SOURCE_DISP_IID, &source)) &&
        !com::IsNullGuid(source)) {
      return source;
    }
  }
  return kEventsIid;
}

bool EventConnection::Connect(com::IUnknown* control, const com::IID& events,
                              com::ComPtr<com::IDispatch> sink, std::string& error) {
  // There is room for one connection only, so an earlier one is ended before its point and cookie
  // are overwritten.
  Disconnect();
  com::ComPtr<com::IConnectionPointContainer> container;
  if (com::Failed(com::QueryInto(control, container))) {
    error = "the control offers no events (no connection points)";
    return false;
  }
  com::HRESULT hr = container->FindConnectionPoint(events, point_.Put());
  if (com::Failed(hr)) {
    error = "the control has no connection point for its events: " + DescribeStatus(hr);
    return false;
  }
  hr = point_->Advise(sink.Get(), &cookie_);
  if (com::Failed(hr)) {
    // Nothing was advised, so the point is dropped and a later Disconnect makes no Unadvise call.
    point_.Reset();
    error = "the control refused the event sink: " + DescribeStatus(hr);
    return false;
  }
  sink_ = std::move(sink);
  return true;
}

void EventConnection::Disconnect() noexcept {
  // Unadvise needs the point, so it comes before the Reset. A cookie of 0 stands for no
  // connection, which makes a repeated call, such as the one from the destructor, do nothing.
  if (point_ && cookie_ != 0) point_->Unadvise(cookie_);
  point_.Reset();
  sink_.Reset();
  cookie_ = 0;
}

}  // namespace kvora::host
