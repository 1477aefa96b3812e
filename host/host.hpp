// The host session: starts the simulators it needs, creates the control by its programmatic
// identifier through the registry hive, activates it on the host's message loop, connects the
// event sink, runs the session's statements (from the options or a script) late-bound by name,
// and ends with Termina on Ctrl-C, SIGTERM, the end of --duration or the end of the script.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/events.hpp"
#include "host/field_commands.hpp"
#include "host/script.hpp"

namespace kvora::host {

/// Exit statuses.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;  ///< the session could not run or a call failed
inline constexpr int kExitUsage = 2;    ///< bad options or a bad script

inline constexpr std::string_view kControlProgId = "ComKVORAax.ComKVORAc";

/// The --echo-port value that asks for the built-in echo sounder simulator.
inline constexpr std::string_view kSimulatedPort = "sim";

struct HostConfig {
  std::vector<ScriptStatement> statements;
  std::string source = "options";  ///< where the statements come from, for messages
  std::int32_t sensorType = 1;     ///< family of a simulated receiver
  std::string gpsPort;             ///< ${GPS_PORT}; empty: the receiver simulator
  std::string echoPort;            ///< ${ECHO_PORT}; "sim": the sounder simulator; empty: none
  bool gpsSimulator = false;
  bool echoSimulator = false;
  double durationS = 0.0;  ///< 0: until stopped
  bool setClock = false;
  std::string facePath;  ///< SVG of the control's face; empty: none
  bool json = false;
  bool statusLine = false;
  bool verbose = false;  ///< -v: the set-up dialogue
  bool showDepth = false;
  std::int32_t coordType = 0;  ///< what the control starts with
  std::string progId = std::string(kControlProgId);

  // Recording.
  bool overwrite = false;            ///< replace survey data and echo files that exist
  std::string recordingNote;         ///< the first line: what the recording keeps
  std::int32_t featureHeightCm = 0;  ///< GravaFeicao's Altura for a typed start

  // Where others attach. Observers see every event after the host has counted it; the queue
  // takes command lines from anywhere (standard input feeds it too) and runs them between ticks.
  std::vector<std::function<void(const HostEvent&)>> observers;
  std::shared_ptr<CommandQueue> commands;
  bool readStandardInput = true;  ///< field commands typed on standard input
  std::string httpListen;         ///< --http [ADDRESS:]PORT; empty: no live view
  bool httpPublic = false;
};

/// Runs a whole session; returns the exit status.
int RunHost(const HostConfig& config);

/// The lines that tell how to register the control in `hivePath`: the kvora-regsvr command
/// with the library's path when it can be found (beside the program, ../lib, the build tree).
std::string RegistrationHint(const std::string& hivePath);

}  // namespace kvora::host
