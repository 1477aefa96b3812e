// The control's events read as a navigation report in the units other GNSS programs use: fix
// mode, WGS 84 degrees, heights, speed and course over ground, climb, error estimates, leap
// seconds, and the sky with its dilutions of precision. Each value says where it came from:
// the receiver's own (Garmin's velocity and error estimates, SiRF's HDOP), or worked out here
// from successive fixes or from the satellites' geometry when the events do not carry it.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/events.hpp"

namespace kvora::host {

/// Where a value of the report came from.
enum class Source : std::uint8_t {
  kNone,               ///< not known
  kReceiver,           ///< the receiver sent it (through the event's arguments)
  kSuccessiveFixes,    ///< worked out from this fix and the one before
  kSatelliteGeometry,  ///< worked out from the used satellites' azimuths and elevations
  kTable,              ///< from a table (leap seconds) or a model (geoid) of our own
};
std::string_view SourceName(Source s) noexcept;

/// Fix modes as gpsd and NMEA number them.
inline constexpr int kModeNotSeen = 0;
inline constexpr int kModeNoFix = 1;
inline constexpr int kMode2D = 2;
inline constexpr int kMode3D = 3;

struct FixReport {
  int mode = kModeNotSeen;
  bool differential = false;          ///< Garmin fix types 4 and 5
  double hostSeconds = 0.0;           ///< since the host started
  std::optional<std::int64_t> utc;    ///< file time (100 ns since 1601)
  std::string utcText;                ///< ISO 8601 with milliseconds, "2026-12-20T17:43:12.000Z"
  bool hasPosition = false;           ///< mode 2 or 3
  double latDeg = 0.0, lonDeg = 0.0;  ///< on `datum`
  std::string datum = "WGS 84";
  std::optional<double> altHaeM;    ///< above the ellipsoid
  std::optional<double> geoidSepM;  ///< geoid above the ellipsoid (altHAE - altMSL)
  Source geoidSource = Source::kNone;
  std::optional<double> speedMps, trackDeg, climbMps;
  Source velocitySource = Source::kNone;
  std::optional<double> velNorthMps, velEastMps;
  std::optional<double> ephM, epvM, sepM;  ///< horizontal, vertical, spherical error, metres
  std::optional<int> leapSeconds;          ///< GPS - UTC
  Source leapSource = Source::kNone;
  int satellitesUsed = -1;  ///< -1: not known

  std::optional<double> AltMslM() const {
    if (!altHaeM || !geoidSepM) return std::nullopt;
    return *altHaeM - *geoidSepM;
  }
};

struct Dops {
  std::optional<double> xdop, ydop, vdop, tdop, hdop, pdop, gdop;
  Source hdopSource = Source::kNone;  ///< the others come from the geometry when present
};

/// The xdop ... gdop of satellites seen at these azimuths and elevations (degrees), from the
/// inverse of the normal matrix of their unit vectors and the clock; nothing for fewer than
/// four or a singular geometry.
std::optional<Dops> GeometryDops(const std::vector<std::pair<double, double>>& azElDeg);

struct SatelliteView {
  int prn = 0;
  std::optional<int> azimuthDeg, elevationDeg;
  std::optional<int> signalDbHz;
  bool used = false;
};

struct SkyReport {
  double hostSeconds = 0.0;
  std::optional<std::int64_t> utc;  ///< of the latest fix
  std::string utcText;
  std::vector<SatelliteView> satellites;
  bool usedKnown = false;  ///< Garmin's events say nothing of which satellites are used
  Dops dops;
};

/// The geoid's height above the WGS 84 ellipsoid at a place (degrees), metres; nothing where
/// the model has no value.
using GeoidModel = std::function<std::optional<double>(double latDeg, double lonDeg)>;

/// Follows the events and keeps the latest fix and sky. One per session, on the host's thread.
class FixTracker {
 public:
  struct Update {
    bool fix = false;  ///< Fix() changed: a report of a fix, or a report without one
    bool sky = false;  ///< Sky() changed: a satellite list, or (Garmin) a fix's signals
  };

  explicit FixTracker(GeoidModel geoid = {}) : geoid_(std::move(geoid)) {}

  /// Reads one event.
  Update OnEvent(const HostEvent& e, const FormatContext& c);

  const FixReport& Fix() const noexcept { return fix_; }
  const SkyReport& Sky() const noexcept { return sky_; }
  bool HasFix() const noexcept { return fix_.mode >= kMode2D; }

 private:
  void FromSirf(const HostEvent& e, const FormatContext& c);
  void FromGarmin(const HostEvent& e);
  void Signals(const std::u16string& sn);
  void Derive(const FixReport& before);

  GeoidModel geoid_;
  FixReport fix_;
  SkyReport sky_;
  std::optional<double> receiverHdop_;
  std::u16string lastSignals_;  ///< the SN table of the latest fix
};

/// "3D fix", "2D fix", "no fix", "no report yet".
std::string_view ModeText(int mode) noexcept;

/// The fix's mode and dilutions, each with where it came from: "3D fix, HDOP 1.2 (receiver),
/// PDOP 2.1 VDOP 1.7 (satellite geometry)"; "differential" after the mode where it is one.
std::string QualityText(const FixReport& f, const SkyReport& s);
/// Speed and course over ground and climb, with their source: "1.50 m/s (5.4 km/h), course
/// 60.0 deg, climb +0.02 m/s (successive fixes)"; "not known" without them.
std::string MotionText(const FixReport& f);

}  // namespace kvora::host
