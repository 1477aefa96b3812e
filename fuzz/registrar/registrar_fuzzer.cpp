// Feeds arbitrary text to the two readers of registry text: the registrar's script parser and
// the hive file reader. Whatever parses must also survive what follows it: a script is run both
// ways on a hive, and every hive written out must read back as the same hive.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/com/hive.hpp"
#include "platform/com/registrar.hpp"

namespace {

[[noreturn]] void Fail() { __builtin_trap(); }

// The hive's own text must read back to an equal hive.
void CheckRoundTrip(const kvora::com::RegistryHive& hive) {
  kvora::com::RegistryHive again;
  std::string error;
  if (!kvora::com::RegistryHive::FromText(hive.ToText(), again, error)) Fail();
  if (!(again == hive)) Fail();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string error;

  kvora::com::RegistrarScript script;
  const kvora::com::RegistrarReplacements replacements{{"MODULE", "/usr/lib/kvora/lib.so"}};
  if (kvora::com::ParseRegistrarScript(text, replacements, script, error)) {
    kvora::com::RegistryHive hive;
    kvora::com::ApplyRegistrarScript(script, kvora::com::RegistrarMode::kRegister, hive);
    CheckRoundTrip(hive);
    kvora::com::ApplyRegistrarScript(script, kvora::com::RegistrarMode::kUnregister, hive);
    CheckRoundTrip(hive);
  }

  kvora::com::RegistryHive hive;
  if (kvora::com::RegistryHive::FromText(text, hive, error)) CheckRoundTrip(hive);
  return 0;
}
