// The command lines of the GIS subcommands: features, track and soundings.
#pragma once

#include <CLI/CLI.hpp>

#include "export/subcommand.hpp"

namespace kvora::exporting::gis {

Subcommand AddFeatures(CLI::App& app);
Subcommand AddTrack(CLI::App& app);
Subcommand AddSoundings(CLI::App& app);

}  // namespace kvora::exporting::gis
