// gpsd's JSON protocol, the parts a client of one receiver needs: the requests a client sends
// (?VERSION; ?WATCH={...}; ?POLL; ?DEVICES; ?DEVICE;) cut from its byte stream, each
// client's watch policy, and the reports (VERSION, DEVICES, DEVICE, WATCH, TPV, SKY, POLL,
// ERROR), one JSON object a line ending in CR LF as gpsd sends them. No sockets here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/fix_report.hpp"

namespace kvora::live {

/// gpsd's default port.
inline constexpr int kGpsdPort = 2947;
/// The protocol revision whose reports we send (gpsd 3.22's).
inline constexpr int kGpsdProtoMajor = 3;
inline constexpr int kGpsdProtoMinor = 14;
/// A client's unfinished request is kept up to this size; gpsd's own limit is 80 characters a
/// line, and a WATCH object with every member fits well inside.
inline constexpr std::size_t kMaxRequestBytes = 1024;

/// The one device the port reports.
struct GpsdDevice {
  std::string path;       ///< the receiver's port, e.g. "/dev/ttyUSB0"
  std::string driver;     ///< "SiRF binary", "Garmin binary"
  int bps = 0;            ///< 0: not told
  std::string activated;  ///< ISO 8601 time the receiver was set up; empty: not active
  double cycleS = 1.0;    ///< seconds between reports (the recording interval)
  bool seenData = false;  ///< a report has come from it
};

/// A client's watch policy, as ?WATCH sets it.
struct WatchPolicy {
  bool enable = false;
  bool json = false;
  bool nmea = false;
  int raw = 0;
  bool scaled = false;
  bool timing = false;
  bool split24 = false;
  bool pps = false;
  std::string device;  ///< empty: every device
};

/// One request cut from the stream.
struct GpsdRequest {
  std::string command;                  ///< "WATCH", "POLL", ...
  std::optional<std::string> argument;  ///< the JSON object after '=', as sent
};

/// Cuts requests from a client's bytes as they come, in any pieces: "?NAME;" or "?NAME" before
/// a line end, and "?NAME={...}" with or without ';'. Bytes that are no request become an error
/// sentence, and the cutter goes on after the next line end.
class RequestCutter {
 public:
  /// Appends `bytes` and returns the requests completed, and in `errors` the sentences for
  /// what could not be read.
  std::vector<GpsdRequest> Feed(std::string_view bytes, std::vector<std::string>& errors);

 private:
  std::string pending_;
  bool skipLine_ = false;
};

/// What one request makes the port do: the lines to send back, and the policy after it.
struct GpsdAnswer {
  std::string lines;
  bool policyChanged = false;
};

/// Report builders. `device` names the report's device; `f` and `s` the latest fix and sky.
std::string VersionLine(std::string_view release);
std::string DeviceJson(const GpsdDevice& device);
std::string DevicesLine(const GpsdDevice& device);
std::string WatchLine(const WatchPolicy& p);
std::string ErrorLine(std::string_view message);
/// A TPV report; a report with mode 0 (nothing seen yet) carries class, device and mode only.
std::string TpvJson(const host::FixReport& f, const GpsdDevice& device);
std::string SkyJson(const host::SkyReport& s, const GpsdDevice& device);
/// `nowIso`: the time of the answer. `tpv`/`sky`: the latest reports' JSON, empty for none.
std::string PollLine(std::string_view nowIso, const GpsdDevice& device, std::string_view tpv,
                     std::string_view sky);

/// Runs one request against a client's policy. `tpv` and `sky` as for PollLine.
GpsdAnswer Answer(const GpsdRequest& r, WatchPolicy& policy, const GpsdDevice& device,
                  std::string_view release, std::string_view nowIso, std::string_view tpv,
                  std::string_view sky);

}  // namespace kvora::live
