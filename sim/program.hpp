// kvora-sim's work behind its command line: which options go with which device, the settings
// they make, and the run on a pseudo-terminal or into a file.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "sim/garmin_model.hpp"
#include "sim/simulator.hpp"

namespace kvora::sim {

struct ProgramOptions {
  std::string device;  ///< sirf, garmin or echo
  std::string link, start, firmware = "231.000.000", faults, time, navOut, doubleOrder, toFile;
  double speedMps = Trajectory{}.speedMps;
  double headingDeg = Trajectory{}.headingDeg;
  int records = GarminSettings{}.records;
  double rateHz = 1.0;
  int metresDigits = 1;
  double silenceAtS = FaultPlan{}.silenceAtMs / 1000.0;
  double silenceForS = FaultPlan{}.silenceForMs / 1000.0;
  double vanishAtS = FaultPlan{}.vanishAtMs / 1000.0;
  std::uint64_t seed = 1;
  std::uint64_t session = 0;       ///< errors shared by every receiver of one session; 0: none
  std::vector<std::string> stops;  ///< EAST,NORTH,SECONDS each
  double durationS = 0.0;
  double clockBiasMs = 0.0;
  double codeNoiseM = 0.0;
  double timeScale = 1.0;
  double elevationMaskDeg = 5.0;
  bool strictBaud = false;
  bool verbose = false;
  /// The options the command line named ("--start"): a rule is about what the user asked.
  std::set<std::string, std::less<>> given;

  bool Given(std::string_view option) const { return given.find(option) != given.end(); }
};

/// A sentence for options that do not apply to the device, to each other or to their values'
/// form, or nothing when all go together.
std::optional<std::string> CheckProgramOptions(const ProgramOptions& o);

/// The device's settings from checked options: a sentence when a value cannot be read. The
/// start time is `nowUnixMs` unless --time gives one.
std::optional<std::string> MakeSettings(const ProgramOptions& o, std::int64_t nowUnixMs,
                                        SimulatorSettings& settings);

/// Runs the device as the options ask until it ends or `stop` is set: the slave's name on
/// `out` then the pseudo-terminal, or the stream into --to-file. The exit status; errors on
/// `err`.
int RunProgram(const ProgramOptions& o, const SimulatorSettings& settings,
               const std::atomic<bool>& stop, std::FILE* out, std::FILE* err);

}  // namespace kvora::sim
