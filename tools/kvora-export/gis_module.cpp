// The entry of kvora-export's GIS module (export/gis/module.hpp), its one exported symbol.
#include "export/gis/module.hpp"
#include "kvora_version.hpp"

namespace gis = kvora::exporting::gis;

extern "C" __attribute__((visibility("default"))) const gis::ModuleEntry*
kvora_export_gis_module() {
  static constexpr gis::ModuleEntry kEntry{kvora::kVersion, gis::ModuleLayout(), &gis::RunFeatures,
                                           &gis::RunTrack, &gis::RunSoundings};
  return &kEntry;
}
