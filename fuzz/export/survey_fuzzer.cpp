// Feeds arbitrary bytes to the office tools' survey model as every kind of input it reads:
// told from the bytes, and as a survey data file, raw-stream file or capture of each family.
// Every fix, feature and attribute is touched, so a wrong index shows up under the sanitizers.
#include <cstddef>
#include <cstdint>
#include <span>

#include "export/survey/survey.hpp"

namespace survey = kvora::exporting::survey;

namespace {

unsigned Touch(const survey::Survey& s) {
  unsigned sum = 0;
  for (const survey::Fix& f : s.fixes) {
    sum += static_cast<unsigned>(f.week) + static_cast<unsigned>(f.inView.size());
    sum += static_cast<unsigned>(survey::IsoUtc(f.utc).size());
  }
  for (const survey::Feature& f : s.features) {
    sum += static_cast<unsigned>(f.name.size() + f.attributes.size());
    for (std::size_t i = f.firstFix; i < f.firstFix + f.fixCount; ++i) {
      sum += static_cast<unsigned>(s.fixes.at(i).satellitesUsed);
    }
  }
  for (const survey::Action& a : s.actions) {
    if (a.fix) sum += static_cast<unsigned>(s.fixes.at(*a.fix).week);
  }
  return sum;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> file(data, size);
  unsigned sum = Touch(survey::ReadSurvey(file));
  for (const survey::InputKind kind :
       {survey::InputKind::kSurveyDataFile, survey::InputKind::kRawStreamFile,
        survey::InputKind::kCapture}) {
    for (const survey::Family family : {survey::Family::kSirf, survey::Family::kGarmin}) {
      survey::ReadOptions o;
      o.kind = kind;
      o.family = family;
      sum += Touch(survey::ReadSurvey(file, o));
    }
  }
  return static_cast<int>(sum & 0);
}
