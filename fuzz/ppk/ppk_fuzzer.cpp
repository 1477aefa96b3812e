// Feeds arbitrary bytes to the readers of a user's post-processing files (a base station's
// observation file, a navigation, SP3 or clock file) and of the engine's solution file: no
// crash, no read past the input, no hang. The readers take paths, so the bytes go through one
// temporary file.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "export/ppk/engine.hpp"
#include "export/ppk/inputs.hpp"

namespace ppk = kvora::exporting::ppk;

namespace {

// Registered once the path exists, so that it is removed before the path is destroyed.
void RemoveScratch();

const std::string& Scratch() {
  static const std::string path = [] {
    const char* tmp = std::getenv("TMPDIR");
    return std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/kvora-ppk-fuzz-" +
           std::to_string(::getpid());
  }();
  static const bool registered = std::atexit(RemoveScratch) == 0;
  (void)registered;
  return path;
}

void RemoveScratch() { std::remove(Scratch().c_str()); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::FILE* f = std::fopen(Scratch().c_str(), "wb");
  if (f == nullptr) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  std::string error;
  ppk::ObservationFile obs;
  ppk::ReadObservationFile(Scratch(), "input", obs, error);
  ppk::NavFile nav;
  ppk::ReadNavFile(Scratch(), "input", nav, error);
  ppk::PosFile pos;
  ppk::ParsePosFile(std::string(reinterpret_cast<const char*>(data), size), pos, error);
  return 0;
}
