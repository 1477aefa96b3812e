/*
 * Turns command-line options into a simulator run in three stages. CheckProgramOptions turns down
 * options that do not fit the device or each other; MakeSettings repeats that check before it
 * parses the text values into the settings. RunProgram takes both the options and those settings,
 * writes the navigation file if one is asked for, builds the model and then either streams to a
 * file or serves a pseudo-terminal. The first two report a problem as a returned sentence, the
 * last as exit status 1 with a message on err.
 */
#include "sim/program.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "sim/file_writer.hpp"
#include "sim/nav_file.hpp"

namespace kvora::sim {

namespace {

bool ParseStart(const std::string& text, Trajectory& t, std::string& error) {
  double lat = 0, lon = 0, height = 0;
  char rest = 0;
  // The trailing %c catches leftover text: "1,2,3" converts three fields, "1,2,3x" four, so only
  // exactly 3 is accepted.
  if (std::sscanf(text.c_str(), "%lf,%lf,%lf%c", &lat, &lon, &height, &rest) != 3) {
    error = "--start wants LAT,LON,HEIGHT (degrees, degrees, metres), e.g. -22.87,-43.16,3";
    return false;
  }
  // The ranges are written as negated conditions because sscanf can read "nan", for which every
  // comparison is false; this form rejects it.
  if (!(lat >= -89.0 && lat <= 89.0) || !(lon >= -180.0 && lon <= 180.0) ||
      !(height >= -1000.0 && height <= 20000.0)) {
    error = "--start out of range: latitude -89..89, longitude -180..180, height -1000..20000 m";
    return false;
  }
  t.startLatDeg = lat;
  t.startLonDeg = lon;
  t.startHeightM = height;
  return true;
}

bool ParseStop(const std::string& text, Trajectory& t, std::string& error) {
  Stop stop;
  char rest = 0;
  if (std::sscanf(text.c_str(), "%lf,%lf,%lf%c", &stop.eastM, &stop.northM, &stop.durationS,
                  &rest) != 3 ||
      !(std::fabs(stop.eastM) <= 100000.0) || !(std::fabs(stop.northM) <= 100000.0) ||
      !(stop.durationS >= 0.0 && stop.durationS <= 1e6)) {
    error =
        "--stop wants EAST,NORTH,SECONDS: metres east and north of --start (within 100 km) and "
        "how long to stay, e.g. 25,-10,60";
    return false;
  }
  // Stops are appended, so the trajectory keeps them in the order they were given.
  t.stops.push_back(stop);
  return true;
}

bool ParseTime(const std::string& text, std::int64_t& gpsMs, std::string& error) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  char zone = 0, rest = 0;
  const int n = std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c%c", &y, &mo, &d, &h, &mi, &s,
                            &zone, &rest);
  // Six fields mean no zone letter, seven need it to be Z; an eighth means text after the zone.
  const bool zoneOk = n == 6 || (n == 7 && zone == 'Z');
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  // The month is checked before it indexes kDays. February gets its extra day from leap, so
  // 2096-02-29 passes and 2100-02-29 does not. %2d also reads a sign, hence the lower bounds on
  // the time fields.
  if (!zoneOk || y < 1981 || y > 2100 || mo < 1 || mo > 12 || d < 1 ||
      d > kDays[mo - 1] + (mo == 2 && leap ? 1 : 0) || h > 23 || mi > 59 || s > 59 || h < 0 ||
      mi < 0 || s < 0) {
    error = "--time wants a UTC time YYYY-MM-DDTHH:MM:SS between 1981 and 2100";
    return false;
  }
  gpsMs = GpsMsFromUtc(y, mo, d, h, mi, s);
  return true;
}

// Rounds to the nearest millisecond where a plain cast would cut off: 0.0026 s becomes 3 ms, not
// 2.
std::int64_t SecondsToMs(double s) { return static_cast<std::int64_t>(std::llround(s * 1000.0)); }

}  // namespace

// Returns the first problem found, so the order of the rules decides which sentence the user sees.
// Most device rules ask Given() and not the value, since a default such as the 5 degree mask must
// not count as a request.
std::optional<std::string> CheckProgramOptions(const ProgramOptions& o) {
  const std::optional<DeviceKind> kind = ParseDeviceKind(o.device);
  if (!kind) return "the device is sirf, garmin or echo, not \"" + o.device + "\"";
  const bool sirf = *kind == DeviceKind::kSirf;
  const bool gps = *kind != DeviceKind::kEcho;
  const auto any = [&](std::initializer_list<std::string_view> options) {
    for (const std::string_view option : options) {
      if (o.Given(option)) return true;
    }
    return false;
  };
  if (!gps && any({"--start", "--speed", "--heading", "--time"})) {
    return "--start, --speed, --heading and --time apply to the GPS receivers only";
  }
  if (!sirf && o.Given("--firmware")) return "--firmware applies to the SiRF receiver only";
  if (!gps && any({"--nav-out", "--clock-bias", "--code-noise"})) {
    return "--nav-out, --clock-bias and --code-noise apply to the GPS receivers only";
  }
  if (!gps && any({"--session", "--stop"})) {
    return "--session and --stop apply to the GPS receivers only";
  }
  if (!o.stops.empty() && !(o.speedMps > 0.0)) return "--stop needs a walking --speed above 0";
  {
    // A trial parse into a throwaway trajectory: a malformed stop is reported here, and
    // MakeSettings parses the text again into the real settings.
    Trajectory t;
    std::string error;
    for (const std::string& stop : o.stops) {
      if (!ParseStop(stop, t, error)) return error;
    }
  }
  if (!sirf && o.Given("--double-order")) {
    return "--double-order applies to the SiRF receiver only";
  }
  if (o.toFile.empty() && o.Given("--elevation-mask")) {
    return "--elevation-mask applies with --to-file only (a client sets its own)";
  }
  if (!o.toFile.empty()) {
    if (!sirf && o.Given("--elevation-mask")) {
      return "--elevation-mask applies to the SiRF receiver only";
    }
    if (any({"--link", "--strict-baud", "--time-scale"})) {
      return "--link, --strict-baud and --time-scale apply to the pseudo-terminal only";
    }
    // Standard output is exempt because its reader can end the stream by closing the pipe, which
    // RunProgram treats as a normal end.
    if (o.toFile != "-" && !(o.durationS > 0.0)) {
      return "--to-file wants --duration (a file without an end would fill the disk)";
    }
  }
  if (*kind != DeviceKind::kGarmin && o.Given("--records")) {
    return "--records applies to the Garmin receiver only";
  }
  if (gps && any({"--rate", "--metres-digits"})) {
    return "--rate and --metres-digits apply to the echo sounder only";
  }
  if (o.firmware.empty() || o.firmware.size() > 20) {
    return "--firmware wants 1 to 20 characters, e.g. 231.000.000";
  }
  for (const char c : o.firmware) {
    // Where char is signed, bytes from 0x80 up are negative and fail the first test; where it is
    // unsigned they fail the second.
    if (c < 0x20 || c > 0x7E) return "--firmware wants printable ASCII characters";
  }
  FaultPlan faults;
  std::string error;
  if (!ParseFaultKinds(o.faults, faults.kinds, error)) return error;
  if (faults.Has(FaultKind::kZeroSize) && *kind != DeviceKind::kGarmin) {
    return "the zero-size fault applies to the Garmin receiver only";
  }
  return std::nullopt;
}

std::optional<std::string> MakeSettings(const ProgramOptions& o, std::int64_t nowUnixMs,
                                        SimulatorSettings& settings) {
  // Must come first: it guarantees that the device name parses, so the optional dereferenced for
  // settings.kind holds a value.
  if (const auto problem = CheckProgramOptions(o)) return problem;
  std::string error;
  settings.kind = *ParseDeviceKind(o.device);
  // Without the option the bias already in settings stays, so the default of 0 ms is not mistaken
  // for a request.
  if (o.Given("--clock-bias")) settings.clockBiasS = o.clockBiasMs / 1000.0;
  settings.codeNoiseM = o.codeNoiseM;
  settings.doubleOrder = o.doubleOrder == "big-endian"  ? DoubleWordOrder::kBigEndian
                         : o.doubleOrder == "exchanged" ? DoubleWordOrder::kHalvesExchanged
                                                        : DoubleWordOrder::kFollowVersion;
  // ParseStop appends, so settings should arrive without stops. A sentence returned from here on
  // leaves settings partly filled.
  for (const std::string& stop : o.stops) {
    if (!ParseStop(stop, settings.trajectory, error)) return error;
  }
  settings.session.seed = o.session;
  if (!o.start.empty() && !ParseStart(o.start, settings.trajectory, error)) return error;
  settings.trajectory.speedMps = o.speedMps;
  settings.trajectory.headingDeg = o.headingDeg;
  settings.version = o.firmware;
  settings.records = o.records;
  settings.echoRateHz = o.rateHz;
  settings.echoMetresDigits = o.metresDigits;
  settings.seed = o.seed;
  if (!ParseFaultKinds(o.faults, settings.faults.kinds, error)) return error;
  settings.faults.silenceAtMs = SecondsToMs(o.silenceAtS);
  settings.faults.silenceForMs = SecondsToMs(o.silenceForS);
  settings.faults.vanishAtMs = SecondsToMs(o.vanishAtS);
  if (!o.time.empty()) {
    if (!ParseTime(o.time, settings.startGpsMs, error)) return error;
  } else {
    settings.startGpsMs = GpsMsFromUnixMs(nowUnixMs);
  }
  return std::nullopt;
}

int RunProgram(const ProgramOptions& o, const SimulatorSettings& settings,
               const std::atomic<bool>& stop, std::FILE* out, std::FILE* err) {
  // Uses the same start time as the model, so the ephemerides cover the run; an active session
  // adds the ionosphere records to the header.
  if (!o.navOut.empty()) {
    std::ofstream nav(o.navOut, std::ios::binary | std::ios::trunc);
    nav << NavigationFile(settings.startGpsMs, o.durationS, settings.session.Active());
    // Closed before the test because buffered data may reach the disk only now, and a failed flush
    // shows up in the stream state.
    nav.close();
    if (!nav) {
      std::fprintf(err, "kvora-sim: cannot write the navigation file %s\n", o.navOut.c_str());
      return 1;
    }
  }

  StreamLog log(err);
  auto model = MakeModel(settings);
  if (o.verbose) model->SetLog(&log);

  if (!o.toFile.empty()) {
    const bool standardOutput = o.toFile == "-";
    // The stream is written through the bare descriptor, so text still buffered in out has to go
    // first to keep its place.
    if (standardOutput) std::fflush(out);
    const int fd = standardOutput
                       ? ::fileno(out)
                       : ::open(o.toFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
      std::fprintf(err, "kvora-sim: cannot write %s: %s\n", o.toFile.c_str(), std::strerror(errno));
      return 1;
    }
    // The mask is passed in tenths of a degree: 5.0 becomes 50.
    SetUpAsTheControlDoes(*model, settings.kind,
                          static_cast<std::int32_t>(std::lround(o.elevationMaskDeg * 10.0)));
    FileRunOptions fileOptions;
    fileOptions.durationMs = SecondsToMs(o.durationS);
    fileOptions.faults = settings.faults;
    const FileRunResult r = RunToFile(*model, fd, fileOptions, stop);
    // Standard output belongs to the caller and stays open. For a file, a failing close counts as
    // a write error, with its reason still in errno.
    const bool closed = standardOutput || ::close(fd) == 0;
    // A reader that stops reading (head, a pipe closed) ends an endless stream normally.
    if (r.error == EPIPE && standardOutput) return 0;
    if (r.error != 0 || !closed) {
      std::fprintf(err, "kvora-sim: cannot write %s: %s\n", o.toFile.c_str(),
                   std::strerror(r.error != 0 ? r.error : errno));
      return 1;
    }
    if (r.end == RunEnd::kVanished) std::fprintf(err, "kvora-sim: device vanished (fault)\n");
    return 0;
  }

  // Declared before the link, so on an early return the link is removed first and the terminal
  // closed after it.
  PtyDevice pty;
  std::string error;
  if (!pty.Open(error)) {
    std::fprintf(err, "kvora-sim: %s\n", error.c_str());
    return 1;
  }
  SymbolicLink link;
  if (!o.link.empty() && !link.Create(o.link, pty.SlaveName(), error)) {
    std::fprintf(err, "kvora-sim: %s\n", error.c_str());
    return 1;
  }
  // Printed only once the terminal and any link exist, and flushed at once, so a program reading
  // the name through a pipe can connect while the run goes on.
  std::fprintf(out, "%s\n", pty.SlaveName().c_str());
  std::fflush(out);

  RunOptions options;
  options.faults = settings.faults;
  options.seed = o.seed;
  options.durationMs = SecondsToMs(o.durationS);
  options.timeScale = o.timeScale;
  options.strictBaud = o.strictBaud;
  options.log = o.verbose ? &log : nullptr;
  const RunEnd end = RunSimulator(*model, pty, options, stop);
  if (end == RunEnd::kVanished) std::fprintf(err, "kvora-sim: device vanished (fault)\n");
  // Closing the master first makes a client's reads and writes fail; the link is then removed only
  // if it still points at this slave.
  pty.Close();
  link.Remove();
  return 0;
}

}  // namespace kvora::sim
