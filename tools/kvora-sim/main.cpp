// kvora-sim: a SiRF or Garmin receiver or an echo sounder on a pseudo-terminal, for trying the
// control, its host and other serial programs without the hardware.
#include <fcntl.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "cli/cli.hpp"
#include "sim/file_writer.hpp"
#include "sim/garmin_model.hpp"
#include "sim/nav_file.hpp"
#include "sim/simulator.hpp"

namespace {

std::atomic<bool> stopRequested{false};

extern "C" void OnStopSignal(int) { stopRequested = true; }

bool ParseStart(const std::string& text, kvora::sim::Trajectory& t, std::string& error) {
  double lat = 0, lon = 0, height = 0;
  char rest = 0;
  if (std::sscanf(text.c_str(), "%lf,%lf,%lf%c", &lat, &lon, &height, &rest) != 3) {
    error = "--start wants LAT,LON,HEIGHT (degrees, degrees, metres), e.g. -22.87,-43.16,3";
    return false;
  }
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

bool ParseTime(const std::string& text, std::int64_t& gpsMs, std::string& error) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  char zone = 0, rest = 0;
  const int n = std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c%c", &y, &mo, &d, &h, &mi, &s,
                            &zone, &rest);
  const bool zoneOk = n == 6 || (n == 7 && zone == 'Z');
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (!zoneOk || y < 1981 || y > 2100 || mo < 1 || mo > 12 || d < 1 ||
      d > kDays[mo - 1] + (mo == 2 && leap ? 1 : 0) || h > 23 || mi > 59 || s > 59 || h < 0 ||
      mi < 0 || s < 0) {
    error = "--time wants a UTC time YYYY-MM-DDTHH:MM:SS between 1981 and 2100";
    return false;
  }
  gpsMs = kvora::sim::GpsMsFromUtc(y, mo, d, h, mi, s);
  return true;
}

bool ParseStop(const std::string& text, kvora::sim::Trajectory& t, std::string& error) {
  kvora::sim::Stop stop;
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
  t.stops.push_back(stop);
  return true;
}

std::int64_t SecondsToMs(double s) { return static_cast<std::int64_t>(std::llround(s * 1000.0)); }

}  // namespace

int main(int argc, char** argv) {
  using namespace kvora::sim;
  CLI::App app{
      "kvora-sim: simulates a SiRF or Garmin GPS receiver or an NMEA echo sounder on a\n"
      "pseudo-terminal. Prints the slave device name on standard output, then behaves like\n"
      "the device until interrupted (Ctrl-C, SIGTERM) or --duration ends. With --to-file,\n"
      "writes what the device would send in --duration seconds, set up as the control sets\n"
      "it up, at full speed.",
      "kvora-sim"};
  app.set_help_flag("-h,--help", "Show this help and exit");
  kvora::tools::AddVersionFlag(app, "kvora-sim");
  app.footer(kvora::tools::kExitStatusSentence);

  std::string device;
  std::string linkPath, start, version = "231.000.000", faultList, time;
  double speed = Trajectory{}.speedMps, heading = Trajectory{}.headingDeg;
  int records = GarminSettings{}.records;
  double rate = 1.0, duration = 0.0;
  int metresDigits = 1;
  double silenceAt = FaultPlan{}.silenceAtMs / 1000.0,
         silenceFor = FaultPlan{}.silenceForMs / 1000.0;
  double vanishAt = FaultPlan{}.vanishAtMs / 1000.0;
  std::uint64_t seed = 1;
  bool strictBaud = false, verbose = false;
  std::string navOut, doubleOrder;
  std::vector<std::string> stops;
  std::uint64_t session = 0;
  double clockBiasMs = 0.0, codeNoise = 0.0;
  std::string toFile;
  double timeScale = 1.0, elevationMask = 5.0;

  app.add_option("device", device, "sirf | garmin | echo")
      ->required()
      ->check(CLI::IsMember({"sirf", "garmin", "echo"}));
  app.add_option("--link", linkPath,
                 "Also make a symbolic link PATH to the device (removed at exit)");
  app.add_option("--start", start,
                 "Start point LAT,LON,HEIGHT: degrees, degrees, metres above the "
                 "ellipsoid (default -22.87,-43.16,3)");
  app.add_option("--speed", speed, "Speed over ground, m/s (default 1.5)")
      ->check(CLI::Range(0.0, 300.0));
  app.add_option("--heading", heading, "Heading, degrees clockwise from north (default 60)")
      ->check(CLI::Range(0.0, 360.0));
  app.add_option("--firmware", version,
                 "SiRF: software version the receiver reports (default 231.000.000)");
  app.add_option("--records", records, "Garmin: stored records a transfer offers (default 3)")
      ->check(CLI::Range(0, kGarminMaxRecords));
  app.add_option("--rate", rate, "Echo: sentences per second (default 1)")
      ->check(CLI::Range(0.01, 50.0));
  app.add_option("--metres-digits", metresDigits,
                 "Echo: least whole digits of the metres field, zero-padded (default 1: 5.20)")
      ->check(CLI::Range(1, 6));
  app.add_option("--fault", faultList,
                 "Faults, comma separated: garbage, bad-checksum, split, silence, vanish, "
                 "zero-size (Garmin)");
  app.add_option("--silence-at", silenceAt,
                 "Silence fault: starts this many seconds in (default 10)")
      ->check(CLI::Range(0.0, 1e6));
  app.add_option("--silence-for", silenceFor, "Silence fault: lasts this many seconds (default 6)")
      ->check(CLI::Range(0.0, 1e6));
  app.add_option("--vanish-at", vanishAt,
                 "Vanish fault: the device goes this many seconds in "
                 "(default 15)")
      ->check(CLI::Range(0.0, 1e6));
  app.add_option("--seed", seed, "Seed of the random faults and noise (default 1)");
  app.add_option("--duration", duration,
                 "Stop after this many seconds of model time (default 0: run until stopped)")
      ->check(CLI::Range(0.0, 1e7));
  app.add_option("--time", time,
                 "GPS receivers: UTC time at start, YYYY-MM-DDTHH:MM:SS "
                 "(default: the system clock)");
  app.add_option("--nav-out", navOut,
                 "GPS receivers: write the satellites' orbits to FILE as a RINEX navigation file");
  app.add_option("--clock-bias", clockBiasMs,
                 "GPS receivers: receiver clock bias at start, ms (default SiRF 95, Garmin 0.2)")
      ->check(CLI::Range(0.0, 1000.0));
  app.add_option("--code-noise", codeNoise,
                 "GPS receivers: pseudorange noise, metres, standard deviation (default 0)")
      ->check(CLI::Range(0.0, 100.0));
  app.add_option("--double-order", doubleOrder,
                 "SiRF: the 8-byte floats of message 28 on the wire: follow (exchanged halves for "
                 "231.000.000, the default), big-endian, exchanged")
      ->check(CLI::IsMember({"follow", "big-endian", "exchanged"}));
  app.add_option("--to-file", toFile,
                 "Write the device's output to FILE (- for standard output) in model time, as "
                 "fast as it is made, instead of running a pseudo-terminal; needs --duration "
                 "unless FILE is -. The split fault changes only the timing: a file holds the "
                 "same bytes");
  app.add_option("--time-scale", timeScale,
                 "Pseudo-terminal: model seconds per real second (default 1; 60 runs an hour in "
                 "a minute)")
      ->check(CLI::Range(kMinTimeScale, kMaxTimeScale));
  app.add_option("--elevation-mask", elevationMask,
                 "SiRF with --to-file: the navigation elevation mask the control sets, degrees "
                 "(default 5, as kvora-host)")
      ->check(CLI::Range(0.0, 90.0));
  app.add_option("--session", session,
                 "GPS receivers: give the signals errors the broadcast message does not describe "
                 "(an ionosphere beyond its model, satellite orbit and clock errors), the same for "
                 "every receiver run with this session number, so that a base and a rover share "
                 "them (default 0: none); the navigation file then carries the ionosphere model");
  app.add_option("--stop", stops,
                 "GPS receivers: a stop-and-go survey: walk at --speed from --start to each "
                 "EAST,NORTH (metres from --start) in turn and stay SECONDS there (repeatable; "
                 "the last stop is kept)");
  app.add_flag("--strict-baud", strictBaud,
               "Drop traffic while the client's line speed differs from the device's");
  app.add_flag("-v,--verbose", verbose, "Report the dialogue and the line on standard error");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e) == 0 ? 0 : 2;
  }

  auto fail = [](const std::string& message) {
    std::cerr << "kvora-sim: " << message << "\n";
    return 2;
  };
  SimulatorSettings settings;
  settings.kind = *ParseDeviceKind(device);
  std::string error;
  const bool gps = settings.kind != DeviceKind::kEcho;
  if (!gps && (app.count("--start") || app.count("--speed") || app.count("--heading") ||
               app.count("--time"))) {
    return fail("--start, --speed, --heading and --time apply to the GPS receivers only");
  }
  if (settings.kind != DeviceKind::kSirf && app.count("--firmware")) {
    return fail("--version applies to the SiRF receiver only");
  }
  if (!gps && (app.count("--nav-out") || app.count("--clock-bias") || app.count("--code-noise"))) {
    return fail("--nav-out, --clock-bias and --code-noise apply to the GPS receivers only");
  }
  if (!gps && (app.count("--session") || app.count("--stop"))) {
    return fail("--session and --stop apply to the GPS receivers only");
  }
  for (const std::string& stop : stops) {
    if (!ParseStop(stop, settings.trajectory, error)) return fail(error);
  }
  if (!stops.empty() && !(speed > 0.0)) return fail("--stop needs a walking --speed above 0");
  settings.session.seed = session;
  if (settings.kind != DeviceKind::kSirf && app.count("--double-order")) {
    return fail("--double-order applies to the SiRF receiver only");
  }
  if (toFile.empty() && app.count("--elevation-mask")) {
    return fail("--elevation-mask applies with --to-file only (a client sets its own)");
  }
  if (!toFile.empty()) {
    if (settings.kind != DeviceKind::kSirf && app.count("--elevation-mask")) {
      return fail("--elevation-mask applies to the SiRF receiver only");
    }
    if (app.count("--link") || app.count("--strict-baud") || app.count("--time-scale")) {
      return fail("--link, --strict-baud and --time-scale apply to the pseudo-terminal only");
    }
    if (toFile != "-" && !(duration > 0.0)) {
      return fail("--to-file wants --duration (a file without an end would fill the disk)");
    }
  }
  if (app.count("--clock-bias")) settings.clockBiasS = clockBiasMs / 1000.0;
  settings.codeNoiseM = codeNoise;
  settings.doubleOrder = doubleOrder == "big-endian"  ? DoubleWordOrder::kBigEndian
                         : doubleOrder == "exchanged" ? DoubleWordOrder::kHalvesExchanged
                                                      : DoubleWordOrder::kFollowVersion;
  if (settings.kind != DeviceKind::kGarmin && app.count("--records")) {
    return fail("--records applies to the Garmin receiver only");
  }
  if (settings.kind != DeviceKind::kEcho && (app.count("--rate") || app.count("--metres-digits"))) {
    return fail("--rate and --metres-digits apply to the echo sounder only");
  }
  if (!start.empty() && !ParseStart(start, settings.trajectory, error)) return fail(error);
  settings.trajectory.speedMps = speed;
  settings.trajectory.headingDeg = heading;
  if (version.empty() || version.size() > 20) {
    return fail("--version wants 1 to 20 characters, e.g. 231.000.000");
  }
  for (const char c : version) {
    if (c < 0x20 || c > 0x7E) return fail("--version wants printable ASCII characters");
  }
  settings.version = version;
  settings.records = records;
  settings.echoRateHz = rate;
  settings.echoMetresDigits = metresDigits;
  settings.seed = seed;
  if (!ParseFaultKinds(faultList, settings.faults.kinds, error)) return fail(error);
  if (settings.faults.Has(FaultKind::kZeroSize) && settings.kind != DeviceKind::kGarmin) {
    return fail("the zero-size fault applies to the Garmin receiver only");
  }
  settings.faults.silenceAtMs = SecondsToMs(silenceAt);
  settings.faults.silenceForMs = SecondsToMs(silenceFor);
  settings.faults.vanishAtMs = SecondsToMs(vanishAt);
  if (!time.empty()) {
    if (!ParseTime(time, settings.startGpsMs, error)) return fail(error);
  } else {
    const auto unixMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    settings.startGpsMs = GpsMsFromUnixMs(unixMs);
  }

  if (!navOut.empty()) {
    std::ofstream nav(navOut, std::ios::binary | std::ios::trunc);
    nav << NavigationFile(settings.startGpsMs, duration, settings.session.Active());
    nav.close();
    if (!nav) {
      std::cerr << "kvora-sim: cannot write the navigation file " << navOut << "\n";
      return 1;
    }
  }

  std::signal(SIGPIPE, SIG_IGN);
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);

  StreamLog log(stderr);
  auto model = MakeModel(settings);
  if (verbose) model->SetLog(&log);

  if (!toFile.empty()) {
    const bool standardOutput = toFile == "-";
    const int fd = standardOutput
                       ? STDOUT_FILENO
                       : ::open(toFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
      std::cerr << "kvora-sim: cannot write " << toFile << ": " << std::strerror(errno) << "\n";
      return 1;
    }
    SetUpAsTheControlDoes(*model, settings.kind,
                          static_cast<std::int32_t>(std::lround(elevationMask * 10.0)));
    FileRunOptions fileOptions;
    fileOptions.durationMs = SecondsToMs(duration);
    fileOptions.faults = settings.faults;
    const FileRunResult r = RunToFile(*model, fd, fileOptions, stopRequested);
    const bool closed = standardOutput || ::close(fd) == 0;
    // A reader that stops reading (head, a pipe closed) ends an endless stream normally.
    if (r.error == EPIPE && standardOutput) return 0;
    if (r.error != 0 || !closed) {
      std::cerr << "kvora-sim: cannot write " << toFile << ": "
                << std::strerror(r.error != 0 ? r.error : errno) << "\n";
      return 1;
    }
    if (r.end == RunEnd::kVanished) std::cerr << "kvora-sim: device vanished (fault)\n";
    return 0;
  }

  PtyDevice pty;
  if (!pty.Open(error)) {
    std::cerr << "kvora-sim: " << error << "\n";
    return 1;
  }
  SymbolicLink link;
  if (!linkPath.empty() && !link.Create(linkPath, pty.SlaveName(), error)) {
    std::cerr << "kvora-sim: " << error << "\n";
    return 1;
  }
  std::printf("%s\n", pty.SlaveName().c_str());
  std::fflush(stdout);

  RunOptions options;
  options.faults = settings.faults;
  options.seed = seed;
  options.durationMs = SecondsToMs(duration);
  options.timeScale = timeScale;
  options.strictBaud = strictBaud;
  options.log = verbose ? &log : nullptr;
  const RunEnd end = RunSimulator(*model, pty, options, stopRequested);
  if (end == RunEnd::kVanished) std::cerr << "kvora-sim: device vanished (fault)\n";
  pty.Close();
  link.Remove();
  return 0;
}
