// The office tool on an hour's recording (SiRF, scrambled, 1 Hz, a feature every minute):
// reading it into the survey model, and exporting its features and its track to GeoPackage.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <sstream>
#include <string>

#include "export/gis/features.hpp"
#include "export/gis/track.hpp"
#include "export/survey/survey.hpp"
#include "tests/e2e/process.hpp"
#include "tests/export/survey_files.hpp"

namespace {

namespace ex = kvora::exporting;

const ex::testing::Bytes& Hour() {
  static const ex::testing::Bytes bytes = [] {
    ex::testing::SurveyBuilder b(ex::testing::SurveyBuilder::Family::kSirf, false);
    for (int minute = 0; minute < 60; ++minute) {
      b.Start(5, minute + 1, 150, u"Poste");
      b.Attribute(minute + 1, u"Material", u"Concreto");
      for (int s = 0; s < 60; ++s) {
        b.Fix(-22.87 + minute * 1e-4, -43.16 + s * 1e-6, 3.0, 3600 + minute * 60 + s);
      }
      b.Other(6, minute + 1);
    }
    return b.bytes;
  }();
  return bytes;
}

void ReadHour(benchmark::State& state) {
  for (auto _ : state) {
    const ex::survey::Survey s = ex::survey::ReadSurvey(Hour());
    benchmark::DoNotOptimize(s.fixes.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * Hour().size()));
}
BENCHMARK(ReadHour)->Unit(benchmark::kMillisecond);

template <typename Options, ex::gis::Outcome (*Run)(const Options&, std::ostream&)>
void ExportHour(benchmark::State& state, const char* crs, const char* output = "out.gpkg") {
  kvora::e2e::TempDir dir;
  kvora::e2e::WriteText(dir.File("hour.pgl"), std::string(Hour().begin(), Hour().end()));
  Options o;
  o.input = dir.File("hour.pgl");
  o.output = dir.File(output);
  o.crs = crs;
  o.overwrite = true;
  for (auto _ : state) {
    std::ostringstream out;
    const ex::gis::Outcome r = Run(o, out);
    if (r.status != 0) state.SkipWithError(r.error.c_str());
  }
}
void FeaturesHour(benchmark::State& state) {
  ExportHour<ex::gis::FeaturesOptions, ex::gis::RunFeatures>(state, "EPSG:31983");
}
void TrackHour(benchmark::State& state) {
  ExportHour<ex::gis::TrackOptions, ex::gis::RunTrack>(state, "EPSG:31983");
}
// CSV transforms every fix twice (the target CRS and UTM on WGS 84 for its columns).
void TrackCsvHour(benchmark::State& state) {
  ExportHour<ex::gis::TrackOptions, ex::gis::RunTrack>(state, "EPSG:31983", "out.csv");
}
BENCHMARK(FeaturesHour)->Unit(benchmark::kMillisecond);
BENCHMARK(TrackHour)->Unit(benchmark::kMillisecond);
BENCHMARK(TrackCsvHour)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
