// Writes the sample files of sample_files.hpp into a folder: the seeds of the fuzz corpus and
// the source of the golden file. Usage: recording_write_samples DIR
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "sample_files.hpp"

namespace samples = kvora::recording::samples;

namespace {
bool Write(const std::filesystem::path& path, const samples::Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}
}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || std::string_view(argv[1]) == "--help") {
    std::fprintf(stderr,
                 "usage: recording_write_samples DIR\n"
                 "Writes sample survey data and raw-stream files made by the builders.\n");
    return 2;
  }
  const std::filesystem::path dir(argv[1]);
  samples::Bytes truncated = samples::SirfSurvey(false);
  truncated.resize(truncated.size() - 30);
  samples::Bytes flipped = samples::GarminSurvey(false);
  flipped[400] ^= 0x40;
  const struct {
    const char* name;
    samples::Bytes bytes;
  } files[] = {
      {"sirf-plain.pgl", samples::SirfSurvey(true)},
      {"sirf-scrambled.pgl", samples::SirfSurvey(false)},
      {"garmin-plain.pgl", samples::GarminSurvey(true)},
      {"garmin-scrambled.pgl", samples::GarminSurvey(false)},
      {"sirf-raw-stream.pgl", samples::SirfRawStream()},
      {"garmin-raw-stream.pgl", samples::GarminRawStream()},
      {"sirf-truncated.pgl", truncated},
      {"garmin-damaged.pgl", flipped},
  };
  for (const auto& f : files) {
    if (!Write(dir / f.name, f.bytes)) {
      std::fprintf(stderr, "recording_write_samples: cannot write %s\n", (dir / f.name).c_str());
      return 1;
    }
  }
  return 0;
}
