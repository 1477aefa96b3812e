// RTKLIB's rnx2rtkp as the post-processing engine: the options file kvora writes for it, the
// run as a child process with its progress, and the solution file it leaves.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "export/ppk/inputs.hpp"
#include "export/ppk/process.hpp"

namespace kvora::exporting::ppk {

/// How good one epoch's corrected position is, best last. kNone: the epoch was not corrected
/// (the base does not cover it, or the engine found no solution) and keeps the receiver's fix.
enum class SolutionClass : std::uint8_t { kNone, kDgps, kFloat, kFixed };

/// "fixed", "float", "dgps", "autonomous".
const char* ClassName(SolutionClass c) noexcept;

/// RTKLIB's quality flag (1 fixed, 2 float, 4 DGPS) as a class; others (single, SBAS, PPP) none.
SolutionClass ClassOfQuality(int q) noexcept;

/// What one run of the engine is asked to do.
struct EngineSettings {
  std::string posMode = "kinematic";  ///< dgps, kinematic, static
  bool precise = false;               ///< orbits and clocks from SP3 (and clock) files
  /// The base's position: latitude, longitude (degrees) and height of its mark; none: the
  /// observation file's header (APPROX POSITION XYZ and ANTENNA: DELTA H/E/N).
  std::optional<std::array<double, 3>> baseLlh;
  double baseAntennaHeightM = 0;  ///< mark to antenna reference point, with baseLlh
  double baseIntervalS = 1;       ///< the base's observation interval
};

/// The options file: one "name =value" a line, in RTKLIB's keys.
std::string OptionsFile(const EngineSettings& settings);

struct PosEpoch {
  GpsSeconds t = 0;
  double latDeg = 0, lonDeg = 0, heightM = 0;  ///< WGS 84, ellipsoidal height
  int quality = 0;                             ///< RTKLIB's Q
  int satellites = 0;
  double sdNorthM = 0, sdEastM = 0, sdUpM = 0;  ///< the engine's own estimates
};

struct PosFile {
  std::string program;  ///< "RTKLIB ver.2.4.3 b34", from the header
  std::vector<PosEpoch> epochs;
};

/// Parses a solution file written with the options above (GPS week and seconds, degrees).
bool ParsePosFile(const std::string& text, PosFile& out, std::string& error);
/// The same, read from `path` a line at a time: `each` gets every epoch in the file's order,
/// `program` the header's name. A file that cannot be opened reads as one without epochs.
bool ReadPosFile(const std::string& path, std::string& program,
                 const std::function<void(const PosEpoch&)>& each, std::string& error);

/// Runs `program` (rnx2rtkp) on the files; `progress` gets each epoch time it reports (on its
/// standard error, as it goes). False with one sentence on failure; `notFound` tells that the
/// program is not installed.
bool RunEngine(const std::string& program, const std::string& optionsPath,
               const std::string& posPath, const std::string& rover, const std::string& base,
               const std::vector<std::string>& navs,
               const std::function<void(GpsSeconds)>& progress, bool& notFound, std::string& error);

}  // namespace kvora::exporting::ppk
