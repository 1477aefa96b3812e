// The subcommands of kvora-export. Each adds its options to the program's command line and
// gives back the function that runs it once the line is parsed.
#pragma once

#include <CLI/CLI.hpp>
#include <functional>

namespace kvora::exporting {

/// Exit statuses shared by every kvora program.
inline constexpr int kExitSuccess = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;

struct Subcommand {
  CLI::App* command = nullptr;
  std::function<int()> run;  // returns an exit status
};

}  // namespace kvora::exporting
