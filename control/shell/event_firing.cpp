// Event firing. The argument array lives on the stack: events are fired inside a timer tick,
// where only the strings handed to the sinks are allocated.
#include "control/shell/event_firing.hpp"

#include <array>

#include "control/shell/identifiers.hpp"

namespace kvora::control::shell {

void FireEvent(const com::ConnectionPoint& point, com::DISPID id,
               std::span<const EventArgument> arguments) noexcept {
  const std::size_t n = arguments.size();
  if (n > kMaxEventArguments) return;
  std::array<com::VARIANT, kMaxEventArguments> values;
  for (std::size_t k = 0; k < n; ++k) com::VariantInit(&values[k]);

  // Sinks connected while the event is delivered land past this count and wait for the next.
  const std::size_t slots = point.SlotCount();
  for (std::size_t slot = 0; slot < slots; ++slot) {
    const com::ComPtr<com::IDispatch> sink(point.SinkAs<com::IDispatch>(slot));
    if (!sink) continue;
    for (std::size_t k = 0; k < n; ++k) {
      const EventArgument& argument = arguments[k];
      com::VARIANT& v = values[n - 1 - k];
      if (argument.kind == EventArgument::Kind::kInteger) {
        if (v.vt != com::VT_I4) com::VariantClear(&v);
        v.vt = com::VT_I4;
        v.lVal = argument.integer;
      } else {
        com::VariantClear(&v);
        v.vt = com::VT_BSTR;
        v.bstrVal = com::SysAllocString(argument.text);  // null for a null text
        if (argument.text != nullptr && v.bstrVal == nullptr) {
          v.vt = com::VT_ERROR;
          v.scode = com::E_OUTOFMEMORY;
        }
      }
    }
    com::DISPPARAMS params{values.data(), nullptr, static_cast<std::uint32_t>(n), 0};
    sink->Invoke(id, com::IID_NULL, kEventLocale, com::DISPATCH_METHOD, &params, nullptr, nullptr,
                 nullptr);
  }
  for (std::size_t k = 0; k < n; ++k) com::VariantClear(&values[k]);
}

}  // namespace kvora::control::shell
