// The host session: starts the simulators it needs (through the program's starter), creates
// the control by its programmatic identifier through the registry hive, activates it on the
// host's message loop, connects the event sink, runs the session's statements (from the options
// or a script) late-bound by name, tells its observers what happens, and ends with Termina on
// Ctrl-C, SIGTERM, the end of --duration or the end of the script.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cli/exit_status.hpp"
#include "host/events.hpp"
#include "host/field_commands.hpp"
#include "host/observer.hpp"
#include "host/script.hpp"

namespace kvora::host {

/// Exit statuses (the programs' one set): failure, the session could not run or a call failed;
/// usage, bad options or a bad script.
using tools::kExitFailure;
using tools::kExitOk;
using tools::kExitUsage;
/// A session stopped by SIGTERM or SIGHUP ends with this plus the signal's number (143, 129),
/// as a shell reports a program that a signal ended; Ctrl-C is the user's own end and exits 0.
inline constexpr int kExitSignalBase = 128;

inline constexpr std::string_view kControlProgId = "ComKVORAax.ComKVORAc";

/// Why --restore-nmea is refused for a Garmin receiver.
inline constexpr std::string_view kGarminStaysBinary =
    "a Garmin receiver cannot be handed back in NMEA by the host: its protocol has no command "
    "that changes the interface; choose NMEA in the receiver's own setup menu";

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

  /// At the end, once the control has let go of the port, hand a SiRF receiver the control
  /// set up back to NMEA at 4800 baud (a Garmin one cannot be: its protocol has no command).
  bool restoreNmea = false;

  // Where others attach. Observers (not owned; they outlive the session) see every event
  // after the host has counted it and every call the control took; the queue takes command
  // lines from anywhere (standard input feeds it too) and runs them between ticks.
  std::vector<SessionObserver*> observers;
  std::shared_ptr<CommandQueue> commands;
  bool readStandardInput = true;  ///< field commands typed on standard input

  /// Starts a simulated device ("sirf", "garmin" or "echo") on a pseudo-terminal: its port in
  /// `port`, or false with a sentence in `error`; `verbose`: the device tells its side of the
  /// set-up dialogue on standard error. The program gives it (kvora-host: the simulators of
  /// sim/), so that the session knows none; without it a session needs its ports given.
  std::function<bool(std::string_view device, bool verbose, std::string& port, std::string& error)>
      startSimulator;
  /// Stops what startSimulator started, once the control has let go of the ports.
  std::function<void()> stopSimulators;

  /// Every line the session says (event lines, notes, errors, the summary) also goes here,
  /// appended; empty: nowhere.
  std::string logPath;

  /// Where the event lines and the status screen go.
  std::FILE* out = stdout;
  std::FILE* err = stderr;
};

/// Runs a whole session on the calling thread; returns the exit status. SIGINT, SIGTERM and
/// SIGHUP are blocked on the thread and read as the session's stop.
int RunHost(const HostConfig& config);

/// The lines that tell how to register the control in `hivePath`: the kvora-regsvr command
/// with the library's path when it can be found (beside the program, ../lib, the build tree).
std::string RegistrationHint(const std::string& hivePath);

}  // namespace kvora::host
