// Test helpers of the COM shell: an event sink that records every call with copies of its
// arguments, and a way to connect it.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "control/shell/interfaces.hpp"
#include "platform/com/object.hpp"

namespace kvora::control::shell::test {

/// One argument as it arrived, in rgvarg order.
struct ReceivedArg {
  com::VARTYPE vt;
  std::int32_t value;   ///< VT_I4
  std::u16string text;  ///< VT_BSTR
  bool nullString;      ///< VT_BSTR holding the null string
  com::HRESULT scode;   ///< VT_ERROR
};

struct ReceivedCall {
  std::string sink;
  com::DISPID id;
  com::IID iid;
  com::LCID lcid;
  std::uint16_t flags;
  std::uint32_t namedCount;
  bool namedIdsNull, resultNull, exceptionNull, argErrorNull;
  std::vector<ReceivedArg> args;
};

class RecordingSink final : public com::Object<IComKVORAcEvents> {
 public:
  RecordingSink(com::Module* module, com::IUnknown* outer, std::vector<ReceivedCall>* log,
                std::string name)
      : Object(module, outer), log_(log), name_(std::move(name)) {}
  ~RecordingSink() override {
    if (destroyed != nullptr) *destroyed = true;
  }

  com::HRESULT GetTypeInfoCount(std::uint32_t* count) override {
    *count = 0;
    return com::S_OK;
  }
  com::HRESULT GetTypeInfo(std::uint32_t, com::LCID, com::ITypeInfo**) override {
    return com::E_NOTIMPL;
  }
  com::HRESULT GetIDsOfNames(const com::IID&, const com::OLECHAR* const*, std::uint32_t, com::LCID,
                             com::DISPID*) override {
    return com::E_NOTIMPL;
  }
  com::HRESULT Invoke(com::DISPID id, const com::IID& iid, com::LCID lcid, std::uint16_t flags,
                      com::DISPPARAMS* params, com::VARIANT* result, com::EXCEPINFO* exception,
                      std::uint32_t* argError) override {
    ReceivedCall call{name_,
                      id,
                      iid,
                      lcid,
                      flags,
                      params->cNamedArgs,
                      params->rgdispidNamedArgs == nullptr,
                      result == nullptr,
                      exception == nullptr,
                      argError == nullptr,
                      {}};
    for (std::uint32_t i = 0; i < params->cArgs; ++i) {
      com::VARIANT& v = params->rgvarg[i];
      ReceivedArg a{v.vt, 0, {}, false, 0};
      if (v.vt == com::VT_I4) a.value = v.lVal;
      if (v.vt == com::VT_BSTR) {
        a.text = std::u16string(com::BstrView(v.bstrVal));
        a.nullString = v.bstrVal == nullptr;
        // A sink may do what it likes with its own copy; the next sink must not see it.
        if (scribble && v.bstrVal != nullptr && com::SysStringLen(v.bstrVal) > 0) {
          v.bstrVal[0] = u'#';
        }
      }
      if (v.vt == com::VT_ERROR) a.scode = v.scode;
      call.args.push_back(std::move(a));
    }
    log_->push_back(std::move(call));
    if (onCall) onCall();
    return status;
  }

  com::HRESULT status = com::S_OK;
  bool scribble = false;
  bool* destroyed = nullptr;
  std::function<void()> onCall;

 private:
  std::vector<ReceivedCall>* log_;
  std::string name_;
};

inline com::ComPtr<RecordingSink> MakeSink(std::vector<ReceivedCall>* log, std::string name) {
  void* p = nullptr;
  EXPECT_EQ(com::CreateObject<RecordingSink>(nullptr, nullptr, IComKVORAcEvents::kIid, &p, log,
                                             std::move(name)),
            com::S_OK);
  return com::ComPtr<RecordingSink>::Adopt(
      static_cast<RecordingSink*>(static_cast<IComKVORAcEvents*>(p)));
}

/// Connects the sink to the control's events; returns the cookie (0 on failure).
inline std::uint32_t Connect(com::IUnknown* control, com::IUnknown* sink) {
  com::ComPtr<com::IConnectionPointContainer> container;
  if (com::Failed(com::QueryInto(control, container))) return 0;
  com::ComPtr<com::IConnectionPoint> point;
  if (com::Failed(container->FindConnectionPoint(kIidIComKVORAcEvents, point.Put()))) return 0;
  std::uint32_t cookie = 0;
  EXPECT_EQ(point->Advise(sink, &cookie), com::S_OK);
  return cookie;
}

inline com::HRESULT Disconnect(com::IUnknown* control, std::uint32_t cookie) {
  com::ComPtr<com::IConnectionPointContainer> container;
  com::ComPtr<com::IConnectionPoint> point;
  if (com::Failed(com::QueryInto(control, container)) ||
      com::Failed(container->FindConnectionPoint(kIidIComKVORAcEvents, point.Put()))) {
    return com::E_FAIL;
  }
  return point->Unadvise(cookie);
}

}  // namespace kvora::control::shell::test
