// The subcommands of kvora-export. Each adds its options to the program's command line and
// gives back the function that runs it once the line is parsed.
#pragma once

#include <CLI/CLI.hpp>
#include <functional>

#include "cli/exit_status.hpp"

namespace kvora::exporting {

/// The exit statuses of every kvora program, by the names the subcommands use.
inline constexpr int kExitSuccess = tools::kExitOk;
inline constexpr int kExitFailed = tools::kExitFailure;
using tools::kExitUsage;

struct Subcommand {
  CLI::App* command = nullptr;
  std::function<int()> run;  // returns an exit status
};

}  // namespace kvora::exporting
