// Feeds arbitrary bytes to the RINEX conversion as any input it takes (survey data file,
// raw-stream file of either family, capture) in both clock conventions, and writes both versions
// of whatever it made: no crash, no read past the input, no hang.
#include <cstddef>
#include <cstdint>
#include <span>

#include "export/rinex/observations.hpp"
#include "export/rinex/rinex_writer.hpp"

namespace rx = kvora::exporting::rinex;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> file(data, size);
  rx::ConvertOptions options;
  options.clock = size % 2 == 0 ? rx::ClockMode::kRaw : rx::ClockMode::kCorrected;
  options.interval = size % 3 == 0 ? 2 : 0;
  const rx::Conversion c = rx::Convert(file, options);
  rx::WriteOptions w;
  w.version = rx::Version::k211;
  volatile std::size_t n = rx::WriteObservationFile(c, w).size();
  w.version = rx::Version::k304;
  n = rx::WriteObservationFile(c, w).size();
  options.rawStream = true;
  options.family = size % 5 == 0 ? rx::Family::kGarmin : rx::Family::kSirf;
  n = rx::WriteObservationFile(rx::Convert(file, options), w).size();
  (void)n;
  return 0;
}
