// kvora-export rinex: the command line of the RINEX observation export.
#pragma once

#include "export/subcommand.hpp"

namespace kvora::exporting::rinex {

/// Adds the subcommand "rinex" to `app`.
Subcommand AddRinexCommand(CLI::App& app);

}  // namespace kvora::exporting::rinex
