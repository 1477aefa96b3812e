// kvora-host: a command-line host of the ComKVORAc control. It creates the control through the
// registry hive and drives it late-bound by name, from its options or a session script, with
// the receiver simulator when no port is given.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <string_view>

#include "cli/cli.hpp"
#include "host/datums.hpp"
#include "host/host.hpp"
#include "host/script.hpp"
#include "host/session_options.hpp"
#include "live/gnss_outputs.hpp"
#include "live/host_gnss.hpp"
#include "live/host_live.hpp"
#include "live/requests.hpp"
#include "platform/kernel/ascii.hpp"
#include "sim/devices.hpp"

namespace host = kvora::host;

namespace {

bool g_json = false;  // --json was asked for: errors go out as JSON objects too

int Usage(const std::string& message) {
  std::cerr << "kvora-host: " << message << "\n";
  if (g_json) {
    nlohmann::ordered_json j;
    j["error"] = message;
    j["exitStatus"] = host::kExitUsage;
    std::cout << j.dump() << std::endl;
  }
  return host::kExitUsage;
}

bool UsesVariable(const std::vector<host::ScriptStatement>& statements, std::string_view name) {
  const std::string ref = "${" + std::string(name) + "}";
  for (const auto& st : statements) {
    for (const auto& v : st.args) {
      if (v.kind == host::ScriptValue::Kind::kString && v.text.find(ref) != std::string::npos) {
        return true;
      }
    }
  }
  return false;
}

void ListDatums() {
  for (const host::NamedDatum& d : host::BuiltInDatums()) {
    const host::DatumArguments a = host::ToDatumArguments(d);
    std::printf("%-16s %-32s Datum %d, %d, %d, %d, %d\n", d.name.c_str(), d.ellipsoid.c_str(), a.dx,
                a.dy, a.dz, a.a, a.f);
  }
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "kvora-host: drives the ComKVORAc control as a scripted host does. The control is created\n"
      "by its programmatic identifier through the registry hive ($KVORA_REGISTRY), activated on\n"
      "the host's message loop and called late-bound by name. Every event is printed as a line\n"
      "(or a JSON object with --json); on a terminal a status line runs on standard error.\n"
      "Without --port the built-in receiver simulator is used. Ctrl-C ends the session with\n"
      "Termina, closing every file.",
      "kvora-host"};
  app.set_help_flag("-h,--help", "Show this help and exit");
  kvora::tools::AddVersionFlag(app, "kvora-host");
  app.footer(
      "Session scripts (--script): one call a line, e.g.\n"
      "  Inicia 1\n"
      "  Datum 20600, -17200, 600, 6378388, 297000000\n"
      "  TipoCoordComando_A = COORDS_LATLONG\n"
      "  IniciaSerial 100, \"${GPS_PORT}\", 1\n"
      "  IniciaArq \"1survey.pgl\", 1, 150, 1\n"
      "  GravaFeicao 5, 1, 150, \"poste\"\n"
      "  WaitFix 30       ' until the first fix, at most 30 s\n"
      "  Wait 10\n"
      "  Termina\n"
      "Comments start with ' or #. ${GPS_PORT} and ${ECHO_PORT} are the ports of --port and\n"
      "--echo-port (or of the simulators); other ${NAME}s come from the environment. A script\n"
      "that leaves acquisition running goes on until Ctrl-C or --duration.\n"
      "Exit status: 0 success, 1 the session failed (a call, the clock, a file that did not\n"
      "take all that was written to it), 2 bad options or script, 143 or 129 stopped by SIGTERM\n"
      "or SIGHUP.");

  std::string sensor = "sirf", port, coords = "latlong", datum, record, echoPort, echoFile;
  std::string script, face;
  double elevation = 5.0, duration = 0.0;
  int interval = 1, antennaHeight = 0, draft = 0, soundSpeed = 1500, echoInterval = 0;
  bool plain = false, continuous = false, setClock = false, asJson = false, noStatus = false;
  bool printScript = false, listDatums = false, featuresOnly = false, overwrite = false;
  bool httpPublic = false, gpsdPublic = false, nmeaPublic = false;
  std::string http, gpsd;
  std::vector<std::string> nmea;

  app.add_option("--sensor", sensor, "Receiver protocol: sirf or garmin (default sirf)")
      ->check(CLI::IsMember({"sirf", "garmin"}));
  app.add_option("--port", port,
                 "The receiver's serial port, e.g. /dev/ttyUSB0 (default: the built-in "
                 "simulator on a pseudo-terminal)");
  app.add_option("--elevation-mask", elevation,
                 "SiRF elevation mask, degrees (default 5; passed in tenths)");
  app.add_option("--interval", interval,
                 "Seconds between reported fixes and recorded blocks: 1, 2, 3, 4, 5, 6 or 10 "
                 "(default 1)");
  app.add_option("--coords", coords,
                 "Coordinates of the Sirf event: xyz, latlong or utm "
                 "(default latlong)")
      ->check(CLI::IsMember({"xyz", "latlong", "utm"}));
  app.add_option("--datum", datum,
                 "Shift to a datum: Dx,Dy,Dz,a,f as the Datum method takes them (cm, cm, cm, m, "
                 "1/f x 1000000) or a name (--list-datums)");
  app.add_flag("--list-datums", listDatums, "List the named datums and exit");
  app.add_option("--record", record,
                 "Record a survey data file; date patterns in UTC make a new name each start, "
                 "e.g. survey-%Y%m%d-%H%M%S.pgl");
  app.add_flag("--plain", plain, "With --record: store raw data plain, not scrambled");
  app.add_option("--antenna-height", antennaHeight,
                 "With --record: antenna height, centimetres (IniciaArq's AltAnt)");
  app.add_flag("--continuous", continuous,
               "With --record: record SiRF raw data all the time (the default)");
  app.add_flag("--features-only", featuresOnly,
               "With --record: record SiRF raw data only inside features (typed start ... end)")
      ->excludes("--continuous");
  app.add_flag("--overwrite", overwrite,
               "Replace a survey data file or echo file that exists (otherwise refused)");
  app.add_option("--echo-port", echoPort,
                 "The echo sounder's serial port, or \"sim\" for the built-in simulator");
  app.add_option("--draft", draft, "Echo transducer draft, centimetres (default 0)");
  app.add_option("--sound-speed", soundSpeed, "Speed of sound in the water, m/s (default 1500)");
  app.add_option("--echo-file", echoFile,
                 "Write the soundings into this echo file (date patterns as --record)");
  app.add_option("--echo-interval", echoInterval,
                 "Seconds between echo-file lines; 0 writes every sounding (default 0)");
  app.add_flag("--set-clock", setClock, "Set the system clock from the first fix (AcertaHora)");
  app.add_option("--duration", duration,
                 "End the session this many seconds after the "
                 "receiver was set up (default: at Ctrl-C)")
      ->check(CLI::Range(0.0, 31536000.0));
  app.add_option("--face", face, "Draw the control's face into this SVG file");
  app.add_option("--script", script,
                 "Run a session script instead of the calls the options make (- reads it from "
                 "standard input)");
  app.add_flag("--print-script", printScript,
               "Print the calls the options make, as a script, and exit");
  app.add_flag("--json", asJson, "One JSON object per line: events, calls and the summary");
  app.add_flag("--no-status", noStatus, "No status screen on the terminal");
  std::string logPath;
  app.add_option("--log", logPath,
                 "Append every line of the session (events, calls, notes, errors, the summary) "
                 "to this file, whatever the screen shows (date patterns as --record)");
  bool verbose = false;
  app.add_flag("-v,--verbose", verbose,
               "Show the set-up dialogue: the simulated receiver's side of it, or what a real "
               "port sent when its receiver did not take the set-up");
  app.add_option("--http", http,
                 "Serve the live view in a browser on [ADDRESS:]PORT (address 127.0.0.1 unless "
                 "given; port 0 picks a free one); the address and its token are printed");
  app.add_flag("--http-public", httpPublic,
               "Allow --http on an address other than loopback; every request then needs the "
               "token");

  app.add_option("--gpsd", gpsd,
                 "Serve gpsd's JSON protocol on [ADDRESS:]PORT for gpspipe, cgps, Python's gps "
                 "module, QGIS (address 127.0.0.1 unless given; gpsd's own port is 2947, port 0 "
                 "picks a free one)");
  app.add_flag("--gpsd-public", gpsdPublic,
               "Allow --gpsd on an address other than loopback (the protocol has no password: "
               "every machine that reaches it sees the positions)");
  app.add_option("--nmea", nmea,
                 "NMEA 0183 out (GGA, RMC, GSA, GSV, VTG, ZDA each fix): PATH links a "
                 "pseudo-terminal there for gpsd or a chart plotter (removed at the end); "
                 "tcp:[ADDRESS:]PORT serves it over TCP. At most one of each")
      ->take_all();
  app.add_flag("--nmea-public", nmeaPublic, "Allow --nmea tcp: on an address other than loopback");
  bool restoreNmea = false;
  app.add_flag("--restore-nmea", restoreNmea,
               "At the end, hand the SiRF receiver back in NMEA at 4800 baud (GGA, GSA, GSV, RMC "
               "each second), as other programs expect it; not for Garmin receivers");

  for (int i = 1; i < argc; ++i) g_json = g_json || std::string_view(argv[i]) == "--json";
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const int status = kvora::tools::ParseFailureStatus(app, e);
    if (status != host::kExitOk && g_json) {
      nlohmann::ordered_json j;
      j["error"] = e.what();
      j["exitStatus"] = status;
      std::cout << j.dump() << std::endl;
    }
    return status;
  }
  if (listDatums) {
    ListDatums();
    return host::kExitOk;
  }

  // One moment for every name's date patterns, so that the files of a session match.
  const std::int64_t startedAt = static_cast<std::int64_t>(std::time(nullptr));
  for (std::string* name : {&record, &echoFile, &logPath}) {
    std::string error;
    if (!host::ExpandFileNamePattern(*name, startedAt, *name, error)) return Usage(error);
  }

  host::SessionOptions o;
  o.sensorType = sensor == "garmin" ? host::kSensorGarmin : host::kSensorSirf;
  o.elevationMaskDeg = elevation;
  o.interval = interval;
  o.coordType = coords == "xyz" ? 0 : coords == "latlong" ? 1 : 2;
  if (!datum.empty()) {
    host::DatumArguments d;
    std::string error;
    if (!host::ParseDatumOption(datum, host::BuiltInDatums(), d, error)) return Usage(error);
    o.datum = d;
  }
  o.recordPath = record;
  o.plain = plain;
  o.antennaHeight = antennaHeight;
  // Without a way to mark features the recording would hold the header alone: raw data are
  // kept all the time unless the surveyor asks for features only.
  o.continuous = !featuresOnly;
  o.echo = !echoPort.empty() || (!echoFile.empty() && port.empty());
  o.draftCm = draft;
  o.soundSpeed = soundSpeed;
  o.echoFile = echoFile;
  o.echoInterval = echoInterval;

  const bool gpsSimulated = port.empty();
  if (record.empty() && (plain || app.count("--antenna-height") || continuous || featuresOnly)) {
    return Usage(
        "--plain, --antenna-height, --continuous and --features-only go with --record FILE");
  }
  if (echoFile.empty() && app.count("--echo-interval")) {
    return Usage("--echo-interval goes with --echo-file FILE");
  }
  if (!o.echo && (app.count("--draft") || app.count("--sound-speed"))) {
    return Usage("--draft and --sound-speed go with an echo sounder (--echo-port or --echo-file)");
  }
  if (!echoFile.empty() && echoPort.empty() && !gpsSimulated) {
    return Usage("--echo-file needs --echo-port DEVICE (or --echo-port sim) with a real receiver");
  }
  if (const auto problem = host::CheckSessionOptions(o)) return Usage(*problem);

  if (httpPublic && http.empty()) return Usage("--http-public goes with --http [ADDRESS:]PORT");
  if (!http.empty()) {
    std::string address, error;
    int httpPort = 0;
    if (!kvora::live::ParseListen(http, address, httpPort, error)) return Usage(error);
    if (!kvora::live::IsLoopback(address) && !httpPublic) {
      return Usage("--http " + http +
                   " would serve other machines; add --http-public to mean it (every request "
                   "then needs the token)");
    }
  }

  if (gpsdPublic && gpsd.empty()) return Usage("--gpsd-public goes with --gpsd [ADDRESS:]PORT");
  kvora::live::GnssOutputsOptions gnss;
  gnss.release = std::string("kvora-host ") + kvora::kVersion;
  if (!gpsd.empty()) {
    std::string error;
    if (!kvora::live::CheckListenConsent(gpsd, gpsdPublic, "--gpsd", "--gpsd-public", error)) {
      return Usage(error);
    }
    gnss.gpsdListen = gpsd;
    gnss.gpsdPublic = gpsdPublic;
  }
  bool nmeaTcp = false;
  for (const std::string& n : nmea) {
    kvora::live::NmeaTarget t;
    std::string error;
    if (!kvora::live::ParseNmeaTarget(n, t, error)) return Usage(error);
    if (t.tcp && !kvora::live::CheckListenConsent(t.listen, nmeaPublic,
                                                  "--nmea tcp:", "--nmea-public", error)) {
      return Usage(error);
    }
    nmeaTcp = nmeaTcp || t.tcp;
    gnss.nmea.push_back(t);
  }
  if (const std::string problem = kvora::live::CheckNmeaTargets(gnss.nmea); !problem.empty()) {
    return Usage(problem);
  }
  if (nmeaPublic && !nmeaTcp) return Usage("--nmea-public goes with --nmea tcp:[ADDRESS:]PORT");
  gnss.nmeaPublic = nmeaPublic;

  host::HostConfig config;
  config.json = asJson;
  config.setClock = setClock;
  config.durationS = duration;
  config.facePath = face;
  config.gpsPort = port;
  config.echoPort = echoPort.empty() && o.echo ? std::string(host::kSimulatedPort) : echoPort;
  config.sensorType = o.sensorType;
  config.statusLine = !noStatus && ::isatty(STDERR_FILENO) == 1;
  config.overwrite = overwrite;
  config.verbose = verbose;
  // The dialogue goes to standard error, where the screen would be.
  if (verbose) config.statusLine = false;
  config.featureHeightCm = antennaHeight;
  config.logPath = logPath;

  if (!script.empty()) {
    for (const char* conflicting :
         {"--elevation-mask", "--interval", "--coords", "--datum", "--record", "--plain",
          "--antenna-height", "--continuous", "--features-only", "--draft", "--sound-speed",
          "--echo-file", "--echo-interval", "--print-script"}) {
      if (app.count(conflicting)) {
        return Usage(std::string(conflicting) +
                     " does not go with --script: the script makes "
                     "the calls");
      }
    }
    // "-": the script comes on standard input, which then carries no typed commands.
    std::ifstream file;
    if (script != "-") {
      file.open(script, std::ios::binary);
      if (!file) return Usage("cannot read the script " + script);
    }
    std::istream& in = script == "-" ? std::cin : file;
    std::ostringstream text;
    text << in.rdbuf();
    if (script == "-") {
      config.readStandardInput = false;
      script = "standard input";
    }
    std::string error;
    if (!host::ParseScript(text.str(), script, config.statements, error)) return Usage(error);
    config.source = script;
    // The simulated receiver speaks what the script's Inicia asks for, unless --sensor says.
    if (!app.count("--sensor")) {
      for (const auto& st : config.statements) {
        if (st.kind == host::StatementKind::kCall && !st.args.empty() &&
            st.args[0].kind == host::ScriptValue::Kind::kInteger &&
            kvora::platform::EqualsIgnoringAsciiCase(st.name, "inicia")) {
          config.sensorType = st.args[0].integer;
          break;
        }
      }
    }
    config.gpsSimulator = port.empty() && UsesVariable(config.statements, host::kGpsPortVariable);
    const bool echoUsed = UsesVariable(config.statements, host::kEchoPortVariable);
    config.echoSimulator = echoUsed && (echoPort.empty() || echoPort == host::kSimulatedPort);
    config.echoPort = echoUsed && echoPort.empty() ? std::string(host::kSimulatedPort) : echoPort;
  } else {
    config.statements = host::SessionCalls(o);
    config.gpsSimulator = gpsSimulated;
    config.echoSimulator = o.echo && config.echoPort == host::kSimulatedPort;
    config.showDepth = o.echo;
    config.coordType = 0;
    if (!record.empty()) {
      if (o.sensorType == host::kSensorGarmin) {
        config.recordingNote = "recording " + record +
                               ": Garmin raw data all the time; type start NAME and end to "
                               "mark features";
      } else if (o.continuous) {
        config.recordingNote = "recording " + record +
                               ": raw data all the time (--features-only keeps them only inside "
                               "features); type start NAME and end to mark features";
      } else {
        config.recordingNote = "recording " + record +
                               ": raw data only inside features: type start NAME to begin one "
                               "and end to close it";
      }
    }
  }
  if (restoreNmea && config.sensorType == host::kSensorGarmin) {
    return Usage("--restore-nmea: " + std::string(host::kGarminStaysBinary));
  }
  config.restoreNmea = restoreNmea;
  if (printScript) {
    std::printf("' kvora-host session: %s\n", gpsSimulated ? "simulated receiver" : port.c_str());
    for (const auto& st : config.statements) {
      std::printf("%s\n", host::FormatStatement(st).c_str());
    }
    return host::kExitOk;
  }
  // The live view watches the session; the simulators stand in for the ports not given.
  std::optional<kvora::live::HostLive> live;
  if (!http.empty()) {
    live.emplace(config.coordType, config.showDepth, http, httpPublic);
    config.observers.push_back(&*live);
  }
  // The gpsd-protocol port and NMEA out watch it the same way.
  std::optional<kvora::live::HostGnss> outputs;
  if (!gnss.gpsdListen.empty() || !gnss.nmea.empty()) {
    outputs.emplace(gnss, config.coordType, config.sensorType);
    config.observers.push_back(&*outputs);
  }
  kvora::sim::SimulatedDevices simulators;
  config.startSimulator = [&simulators](std::string_view device, bool v, std::string& name,
                                        std::string& error) {
    return simulators.Start(device, v, name, error);
  };
  config.stopSimulators = [&simulators] { simulators.Stop(); };
  return host::RunHost(config);
}
