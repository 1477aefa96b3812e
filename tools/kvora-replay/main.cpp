// kvora-replay: decodes a receiver capture offline, as the control would have decoded it live,
// and prints every event. Field crews check captures with it; benchmarks compare decoders.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>

#include "cli/cli.hpp"
#include "host/datums.hpp"
#include "replay/replay.hpp"

namespace {

constexpr const char* kDescription =
    R"(Feeds a GPS receiver capture through the control's decoders as its 100 ms timer
would, and prints every event (Sirf, Comando_B, Garmin) as one line.

The state is set up as a host would leave it after Inicia (sensor type 1, SiRF
binary, or 2, Garmin binary, with --garmin), Datum (--datum), TipoCoordComando_A (--coords), IniciaSerial (--interval,
with an accepted receiver), IniciaEcho and IniciaArqEcho (--echo, --echo-file) and
IniciaArq (--record). Each tick adds 1 to the ticks since the last fix, hands the
next --chunk bytes of GPSFILE to the decoder, then the next --echo-chunk bytes of
the sounder capture to the echo scanner. Ticks go on until both inputs are used
up (a tick past the end of an input hands it 0 bytes, as a silent port would),
then --idle-ticks more.

With --json each event is one JSON object: the arguments under their names in the
event interface and in its order, strings as arrays of their character codes.)";

std::optional<kvora::replay::DatumArguments> ParseDatum(const std::string& text) {
  kvora::replay::DatumArguments d{};
  std::int32_t* fields[] = {&d.dx, &d.dy, &d.dz, &d.a, &d.f};
  std::stringstream ss(text);
  std::string cell;
  for (std::size_t i = 0; i < 5; ++i) {
    if (!std::getline(ss, cell, ',')) return std::nullopt;
    try {
      std::size_t used = 0;
      const long long v = std::stoll(cell, &used);
      if (used != cell.size() || v < INT32_MIN || v > INT32_MAX) return std::nullopt;
      *fields[i] = static_cast<std::int32_t>(v);
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  if (std::getline(ss, cell)) return std::nullopt;  // more than five
  return d;
}

}  // namespace

int main(int argc, char** argv) {
  kvora::replay::Options o;
  CLI::App app(kDescription, "kvora-replay");
  app.get_formatter()->column_width(34);
  kvora::tools::AddVersionFlag(app, "kvora-replay");
  app.footer(kvora::tools::kExitStatusSentence);

  // Opened by the replay itself, so that an unreadable file is reported as --json asks.
  app.add_option("GPSFILE", o.gpsFile,
                 "capture of the GPS receiver's serial port, - for standard input")
      ->required()
      ->type_name("FILE");
  bool garmin = false;
  app.add_flag("--garmin", garmin, "the capture is Garmin binary (as --sensor garmin)");
  std::string sensor = "sirf";
  app.add_option("--sensor", sensor, "receiver protocol: sirf or garmin")
      ->check(CLI::IsMember({"sirf", "garmin"}))
      ->capture_default_str();
  app.add_option("--chunk", o.chunk, "GPS bytes handed to the decoder per tick")
      ->capture_default_str()
      ->check(CLI::Range(std::size_t{1}, kvora::state::kRxBufferSize));
  app.add_option("--interval", o.interval,
                 "recording interval, s: 1, 2, 3, 4, 5, 6 or 10 (as kvora-host takes it)")
      ->capture_default_str();
  const std::map<std::string, std::int32_t> coords{{"xyz", kvora::state::COORDS_XYZ},
                                                   {"latlong", kvora::state::COORDS_LATLONG},
                                                   {"utm", kvora::state::COORDS_UTM}};
  // The same default as kvora-host's.
  o.coordType = kvora::state::COORDS_LATLONG;
  app.add_option("--coords", o.coordType, "coordinate type: xyz, latlong or utm")
      ->transform(CLI::CheckedTransformer(coords, CLI::ignore_case).description(""))
      ->type_name("xyz|latlong|utm")
      ->default_str("latlong");
  std::string datumText;
  app.add_option("--datum", datumText,
                 "datum shift Dx,Dy,Dz,a,f as the Datum method takes them: cm, cm, cm, "
                 "metres, inverse flattening x 1000000, or a name (kvora-host --list-datums)")
      ->type_name("Dx,Dy,Dz,a,f|NAME");
  int firmware = 220;
  // The receiver's software as kvora-sim names it too: 231.000.000 or 220.006.000 (or 231, 220).
  const std::map<std::string, int> firmwares{
      {"231", 231}, {"231.000.000", 231}, {"220", 220}, {"220.006.000", 220}};
  app.add_option("--firmware", firmware,
                 "receiver software: 231.000.000 (measurement words exchanged) or 220.006.000")
      ->transform(CLI::CheckedTransformer(firmwares).description(""))
      ->type_name("231.000.000|220.006.000")
      ->default_str("220.006.000");
  app.add_option("--idle-ticks", o.idleTicks, "ticks with no bytes added at the end")
      ->capture_default_str();

  std::string record;
  auto* recordOpt = app.add_option("--record", record, "record raw data into this survey data file")
                        ->type_name("FILE");
  app.add_flag("--plain", o.plain, "store raw-data records plain (mode character 1)")
      ->needs(recordOpt);
  app.add_option("--antenna-height", o.antennaHeight, "antenna height for the file header")
      ->capture_default_str()
      ->needs(recordOpt);
  app.add_option("--continuous", o.continuous,
                 "1: record raw data all the time; 0: only inside features (none here)")
      ->check(CLI::IsMember({0, 1}))
      ->capture_default_str()
      ->needs(recordOpt);
  std::string rawStream;
  app.add_option("--raw-stream", rawStream,
                 "also write the raw-stream file (header, then every GPS byte) here")
      ->type_name("FILE")
      ->needs(recordOpt);

  std::string echoIn;
  auto* echoOpt = app.add_option("--echo", echoIn, "capture of the echo sounder's serial port")
                      ->type_name("FILE")
                      ->check(CLI::ExistingFile);
  app.add_option("--echo-chunk", o.echoChunk, "echo bytes handed to the scanner per tick")
      ->capture_default_str()
      ->check(CLI::Range(std::size_t{1}, kvora::state::kRxBufferSize))
      ->needs(echoOpt);
  std::string echoOut;
  auto* echoFileOpt =
      app.add_option("--echo-file", echoOut, "write the echo file here")->type_name("FILE");
  app.add_option("--echo-interval", o.echoInterval,
                 "echo recording interval, s (0: every sounding)")
      ->capture_default_str()
      ->check(CLI::NonNegativeNumber)
      ->needs(echoFileOpt);
  app.add_option("--sound-speed", o.soundSpeed, "speed of sound in the water, m/s")
      ->default_str(std::to_string(kvora::replay::kDefaultSoundSpeed))
      ->check(CLI::PositiveNumber);
  app.add_option("--draft", o.draft, "transducer draft, cm (echo file header)")->default_str("0");

  app.add_flag("--json", o.json, "one JSON object per event");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return kvora::tools::ParseFailureStatus(app, e);
  }

  if (!datumText.empty()) {
    o.datum = ParseDatum(datumText);
    if (!o.datum) {
      // A name of the same table kvora-host reads.
      kvora::host::DatumArguments named;
      std::string error;
      if (!kvora::host::ParseDatumOption(datumText, kvora::host::BuiltInDatums(), named, error)) {
        std::fprintf(stderr, "kvora-replay: %s\n", error.c_str());
        return 2;
      }
      o.datum = kvora::replay::DatumArguments{named.dx, named.dy, named.dz, named.a, named.f};
    }
  }
  o.firmware231 = firmware == 231;
  if (garmin || sensor == "garmin") o.sensorType = 2;
  if (!record.empty()) o.recordFile = record;
  if (!rawStream.empty()) o.rawStreamFile = rawStream;
  if (!echoIn.empty()) o.echoInput = echoIn;
  if (!echoOut.empty()) o.echoFile = echoOut;
  if (const auto problem = kvora::replay::CheckOptions(o)) {
    std::fprintf(stderr, "kvora-replay: %s\n", problem->c_str());
    return kvora::tools::kExitUsage;
  }

  return kvora::replay::Replay(o, stdout, stderr);
}
