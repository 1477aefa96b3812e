// kvora-export: the office tool. Turns what kvora recorded into what post-processors, GIS and
// CAD programs read; one subcommand per kind of output.
#include <CLI/CLI.hpp>
#include <vector>

#include "cli/cli.hpp"
#include "export/files/output_files.hpp"
#include "export/gis/commands.hpp"
#include "export/report/report.hpp"
#include "export/rinex/rinex_command.hpp"
#include "export/subcommand.hpp"

namespace ex = kvora::exporting;

int main(int argc, char** argv) {
  CLI::App app{"Exports survey data files, raw-stream files, receiver captures and echo files."};
  app.require_subcommand(1);
  kvora::tools::AddVersionFlag(app, "kvora-export");
  app.footer(
      "Exit status: 0 success, 1 the export failed, 2 bad command line or input that cannot be "
      "read.");
  std::vector<ex::Subcommand> subcommands;
  // Each subcommand registers itself here.
  subcommands.push_back(ex::gis::AddFeatures(app));
  subcommands.push_back(ex::gis::AddTrack(app));
  subcommands.push_back(ex::gis::AddSoundings(app));
  subcommands.push_back(ex::report::AddReportCommand(app));
  subcommands.push_back(kvora::exporting::rinex::AddRinexCommand(app));
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    app.exit(e);
    return ex::kExitUsage;
  }
  for (const ex::Subcommand& s : subcommands) {
    // A summary that did not reach standard output (a full disk behind a redirection) is a
    // failure too.
    if (s.command->parsed()) return ex::files::FinishStandardOutput("kvora-export", s.run());
  }
  return ex::kExitUsage;
}
