// kvora-sim: a SiRF or Garmin receiver or an echo sounder on a pseudo-terminal, for trying the
// control, its host and other serial programs without the hardware.
#include <CLI/CLI.hpp>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>

#include "cli/cli.hpp"
#include "sim/program.hpp"

namespace {

std::atomic<bool> stopRequested{false};

extern "C" void OnStopSignal(int) { stopRequested = true; }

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

  ProgramOptions o;
  app.add_option("device", o.device, "sirf | garmin | echo")
      ->required()
      ->check(CLI::IsMember({"sirf", "garmin", "echo"}));
  app.add_option("--link", o.link,
                 "Also make a symbolic link PATH to the device (removed at exit)");
  app.add_option("--start", o.start,
                 "Start point LAT,LON,HEIGHT: degrees, degrees, metres above the "
                 "ellipsoid (default -22.87,-43.16,3)");
  app.add_option("--speed", o.speedMps, "Speed over ground, m/s (default 1.5)")
      ->check(CLI::Range(0.0, 300.0));
  app.add_option("--heading", o.headingDeg, "Heading, degrees clockwise from north (default 60)")
      ->check(CLI::Range(0.0, 360.0));
  app.add_option("--firmware", o.firmware,
                 "SiRF: software version the receiver reports (default 231.000.000)");
  app.add_option("--records", o.records, "Garmin: stored records a transfer offers (default 3)")
      ->check(CLI::Range(0, kGarminMaxRecords));
  app.add_option("--rate", o.rateHz, "Echo: sentences per second (default 1)")
      ->check(CLI::Range(0.01, 50.0));
  app.add_option("--metres-digits", o.metresDigits,
                 "Echo: least whole digits of the metres field, zero-padded (default 1: 5.20)")
      ->check(CLI::Range(1, 6));
  app.add_option("--fault", o.faults,
                 "Faults, comma separated: garbage, bad-checksum, split, silence, vanish, "
                 "zero-size (Garmin)");
  app.add_option("--silence-at", o.silenceAtS,
                 "Silence fault: starts this many seconds in (default 10)")
      ->check(CLI::Range(0.0, 1e6));
  app.add_option("--silence-for", o.silenceForS,
                 "Silence fault: lasts this many seconds (default 6)")
      ->check(CLI::Range(0.0, 1e6));
  app.add_option("--vanish-at", o.vanishAtS,
                 "Vanish fault: the device goes this many seconds in "
                 "(default 15)")
      ->check(CLI::Range(0.0, 1e6));
  app.add_option("--seed", o.seed, "Seed of the random faults and noise (default 1)");
  app.add_option("--duration", o.durationS,
                 "Stop after this many seconds of model time (default 0: run until stopped)")
      ->check(CLI::Range(0.0, 1e7));
  app.add_option("--time", o.time,
                 "GPS receivers: UTC time at start, YYYY-MM-DDTHH:MM:SS "
                 "(default: the system clock)");
  app.add_option("--nav-out", o.navOut,
                 "GPS receivers: write the satellites' orbits to FILE as a RINEX navigation file");
  app.add_option("--clock-bias", o.clockBiasMs,
                 "GPS receivers: receiver clock bias at start, ms (default SiRF 95, Garmin 0.2)")
      ->check(CLI::Range(0.0, 1000.0));
  app.add_option("--code-noise", o.codeNoiseM,
                 "GPS receivers: pseudorange noise, metres, standard deviation (default 0)")
      ->check(CLI::Range(0.0, 100.0));
  app.add_option("--double-order", o.doubleOrder,
                 "SiRF: the 8-byte floats of message 28 on the wire: follow (exchanged halves for "
                 "231.000.000, the default), big-endian, exchanged")
      ->check(CLI::IsMember({"follow", "big-endian", "exchanged"}));
  app.add_option("--to-file", o.toFile,
                 "Write the device's output to FILE (- for standard output) in model time, as "
                 "fast as it is made, instead of running a pseudo-terminal; needs --duration "
                 "unless FILE is -. The split fault changes only the timing: a file holds the "
                 "same bytes");
  app.add_option("--time-scale", o.timeScale,
                 "Pseudo-terminal: model seconds per real second (default 1; 60 runs an hour in "
                 "a minute)")
      ->check(CLI::Range(kMinTimeScale, kMaxTimeScale));
  app.add_option("--elevation-mask", o.elevationMaskDeg,
                 "SiRF with --to-file: the navigation elevation mask the control sets, degrees "
                 "(default 5, as kvora-host)")
      ->check(CLI::Range(0.0, 90.0));
  app.add_option("--session", o.session,
                 "GPS receivers: give the signals errors the broadcast message does not describe "
                 "(an ionosphere beyond its model, satellite orbit and clock errors), the same for "
                 "every receiver run with this session number, so that a base and a rover share "
                 "them (default 0: none); the navigation file then carries the ionosphere model");
  app.add_option("--stop", o.stops,
                 "GPS receivers: a stop-and-go survey: walk at --speed from --start to each "
                 "EAST,NORTH (metres from --start) in turn and stay SECONDS there (repeatable; "
                 "the last stop is kept)");
  app.add_flag("--strict-baud", o.strictBaud,
               "Drop traffic while the client's line speed differs from the device's");
  app.add_flag("-v,--verbose", o.verbose, "Report the dialogue and the line on standard error");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return kvora::tools::ParseFailureStatus(app, e);
  }
  for (const CLI::Option* option : app.get_options()) {
    if (option->count() > 0) o.given.insert(option->get_name());
  }

  SimulatorSettings settings;
  const auto nowUnixMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
  if (const auto problem = MakeSettings(o, nowUnixMs, settings)) {
    std::fprintf(stderr, "kvora-sim: %s\n", problem->c_str());
    return kvora::tools::kExitUsage;
  }

  std::signal(SIGPIPE, SIG_IGN);
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  return RunProgram(o, settings, stopRequested, stdout, stderr);
}
