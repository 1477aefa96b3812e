// What the live view shows, as plain values: the session document that the host's loop hands to
// the server thread. A snapshot never changes once handed over; the long series are shared in
// frozen chunks so that handing one over costs little however long the session runs.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kvora::live {

struct Satellite {
  int id = 0;
  int azimuthDeg = 0;
  int elevationDeg = 0;
  int snrDbHz = 0;  ///< 0: no signal value
  bool used = false;
  bool placed = true;  ///< azimuth and elevation are known (Garmin sends none)
};

/// One reported fix, or a report without one (no position, the series show a gap).
struct Sample {
  double t = 0;  ///< Unix seconds, UTC
  bool hasPosition = false;
  double eastingM = 0, northingM = 0;
  std::optional<double> pdop;
  std::optional<int> used;
  std::optional<double> meanSnrDbHz;  ///< mean of the satellites with a signal value
  std::optional<double> depthM;
};

struct Feature {
  int counter = 0;
  std::string name;
  double start = 0;  ///< Unix seconds, UTC
  std::optional<double> end;
  bool open = false;
  std::optional<double> eastingM, northingM;  ///< where it started
  std::vector<std::pair<std::string, std::string>> attributes;
};

struct SessionInfo {
  std::string receiver = "SiRF";
  bool echo = false;
  std::string datum = "WGS 84";
  std::int32_t recordIntervalS = 1;
  bool simulated = false;  ///< the receiver is the built-in simulator: nothing here is real
};

struct Status {
  std::optional<double> t;      ///< UTC of the latest fix, Unix seconds
  std::string fix = "waiting";  ///< "fix", "no fix", "no data", "overdue", "waiting"
  std::optional<double> fixAgeS;
  std::optional<double> latDeg, lonDeg, heightM;  ///< geodetic, when the event gives it
  std::optional<std::int32_t> x, y, z;            ///< ECEF metres, when the control sends XYZ
  std::optional<double> utmNorthingM, utmEastingM;
  std::string zone;  ///< "23K"; empty when not known
  std::optional<int> used, inView;
  std::optional<double> pdop;
  /// The fix read as a navigation report: mode (gpsd's 0 to 3), speed and course over ground
  /// and climb with where they came from ("receiver", "successive fixes"), and the dilutions.
  int mode = 0;
  std::optional<double> speedMps, trackDeg, climbMps;
  std::string motionFrom;
  std::optional<double> hdop, vdop, geometryPdop;
  std::string hdopFrom;
  std::string receiver = "waiting for the receiver";
  bool recording = false;
  std::string file;
  std::int64_t bytes = 0;
  std::optional<int> featureCounter;
  std::string featureName;
  std::optional<double> depthM;
  std::optional<double> depthAgeS;  ///< since the sounder last gave a depth
  bool depthStale = false;          ///< older than the host's limit: not the depth now
  /// What a user must not miss: a file that stops taking records, a silent sounder.
  std::vector<std::string> alerts;
};

using SampleChunk = std::vector<Sample>;

struct Snapshot {
  std::uint64_t seq = 0;  ///< the last stream event published with it
  SessionInfo session;
  Status status;
  std::vector<Satellite> sky;
  std::vector<std::shared_ptr<const SampleChunk>> frozen;  ///< full chunks, oldest first
  /// The samples since the last full chunk: shared pieces of it, then the newest few, so that
  /// handing one over copies a few samples, not the last hour's.
  std::vector<std::shared_ptr<const SampleChunk>> pieces;
  SampleChunk tail;
  /// The time of the last thinned sample (Decimated): up to it the series break only where a
  /// sample has no value, not where samples are far apart. None while nothing is thinned.
  std::optional<double> thinnedUntil;
  std::vector<Feature> features;
  bool ended = false;  ///< the host is closing the session
};

/// One message of the event stream: its number, its name and its JSON text, or how to write
/// it: the text is made when a client first reads the event, so that nobody watching costs
/// nothing, and once for all the clients that do.
struct StreamEvent {
  StreamEvent() = default;
  StreamEvent(std::uint64_t n, std::string what, std::string json,
              std::function<std::string()> writer = {})
      : seq(n), name(std::move(what)), data(std::move(json)), write(std::move(writer)) {}

  std::uint64_t seq = 0;
  std::string name;
  std::string data;
  std::function<std::string()> write;  ///< when set, makes `data`

  /// The JSON text, made now when only `write` has it.
  std::string Data() const { return write ? write() : data; }
};

}  // namespace kvora::live
