// The replay: the control's method calls emulated on a state record, the timer's ticks over the
// capture files, and the decoders' services as real files and printed event lines.
#include "replay/replay.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "cli/cli.hpp"
#include "echo/echo_stream.hpp"
#include "geodesy/geodesy.hpp"
#include "gps/garmin_stream.hpp"
#include "gps/sirf_stream.hpp"
#include "host/session_options.hpp"
#include "recording/reader.hpp"
#include "recording/records.hpp"

namespace kvora::replay {
namespace {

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

InputFile::~InputFile() {
  if (fd_ >= 0) ::close(fd_);
}

bool InputFile::Open(const std::string& path, std::string& error) {
  const bool standardInput = path == "-";
  fd_ = standardInput ? ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0)
                      : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  path_ = standardInput ? "standard input" : path;
  if (fd_ < 0) {
    error = "cannot read " + path_ + ": " + std::strerror(errno);
    return false;
  }
  piece_ = std::make_unique<std::uint8_t[]>(kPieceSize);
  capacity_ = kPieceSize;
  done_ = false;
  return true;
}

std::span<const std::uint8_t> InputFile::Head(std::size_t count) {
  if (fd_ < 0) return {};
  if (count > capacity_) {
    auto bigger = std::make_unique<std::uint8_t[]>(count);
    std::memcpy(bigger.get(), piece_.get() + at_, end_ - at_);
    end_ -= at_;
    at_ = 0;
    piece_ = std::move(bigger);
    capacity_ = count;
  }
  while (!done_ && end_ - at_ < count) {
    if (at_ + count > capacity_) {
      std::memmove(piece_.get(), piece_.get() + at_, end_ - at_);
      end_ -= at_;
      at_ = 0;
    }
    const ssize_t n = ::read(fd_, piece_.get() + end_, count - (end_ - at_));
    if (n > 0) {
      end_ += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) error_ = "cannot read " + path_ + ": " + std::strerror(errno);
    done_ = true;
  }
  return {piece_.get() + at_, std::min(count, end_ - at_)};
}

bool InputFile::Refill() {
  at_ = 0;
  end_ = 0;
  while (!done_) {
    const ssize_t n = ::read(fd_, piece_.get(), kPieceSize);
    if (n > 0) {
      end_ = static_cast<std::size_t>(n);
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) error_ = "cannot read " + path_ + ": " + std::strerror(errno);
    done_ = true;
  }
  return false;
}

bool InputFile::HasBytes() { return at_ < end_ || Refill(); }

std::size_t InputFile::Take(std::uint8_t* to, std::size_t count) {
  std::size_t taken = 0;
  while (taken < count && HasBytes()) {
    const std::size_t n = std::min(count - taken, end_ - at_);
    std::memcpy(to + taken, piece_.get() + at_, n);
    at_ += n;
    taken += n;
  }
  return taken;
}

EventWriter::EventWriter(std::FILE* out, bool json)
    : out_(out),
      json_(json),
      lineByLine_(::isatty(::fileno(out)) == 1),
      buffer_(std::make_unique<char[]>(kBufferSize)) {}

bool EventWriter::Flush() {
  if (used_ != 0 && std::fwrite(buffer_.get(), 1, used_, out_) != used_ && writeError_ == 0) {
    writeError_ = errno != 0 ? errno : EIO;
  }
  used_ = 0;
  return writeError_ == 0;
}

char* EventWriter::Room() {
  if (kBufferSize - used_ < kPieceMax) Flush();
  return buffer_.get() + used_;
}

void EventWriter::Put(const char* text) {
  const std::size_t n = std::strlen(text);
  std::memcpy(Room(), text, n);
  used_ += n;
}

void EventWriter::Begin(std::size_t tick, const char* event) {
  if (json_) {
    Put("{\"event\":\"");
    Put(event);
    Put("\"");
    return;
  }
  char* p = Room();
  std::memcpy(p, "tick ", 5);
  p = std::to_chars(p + 5, p + kPieceMax, tick).ptr;
  *p++ = ' ';
  used_ = static_cast<std::size_t>(p - buffer_.get());
  Put(event);
}

void EventWriter::Int(const char* name, std::int32_t value) {
  // Names are short literals: with the punctuation and 11 characters of digits they fit a piece.
  char* const start = Room();
  char* p = start;
  const std::size_t n = std::strlen(name);
  if (json_) {
    *p++ = ',';
    *p++ = '"';
    std::memcpy(p, name, n);
    p += n;
    *p++ = '"';
    *p++ = ':';
  } else {
    *p++ = ' ';
    std::memcpy(p, name, n);
    p += n;
    *p++ = '=';
  }
  p = std::to_chars(p, start + kPieceMax, value).ptr;
  used_ += static_cast<std::size_t>(p - start);
}

void EventWriter::Codes(const char* name, const char16_t* text) {
  Put(json_ ? "," : " ");
  if (json_) Put("\"");
  Put(name);
  Put(json_ ? "\":[" : "=[");
  for (const char16_t* c = text; c != nullptr && *c != 0; ++c) {
    char* const start = Room();
    char* p = start;
    if (c != text) *p++ = ',';
    p = std::to_chars(p, start + kPieceMax, static_cast<std::uint32_t>(*c)).ptr;
    used_ += static_cast<std::size_t>(p - start);
  }
  Put("]");
}

void EventWriter::End() {
  Put(json_ ? "}\n" : "\n");
  if (lineByLine_) {
    Flush();
    std::fflush(out_);
  }
}

ReplayServices::~ReplayServices() { CloseFiles(); }

bool ReplayServices::FlushEvents(int& error) {
  const bool ok = events_.Flush();
  error = events_.WriteError();
  return ok;
}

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
  events_.Begin(tick, "Comando_B");
  events_.Int("NumSat", e.NumSat);
  events_.Codes("IDs", e.IDs);
  events_.Codes("Sint", e.Sint);
  events_.Codes("Azim", e.Azim);
  events_.Codes("Elev", e.Elev);
  events_.End();
}

void ReplayServices::FireGarmin(const state::GarminEvent& e) {
  events_.Begin(tick, "Garmin");
  events_.Int("Lat", e.Lat);
  events_.Int("Lon", e.Lon);
  events_.Int("Alt", e.Alt);
  events_.Int("utm_N", e.utm_N);
  events_.Int("utm_E", e.utm_E);
  events_.Int("LonVel", e.LonVel);
  events_.Int("LatVel", e.LatVel);
  events_.Int("AltVel", e.AltVel);
  events_.Int("Epe", e.Epe);
  events_.Int("Ehp", e.Ehp);
  events_.Int("Epv", e.Epv);
  events_.Int("Fx", e.Fx);
  events_.Int("GpsTow", e.GpsTow);
  events_.Int("MslHght", e.MslHght);
  events_.Int("LeapSec", e.LeapSec);
  events_.Int("GrmnDays", e.GrmnDays);
  events_.Int("TamArq", e.TamArq);
  events_.Codes("SN", e.SN);
  events_.Int("Status", e.Status);
  events_.Int("Prof", e.Prof);
  events_.End();
}

void ReplayServices::FireSirf(const state::SirfEvent& e) {
  events_.Begin(tick, "Sirf");
  events_.Int("X", e.X);
  events_.Int("Y", e.Y);
  events_.Int("Z", e.Z);
  events_.Int("utm_N", e.utm_N);
  events_.Int("utm_E", e.utm_E);
  events_.Int("PDOP", e.PDOP);
  events_.Int("WN", e.WN);
  events_.Int("TOW", e.TOW);
  events_.Int("NumSat", e.NumSat);
  events_.Int("TamArq", e.TamArq);
  events_.Codes("SN", e.SN);
  events_.Int("Ping", e.Ping);
  events_.Int("Prof", e.Prof);
  events_.End();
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
  // The events before it go out first, so that the two streams keep their order on one screen.
  events_.Flush();
  std::fprintf(stderr, "%s: %s\n", Utf8(caption).c_str(), Utf8(text).c_str());
}

std::string SetUp(const Options& o, state::ControlState& s, ReplayServices& out) {
  Inicia(s, o.sensorType);
  if (o.datum) Datum(s, *o.datum);
  s.coordType = o.coordType;
  IniciaSerial(s, o.interval, o.firmware231);

  if (o.echoInput || o.echoFile) {
    IniciaEcho(s, o.draft.value_or(0), o.soundSpeed.value_or(kDefaultSoundSpeed));
  }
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

void RunTicks(const Options& o, state::ControlState& s, ReplayServices& out, InputFile& gps,
              InputFile& echo) {
  const GpsDecoder decoder = DecoderForSensor(s.sensorType);
  const std::size_t gpsChunk = std::min(o.chunk, state::kRxBufferSize);
  const std::size_t echoChunk = std::min(o.echoChunk, state::kRxBufferSize);
  std::size_t idleLeft = o.idleTicks;
  for (;;) {
    const bool gpsLeft = gps.HasBytes();
    const bool echoLeft = echo.HasBytes();
    if (!gpsLeft && !echoLeft) {
      if (idleLeft == 0) break;
      --idleLeft;
    }
    ++out.tick;
    // As AcquisitionTick: the GPS chunk is decoded whole before the echo port is read.
    ++s.ticksSinceFix;
    if (s.gpsActive) {
      s.bytesRead = static_cast<std::uint32_t>(gps.Take(s.gpsRxBuffer.data(), gpsChunk));
      decoder(s, out);
    }
    if (s.echoActive) {
      s.bytesRead = static_cast<std::uint32_t>(echo.Take(s.echoRxBuffer.data(), echoChunk));
      echo::ScanEchoStream(s, out);
    }
  }
}

namespace {

using tools::kExitFailure;
using tools::kExitUsage;

// One sentence on standard error and, with --json, an object among the events.
int Fail(const Options& o, std::FILE* events, std::FILE* err, const std::string& sentence,
         int status) {
  std::fprintf(err, "kvora-replay: %s\n", sentence.c_str());
  if (o.json) {
    // A program reading the JSON learns of it too.
    nlohmann::ordered_json j;
    j["error"] = sentence;
    j["exitStatus"] = status;
    std::fprintf(events, "%s\n", j.dump().c_str());
    std::fflush(events);
  }
  return status;
}

}  // namespace

std::optional<std::string> CheckOptions(const Options& o) {
  if ((o.soundSpeed || o.draft) && !o.echoInput && !o.echoFile) {
    return "--sound-speed and --draft need --echo or --echo-file";
  }
  if (!host::IsAcceptedInterval(o.interval)) {
    return "--interval must be one of 1, 2, 3, 4, 5, 6 or 10 seconds";
  }
  return std::nullopt;
}

int Replay(const Options& o, std::FILE* events, std::FILE* err) {
  if (const std::optional<std::string> wrong = CheckOptions(o)) {
    return Fail(o, events, err, *wrong, kExitUsage);
  }
  std::string error;
  InputFile gps;
  InputFile echo;
  if (gps.Open(o.gpsFile, error) && o.echoInput) echo.Open(*o.echoInput, error);
  if (!error.empty()) return Fail(o, events, err, error, kExitUsage);  // input unreadable
  {
    // A capture shows its protocol's frames within its first megabyte; zeros, text, another
    // receiver's bytes or an empty file would give no event and look like a silent receiver.
    const bool garmin = o.sensorType == 2;
    const std::span<const std::uint8_t> head = gps.Head(recording::kRecognitionWindow);
    const std::string name = o.gpsFile == "-" ? std::string("standard input") : o.gpsFile;
    if (!gps.Error().empty()) return Fail(o, events, err, gps.Error(), kExitFailure);
    if (head.empty()) {
      return Fail(o, events, err, name + " is empty: there is nothing to replay", kExitUsage);
    }
    if (!recording::HoldsFrame(
            head, garmin ? recording::StreamFamily::kGarmin : recording::StreamFamily::kSirf)) {
      return Fail(o, events, err,
                  name + " is no " + (garmin ? "Garmin" : "SiRF") +
                      " capture: no frame checks out in its first " + std::to_string(head.size()) +
                      " bytes" + (garmin ? "" : " (a Garmin capture needs --garmin)"),
                  kExitUsage);
    }
  }

  // The state record is large (its receive buffers): it lives on the heap, as in a control.
  auto s = std::make_unique<state::ControlState>();
  ReplayServices out(events, o.json);
  error = SetUp(o, *s, out);
  if (!error.empty()) return Fail(o, events, err, error, kExitFailure);
  RunTicks(o, *s, out, gps, echo);
  out.CloseFiles();  // TerminaArq
  int writeError = 0;
  if (!out.FlushEvents(writeError) || std::fflush(events) != 0 || std::ferror(events) != 0) {
    if (writeError == 0) writeError = errno != 0 ? errno : EIO;
    std::fprintf(err, "kvora-replay: cannot write the events: %s\n", std::strerror(writeError));
    return 1;
  }
  for (const InputFile* in : {&gps, &echo}) {
    if (!in->Error().empty()) return Fail(o, events, err, in->Error(), kExitFailure);
  }
  if (out.WriteFailed()) {
    return Fail(o, events, err, "a file write failed; the output files are incomplete",
                kExitFailure);
  }
  return 0;
}

}  // namespace kvora::replay
