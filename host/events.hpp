// The control's three events as the host receives them through its sink: decoded from the
// dispatch arguments (which arrive last argument first), classified (a fix, a silent receiver,
// an overdue fix, a satellite list), and written as a line a person reads or as a JSON object
// with the events' own argument names.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/com/interfaces.hpp"

namespace kvora::host {

/// _IComKVORAcEvents, the control's default source interface.
inline constexpr com::IID kEventsIid{
    0x5361F559, 0x0960, 0x4639, {0x88, 0x1F, 0xA5, 0x8E, 0x3F, 0xFF, 0x3A, 0xD5}};

enum class EventKind : std::uint8_t { kComandoB, kGarmin, kSirf };

struct EventDesc {
  EventKind kind;
  com::DISPID id;
  std::string_view name;
  std::span<const std::string_view> args;  ///< in the type library's order
  std::span<const std::uint8_t> isString;  ///< 1 where the argument is a string
};

/// The table for dispatch id 4 (Comando_B), 12 (Garmin) or 13 (Sirf); null for any other.
const EventDesc* FindEventDesc(com::DISPID id) noexcept;
const EventDesc& DescOf(EventKind kind) noexcept;

/// A depth older than this is no longer the depth under the boat: shown as stale.
inline constexpr double kDepthStaleS = 5.0;

/// Receiver status bits of Ping and Status.
inline constexpr std::int32_t kStatusNoData = 8;
inline constexpr std::int32_t kStatusFixOverdue = 4;
inline constexpr std::int32_t kStatusNoClock = 2;
inline constexpr std::int32_t kStatusNoMeasurement = 1;

/// "no data from the receiver", "fix overdue", "no clock status", "no measurement data" for the
/// bits set, in that order; empty for 0.
std::vector<std::string_view> StatusWords(std::int32_t bits);

enum class Report : std::uint8_t {
  kFix,         ///< Sirf or Garmin with a position
  kNoData,      ///< nothing came from the port for about 2.1 s
  kOverdue,     ///< messages came, but no fix for too long
  kSatellites,  ///< Comando_B
};

struct HostEvent {
  EventKind kind = EventKind::kSirf;
  double seconds = 0.0;  ///< since the host started
  /// Argument values in declaration order; a string argument's slot holds 0.
  std::vector<std::int32_t> ints;
  /// String arguments in declaration order, their character codes (a satellite or signal list).
  std::vector<std::u16string> strings;
  /// Arguments that arrived with a type the event does not declare, by name.
  std::vector<std::string> badArguments;
  /// How old the depth it carries (Prof) is, from the control's account of the sounder; set by
  /// the session when a sounder is in use. Stale: older than kDepthStaleS, or no depth yet.
  std::optional<double> depthAgeS;
  bool depthStale = false;

  const EventDesc& Desc() const noexcept { return DescOf(kind); }
  /// An integer argument by name (0 for an unknown name).
  std::int32_t Int(std::string_view name) const noexcept;
  /// A string argument by name (empty for an unknown name).
  const std::u16string& String(std::string_view name) const noexcept;
  Report Classify() const noexcept;
  /// Ping or Status; 0 for Comando_B.
  std::int32_t StatusBits() const noexcept;
};

/// Builds an event from an Invoke of the sink. Nothing for an id that is no event or an
/// argument count that does not match; arguments of a wrong type are listed in badArguments.
std::optional<HostEvent> DecodeEvent(com::DISPID id, const com::DISPPARAMS& params, double seconds);

struct FormatContext {
  std::int32_t coordType = 1;    ///< what TipoCoordComando_A was set to: 0 X, Y, Z; else lat/long
  bool showDepth = false;        ///< an echo sounder is in use
  std::string feature;           ///< the open feature ("2 poste"), empty when none
  double featureSinceS = -1.0;   ///< host seconds when it was started; negative: not known
  std::string datum = "WGS 84";  ///< the datum positions are on: a name, or "custom (...)"
  std::string recording;         ///< "survey.pgl, raw data all the time"; empty: not recording
  /// What a user must not miss (a file that stops taking records, a silent sounder): on the
  /// status screen under the recording, first in the status line.
  std::vector<std::string> alerts;
  /// The simulated devices ("SIMULATED receiver (...)"); empty for a real session. On the
  /// screen's first line, beside the receiver's state.
  std::string simulated;
};

/// The UTM zone the control projected a fix in (its regional meridians, elsewhere the standard
/// zone) and the hemisphere of its false northing.
struct UtmZone {
  int zone = 0;
  bool south = false;
  friend bool operator==(const UtmZone&, const UtmZone&) = default;
};
/// Nothing for a report without a fix.
std::optional<UtmZone> ZoneOfFix(const HostEvent& e, const FormatContext& c);
/// "23 south".
std::string ZoneText(const UtmZone& z);

/// The fix's time in UTC, ISO 8601 ("2026-12-20T17:43:12.00Z"): the SiRF 10-bit week resolved
/// by the clock setting's rule (and its leap seconds), Garmin's days and leap seconds as sent.
/// Empty for a report without a fix or a time that cannot be told.
std::string FixUtc(const HostEvent& e);
/// The same time in 100-ns units since 1601 (the platform's file time); nothing when none.
std::optional<std::int64_t> FixUtcFileTime(const HostEvent& e);

/// The height above the ellipsoid of a fix in metres; nothing when the event could not carry it
/// (beyond about 2147.48 m with latitude and longitude, where the control clamps the value) or
/// the event carries X, Y, Z.
std::optional<double> EllipsoidHeightM(const HostEvent& e, const FormatContext& c);
/// "h 3.20 m above ellipsoid", or "h out of range (beyond 2147.48 m)".
std::string HeightText(const HostEvent& e, const FormatContext& c);

/// The datum's name for Datum's five arguments: a named datum of the table whose integers they
/// are, "WGS 84" when the translation is zero (the control then shifts nothing), else
/// "custom (Dx, Dy, Dz, a, f)".
std::string DatumName(std::int32_t dx, std::int32_t dy, std::int32_t dz, std::int32_t a,
                      std::int32_t f);

/// One line, without the line feed, e.g.
/// "   12.3 s  Sirf       fix -22.870012 -43.159988 h 3.20 m | UTM 7469711.3 N 689264.2 E | ...".
std::string FormatEventLine(const HostEvent& e, const FormatContext& context);

/// {"t": 12.3, "event": "Sirf", "report": "fix", "X": ..., "SN": [..40 codes..], ...}
/// With a context, also the derived values: "utc", "utmZone", "hemisphere", "datum", "heightM"
/// (null when out of range).
nlohmann::ordered_json EventJson(const HostEvent& e, const FormatContext& context = {});
/// EventJson(e).dump() (no context), written straight into text: the live view's stream sends
/// every event, and building the tree was most of its cost.
std::string EventText(const HostEvent& e);

/// Satellite identifier and signal (C/N0 or SNR in dB-Hz) of the strongest entries of an SN
/// string (code = 1 + signal; 1 or 0 means none), strongest first.
struct Signal {
  int satellite;
  int dbHz;
};
std::vector<Signal> StrongestSignals(const std::u16string& sn, std::size_t count);

}  // namespace kvora::host
