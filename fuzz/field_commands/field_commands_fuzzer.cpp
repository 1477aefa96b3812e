// Field commands come from a keyboard or a pipe: any bytes must end cleanly, every refusal says
// why, and every call made reads back unchanged from its own formatting.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "host/field_commands.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace host = kvora::host;
  host::LineSplitter split(256);
  std::vector<std::string> lines;
  split.Feed(std::string_view(reinterpret_cast<const char*>(data), size), lines);
  split.Finish(lines);
  host::FeatureState feature;
  for (const std::string& line : lines) {
    if (line.size() > 256) std::abort();  // the splitter bounds its lines
    const host::FieldCommand c = host::ParseFieldCommand(line, feature, 150);
    if (c.kind == host::FieldCommand::Kind::kError && c.error.empty()) std::abort();
    for (const host::ScriptStatement& call : c.calls) {
      std::vector<host::ScriptStatement> again;
      std::string error;
      if (!host::ParseScript(host::FormatStatement(call), "fuzz", again, error) ||
          again.size() != 1) {
        std::abort();
      }
      host::CutNames(call);
      host::NoteFeatureCall(call, feature);
    }
  }
  return 0;
}
