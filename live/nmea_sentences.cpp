// The sentence layouts follow NMEA 0183 version 2.3 (RMC and VTG with the mode indicator).
// Latitude and longitude in degrees and minutes with five decimals of a minute (2 cm), speed in
// knots (and km/h in VTG), heights in metres.
#include "live/nmea_sentences.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "platform/kernel/calendar.hpp"

namespace kvora::live {
namespace {

constexpr double kKnotsPerMps = 3600.0 / 1852.0;
constexpr double kKmhPerMps = 3.6;
/// GSA lists at most twelve satellites; GSV four a sentence, nine sentences at most.
constexpr std::size_t kGsaSlots = 12;
constexpr std::size_t kGsvPerSentence = 4;
constexpr std::size_t kGsvMaxSentences = 9;

std::string Format(const char* fmt, double v) {
  char buf[48];
  std::snprintf(buf, sizeof buf, fmt, v);
  return buf;
}

// An integer with leading zeros to `width` digits.
std::string Padded(int v, int width) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%0*d", width, v);
  return buf;
}

std::string Opt(const char* fmt, const std::optional<double>& v) {
  return v ? Format(fmt, *v) : std::string();
}

// "hhmmss.ss", or empty without a time.
std::string TimeField(const host::FixReport& f) {
  platform::SystemTime t{};
  if (!f.utc || !platform::FileTimeToSystemTime(*f.utc, t)) return {};
  char buf[48];
  std::snprintf(buf, sizeof buf, "%02u%02u%02u.%02u", t.hour, t.minute, t.second,
                t.milliseconds / 10u);
  return buf;
}

// "ddmm.mmmmm,N" or "dddmm.mmmmm,E"; ",," without a position.
std::string Angle(double deg, bool latitude) {
  const char hemi = latitude ? (deg < 0 ? 'S' : 'N') : (deg < 0 ? 'W' : 'E');
  double a = std::fabs(deg);
  int whole = static_cast<int>(a);
  double minutes = (a - whole) * 60.0;
  // Rounded to the field's five decimals, a minute of 59.999996 is the next degree.
  if (std::lround(minutes * 1e5) >= 6'000'000) {
    ++whole;
    minutes = 0.0;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, latitude ? "%02d%08.5f,%c" : "%03d%08.5f,%c", whole, minutes,
                hemi);
  return buf;
}

std::string Position(const host::FixReport& f) {
  if (!f.hasPosition) return ",,,";
  return Angle(f.latDeg, true) + "," + Angle(f.lonDeg, false);
}

// NMEA 2.3 mode indicator: A autonomous, D differential, N not valid.
char ModeIndicator(const host::FixReport& f) {
  if (!f.hasPosition) return 'N';
  return f.differential ? 'D' : 'A';
}

int UsedCount(const host::FixReport& f, const host::SkyReport& s) {
  if (f.satellitesUsed >= 0) return f.satellitesUsed;
  if (!s.usedKnown) return -1;
  return static_cast<int>(
      std::count_if(s.satellites.begin(), s.satellites.end(), [](auto& v) { return v.used; }));
}

}  // namespace

unsigned NmeaChecksum(std::string_view body) noexcept {
  unsigned sum = 0;
  for (const char c : body) sum ^= static_cast<unsigned char>(c);
  return sum;
}

std::string NmeaSentence(std::string_view body) {
  char tail[8];
  std::snprintf(tail, sizeof tail, "*%02X\r\n", NmeaChecksum(body));
  return "$" + std::string(body) + tail;
}

std::string Gga(const host::FixReport& f, const host::SkyReport& s) {
  const int quality = !f.hasPosition ? 0 : f.differential ? 2 : 1;
  const int used = UsedCount(f, s);
  std::string body = "GPGGA," + TimeField(f) + "," + Position(f) + "," + std::to_string(quality) +
                     "," + (used >= 0 ? Padded(used, 2) : std::string()) + "," +
                     Opt("%.1f", s.dops.hdop) + ",";
  // Height above mean sea level and the geoid's separation. Without a geoid the ellipsoid
  // stands for it (separation 0), so that altHAE = altMSL + separation still holds for a reader.
  if (f.hasPosition && f.altHaeM) {
    const double sep = f.geoidSepM.value_or(0.0);
    body += Format("%.1f", *f.altHaeM - sep) + ",M," + Format("%.1f", sep) + ",M,,";
  } else {
    body += ",M,,M,,";
  }
  return NmeaSentence(body);
}

std::string Rmc(const host::FixReport& f) {
  std::string date;
  platform::SystemTime t{};
  if (f.utc && platform::FileTimeToSystemTime(*f.utc, t)) {
    char buf[48];
    std::snprintf(buf, sizeof buf, "%02u%02u%02u", t.day, t.month, t.year % 100u);
    date = buf;
  }
  const bool valid = f.hasPosition;
  std::string body = "GPRMC," + TimeField(f) + "," + (valid ? "A" : "V") + "," + Position(f) + ",";
  body += (valid && f.speedMps ? Format("%.2f", *f.speedMps * kKnotsPerMps) : std::string()) + ",";
  body += (valid ? Opt("%.1f", f.trackDeg) : std::string()) + ",";
  body += date + ",,," + ModeIndicator(f);
  return NmeaSentence(body);
}

std::string Gsa(const host::FixReport& f, const host::SkyReport& s) {
  std::string body = "GPGSA,A," + std::to_string(std::max(f.mode, host::kModeNoFix));
  std::size_t n = 0;
  for (const host::SatelliteView& v : s.satellites) {
    if (!v.used || n == kGsaSlots) continue;
    body += "," + Padded(v.prn, 2);
    ++n;
  }
  for (; n < kGsaSlots; ++n) body += ",";
  body += "," + Opt("%.1f", s.dops.pdop) + "," + Opt("%.1f", s.dops.hdop) + "," +
          Opt("%.1f", s.dops.vdop);
  return NmeaSentence(body);
}

std::string Gsv(const host::SkyReport& s) {
  const std::size_t count = std::min(s.satellites.size(), kGsvPerSentence * kGsvMaxSentences);
  if (count == 0) return NmeaSentence("GPGSV,1,1,00");
  const std::size_t sentences = (count + kGsvPerSentence - 1) / kGsvPerSentence;
  std::string out;
  for (std::size_t k = 0; k < sentences; ++k) {
    char head[80];
    std::snprintf(head, sizeof head, "GPGSV,%zu,%zu,%02zu", sentences, k + 1, count);
    std::string body = head;
    for (std::size_t i = k * kGsvPerSentence; i < std::min(count, (k + 1) * kGsvPerSentence); ++i) {
      const host::SatelliteView& v = s.satellites[i];
      char sat[48];
      std::snprintf(sat, sizeof sat, ",%02d,", v.prn);
      body += sat;
      if (v.elevationDeg) body += Padded(std::clamp(*v.elevationDeg, -90, 90), 2);
      body += ",";
      if (v.azimuthDeg) body += Padded(((*v.azimuthDeg % 360) + 360) % 360, 3);
      body += ",";
      if (v.signalDbHz) body += Padded(std::clamp(*v.signalDbHz, 0, 99), 2);
    }
    out += NmeaSentence(body);
  }
  return out;
}

std::string Vtg(const host::FixReport& f) {
  const bool valid = f.hasPosition && f.speedMps;
  std::string body = "GPVTG," + (f.hasPosition ? Opt("%.1f", f.trackDeg) : std::string()) +
                     ",T,,M," + (valid ? Format("%.2f", *f.speedMps * kKnotsPerMps) : "") + ",N," +
                     (valid ? Format("%.2f", *f.speedMps * kKmhPerMps) : "") + ",K," +
                     ModeIndicator(f);
  return NmeaSentence(body);
}

std::string Zda(const host::FixReport& f) {
  platform::SystemTime t{};
  if (!f.utc || !platform::FileTimeToSystemTime(*f.utc, t)) return NmeaSentence("GPZDA,,,,,,");
  char buf[64];
  std::snprintf(buf, sizeof buf, "GPZDA,%s,%02u,%02u,%04u,00,00", TimeField(f).c_str(), t.day,
                t.month, t.year);
  return NmeaSentence(buf);
}

std::string FixSentences(const host::FixReport& f, const host::SkyReport& s) {
  return Gga(f, s) + Gsa(f, s) + Gsv(s) + Rmc(f) + Vtg(f) + Zda(f);
}

}  // namespace kvora::live
