// The events as a navigation report. SiRF's event carries the position, the time, the count of
// satellites in the fix and message 2's dilution byte (HDOP x 5, which the control doubles);
// Garmin's carries the receiver's velocity, error estimates, fix type, geoid and leap seconds.
// What an event lacks is worked out here, and marked so.
#include "host/fix_report.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <limits>

#include "cli/text_format.hpp"
#include "geodesy/geodesy.hpp"
#include "gps/gps_time.hpp"
#include "platform/kernel/calendar.hpp"

namespace kvora::host {
namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kDegPerRad = 180.0 / kPi;
/// Successive fixes further apart than this say nothing of the speed now.
constexpr double kMaxDerivationGapS = 30.0;
/// Below this speed a course from two fixes is the positions' noise (0.1 m steps at 1 s for
/// latitude and longitude in millionths of a degree), not a heading: none is given.
constexpr double kMinTrackSpeedMps = 0.2;

double Normalised360(double deg) {
  double d = std::fmod(deg, 360.0);
  if (d < 0) d += 360.0;
  return d;
}

std::string IsoMillis(std::int64_t fileTime) {
  platform::SystemTime t{};
  if (!platform::FileTimeToSystemTime(fileTime, t)) return {};
  return cli::Format("%04u-%02u-%02uT%02u:%02u:%02u.%03uZ", t.year, t.month, t.day, t.hour,
                     t.minute, t.second, t.milliseconds);
}

// Gauss-Jordan with partial pivoting; false when singular.
bool Invert4(std::array<std::array<double, 4>, 4>& m) {
  std::array<std::array<double, 8>, 4> a{};
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 4; ++c) a[r][c] = m[r][c];
    a[r][4 + r] = 1.0;
  }
  for (int col = 0; col < 4; ++col) {
    int pivot = col;
    for (int r = col + 1; r < 4; ++r) {
      if (std::fabs(a[r][col]) > std::fabs(a[pivot][col])) pivot = r;
    }
    if (std::fabs(a[pivot][col]) < 1e-12) return false;
    std::swap(a[col], a[pivot]);
    const double p = a[col][col];
    for (double& v : a[col]) v /= p;
    for (int r = 0; r < 4; ++r) {
      if (r == col) continue;
      const double k = a[r][col];
      for (int c = 0; c < 8; ++c) a[r][c] -= k * a[col][c];
    }
  }
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 4; ++c) m[r][c] = a[r][4 + c];
  }
  return true;
}

}  // namespace

std::string_view SourceName(Source s) noexcept {
  switch (s) {
    case Source::kNone:
      return "none";
    case Source::kReceiver:
      return "receiver";
    case Source::kSuccessiveFixes:
      return "successive fixes";
    case Source::kSatelliteGeometry:
      return "satellite geometry";
    case Source::kTable:
      return "model";
  }
  return "none";
}

std::string_view ModeText(int mode) noexcept {
  switch (mode) {
    case kMode3D:
      return "3D fix";
    case kMode2D:
      return "2D fix";
    case kModeNoFix:
      return "no fix";
    default:
      return "no report yet";
  }
}

std::string QualityText(const FixReport& f, const SkyReport& s) {
  std::string out(ModeText(f.mode));
  if (f.differential) out += ", differential";
  char buf[96];
  if (s.dops.hdop) {
    std::snprintf(buf, sizeof buf, ", HDOP %.1f (%s)", *s.dops.hdop,
                  std::string(SourceName(s.dops.hdopSource)).c_str());
    out += buf;
  }
  if (s.dops.pdop && s.dops.vdop) {
    std::snprintf(buf, sizeof buf, ", PDOP %.1f VDOP %.1f (satellite geometry)", *s.dops.pdop,
                  *s.dops.vdop);
    out += buf;
  }
  return out;
}

std::string MotionText(const FixReport& f) {
  if (!f.speedMps) return "not known";
  char buf[160];
  std::string out;
  std::snprintf(buf, sizeof buf, "%.2f m/s (%.1f km/h)", *f.speedMps, *f.speedMps * 3.6);
  out = buf;
  if (f.trackDeg) {
    std::snprintf(buf, sizeof buf, ", course %.1f deg", *f.trackDeg);
    out += buf;
  } else {
    out += ", course -";
  }
  if (f.climbMps) {
    std::snprintf(buf, sizeof buf, ", climb %+.2f m/s", *f.climbMps);
    out += buf;
  }
  return out + " (" + std::string(SourceName(f.velocitySource)) + ")";
}

std::optional<Dops> GeometryDops(const std::vector<std::pair<double, double>>& azElDeg) {
  if (azElDeg.size() < 4) return std::nullopt;
  // Rows: the line of sight in east, north, up, and 1 for the receiver's clock.
  std::array<std::array<double, 4>, 4> n{};
  for (const auto& [az, el] : azElDeg) {
    const double a = az / kDegPerRad, e = el / kDegPerRad;
    const std::array<double, 4> g{std::cos(e) * std::sin(a), std::cos(e) * std::cos(a), std::sin(e),
                                  1.0};
    for (int r = 0; r < 4; ++r) {
      for (int c = 0; c < 4; ++c) n[r][c] += g[r] * g[c];
    }
  }
  if (!Invert4(n)) return std::nullopt;
  for (int i = 0; i < 4; ++i) {
    if (!(n[i][i] > 0.0)) return std::nullopt;
  }
  Dops d;
  d.xdop = std::sqrt(n[0][0]);
  d.ydop = std::sqrt(n[1][1]);
  d.vdop = std::sqrt(n[2][2]);
  d.tdop = std::sqrt(n[3][3]);
  d.hdop = std::sqrt(n[0][0] + n[1][1]);
  d.pdop = std::sqrt(n[0][0] + n[1][1] + n[2][2]);
  d.gdop = std::sqrt(n[0][0] + n[1][1] + n[2][2] + n[3][3]);
  d.hdopSource = Source::kSatelliteGeometry;
  return d;
}

void FixTracker::Signals(const std::u16string& sn) {
  // The signal table is indexed by satellite: 1 + C/N0, or 1 for none.
  auto signalOf = [&sn](int prn) -> std::optional<int> {
    if (prn < 0 || static_cast<std::size_t>(prn) >= sn.size() || sn[prn] <= 1) return std::nullopt;
    return static_cast<int>(sn[prn]) - 1;
  };
  if (sky_.usedKnown) {
    for (SatelliteView& s : sky_.satellites) s.signalDbHz = signalOf(s.prn);
    return;
  }
  // Garmin: no satellite list; those with a signal are the ones it tracks.
  sky_.satellites.clear();
  for (int prn = 0; prn < static_cast<int>(sn.size()); ++prn) {
    if (const auto ss = signalOf(prn)) {
      SatelliteView v;
      v.prn = prn;
      v.signalDbHz = ss;
      sky_.satellites.push_back(v);
    }
  }
}

void FixTracker::FromSirf(const HostEvent& e, const FormatContext& c) {
  const int used = e.Int("NumSat");
  fix_.satellitesUsed = used;
  // The event carries no fix mode: a SiRF receiver holds the altitude with three satellites
  // and has no solution with fewer.
  fix_.mode = used >= 4 ? kMode3D : used == 3 ? kMode2D : kModeNoFix;
  if (fix_.mode >= kMode2D) {
    fix_.hasPosition = true;
    if (c.coordType == 0) {
      double h = 0.0;
      geodesy::EcefToGeodetic(e.Int("X"), e.Int("Y"), e.Int("Z"), fix_.latDeg, fix_.lonDeg, h);
      fix_.altHaeM = h;
      fix_.datum = "WGS 84";  // the ECEF values are never shifted
    } else {
      fix_.latDeg = e.Int("X") / 1e6;
      fix_.lonDeg = e.Int("Y") / 1e6;
      fix_.altHaeM = EllipsoidHeightM(e, c);
      fix_.datum = c.datum;
    }
    if (fix_.mode == kMode2D) fix_.altHaeM.reset();
  }
  const std::int32_t dop = e.Int("PDOP");
  receiverHdop_ = dop > 0 ? std::optional<double>(dop / 10.0) : std::nullopt;
  sky_.dops.hdop = receiverHdop_ ? receiverHdop_ : sky_.dops.hdop;
  if (receiverHdop_) sky_.dops.hdopSource = Source::kReceiver;
  if (fix_.utc) {
    // The table's GPS - UTC at this time (a receiver that sends its own is Garmin).
    const int guess = gps::GpsUtcOffsetSeconds(*fix_.utc);
    fix_.leapSeconds =
        gps::GpsUtcOffsetSeconds(*fix_.utc + static_cast<std::int64_t>(guess) * 10'000'000);
    fix_.leapSource = Source::kTable;
  }
}

void FixTracker::FromGarmin(const HostEvent& e) {
  // Fix types of packet 51: 0 unusable, 1 invalid, 2 2D, 3 3D, 4 2D differential, 5 3D
  // differential.
  const int type = e.Int("Fx") / 100;
  fix_.mode = (type == 3 || type == 5) ? kMode3D : (type == 2 || type == 4) ? kMode2D : kModeNoFix;
  fix_.differential = type == 4 || type == 5;
  if (fix_.mode >= kMode2D) {
    fix_.hasPosition = true;
    fix_.latDeg = e.Int("Lat") / 1e6;
    fix_.lonDeg = e.Int("Lon") / 1e6;
    fix_.datum = "WGS 84";  // Garmin's latitude and longitude are never shifted
    if (fix_.mode == kMode3D) {
      fix_.altHaeM = e.Int("Alt") / 100.0;
      // The packet's "height of the ellipsoid above mean sea level".
      fix_.geoidSepM = -e.Int("MslHght") / 100.0;
      fix_.geoidSource = Source::kReceiver;
    }
    const double east = e.Int("LonVel") / 100.0, north = e.Int("LatVel") / 100.0;
    fix_.velEastMps = east;
    fix_.velNorthMps = north;
    fix_.speedMps = std::hypot(east, north);
    fix_.trackDeg = Normalised360(std::atan2(east, north) * kDegPerRad);
    if (fix_.mode == kMode3D) fix_.climbMps = e.Int("AltVel") / 100.0;
    fix_.velocitySource = Source::kReceiver;
    fix_.sepM = e.Int("Epe") / 100.0;
    fix_.ephM = e.Int("Ehp") / 100.0;
    if (fix_.mode == kMode3D) fix_.epvM = e.Int("Epv") / 100.0;
  }
  fix_.leapSeconds = e.Int("LeapSec") / 100;
  fix_.leapSource = Source::kReceiver;
}

void FixTracker::Derive(const FixReport& before) {
  if (fix_.velocitySource != Source::kNone || !fix_.hasPosition || !before.hasPosition ||
      !fix_.utc || !before.utc || fix_.datum != before.datum) {
    return;
  }
  const double dt = static_cast<double>(*fix_.utc - *before.utc) / 1e7;
  if (!(dt > 0.0) || dt > kMaxDerivationGapS) return;
  const double lat = fix_.latDeg / kDegPerRad;
  double dLon = fix_.lonDeg - before.lonDeg;
  if (dLon > 180.0) dLon -= 360.0;
  if (dLon < -180.0) dLon += 360.0;
  const double f = 1.0 / geodesy::kWgs84InverseFlattening;
  const double north = (fix_.latDeg - before.latDeg) / kDegPerRad *
                       geodesy::MeridianRadius(geodesy::kWgs84A, f, lat);
  const double east =
      dLon / kDegPerRad * geodesy::PrimeVerticalRadius(geodesy::kWgs84A, f, lat) * std::cos(lat);
  fix_.velNorthMps = north / dt;
  fix_.velEastMps = east / dt;
  fix_.speedMps = std::hypot(north, east) / dt;
  if (*fix_.speedMps >= kMinTrackSpeedMps) {
    fix_.trackDeg = Normalised360(std::atan2(east, north) * kDegPerRad);
  }
  if (fix_.altHaeM && before.altHaeM) fix_.climbMps = (*fix_.altHaeM - *before.altHaeM) / dt;
  fix_.velocitySource = Source::kSuccessiveFixes;
}

FixTracker::Update FixTracker::OnEvent(const HostEvent& e, const FormatContext& c) {
  Update u;
  const Report r = e.Classify();
  if (r == Report::kSatellites) {
    const std::u16string& ids = e.String("IDs");
    const std::u16string& used = e.String("Sint");
    const std::u16string& az = e.String("Azim");
    const std::u16string& el = e.String("Elev");
    sky_.satellites.clear();
    sky_.usedKnown = true;
    std::vector<std::pair<double, double>> geometry;
    for (std::size_t i = 0; i < ids.size(); ++i) {
      SatelliteView v;
      v.prn = static_cast<int>(ids[i]);
      // Codes of the list: 0 was sent as 1, negative values in two's complement.
      if (i < az.size()) v.azimuthDeg = static_cast<std::int16_t>(az[i]);
      if (i < el.size()) v.elevationDeg = static_cast<std::int16_t>(el[i]);
      v.used = i < used.size() && used[i] == 1;
      if (v.used && v.azimuthDeg && v.elevationDeg) {
        geometry.emplace_back(*v.azimuthDeg, *v.elevationDeg);
      }
      sky_.satellites.push_back(v);
    }
    Signals(lastSignals_);
    sky_.dops = GeometryDops(geometry).value_or(Dops{});
    if (receiverHdop_) {
      sky_.dops.hdop = receiverHdop_;
      sky_.dops.hdopSource = Source::kReceiver;
    }
    sky_.hostSeconds = e.seconds;
    sky_.utc = fix_.utc;
    sky_.utcText = fix_.utcText;
    u.sky = true;
    return u;
  }
  const FixReport before = fix_;
  fix_ = FixReport{};
  fix_.hostSeconds = e.seconds;
  fix_.mode = kModeNoFix;
  u.fix = true;
  if (r != Report::kFix) return u;
  fix_.utc = FixUtcFileTime(e);
  if (fix_.utc) fix_.utcText = IsoMillis(*fix_.utc);
  if (e.kind == EventKind::kSirf) {
    FromSirf(e, c);
  } else {
    FromGarmin(e);
  }
  if (fix_.hasPosition && fix_.altHaeM && !fix_.geoidSepM && geoid_ && fix_.datum == "WGS 84") {
    fix_.geoidSepM = geoid_(fix_.latDeg, fix_.lonDeg);
    if (fix_.geoidSepM) fix_.geoidSource = Source::kTable;
  }
  Derive(before);
  lastSignals_ = e.String("SN");
  if (e.kind == EventKind::kGarmin) {
    sky_.usedKnown = false;
    Signals(lastSignals_);
    sky_.dops = Dops{};
    sky_.hostSeconds = e.seconds;
    sky_.utc = fix_.utc;
    sky_.utcText = fix_.utcText;
    u.sky = true;
  } else {
    Signals(lastSignals_);
  }
  return u;
}

}  // namespace kvora::host
