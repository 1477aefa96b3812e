// kvora-export runs features, track and soundings in a module of their own (kvora-export-gis.so),
// opened only when one of them runs: GDAL, PROJ and the libraries they bring add some 30 MB of
// resident pages to a process that loads them, which rinex, report and the command line itself
// have no use for. The module sits beside the program in the build tree and in the install's
// library folder (lib/kvora/) once installed.
#pragma once

#include <cstddef>
#include <ostream>
#include <string>

#include "export/gis/features.hpp"
#include "export/gis/soundings.hpp"
#include "export/gis/track.hpp"

namespace kvora::exporting::gis {

/// What the module hands the program. Options and outcomes cross as C++ objects, so the module
/// has to come from the same build as the program: `version` and `layout` (first, so that any
/// module's can be read) tell.
struct ModuleEntry {
  const char* version;
  std::size_t layout;
  Outcome (*runFeatures)(const FeaturesOptions&, std::ostream&);
  Outcome (*runTrack)(const TrackOptions&, std::ostream&);
  Outcome (*runSoundings)(const SoundingsOptions&, std::ostream&);
};

/// The sizes of what crosses, folded into one number: a module built from other headers differs.
constexpr std::size_t ModuleLayout() {
  std::size_t h = 0;
  for (const std::size_t s :
       {sizeof(ModuleEntry), sizeof(Outcome), sizeof(CommonOptions), sizeof(FeaturesOptions),
        sizeof(TrackOptions), sizeof(SoundingsOptions)}) {
    h = h * 1000003u + s;
  }
  return h;
}

inline constexpr const char* kModuleFile = "kvora-export-gis.so";
/// The module's one exported symbol: extern "C" const ModuleEntry* kvora_export_gis_module().
inline constexpr const char* kModuleSymbol = "kvora_export_gis_module";
using ModuleFunction = const ModuleEntry* (*)();

/// Opens the module once, found from where the program is (/proc/self/exe): beside it, then where
/// the install puts it relative to the program's folder. Null with one sentence naming the file
/// and why it cannot be used.
const ModuleEntry* OpenModule(std::string& error);

}  // namespace kvora::exporting::gis
