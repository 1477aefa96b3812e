// Session scripts come from field crews' files: parsing any bytes must end cleanly, and what
// parses must read back unchanged from its own formatting.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "host/script.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<kvora::host::ScriptStatement> statements;
  std::string error;
  if (!kvora::host::ParseScript(text, "fuzz", statements, error)) {
    if (error.empty()) std::abort();  // a refusal always says why
    return 0;
  }
  for (const auto& statement : statements) {
    const std::string line = kvora::host::FormatStatement(statement);
    std::vector<kvora::host::ScriptStatement> again;
    if (!kvora::host::ParseScript(line, "fuzz", again, error) || again.size() != 1) std::abort();
    again[0].line = statement.line;
    if (!(again[0] == statement)) std::abort();
  }
  return 0;
}
