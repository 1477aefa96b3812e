// Positions to the programs people already run: a port that speaks gpsd's JSON protocol
// (gpspipe, cgps, Python's gps module, QGIS), and NMEA 0183 on a pseudo-terminal linked at a
// path (gpsd itself, OpenCPN, anything reading a serial NMEA device) and over TCP. An observer
// of the host: the host's thread hands it every event; the servers' threads only accept, read
// requests and finish writes, and never reach the control.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "host/events.hpp"
#include "host/fix_report.hpp"
#include "live/geoid.hpp"
#include "live/gpsd_protocol.hpp"
#include "live/stream_server.hpp"
#include "sim/pty_device.hpp"

namespace kvora::live {

/// Where --nmea sends: "tcp:[ADDRESS:]PORT" or a path for the pseudo-terminal's link.
struct NmeaTarget {
  bool tcp = false;
  std::string path;    ///< the link
  std::string listen;  ///< "[ADDRESS:]PORT"
};
/// False with a sentence for "tcp:" without a port and for an empty path.
bool ParseNmeaTarget(std::string_view text, NmeaTarget& out, std::string& error);

/// Empty, or the sentence for more than one terminal or more than one TCP port.
std::string CheckNmeaTargets(const std::vector<NmeaTarget>& targets);

/// The address a listen text names is loopback, or `publicBind` consents: the live view's rule.
/// False with a sentence that names `option` and `consent` otherwise.
bool CheckListenConsent(std::string_view listen, bool publicBind, std::string_view option,
                        std::string_view consent, std::string& error);

/// The gpsd-protocol port.
class GpsdPort final : public StreamServer::Handler {
 public:
  /// StreamServer wants: which clients get what.
  static constexpr std::uint32_t kWantsJson = 1;
  static constexpr std::uint32_t kWantsNmea = 2;

  explicit GpsdPort(std::string release);
  ~GpsdPort() override;

  /// `options.address`/`port` from "[ADDRESS:]PORT"; the consent is checked by the caller.
  bool Start(const StreamServer::Options& options, std::string& error);
  int Port() const noexcept { return server_.Port(); }
  void Stop() { server_.Stop(); }
  std::size_t ClientCount() const { return server_.ClientCount(); }
  std::size_t DroppedCount() const { return server_.DroppedCount(); }

  /// Host thread: the device the reports name.
  void SetDevice(const GpsdDevice& device);
  /// Host thread: a new fix (TPV to JSON watchers, `nmea` to NMEA watchers) or sky (SKY).
  void Report(const host::FixReport* fix, const host::SkyReport* sky, std::string_view nmea);

 private:
  std::string OnConnect(std::uint64_t client, std::uint32_t& wants) override;
  std::string OnInput(std::uint64_t client, std::string_view bytes, std::uint32_t& wants) override;
  void OnClose(std::uint64_t client) override;

  struct ClientState {
    WatchPolicy policy;
    RequestCutter cutter;
  };
  const std::string release_;
  std::mutex mutex_;  // device_, tpv_, sky_: written by the host's thread, read by the server's
  GpsdDevice device_;
  std::string tpv_, sky_;
  std::unordered_map<std::uint64_t, ClientState> clients_;  // the server's thread only
  StreamServer server_;
};

/// NMEA 0183 out: a pseudo-terminal behind a link and TCP clients.
class NmeaOutput final : public StreamServer::Handler {
 public:
  NmeaOutput();
  ~NmeaOutput() override;

  /// Opens a pseudo-terminal and links `path` to its device (an old link there is replaced,
  /// any other file refused); the link goes again in Stop.
  bool StartPty(const std::string& path, std::string& error);
  bool StartTcp(const StreamServer::Options& options, std::string& error);
  const std::string& PtyName() const noexcept { return pty_.SlaveName(); }
  int TcpPort() const noexcept { return tcp_ ? tcp_->Port() : 0; }

  /// Host thread: the sentences of one fix. Written to the terminal only while a program holds
  /// it open (a terminal nobody reads would hand a later reader stale fixes), never waiting.
  void Write(std::string_view sentences);
  void Stop();

 private:
  std::string OnConnect(std::uint64_t client, std::uint32_t& wants) override;
  std::string OnInput(std::uint64_t, std::string_view, std::uint32_t&) override { return {}; }
  void OnClose(std::uint64_t) override {}

  sim::PtyDevice pty_;
  sim::SymbolicLink link_;
  std::unique_ptr<StreamServer> tcp_;
};

/// What kvora-host attaches: the fix tracker and the outputs asked for.
struct GnssOutputsOptions {
  std::string gpsdListen;  ///< --gpsd; empty: none
  bool gpsdPublic = false;
  std::vector<NmeaTarget> nmea;
  bool nmeaPublic = false;
  std::string release;  ///< the VERSION report's, "kvora-host 1.2.3"
};

class GnssOutputs {
 public:
  GnssOutputs();
  ~GnssOutputs();

  /// Starts every output asked for; false with a sentence at the first that cannot start.
  bool Start(const GnssOutputsOptions& options, std::string& error);
  /// Lines that say where each output is, for the host to print.
  std::vector<std::string> Where() const;
  GpsdPort* Gpsd() noexcept { return gpsd_.get(); }
  NmeaOutput* Nmea() noexcept { return nmea_.get(); }

  /// Host thread: the receiver set up on `path` (its speed, when known, and the report cycle).
  void OnReceiver(const std::string& path, std::int32_t sensorType, int bps, double cycleS);
  /// Host thread: every event, with the host's context.
  void OnEvent(const host::HostEvent& e, const host::FormatContext& c);
  void Stop();

  const host::FixTracker& Tracker() const noexcept { return tracker_; }

 private:
  Egm96Geoid geoid_;
  host::FixTracker tracker_;
  GpsdDevice device_;
  std::unique_ptr<GpsdPort> gpsd_;
  std::unique_ptr<NmeaOutput> nmea_;
  std::vector<std::string> where_;
};

}  // namespace kvora::live
