// Reads the whole input (files of a day's survey are a few megabytes), converts, writes the
// observation file next to it or where -o says, and reports what was made and what was left out.
#include "export/rinex/rinex_command.hpp"

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <sstream>

#include "export/files/input_files.hpp"
#include "export/files/output_files.hpp"
#include "export/rinex/observations.hpp"
#include "export/rinex/rinex_writer.hpp"

namespace kvora::exporting::rinex {

namespace {

struct Settings {
  std::string input;
  std::string output;
  std::string version = "2.11";
  std::string marker;
  int interval = 0;
  std::string clock = "corrected";
  bool sirf = false;
  bool garmin = false;
  bool rawStream = false;
  bool quiet = false;
  bool overwrite = false;
};

// Inputs above this size get a progress bar on a terminal.
constexpr std::size_t kProgressBytes = 1u << 20;

std::string DefaultOutput(const std::string& input, Version v, const GpsTime* first) {
  std::filesystem::path p(input);
  p.replace_extension();
  if (v == Version::k304) return p.string() + ".rnx";
  char ext[8];
  const int yy = first ? CalendarOf(*first).year % 100 : 0;
  std::snprintf(ext, sizeof ext, ".%02do", yy);
  return p.string() + ext;
}

std::string Now() {
  const std::time_t t = std::time(nullptr);
  std::tm u{};
  gmtime_r(&t, &u);
  char b[32];
  std::strftime(b, sizeof b, "%Y%m%d %H%M%S UTC", &u);
  return b;
}

std::string TimeText(const GpsTime& t) {
  const Calendar c = CalendarOf(t);
  char b[64];
  std::snprintf(b, sizeof b, "%04d-%02d-%02d %02d:%02d:%06.3f GPS (week %d, %.3f s)", c.year,
                c.month, c.day, c.hour, c.minute, static_cast<double>(c.secondsE7) / 1e7, t.week,
                t.tow);
  return b;
}

void PrintSummary(std::FILE* f, const Conversion& c, const std::string& out,
                  const ConvertOptions& options) {
  const char* input = c.input == InputKind::kSurvey      ? "survey data file"
                      : c.input == InputKind::kRawStream ? "raw-stream file"
                                                         : "receiver capture";
  std::fprintf(f, "input: %s, %s receiver\n", input, c.family == Family::kSirf ? "SiRF" : "Garmin");
  if (c.family == Family::kSirf) {
    std::fprintf(f, "message 28 doubles: %s\n",
                 c.halvesExchanged ? "4-byte halves exchanged" : "big-endian");
  } else {
    std::fprintf(f, "carrier phase sign: %s\n",
                 c.phaseSign > 0   ? "with the pseudorange (taken as sent)"
                 : c.phaseSign < 0 ? "against the pseudorange (negated)"
                                   : "not told (L1 left blank)");
  }
  std::fprintf(f, "output: %s\n", out.c_str());
  std::fprintf(f, "epochs: %zu, satellites: %zu\n", c.summary.epochs, c.summary.satellites);
  if (!c.epochs.empty()) {
    const double span = Difference(c.epochs.back().time, c.epochs.front().time);
    std::fprintf(f, "first: %s\nlast:  %s\nspan: %.1f s, interval %.0f s\n",
                 TimeText(c.epochs.front().time).c_str(), TimeText(c.epochs.back().time).c_str(),
                 span, NominalInterval(c, options));
  }
  std::fprintf(f, "gaps: %zu, clock jumps: %zu, events: %zu, damaged spans skipped: %zu\n",
               c.summary.gaps, c.summary.clockJumps, c.events.size(), c.summary.problems);
  for (const auto& [reason, n] : c.summary.droppedEpochs) {
    std::fprintf(f, "epochs dropped: %zu, %s\n", n, reason.c_str());
  }
  for (const auto& [reason, n] : c.summary.droppedMeasurements) {
    std::fprintf(f, "measurements dropped: %zu, %s\n", n, reason.c_str());
  }
}

int Run(const Settings& s) {
  std::error_code ec;
  if (s.input != "-" && !std::filesystem::exists(s.input, ec)) {
    std::fprintf(stderr, "kvora-export rinex: cannot read %s: no such file\n", s.input.c_str());
    return kExitUsage;
  }
  if (std::filesystem::is_directory(s.input, ec)) {
    std::fprintf(stderr, "kvora-export rinex: %s is a folder, not a file\n", s.input.c_str());
    return kExitUsage;
  }
  // Written beside its place and named once whole; an output named on the command line is
  // refused before any work when it exists.
  files::OutputFiles output;
  std::string outError;
  bool usage = false;
  if (!s.output.empty() && s.output != "-" &&
      !output.Begin(s.output, s.overwrite, outError, usage)) {
    std::fprintf(stderr, "kvora-export rinex: %s\n", outError.c_str());
    return usage ? kExitUsage : kExitFailed;
  }
  std::vector<std::uint8_t> bytes;
  std::string readError;
  if (!files::ReadInput(s.input, files::RecordedInputRules(), bytes, readError)) {
    std::fprintf(stderr, "kvora-export rinex: %s\n", readError.c_str());
    return kExitUsage;
  }

  ConvertOptions options;
  options.clock = s.clock == "raw" ? ClockMode::kRaw : ClockMode::kCorrected;
  if (s.sirf) options.family = Family::kSirf;
  if (s.garmin) options.family = Family::kGarmin;
  options.rawStream = s.rawStream;
  options.interval = s.interval;
  const bool bar = !s.quiet && bytes.size() > kProgressBytes && ::isatty(STDERR_FILENO) == 1;
  if (bar) {
    options.progress = [](std::size_t done, std::size_t total) {
      const int percent = total ? static_cast<int>(100.0 * done / total) : 100;
      const int filled = percent / 5;
      std::fprintf(stderr, "\rreading [%-20.*s] %3d%%", filled, "####################", percent);
      std::fflush(stderr);
    };
  }
  const Conversion c = Convert(bytes, options);
  if (bar) std::fprintf(stderr, "\n");
  if (!c.error.empty()) {
    std::fprintf(stderr, "kvora-export rinex: %s: %s\n", s.input.c_str(), c.error.c_str());
    return kExitFailed;
  }

  WriteOptions w;
  w.version = s.version == "3.04" ? Version::k304 : Version::k211;
  w.marker = s.marker;
  w.program = "kvora-export";
  w.runDate = Now();
  w.interval = NominalInterval(c, options);
  w.sourceName = std::filesystem::path(s.input).filename().string();
  const std::string text = WriteObservationFile(c, w);
  const std::string out =
      s.output.empty() ? DefaultOutput(s.input, w.version, &c.epochs.front().time) : s.output;
  if (out == "-") {
    if (!files::WriteStandardOutput(text, outError)) {
      std::fprintf(stderr, "kvora-export rinex: %s\n", outError.c_str());
      return kExitFailed;
    }
  } else {
    std::vector<files::OutputFiles::Written> written;
    if ((s.output.empty() && !output.Begin(out, s.overwrite, outError, usage)) ||
        !output.Add(std::filesystem::path(out).filename().string(), text, outError) ||
        !output.Commit(written, outError, usage)) {
      std::fprintf(stderr, "kvora-export rinex: %s\n", outError.c_str());
      return usage ? kExitUsage : kExitFailed;
    }
  }
  if (!s.quiet)
    PrintSummary(out == "-" ? stderr : stdout, c, out == "-" ? "standard output" : out, options);
  return kExitSuccess;
}

}  // namespace

Subcommand AddRinexCommand(CLI::App& app) {
  auto s = std::make_shared<Settings>();
  CLI::App* cmd = app.add_subcommand(
      "rinex",
      "RINEX observation file (GPS L1 C/A: C1 L1 D1 S1) from a survey data file, a raw-stream "
      "file or a plain SiRF or Garmin capture");
  cmd->add_option("FILE", s->input,
                  "Survey data file (plain or scrambled), raw-stream file or capture")
      ->required();
  cmd->add_option("-o,--output", s->output,
                  "Output file, - for standard output (default: FILE with .YYo, or .rnx for 3.04)");
  cmd->add_option("--rinex", s->version, "RINEX version: 2.11 (default) or 3.04")
      ->check(CLI::IsMember({"2.11", "3.04"}));
  cmd->add_option("--marker", s->marker, "MARKER NAME of the header (default UNKNOWN)");
  cmd->add_option("--interval", s->interval,
                  "Keep only epochs on whole multiples of S seconds of GPS time")
      ->check(CLI::Range(1, 3600));
  cmd->add_option("--clock", s->clock,
                  "raw: epochs and ranges on the receiver clock; corrected (default): its bias "
                  "removed")
      ->check(CLI::IsMember({"raw", "corrected"}));
  auto* sirf = cmd->add_flag("--sirf", s->sirf, "Raw-stream file or capture: SiRF binary frames");
  cmd->add_flag("--garmin", s->garmin, "Raw-stream file or capture: Garmin packets")
      ->excludes(sirf);
  cmd->add_flag("--raw-stream", s->rawStream,
                "Read a file that begins with a header record as a raw-stream file (detected "
                "otherwise)");
  cmd->add_flag("-q,--quiet", s->quiet, "No summary and no progress bar");
  cmd->add_flag("--overwrite", s->overwrite, "Replace the output file if it exists");
  cmd->footer(
      "Exit status: 0 written, 1 nothing could be converted or the output cannot be written, "
      "2 bad command line or unreadable input.");
  return Subcommand{cmd, [s] { return Run(*s); }};
}

}  // namespace kvora::exporting::rinex
