// The outputs' glue: the tracker reads the events, the builders write the reports, the
// servers carry them.
#include "live/gnss_outputs.hpp"

#include <chrono>
#include <cstdio>
#include <ctime>

#include "host/session_options.hpp"
#include "live/nmea_sentences.hpp"
#include "live/requests.hpp"

namespace kvora::live {
namespace {

// Turns the host's events into gpsd JSON reports and NMEA sentences and sends them to socket
// clients and a pseudo-terminal. GnssOutputs::Start opens the outputs asked for, OnReceiver then
// names the device, and OnEvent feeds the tracker, whose fix and sky go on to GpsdPort::Report and
// NmeaOutput::Write. GpsdPort also stores the last report of each kind under its mutex, because
// OnInput answers polls from them on the server's thread. OnReceiver reaches the gpsd port only if
// Start has made it, so Start comes first.
std::string NowIso() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  // Taken from the same reading of the clock as the seconds, so both parts of the text belong to
  // one instant.
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[80];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms));
  return buf;
}

// A disabled watch wants nothing, whatever its other flags say. Raw mode is served with the NMEA
// sentences: json true and raw 1 give 1 | 2 = 3.
std::uint32_t WantsOf(const WatchPolicy& p) {
  if (!p.enable) return 0;
  return (p.json ? GpsdPort::kWantsJson : 0u) | (p.nmea || p.raw > 0 ? GpsdPort::kWantsNmea : 0u);
}

}  // namespace

// The prefix is tested first, so a path that begins with "tcp:" is taken as a port. The address
// and port read here only prove the text valid; Start parses `listen` again. "tcp:2000" leaves
// listen as "2000" and path empty.
bool ParseNmeaTarget(std::string_view text, NmeaTarget& out, std::string& error) {
  out = NmeaTarget{};
  if (text.starts_with("tcp:")) {
    out.tcp = true;
    out.listen = std::string(text.substr(4));
    std::string address;
    int port = 0;
    return ParseListen(out.listen, address, port, error, "--nmea tcp:");
  }
  if (text.empty()) {
    error = "--nmea needs a path for the terminal's link, or tcp:[ADDRESS:]PORT";
    return false;
  }
  out.path = std::string(text);
  return true;
}

std::string CheckNmeaTargets(const std::vector<NmeaTarget>& targets) {
  int paths = 0, tcp = 0;
  for (const NmeaTarget& t : targets) ++(t.tcp ? tcp : paths);
  if (paths > 1 || tcp > 1) return "--nmea takes one path and one tcp:[ADDRESS:]PORT at most";
  return {};
}

// A text that cannot be parsed fails even with consent given, and a loopback address passes
// without it.
bool CheckListenConsent(std::string_view listen, bool publicBind, std::string_view option,
                        std::string_view consent, std::string& error) {
  std::string address;
  int port = 0;
  if (!ParseListen(listen, address, port, error, option)) return false;
  if (IsLoopback(address) || publicBind) return true;
  error = std::string(option) + " " + std::string(listen) +
          " would serve other machines, which then see every position; add " +
          std::string(consent) + " to mean it";
  return false;
}

// ---- the gpsd port ----

GpsdPort::GpsdPort(std::string release) : release_(std::move(release)), server_(*this) {}

// The server calls back into this object, so it is stopped while the clients and the mutex still
// exist.
GpsdPort::~GpsdPort() { server_.Stop(); }

bool GpsdPort::Start(const StreamServer::Options& options, std::string& error) {
  return server_.Start(options, error);
}

void GpsdPort::SetDevice(const GpsdDevice& device) {
  const std::lock_guard<std::mutex> lock(mutex_);
  device_ = device;
}

// Either pointer may be null, and the stored report of that kind then stays for later polls. The
// lines are copied out under the lock and sent after it is released, so a poll need not wait for
// the sending.
void GpsdPort::Report(const host::FixReport* fix, const host::SkyReport* sky,
                      std::string_view nmea) {
  std::string tpv, skyLine;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (fix) {
      // Set before any later device answer is built, which then carries the seen flag until
      // SetDevice replaces the device. Sky alone does not set it.
      device_.seenData = true;
      tpv_ = TpvJson(*fix, device_);
      tpv = tpv_ + "\r\n";
    }
    if (sky) {
      sky_ = SkyJson(*sky, device_);
      skyLine = sky_ + "\r\n";
    }
  }
  // gpsd sends the sky of a cycle before its fix.
  if (!skyLine.empty()) server_.Broadcast(kWantsJson, skyLine);
  if (!tpv.empty()) server_.Broadcast(kWantsJson, tpv);
  if (!nmea.empty()) server_.Broadcast(kWantsNmea, nmea);
}

// A new client is greeted with the version and gets no reports until a WATCH request changes its
// wants.
std::string GpsdPort::OnConnect(std::uint64_t client, std::uint32_t& wants) {
  clients_[client] = ClientState{};
  wants = 0;
  return VersionLine(release_);
}

// Errors from cutting the bytes come before all answers, even when the bad request arrived last.
// Without a complete request `wants` keeps its value.
std::string GpsdPort::OnInput(std::uint64_t client, std::string_view bytes, std::uint32_t& wants) {
  ClientState& c = clients_[client];
  std::vector<std::string> errors;
  const std::vector<GpsdRequest> requests = c.cutter.Feed(bytes, errors);
  std::string out;
  for (const std::string& e : errors) out += ErrorLine(e);
  if (requests.empty()) return out;
  const std::string now = NowIso();
  // Held over the whole batch, so its answers share one device and one pair of stored reports.
  const std::lock_guard<std::mutex> lock(mutex_);
  for (const GpsdRequest& r : requests) {
    // Answer may change the policy in place, so a later request in the same piece already sees it.
    // An enabling WATCH followed by a disabling one ends with wants 0.
    out += Answer(r, c.policy, device_, release_, now, tpv_, sky_).lines;
  }
  wants = WantsOf(c.policy);
  return out;
}

void GpsdPort::OnClose(std::uint64_t client) { clients_.erase(client); }

// ---- NMEA ----

NmeaOutput::NmeaOutput() = default;

NmeaOutput::~NmeaOutput() { Stop(); }

bool NmeaOutput::StartPty(const std::string& path, std::string& error) {
  if (!pty_.Open(error)) return false;
  // The link needs the terminal's name, so the terminal opens first and is closed again if linking
  // fails.
  if (!link_.Create(path, pty_.SlaveName(), error)) {
    pty_.Close();
    return false;
  }
  return true;
}

bool NmeaOutput::StartTcp(const StreamServer::Options& options, std::string& error) {
  tcp_ = std::make_unique<StreamServer>(*this);
  if (!tcp_->Start(options, error)) {
    tcp_.reset();
    return false;
  }
  return true;
}

// There is nothing to subscribe to: each client gets bit 1, the one Write broadcasts to.
std::string NmeaOutput::OnConnect(std::uint64_t, std::uint32_t& wants) {
  wants = 1;
  return {};
}

void NmeaOutput::Write(std::string_view sentences) {
  if (pty_.IsOpen() && pty_.ClientConnected()) {
    // What the reader writes (gpsd probes a new device) is read and dropped, so that it never
    // fills the line.
    std::uint8_t drop[512];
    // A full buffer means more may be waiting; 700 bytes take two reads, 512 and then 188.
    while (pty_.Read(drop) == sizeof drop) {
    }
    pty_.Write(
        std::span(reinterpret_cast<const std::uint8_t*>(sentences.data()), sentences.size()));
  }
  if (tcp_) tcp_->Broadcast(1, sentences);
}

void NmeaOutput::Stop() {
  if (tcp_) tcp_->Stop();
  // The link goes before the terminal closes, so the path does not point at a closed device in
  // between.
  link_.Remove();
  pty_.Close();
}

// ---- the whole ----

GnssOutputs::GnssOutputs()
    : tracker_([this](double lat, double lon) { return geoid_.SeparationM(lat, lon); }) {}

GnssOutputs::~GnssOutputs() { Stop(); }

// After a failure the outputs already started keep running until Stop or the destructor ends them.
bool GnssOutputs::Start(const GnssOutputsOptions& o, std::string& error) {
  if (!o.gpsdListen.empty()) {
    if (!CheckListenConsent(o.gpsdListen, o.gpsdPublic, "--gpsd", "--gpsd-public", error)) {
      return false;
    }
    StreamServer::Options so;
    // The result can be ignored because CheckListenConsent has just parsed the same text.
    ParseListen(o.gpsdListen, so.address, so.port, error, "--gpsd");
    gpsd_ = std::make_unique<GpsdPort>(o.release);
    if (!gpsd_->Start(so, error)) {
      error = "--gpsd: " + error;
      gpsd_.reset();
      return false;
    }
    // A colon marks an IPv6 address, which needs brackets before a port: ::1 and 2947 become
    // [::1]:2947.
    where_.push_back(
        "gpsd protocol on " + so.address + ":" + std::to_string(gpsd_->Port()) + " (gpspipe -w " +
        (so.address.find(':') != std::string::npos ? "[" + so.address + "]" : so.address) + ":" +
        std::to_string(gpsd_->Port()) + ")");
  }
  // One NmeaOutput holds one terminal and one server, so a second of either kind is refused before
  // any NMEA output starts.
  if (const std::string problem = CheckNmeaTargets(o.nmea); !problem.empty()) {
    error = problem;
    return false;
  }
  for (const NmeaTarget& t : o.nmea) {
    if (!nmea_) nmea_ = std::make_unique<NmeaOutput>();
    if (t.tcp) {
      if (!CheckListenConsent(t.listen, o.nmeaPublic, "--nmea tcp:", "--nmea-public", error)) {
        return false;
      }
      StreamServer::Options so;
      ParseListen(t.listen, so.address, so.port, error, "--nmea tcp:");
      if (!nmea_->StartTcp(so, error)) {
        error = "--nmea tcp:" + t.listen + ": " + error;
        return false;
      }
      where_.push_back("NMEA 0183 over TCP on " + so.address + ":" +
                       std::to_string(nmea_->TcpPort()));
    } else {
      if (!nmea_->StartPty(t.path, error)) {
        error = "--nmea " + t.path + ": " + error;
        return false;
      }
      where_.push_back("NMEA 0183 on " + t.path + " (" + nmea_->PtyName() + ")");
    }
  }
  return true;
}

std::vector<std::string> GnssOutputs::Where() const { return where_; }

void GnssOutputs::OnReceiver(const std::string& path, std::int32_t sensorType, int bps,
                             double cycleS) {
  device_.path = path;
  device_.driver = sensorType == host::kSensorGarmin ? "Garmin binary" : "SiRF binary";
  device_.bps = bps;
  device_.cycleS = cycleS;
  // A filled activation time is also what makes a POLL answer say active 1.
  device_.activated = NowIso();
  if (gpsd_) gpsd_->SetDevice(device_);
}

void GnssOutputs::OnEvent(const host::HostEvent& e, const host::FormatContext& c) {
  const host::FixTracker::Update u = tracker_.OnEvent(e, c);
  if (!u.fix && !u.sky) return;
  std::string sentences;
  // Sentences are built for a new fix only, with the latest sky known; an update of the sky alone
  // leaves them empty, and Report then sends no NMEA.
  if (u.fix) sentences = FixSentences(tracker_.Fix(), tracker_.Sky());
  if (gpsd_) {
    gpsd_->Report(u.fix ? &tracker_.Fix() : nullptr, u.sky ? &tracker_.Sky() : nullptr, sentences);
  }
  if (nmea_ && u.fix) nmea_->Write(sentences);
}

void GnssOutputs::Stop() {
  if (gpsd_) gpsd_->Stop();
  if (nmea_) nmea_->Stop();
}

}  // namespace kvora::live
