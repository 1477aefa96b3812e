// The tiny in-process server that the activation test loads with dlopen: one class, Counter,
// with a dual interface ICounter. Shared by the server library and the test that drives it.
#pragma once

#include <cstdint>

#include "platform/com/interfaces.hpp"

namespace kvora::com::test_server {

inline constexpr CLSID kCounterClsid{
    0x9C2E7A50, 0x4D1B, 0x4A3F, {0x8E, 0x6D, 0x21, 0x5B, 0x7C, 0x90, 0xA4, 0x01}};
inline constexpr IID kICounterIid{
    0x9C2E7A51, 0x4D1B, 0x4A3F, {0x8E, 0x6D, 0x21, 0x5B, 0x7C, 0x90, 0xA4, 0x01}};
inline constexpr char kCounterClsidText[] = "{9C2E7A50-4D1B-4A3F-8E6D-215B7C90A401}";
inline constexpr char kProgId[] = "KvoraTest.Counter";
inline constexpr char kVersionedProgId[] = "KvoraTest.Counter.1";

class ICounter : public IDispatch {
 public:
  static constexpr IID kIid = kICounterIid;
  using BaseInterface = IDispatch;

  virtual HRESULT Add(std::int32_t amount) = 0;    // dispatch id 1
  virtual HRESULT Value(std::int32_t* value) = 0;  // dispatch id 2, property read

 protected:
  ~ICounter() = default;
};

}  // namespace kvora::com::test_server
