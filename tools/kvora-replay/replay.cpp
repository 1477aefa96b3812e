// The replay: the control's method calls emulated on a state record, the timer's ticks over the
// capture files, and the decoders' services as real files and printed event lines.
#include "tools/kvora-replay/replay.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <span>
#include <string>

#include "echo/echo_stream.hpp"
#include "geodesy/geodesy.hpp"
#include "gps/garmin_stream.hpp"
#include "gps/sirf_stream.hpp"
#include "recording/records.hpp"

namespace kvora::replay {
namespace {

using Json = nlohmann::ordered_json;

/// Character codes of an event string, up to its terminating 0 (none for a null pointer).
std::vector<std::uint32_t> Codes(const char16_t* s) {
  std::vector<std::uint32_t> codes;
  for (; s != nullptr && *s != 0; ++s) codes.push_back(*s);
  return codes;
}

std::string CodeList(const char16_t* s) {
  std::string text;
  for (std::uint32_t c : Codes(s)) {
    if (!text.empty()) text += ',';
    text += std::to_string(c);
  }
  return text;
}

std::string Utf8(const char16_t* s) {
  std::string text;
  for (; s != nullptr && *s != 0; ++s) {
    std::uint32_t c = *s;
    if (c >= 0xD800 && c < 0xDC00 && s[1] >= 0xDC00 && s[1] < 0xE000) {
      c = 0x10000 + ((c - 0xD800) << 10) + (s[1] - 0xDC00);
      ++s;
    }
    if (c < 0x80) {
      text += static_cast<char>(c);
    } else if (c < 0x800) {
      text += static_cast<char>(0xC0 | (c >> 6));
      text += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      text += static_cast<char>(0xE0 | (c >> 12));
      text += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      text += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      text += static_cast<char>(0xF0 | (c >> 18));
      text += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      text += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      text += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return text;
}

/// Name/value pairs of one event, in the order of the event interface.
struct Field {
  const char* name;
  bool isString;
  std::int32_t number;
  const char16_t* text;
};

void PrintEvent(std::FILE* f, bool json, std::size_t tick, const char* event,
                std::initializer_list<Field> fields) {
  std::string line;
  if (json) {
    Json j;
    j["event"] = event;
    for (const Field& x : fields) {
      if (x.isString) {
        j[x.name] = Codes(x.text);
      } else {
        j[x.name] = x.number;
      }
    }
    line = j.dump();
  } else {
    line = "tick " + std::to_string(tick) + " " + event;
    for (const Field& x : fields) {
      line += ' ';
      line += x.name;
      line += '=';
      line += x.isString ? "[" + CodeList(x.text) + "]" : std::to_string(x.number);
    }
  }
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), f);
}

Field Int(const char* name, std::int32_t v) { return {name, false, v, nullptr}; }
Field Str(const char* name, const char16_t* v) { return {name, true, 0, v}; }

std::vector<std::uint8_t> ReadAll(const std::string& path, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = "cannot read " + path + ": " + std::strerror(errno);
    return {};
  }
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
  if (in.bad()) error = "cannot read " + path;
  return bytes;
}

bool OpenFor(std::FILE*& f, const std::string& path) {
  if (f != nullptr) std::fclose(f);
  f = std::fopen(path.c_str(), "wb");
  return f != nullptr;
}

// The method calls a host makes, on the state record, with no receiver or sounder attached.

void Inicia(state::ControlState& s, std::int32_t sensorType) {
  state::SetWorkingDefaults(s, sensorType);
}

void Datum(state::ControlState& s, const DatumArguments& d) {
  const geodesy::DatumParameters p = geodesy::DatumFromArguments(d.dx, d.dy, d.dz, d.a, d.f);
  s.datumDx = p.dx;
  s.datumDy = p.dy;
  s.datumDz = p.dz;
  s.datumA = p.a;
  s.datumF = p.f;
}

void IniciaSerial(state::ControlState& s, std::int32_t interval, bool firmware231) {
  s.recordInterval = recording::ApplyIntervalRule(s.recordInterval, interval);
  s.ticksSinceFix = 0;
  s.newFix = 1;
  s.frameState = 0;
  s.idlePolls = 0;
  // The receiver set-up, as if it had succeeded (and read the firmware version).
  s.receiverAccepted = 1;
  s.firmware231 = firmware231;
  s.gpsActive = 1;
  s.receiverStatus = 0;
  s.messagesSinceFix = 0;
  s.timeOfWeek = 0;
}

void IniciaEcho(state::ControlState& s, std::int32_t draft, std::int32_t soundSpeed) {
  s.echoMatchState = 0;
  s.soundSpeed = soundSpeed;
  s.draft = draft;
  s.echoActive = 1;
  s.receiverStatus = 0;
  s.previousNorthing10 = 0.0;
  s.previousEasting10 = 0.0;
}

}  // namespace

GpsDecoder DecoderForSensor(std::int32_t sensorType) noexcept {
  // As AcquisitionTick: only sensor type 2 selects the Garmin decoder.
  return sensorType == 2 ? &gps::GarminStream : &gps::SirfStream;
}

ReplayServices::~ReplayServices() { CloseFiles(); }

bool ReplayServices::OpenDataFile(const std::string& path) { return OpenFor(dataFile_, path); }
bool ReplayServices::OpenRawStream(const std::string& path) { return OpenFor(rawStream_, path); }
bool ReplayServices::OpenEchoFile(const std::string& path) { return OpenFor(echoFile_, path); }

void ReplayServices::CloseFiles() noexcept {
  for (std::FILE** f : {&dataFile_, &rawStream_, &echoFile_}) {
    if (*f != nullptr) {
      if (std::fclose(*f) != 0) writeFailed_ = true;
      *f = nullptr;
    }
  }
}

std::size_t ReplayServices::Write(std::FILE* f, const void* bytes, std::size_t count) noexcept {
  if (f == nullptr || count == 0) return 0;
  const std::size_t n = std::fwrite(bytes, 1, count, f);
  if (n != count) writeFailed_ = true;
  return n;
}

void ReplayServices::FireComandoB(const state::ComandoBEvent& e) {
  PrintEvent(events_, json_, tick, "Comando_B",
             {Int("NumSat", e.NumSat), Str("IDs", e.IDs), Str("Sint", e.Sint), Str("Azim", e.Azim),
              Str("Elev", e.Elev)});
}

void ReplayServices::FireGarmin(const state::GarminEvent& e) {
  PrintEvent(events_, json_, tick, "Garmin",
             {Int("Lat", e.Lat),           Int("Lon", e.Lon),         Int("Alt", e.Alt),
              Int("utm_N", e.utm_N),       Int("utm_E", e.utm_E),     Int("LonVel", e.LonVel),
              Int("LatVel", e.LatVel),     Int("AltVel", e.AltVel),   Int("Epe", e.Epe),
              Int("Ehp", e.Ehp),           Int("Epv", e.Epv),         Int("Fx", e.Fx),
              Int("GpsTow", e.GpsTow),     Int("MslHght", e.MslHght), Int("LeapSec", e.LeapSec),
              Int("GrmnDays", e.GrmnDays), Int("TamArq", e.TamArq),   Str("SN", e.SN),
              Int("Status", e.Status),     Int("Prof", e.Prof)});
}

void ReplayServices::FireSirf(const state::SirfEvent& e) {
  PrintEvent(
      events_, json_, tick, "Sirf",
      {Int("X", e.X), Int("Y", e.Y), Int("Z", e.Z), Int("utm_N", e.utm_N), Int("utm_E", e.utm_E),
       Int("PDOP", e.PDOP), Int("WN", e.WN), Int("TOW", e.TOW), Int("NumSat", e.NumSat),
       Int("TamArq", e.TamArq), Str("SN", e.SN), Int("Ping", e.Ping), Int("Prof", e.Prof)});
}

std::size_t ReplayServices::WriteDataFile(const std::uint8_t* bytes, std::size_t count) {
  return Write(dataFile_, bytes, count);
}

void ReplayServices::WriteRawStream(const std::uint8_t* bytes, std::size_t count) {
  Write(rawStream_, bytes, count);
}

void ReplayServices::WriteEchoFile(const char* bytes, std::size_t count) {
  Write(echoFile_, bytes, count);
}

void ReplayServices::ShowMessageBox(const char16_t* text, const char16_t* caption) {
  std::fprintf(stderr, "%s: %s\n", Utf8(caption).c_str(), Utf8(text).c_str());
}

std::string SetUp(const Options& o, state::ControlState& s, ReplayServices& out) {
  Inicia(s, o.sensorType);
  if (o.datum) Datum(s, *o.datum);
  s.coordType = o.coordType;
  IniciaSerial(s, o.interval, o.firmware231);

  if (o.echoInput || o.echoFile) IniciaEcho(s, o.draft, o.soundSpeed);
  if (o.echoFile) {
    s.echoInterval = o.echoInterval;
    s.echoFileOpen = 1;
    if (!out.OpenEchoFile(*o.echoFile)) {
      return "cannot create " + *o.echoFile + ": " + std::strerror(errno);
    }
    echo::WriteEchoFileHeader(s, out);
  }

  if (o.recordFile) {
    s.plainRecording = o.plain;  // the mode character: "1" plain, "0" scrambled
    s.continuousRecording = o.continuous != 0;
    s.featureOpen = 0;
    s.recording = 1;
    s.recordedBytes = 0;
    s.rawRecordLength = 0;
    if (!out.OpenDataFile(*o.recordFile)) {
      return "cannot create " + *o.recordFile + ": " + std::strerror(errno);
    }
    if (o.rawStreamFile && !out.OpenRawStream(*o.rawStreamFile)) {
      return "cannot create " + *o.rawStreamFile + ": " + std::strerror(errno);
    }
    s.recordInterval = recording::ApplyIntervalRule(s.recordInterval, o.interval);
    std::array<std::uint8_t, recording::kHeaderRecordLength> header{};
    const std::size_t n =
        recording::BuildHeaderRecord(header, s.recordInterval, o.antennaHeight, o.continuous);
    out.WriteDataFile(header.data(), n);
    out.WriteRawStream(header.data(), n);
    // A Garmin receiver's record transfer would come here; with no receiver attached only
    // the transfer-complete packet is written.
    if (s.sensorType == 2) {
      out.WriteDataFile(recording::kGarminTransferComplete.data(),
                        recording::kGarminTransferComplete.size());
    }
  }
  return {};
}

void RunTicks(const Options& o, state::ControlState& s, ReplayServices& out,
              const std::vector<std::uint8_t>& gps, const std::vector<std::uint8_t>& echo) {
  const GpsDecoder decoder = DecoderForSensor(s.sensorType);
  const std::size_t gpsChunk = std::min(o.chunk, state::kRxBufferSize);
  const std::size_t echoChunk = std::min(o.echoChunk, state::kRxBufferSize);
  std::size_t gpsAt = 0;
  std::size_t echoAt = 0;
  std::size_t idleLeft = o.idleTicks;
  while (gpsAt < gps.size() || echoAt < echo.size() || idleLeft > 0) {
    if (gpsAt >= gps.size() && echoAt >= echo.size()) --idleLeft;
    ++out.tick;
    // As AcquisitionTick: the GPS chunk is decoded whole before the echo port is read.
    ++s.ticksSinceFix;
    if (s.gpsActive) {
      const std::size_t n = std::min(gpsChunk, gps.size() - gpsAt);
      std::copy_n(gps.begin() + static_cast<std::ptrdiff_t>(gpsAt), n, s.gpsRxBuffer.begin());
      gpsAt += n;
      s.bytesRead = static_cast<std::uint32_t>(n);
      decoder(s, out);
    }
    if (s.echoActive) {
      const std::size_t n = std::min(echoChunk, echo.size() - echoAt);
      std::copy_n(echo.begin() + static_cast<std::ptrdiff_t>(echoAt), n, s.echoRxBuffer.begin());
      echoAt += n;
      s.bytesRead = static_cast<std::uint32_t>(n);
      echo::ScanEchoStream(s, out);
    }
  }
}

int Replay(const Options& o, std::FILE* events, std::FILE* err) {
  std::string error;
  const std::vector<std::uint8_t> gps = ReadAll(o.gpsFile, error);
  std::vector<std::uint8_t> echo;
  if (error.empty() && o.echoInput) echo = ReadAll(*o.echoInput, error);
  if (!error.empty()) {
    std::fprintf(err, "kvora-replay: %s\n", error.c_str());
    return 1;
  }

  // The state record is large (its receive buffers): it lives on the heap, as in a control.
  auto s = std::make_unique<state::ControlState>();
  ReplayServices out(events, o.json);
  error = SetUp(o, *s, out);
  if (!error.empty()) {
    std::fprintf(err, "kvora-replay: %s\n", error.c_str());
    return 1;
  }
  RunTicks(o, *s, out, gps, echo);
  out.CloseFiles();  // TerminaArq
  if (std::fflush(events) != 0) {
    std::fprintf(err, "kvora-replay: cannot write the events: %s\n", std::strerror(errno));
    return 1;
  }
  if (out.WriteFailed()) {
    std::fprintf(err, "kvora-replay: a file write failed; the output files are incomplete\n");
    return 1;
  }
  return 0;
}

}  // namespace kvora::replay
