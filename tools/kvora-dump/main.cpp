// kvora-dump: lists what a survey data file (or a raw-stream file) holds, one line per record,
// for people in the office and in the field, or one JSON object per line for scripts.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <iostream>
#include <string>

#include "cli/cli.hpp"
#include "dump/dump.hpp"
#include "export/files/output_files.hpp"

int main(int argc, char** argv) {
  CLI::App app{
      "kvora-dump: lists the records of a kvora survey data file, one line per record with its\n"
      "file offset: the header, features, attributes, SiRF and Garmin raw-data records\n"
      "(scrambled ones are unscrambled and their checksums verified), Garmin transfer records\n"
      "and the transfer-complete packet. Damaged input is reported with its offset, and reading\n"
      "goes on at the next record that checks out.\n\n"
      "Exit status: 0 the file is clean, 1 the file has problems, 2 the file cannot be read or\n"
      "the command line is wrong.",
      "kvora-dump"};
  kvora::tools::AddVersionFlag(app, "kvora-dump");
  kvora::dump::Options o;
  bool garmin = false;
  bool sirf = false;
  app.add_option("FILE", o.path,
                 "The survey data file, or the raw-stream file with --raw-stream; - reads "
                 "standard input")
      ->required();
  app.add_flag("--json", o.json,
               "One JSON object per line instead: offset, kind, length, the fields under the "
               "names of the method parameters (pIntervGrav, AltAnt, GravCont, Acao, Contador, "
               "Altura, Feicao, Atributo, Valor) or, for raw data, scrambled, id, checksumOk and "
               "the decoded values; each problem as {offset, problem, skipped}");
  app.add_flag("--summary", o.summary,
               "Print only the totals: records of each kind, bytes, first and last GPS time, "
               "problems (as one JSON object with --json)");
  app.add_flag("--raw-stream", o.rawStream,
               "Read a raw-stream file (teste.pgl): the header record, then the GPS bytes as "
               "the receiver sent them, listed as SiRF frames or Garmin packets. The family is "
               "detected from the bytes unless --sirf or --garmin says it");
  auto* garminFlag =
      app.add_flag("--garmin", garmin, "With --raw-stream: the GPS bytes are Garmin packets");
  auto* sirfFlag =
      app.add_flag("--sirf", sirf, "With --raw-stream: the GPS bytes are SiRF binary frames");
  garminFlag->excludes(sirfFlag);
  std::string sensor;
  app.add_option("--sensor", sensor,
                 "With --raw-stream: the receiver protocol, sirf or garmin (as kvora-host's "
                 "--sensor); the same as --sirf or --garmin")
      ->check(CLI::IsMember({"sirf", "garmin"}))
      ->excludes(garminFlag)
      ->excludes(sirfFlag);
  try {
    app.parse(argc, argv);
    if (garmin || sensor == "garmin") o.family = kvora::recording::StreamFamily::kGarmin;
    if (sirf || sensor == "sirf") o.family = kvora::recording::StreamFamily::kSirf;
    if (const auto problem = kvora::dump::CheckOptions(o)) throw CLI::ValidationError(*problem);
  } catch (const CLI::CallForHelp&) {
    std::printf("%s", app.help().c_str());
    return kvora::tools::kExitOk;
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    bool jsonAsked = false;
    for (int k = 1; k < argc; ++k) jsonAsked = jsonAsked || std::string(argv[k]) == "--json";
    return kvora::dump::ReportUnreadable(
        jsonAsked, std::string(e.what()) + "\nRun kvora-dump --help for the options.", stdout,
        stderr);
  }
  // A listing cut by a full disk behind a redirection is said, and is no clean file.
  return kvora::exporting::files::FinishStandardOutput(
      "kvora-dump", kvora::dump::Dump(o, std::cin, stdout, stderr));
}
