// Reads the input three times and keeps none of it: once to decide what it is, once to count
// what the header lists, once to write each epoch as it is formed; the observation file goes
// next to the input or where -o says, and a summary tells what was made and what was left out.
#include "export/rinex/rinex_command.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>

#include "export/files/input_files.hpp"
#include "export/files/mapped_input.hpp"
#include "export/files/output_files.hpp"
#include "export/rinex/observations.hpp"
#include "export/rinex/rinex_writer.hpp"
#include "recording/records.hpp"

namespace kvora::exporting::rinex {

namespace {

// The command line as typed: the options registered in AddRinexCommand write straight into these
// fields, and the values here are the defaults. An empty output means a name derived from the
// input, "-" means standard output, and an interval of 0 keeps epochs without decimation.
struct Settings {
  std::string input;
  std::string output;
  std::string version = "2.11";
  std::string marker;
  std::string observer, agency, antennaNumber, antennaType;
  std::vector<std::string> geometry;  // CODE=point|line|area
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

// Swaps the last extension of the input for the RINEX one, in the same folder: a 2.11 file from
// "site.dat" whose first epoch is in 2009 becomes "site.09o" (2009 % 100 = 9, padded to two
// digits), a 3.04 file "site.rnx". Without a first epoch the year part is 00.
std::string DefaultOutput(const std::string& input, Version v, const GpsTime* first) {
  std::filesystem::path p(input);
  p.replace_extension();
  if (v == Version::k304) return p.string() + ".rnx";
  char ext[8];
  const int yy = first ? CalendarOf(*first).year % 100 : 0;
  std::snprintf(ext, sizeof ext, ".%02do", yy);
  return p.string() + ext;
}

// Run time in UTC, as "20250314 091500 UTC"; gmtime_r fills the local tm, so no static buffer is
// shared.
std::string Now() {
  const std::time_t t = std::time(nullptr);
  std::tm u{};
  gmtime_r(&t, &u);
  char b[32];
  std::strftime(b, sizeof b, "%Y%m%d %H%M%S UTC", &u);
  return b;
}

// The calendar seconds come as a whole number of 1e-7 s, so 52500000 prints as 05.250: the width
// of 6 counts the point and three decimals and keeps the leading zero.
std::string TimeText(const GpsTime& t) {
  const Calendar c = CalendarOf(t);
  char b[64];
  std::snprintf(b, sizeof b, "%04d-%02d-%02d %02d:%02d:%06.3f GPS (week %d, %.3f s)", c.year,
                c.month, c.day, c.hour, c.minute, static_cast<double>(c.secondsE7) / 1e7, t.week,
                t.tow);
  return b;
}

// Lets the writer put text on a C stream. The stream is borrowed: Run opens it, and flushes or
// closes it after the writer has finished.
class FileOut final : public TextOut {
 public:
  explicit FileOut(std::FILE* f) : f_(f) {}
  bool Write(std::string_view text) override {
    // A short count means failure, and an empty text passes as 0 == 0. Since stdio buffers, a full
    // disk may show up no earlier than the flush or close, which is why Run tests that result as
    // well.
    return std::fwrite(text.data(), 1, text.size(), f_) == text.size();
  }

 private:
  std::FILE* f_;
};

// Takes the conversion of the counting pass, whose totals are complete before the output is
// written. The options are needed for the interval, which depends on the decimation asked for as
// well as on the recording.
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
  if (c.summary.first) {
    const GpsTime& first = *c.summary.first;
    const GpsTime& last = *c.summary.last;
    std::fprintf(f, "first: %s\nlast:  %s\nspan: %.1f s, interval %.0f s\n",
                 TimeText(first).c_str(), TimeText(last).c_str(), Difference(last, first),
                 NominalInterval(c, options));
  }
  std::fprintf(f, "gaps: %zu, clock jumps: %zu, events: %zu, damaged spans skipped: %zu\n",
               c.summary.gaps, c.summary.clockJumps, c.summary.events, c.summary.problems);
  // The receivers are set up without the 50 bps navigation message: no file of it to write.
  std::fprintf(f,
               "navigation: none written (the receiver is not asked for its broadcast "
               "ephemerides); post-processing needs the broadcast navigation file of the day, "
               "as IGS publishes it (brdc<day of year>0.<yy>n, or BRDC00IGS_R_<yyyy><ddd>0000_"
               "01D_MN.rnx) at https://cddis.nasa.gov/archive/gnss/data/daily/ and "
               "https://igs.bkg.bund.de/root_ftp/IGS/BRDC/\n");
  // The reasons are map keys, so they print in alphabetical order and the same input gives the
  // same order each time.
  for (const auto& [reason, n] : c.summary.droppedEpochs) {
    std::fprintf(f, "epochs dropped: %zu, %s\n", n, reason.c_str());
  }
  for (const auto& [reason, n] : c.summary.droppedMeasurements) {
    std::fprintf(f, "measurements dropped: %zu, %s\n", n, reason.c_str());
  }
}

int Run(const Settings& s) {
  std::error_code ec;
  // "-" stands for standard input and has no path to look up. The overload with an error code
  // reports a failed lookup as false instead of throwing.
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
  // Set by the output calls beside outError to tell the two kinds of refusal apart: true ends with
  // the status for a bad command line, false with the one for a failed write.
  bool usage = false;
  // Compares the files themselves, not the spelling of the paths, so "./a" against "a" or a link
  // to the input is caught. An output that does not exist yet yields false and an error code, and
  // the run goes on.
  if (!s.output.empty() && s.output != "-" && std::filesystem::equivalent(s.input, s.output, ec)) {
    // The input is read again while the output is written.
    std::fprintf(stderr, "kvora-export rinex: %s would overwrite the input\n", s.output.c_str());
    return kExitUsage;
  }
  if (!s.output.empty() && s.output != "-" &&
      !output.Begin(s.output, s.overwrite, outError, usage)) {
    std::fprintf(stderr, "kvora-export rinex: %s\n", outError.c_str());
    return usage ? kExitUsage : kExitFailed;
  }
  // A regular file is mapped and given back behind the reading (a week costs what a minute
  // does); standard input, a pipe or anything else is read with the office tools' bound, so that
  // a device or an endless stream is refused rather than read until memory runs out.
  struct stat st {};
  // stat follows symbolic links, so a link to a regular file is mapped too.
  const bool regular = s.input != "-" && ::stat(s.input.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  files::MappedInput input;
  std::vector<std::uint8_t> read;
  // A view into either the mapping or the vector above. Both live until Run returns, which the
  // three readings need; neither may be changed or released before the last of them.
  std::span<const std::uint8_t> bytes;
  const files::InputRules rules = files::RecordedInputRules();
  std::string readError;
  if (regular) {
    if (!input.Open(s.input)) {
      std::fprintf(stderr, "kvora-export rinex: cannot read %s\n", s.input.c_str());
      return kExitUsage;
    }
    bytes = input.Bytes();
    std::string why;
    // The mapped path applies the first-bytes test itself, while ReadInput gets the same rules as
    // an argument. The test may be absent, and an input shorter than firstBytes skips it and is
    // left for Decide to judge.
    if (rules.looksRight && bytes.size() >= rules.firstBytes &&
        !rules.looksRight(bytes.first(rules.firstBytes), why)) {
      std::fprintf(stderr, "kvora-export rinex: %s is no %s: %s\n", s.input.c_str(),
                   rules.what.c_str(), why.c_str());
      return kExitUsage;
    }
  } else if (!files::ReadInput(s.input, rules, read, readError)) {
    std::fprintf(stderr, "kvora-export rinex: %s\n", readError.c_str());
    return kExitUsage;
  } else {
    bytes = read;
  }

  ConvertOptions options;
  options.clock = s.clock == "raw" ? ClockMode::kRaw : ClockMode::kCorrected;
  // With neither flag the family stays unset, which asks for detection. The command line refuses
  // both flags together, so the second assignment cannot override the first.
  if (s.sirf) options.family = Family::kSirf;
  if (s.garmin) options.family = Family::kGarmin;
  options.rawStream = s.rawStream;
  options.interval = s.interval;
  for (const std::string& g : s.geometry) {
    // Splits "9=point" at position 1 into code "9" and shape "point". Without an equals sign both
    // parts are empty, and the empty shape is refused below.
    const std::size_t eq = g.find('=');
    const std::string code = g.substr(0, eq == std::string::npos ? 0 : eq);
    const std::string shape = eq == std::string::npos ? std::string() : g.substr(eq + 1);
    // Accepts one or two digits, so stoi can neither throw nor overflow; other text becomes 0.
    const int n = code.size() <= 2 && !code.empty() &&
                          std::all_of(code.begin(), code.end(),
                                      [](char ch) { return ch >= '0' && ch <= '9'; })
                      ? std::stoi(code)
                      : 0;
    if (!recording::IsFeatureStart(n) || (shape != "point" && shape != "line" && shape != "area")) {
      std::fprintf(stderr,
                   "kvora-export rinex: --geometry %s: give a start code (5, 9 or 17) and point, "
                   "line or area, as 9=point\n",
                   g.c_str());
      return kExitUsage;
    }
    options.occupationByCode[n] = shape == "point";
  }
  // This callback and the progress one hold references to locals of Run, so the options must not
  // outlive it. Each later reading starts again at the beginning, so bytes already passed must
  // stay readable.
  options.passed = [&input](std::size_t offset) { input.Passed(offset); };
  // One bar over the three readings.
  int reading = 0;
  // The bar goes to standard error, so it cannot mix with an observation file sent to standard
  // output, and it is left out when standard error is not a terminal.
  const bool bar = !s.quiet && bytes.size() > kProgressBytes && ::isatty(STDERR_FILENO) == 1;
  if (bar) {
    options.progress = [&reading](std::size_t done, std::size_t total) {
      const double part = total ? static_cast<double>(done) / static_cast<double>(total) : 1.0;
      // Each reading fills a third: halfway through the second one, 100 * (1 + 0.5) / 3 gives 50
      // percent and 10 of the 20 marks. The precision cuts the string of marks, the width pads it,
      // and the carriage return redraws the same line.
      const int percent = static_cast<int>(100.0 * (reading + part) / 3.0);
      const int filled = percent / 5;
      std::fprintf(stderr, "\rreading [%-20.*s] %3d%%", filled, "####################", percent);
      std::fflush(stderr);
    };
  }
  const Conversion decided = Decide(bytes, options);
  // Form adds to the summary it is given, so each of the two forming passes starts from its own
  // copy of what Decide found.
  Conversion c = decided;
  HeaderCounts counts;
  if (c.error.empty()) {
    // The progress callback sees this variable by reference; raising it moves the bar on to the
    // next third.
    reading = 1;
    Form(bytes, options, c, counts);
  }
  // Catches an error from Decide as well as one from the counting pass. The line break ends the
  // bar, so that the message starts on a line of its own.
  if (!c.error.empty()) {
    if (bar) std::fprintf(stderr, "\n");
    std::fprintf(stderr, "kvora-export rinex: %s: %s\n", s.input.c_str(), c.error.c_str());
    return kExitFailed;
  }

  WriteOptions w;
  w.version = s.version == "3.04" ? Version::k304 : Version::k211;
  w.marker = s.marker;
  w.observer = s.observer;
  w.agency = s.agency;
  w.antennaNumber = s.antennaNumber;
  if (!s.antennaType.empty()) {
    std::string error;
    if (!IgsAntennaType(s.antennaType, w.antennaType, error)) {
      if (bar) std::fprintf(stderr, "\n");
      std::fprintf(stderr, "kvora-export rinex: %s\n", error.c_str());
      return kExitUsage;
    }
  }
  w.program = "kvora-export";
  w.runDate = Now();
  w.interval = NominalInterval(c, options);
  w.sourceName = std::filesystem::path(s.input).filename().string();
  // The default name needs the year of the first epoch, so it can be formed no earlier than here.
  // Form reports an error when it makes no epoch, and that case has already returned, so the first
  // epoch is present.
  const std::string out =
      s.output.empty() ? DefaultOutput(s.input, w.version, &*c.summary.first) : s.output;
  const bool toStdout = out == "-";
  // Repeated for the derived name, which can be the input itself: "site.rnx" converted to 3.04
  // gives "site.rnx" again.
  if (!toStdout && std::filesystem::equivalent(s.input, out, ec)) {
    // The input is read again while the output is written.
    if (bar) std::fprintf(stderr, "\n");
    std::fprintf(stderr, "kvora-export rinex: %s would overwrite the input\n", out.c_str());
    return kExitUsage;
  }
  std::FILE* f = stdout;
  if (!toStdout) {
    // A name given with -o went through Begin at the start; a derived one does so now. If Begin
    // refuses it, no stream is added and -1 leads to the error branch with the reason in outError.
    const int fd = (s.output.empty() && !output.Begin(out, s.overwrite, outError, usage))
                       ? -1
                       : output.AddStream(std::filesystem::path(out).filename().string(), outError);
    f = fd < 0 ? nullptr : ::fdopen(fd, "wb");
    if (f == nullptr) {
      // fdopen takes over the descriptor when it succeeds; after a failure it still has to be
      // closed here.
      if (fd >= 0) ::close(fd);
      if (bar) std::fprintf(stderr, "\n");
      std::fprintf(stderr, "kvora-export rinex: %s\n",
                   outError.empty() ? ("cannot write " + out).c_str() : outError.c_str());
      return usage ? kExitUsage : kExitFailed;
    }
  }
  FileOut file(f);
  ObservationWriter writer(file, w.version);
  // The header comes first and standard output cannot be rewound to fill it in, so its counts must
  // come from the earlier pass. Both passes use the same bytes and options, which keeps the counts
  // in step with the epochs written.
  writer.Header(c, counts, w);
  // Starting from c would add the second pass on top of the first and double its totals. The
  // summary of this copy is not used; the printed one comes from c.
  Conversion written = decided;
  reading = 2;
  Form(bytes, options, written, writer);
  if (bar) std::fprintf(stderr, "\n");
  bool ok = writer.Finish();
  // The flush or close stands before "&& ok" so that it runs even when the writer has failed.
  // Standard output is flushed and left open, while a file is closed, which also pushes its
  // buffered text out before the stream is ended and committed.
  ok = (toStdout ? std::fflush(f) : std::fclose(f)) == 0 && ok;
  // Copied before fprintf, which may change errno.
  const int writeError = errno;
  if (!ok) {
    std::fprintf(stderr, "kvora-export rinex: cannot write %s: %s\n",
                 toStdout ? "standard output" : out.c_str(), std::strerror(writeError));
    return kExitFailed;
  }
  std::vector<files::OutputFiles::Written> named;
  // The order matters: the stream is ended, then Commit gives the file its name. The returns above
  // leave without a commit, so a failed run does not put a partial file in place. Standard output
  // has nothing to commit.
  if (!toStdout && (!output.EndStream(outError) || !output.Commit(named, outError, usage))) {
    std::fprintf(stderr, "kvora-export rinex: %s\n", outError.c_str());
    return usage ? kExitUsage : kExitFailed;
  }
  // When the observations went to standard output, the summary goes to standard error to stay out
  // of the data.
  if (!s.quiet)
    PrintSummary(toStdout ? stderr : stdout, c, toStdout ? "standard output" : out, options);
  return kExitSuccess;
}

}  // namespace

Subcommand AddRinexCommand(CLI::App& app) {
  // Shared because the options keep references to its fields until parsing is done and the
  // returned callback reads it after that, both later than the end of this function.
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
  // The check leaves two possible values, which is why Run can compare with 3.04 and take anything
  // else as 2.11.
  cmd->add_option("--rinex", s->version, "RINEX version: 2.11 (default) or 3.04")
      ->check(CLI::IsMember({"2.11", "3.04"}));
  cmd->add_option("--marker", s->marker, "MARKER NAME of the header (default UNKNOWN)");
  // The header's fields are fixed-width ASCII: longer values would shift the columns.
  const auto ascii = [](std::size_t width) {
    // By the CLI11 convention an empty string means the value is accepted and other text is the
    // error message. The width is captured by value, as the validator is used after this lambda
    // has returned.
    return CLI::Validator(
        [width](const std::string& v) -> std::string {
          // Bytes outside ASCII fail whether char is signed or not: as negative numbers they fall
          // below 0x20, as positive ones they lie above 0x7E.
          const bool ok = v.size() <= width && std::all_of(v.begin(), v.end(), [](char c) {
                            return c >= 0x20 && c <= 0x7E;
                          });
          return ok ? std::string() : "at most " + std::to_string(width) + " ASCII characters";
        },
        "TEXT");
  };
  cmd->add_option("--observer", s->observer, "OBSERVER of the header (default UNKNOWN)")
      ->check(ascii(20));
  cmd->add_option("--agency", s->agency, "AGENCY of the header (default UNKNOWN)")
      ->check(ascii(40));
  cmd->add_option("--antenna-number", s->antennaNumber,
                  "ANT #: the antenna's serial number (default UNKNOWN)")
      ->check(ascii(20));
  // Has no width check here; IgsAntennaType in Run parses the value and supplies the error text.
  cmd->add_option("--antenna-type", s->antennaType,
                  "ANT TYPE in IGS notation, type and radome, as \"TRM41249.00 NONE\" (see the "
                  "IGS antenna file igs20.atx), so that PPP services apply the antenna's phase "
                  "centre corrections (default UNKNOWN)");
  cmd->add_option("--geometry", s->geometry,
                  "CODE=point|line|area, as kvora-export features takes it: features of start "
                  "code CODE are occupations (point: event 3, the feature's name and antenna "
                  "height) or kinematic (line, area: event 2). Default: 5 is a point, 9 a line, "
                  "17 an area");
  // The range starts at 1, so the 0 that means no decimation comes from leaving the option out.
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
  // Holding the shared pointer by value keeps the settings alive for as long as the callback
  // exists.
  return Subcommand{cmd, [s] { return Run(*s); }};
}

}  // namespace kvora::exporting::rinex
