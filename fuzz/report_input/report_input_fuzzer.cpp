// The survey report from any bytes: read as a survey file and as an echo file, the page is made
// and its embedded document always parses back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "export/report/report.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kvora::exporting;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  report::EchoFile echo;
  std::string error;
  const bool isEcho = report::ParseEchoFile(text, echo, error);
  const survey::Survey s = survey::ReadSurvey({data, size});
  const std::string page = report::BuildReport(s, isEcho ? &echo : nullptr, "fuzz");
  const std::string open = "<script type=\"application/json\" id=\"report-data\">";
  const std::size_t a = page.find(open);
  const std::size_t b = page.find("</script>", a);
  if (a == std::string::npos || b == std::string::npos) std::abort();
  if (nlohmann::json::parse(page.substr(a + open.size(), b - a - open.size()), nullptr, false)
          .is_discarded()) {
    std::abort();
  }
  return 0;
}
