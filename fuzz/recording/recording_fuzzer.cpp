// Feeds arbitrary bytes to the reading library as a survey data file and as raw-stream files of
// both families. Every span the visitor receives is read in full, so a span reaching past its
// buffer shows up under AddressSanitizer.
#include <cstddef>
#include <cstdint>
#include <span>

#include "recording/reader.hpp"

namespace {

class TouchingVisitor final : public kvora::recording::RecordVisitor {
 public:
  unsigned sum = 0;
  void OnRecord(const kvora::recording::Record& r) override {
    for (const std::uint8_t b : r.bytes) sum += b;
    for (const std::uint8_t b : r.sirf.payload) sum += b;
    for (const std::uint8_t b : r.garmin.data) sum += b;
    sum += r.sirf.navigation.listed + r.feature.feicao[15];
  }
  void OnProblem(const kvora::recording::Problem& p) override {
    for (const char c : p.text) sum += static_cast<unsigned char>(c);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> file(data, size);
  TouchingVisitor visitor;
  kvora::recording::ReadSurveyDataFile(file, visitor);
  kvora::recording::ReadRawStreamFile(file, kvora::recording::StreamFamily::kSirf, visitor);
  kvora::recording::ReadRawStreamFile(file, kvora::recording::StreamFamily::kGarmin, visitor);
  kvora::recording::DetectStreamFamily(file);
  return static_cast<int>(visitor.sum & 0);
}
