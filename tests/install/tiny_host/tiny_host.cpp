// Usage: tiny_host LIBRARY. Prints the control's version number (PegaVersao) and exits 0.
#include <cstdio>
#include <string>

#include "platform/com/activation.hpp"
#include "platform/com/interfaces.hpp"
#include "platform/com/type_description.hpp"
#include "platform/com/variant.hpp"

using namespace kvora::com;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: tiny_host LIBRARY\n");
    return 2;
  }
  std::string error;
  if (Failed(CallServerRegistration(argv[1], false, &error))) {
    std::fprintf(stderr, "registration failed: %s\n", error.c_str());
    return 1;
  }
  Activator activator;
  IDispatch* control = nullptr;
  if (Failed(activator.CreateInstance("ComKVORAax.ComKVORAc", nullptr, IDispatch::kIid,
                                      reinterpret_cast<void**>(&control)))) {
    std::fprintf(stderr, "cannot create the control: %s\n", activator.LastError().c_str());
    return 1;
  }
  const OLECHAR* name = u"PegaVersao";
  DISPID id = 0;
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  VARIANT result;
  VariantInit(&result);
  const bool ok = Succeeded(control->GetIDsOfNames(kNullGuid, &name, 1, 0, &id)) &&
                  Succeeded(control->Invoke(id, kNullGuid, 0, DISPATCH_METHOD, &none, &result,
                                            nullptr, nullptr)) &&
                  result.vt == VT_I4;
  if (ok) std::printf("%d\n", result.lVal);
  control->Release();
  return ok ? 0 : 1;
}
