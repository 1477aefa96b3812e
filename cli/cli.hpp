// What every command-line program of the project shares: --version from the build's one
// version, and the exit statuses (0 success, 1 the work failed, 2 bad command line or input that
// cannot be read), also for the command-line errors CLI11 reports with codes of its own.
#pragma once

#include <CLI/CLI.hpp>
#include <string>

#include "cli/exit_status.hpp"
#include "kvora_version.hpp"

namespace kvora::tools {

/// "--version": "NAME VERSION" on standard output, exit status 0.
inline void AddVersionFlag(CLI::App& app, const std::string& name) {
  app.set_version_flag("--version", name + " " + kVersion, "Show the version and exit");
}

/// The status for a parse error: 0 after --help or --version (printed by CLI11), else 2 with
/// CLI11's message on standard error.
inline int ParseFailureStatus(CLI::App& app, const CLI::ParseError& e) {
  return app.exit(e) == 0 ? kExitOk : kExitUsage;
}

}  // namespace kvora::tools
