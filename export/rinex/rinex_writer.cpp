// Fixed columns throughout: every header line is 60 characters of content and a 20-character
// label; numbers are written with the widths and decimals the format gives for each field.
#include "export/rinex/rinex_writer.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <set>

namespace kvora::exporting::rinex {

namespace {

constexpr std::int64_t kTicksPerSecond = 10'000'000;
constexpr std::int64_t kTicksPerDay = 86400 * kTicksPerSecond;
// Days from 1970-01-01 to 1980-01-06, the start of GPS time.
constexpr std::int64_t kGpsEpochDays = 3657;
constexpr int kSatellitesPerLine = 12;
constexpr double kMaxField = 9999999999.999;  // F14.3

void CivilFromDays(std::int64_t z, int& y, int& m, int& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = static_cast<int>(yoe + era * 400 + (m <= 2 ? 1 : 0));
}

// A field of `width` columns: RINEX is printable ASCII, anything else becomes '?'.
std::string Fit(const std::string& s, std::size_t width) {
  std::string out = s.substr(0, width);
  for (char& c : out) {
    if (c < 0x20 || c > 0x7E) c = '?';
  }
  out.resize(width, ' ');
  return out;
}

void Header(std::string& out, const std::string& content, const char* label) {
  out += Fit(content, 60);
  out += Fit(label, 20);
  out += '\n';
}

template <typename... Args>
std::string Format(const char* format, Args... args) {
  char b[160];
  const int n = std::snprintf(b, sizeof b, format, args...);
  return n > 0 ? std::string(b, static_cast<std::size_t>(std::min<int>(n, sizeof b - 1)))
               : std::string();
}

std::string TimeRecord(const GpsTime& t) {
  const Calendar c = CalendarOf(t);
  return Format("%6d%6d%6d%6d%6d%13.7f     GPS", c.year, c.month, c.day, c.hour, c.minute,
                static_cast<double>(c.secondsE7) / kTicksPerSecond);
}

std::string EpochTime(const Calendar& c, Version v) {
  const double s = static_cast<double>(c.secondsE7) / kTicksPerSecond;
  if (v == Version::k211) {
    return Format(" %02d %2d %2d %2d %2d%11.7f", c.year % 100, c.month, c.day, c.hour, c.minute, s);
  }
  return Format("> %04d %02d %02d %02d %02d%11.7f", c.year, c.month, c.day, c.hour, c.minute, s);
}

// Signal strength indicator 1 to 9 from the carrier-to-noise density.
char Strength(const std::optional<double>& snr) {
  if (!snr) return ' ';
  const int v = std::clamp(static_cast<int>(*snr / 6.0), 1, 9);
  return static_cast<char>('0' + v);
}

void Field(std::string& line, const std::optional<double>& v, bool lli, char ssi) {
  if (!v || !std::isfinite(*v) || std::fabs(*v) > kMaxField) {
    line.append(16, ' ');
    return;
  }
  line += Format("%14.3f", *v);
  line += lli ? '1' : ' ';
  line += ssi;
}

void TrimRight(std::string& s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
}

void ObservationFields(std::string& line, const Observation& o) {
  const char ssi = Strength(o.snr);
  Field(line, o.code, false, ssi);
  Field(line, o.phase, o.lossOfLock && o.phase.has_value(), ssi);
  Field(line, o.doppler, false, ' ');
  Field(line, o.snr, false, ' ');
}

std::string Satellite(int prn) { return Format("G%02d", prn); }

void WriteEpoch(std::string& out, const ObsEpoch& e, Version v) {
  const Calendar cal = CalendarOf(e.time);
  const int n = static_cast<int>(e.obs.size());
  std::string line = EpochTime(cal, v) + Format("  %1d%3d", 0, n);
  if (v == Version::k211) {
    for (int i = 0; i < std::min(n, kSatellitesPerLine); ++i) {
      line += Satellite(e.obs[static_cast<std::size_t>(i)].prn);
    }
    if (e.clockOffsetS) {
      line.resize(68, ' ');
      line += Format("%12.9f", *e.clockOffsetS);
    }
    out += line + '\n';
    for (int i = kSatellitesPerLine; i < n; i += kSatellitesPerLine) {
      std::string more(32, ' ');
      for (int j = i; j < std::min(n, i + kSatellitesPerLine); ++j) {
        more += Satellite(e.obs[static_cast<std::size_t>(j)].prn);
      }
      out += more + '\n';
    }
    for (const Observation& o : e.obs) {
      std::string l;
      ObservationFields(l, o);
      TrimRight(l);
      out += l + '\n';
    }
    return;
  }
  if (e.clockOffsetS) line += "      " + Format("%15.12f", *e.clockOffsetS);
  out += line + '\n';
  for (const Observation& o : e.obs) {
    std::string l = Satellite(o.prn);
    ObservationFields(l, o);
    TrimRight(l);
    out += l + '\n';
  }
}

// An event record: the flag, then `lines` header records (no satellites).
void WriteEvent(std::string& out, const std::optional<GpsTime>& at, int flag,
                const std::vector<std::string>& lines, Version v) {
  std::string head;
  if (at) {
    head = EpochTime(CalendarOf(*at), v);
  } else {
    head = v == Version::k211 ? std::string(26, ' ') : std::string(">") + std::string(28, ' ');
  }
  out += head + Format("  %1d%3d", flag, static_cast<int>(lines.size())) + '\n';
  for (const std::string& l : lines) out += l;
}

std::string HeaderLine(const std::string& content, const char* label) {
  std::string s;
  Header(s, content, label);
  return s;
}

std::string Comment(const std::string& text) { return HeaderLine(text, "COMMENT"); }

std::string AntennaDelta(double h) { return Format("%14.4f%14.4f%14.4f", h, 0.0, 0.0); }

}  // namespace

Calendar CalendarOf(const GpsTime& t) noexcept {
  const std::int64_t ticks = std::llround(t.tow * kTicksPerSecond);
  const std::int64_t days = std::int64_t{t.week} * 7 + ticks / kTicksPerDay;
  std::int64_t ofDay = ticks % kTicksPerDay;
  Calendar c;
  CivilFromDays(days + kGpsEpochDays, c.year, c.month, c.day);
  c.hour = static_cast<int>(ofDay / (3600 * kTicksPerSecond));
  ofDay %= 3600 * kTicksPerSecond;
  c.minute = static_cast<int>(ofDay / (60 * kTicksPerSecond));
  c.secondsE7 = ofDay % (60 * kTicksPerSecond);
  return c;
}

std::string ReceiverType(const Conversion& c) {
  return c.family == Family::kSirf ? "SIRF BINARY" : "GARMIN BINARY";
}

std::string ReceiverVersion(const Conversion& c) {
  if (c.family == Family::kSirf) {
    return c.halvesExchanged ? "MID28 HALVES SWAPPED" : "MID28 BIG-ENDIAN";
  }
  return c.phaseSign > 0 ? "PKT52 PHASE +" : c.phaseSign < 0 ? "PKT52 PHASE -" : "PKT52 NO PHASE";
}

bool IgsAntennaType(const std::string& text, std::string& out, std::string& error) {
  // "TYPE RADOME" as the IGS table writes it; type names hold no blanks.
  std::string type = text, radome = "NONE";
  if (const std::size_t space = text.find_last_of(' '); space != std::string::npos) {
    const std::size_t end = text.find_last_not_of(' ', space);
    type = end == std::string::npos ? std::string() : text.substr(0, end + 1);
    radome = text.substr(space + 1);
  }
  const auto valid = [](const std::string& v) {
    return std::all_of(v.begin(), v.end(),
                       [](char c) { return c >= 0x20 && c <= 0x7E && !(c >= 'a' && c <= 'z'); });
  };
  if (type.empty() || type.size() > 16 || radome.size() != 4 || !valid(type) || !valid(radome)) {
    error = "--antenna-type " + text +
            ": an antenna type in IGS notation is up to 16 capitals, digits and punctuation, then "
            "the four-letter radome (as \"TRM41249.00 NONE\"; NONE when left out)";
    return false;
  }
  type.resize(16, ' ');
  out = type + radome;
  return true;
}

std::string WriteObservationFile(const Conversion& c, const WriteOptions& o) {
  const Version v = o.version;
  std::string out;
  out.reserve(256 + c.epochs.size() * (40 + 12 * 70));
  if (v == Version::k211) {
    Header(out, "     2.11           OBSERVATION DATA    G (GPS)", "RINEX VERSION / TYPE");
  } else {
    Header(out, "     3.04           OBSERVATION DATA    G", "RINEX VERSION / TYPE");
  }
  Header(out, Fit(o.program, 20) + Fit("kvora", 20) + o.runDate, "PGM / RUN BY / DATE");
  if (!o.sourceName.empty()) out += Comment("FROM " + o.sourceName);
  out += Comment(c.clock == ClockMode::kCorrected
                     ? "RECEIVER CLOCK BIAS REMOVED FROM EPOCHS, CODE AND PHASE"
                     : "EPOCHS ON THE RECEIVER CLOCK; BIAS IN THE EPOCH LINES");
  if (c.family == Family::kGarmin && c.phaseSign == 0) {
    out += Comment("L1 LEFT BLANK: THE PHASE SIGN COULD NOT BE TOLD");
  }
  if (c.family == Family::kGarmin) out += Comment("D1 BLANK: THE RECEIVER SENDS NO DOPPLER");
  Header(out, o.marker.empty() ? "UNKNOWN" : o.marker, "MARKER NAME");
  if (v == Version::k304) Header(out, "NON_GEODETIC", "MARKER TYPE");
  const auto orUnknown = [](const std::string& v) { return v.empty() ? "UNKNOWN" : v; };
  Header(out, Fit(orUnknown(o.observer), 20) + orUnknown(o.agency), "OBSERVER / AGENCY");
  Header(out, Fit("UNKNOWN", 20) + Fit(ReceiverType(c), 20) + ReceiverVersion(c),
         "REC # / TYPE / VERS");
  Header(out, Fit(orUnknown(o.antennaNumber), 20) + orUnknown(o.antennaType), "ANT # / TYPE");
  const std::array<double, 3> xyz = c.approxPosition.value_or(std::array<double, 3>{0, 0, 0});
  Header(out, Format("%14.4f%14.4f%14.4f", xyz[0], xyz[1], xyz[2]), "APPROX POSITION XYZ");
  Header(out, AntennaDelta(c.antennaHeightM), "ANTENNA: DELTA H/E/N");
  if (v == Version::k211) {
    Header(out, "     1     0", "WAVELENGTH FACT L1/2");
    Header(out, "     4    C1    L1    D1    S1", "# / TYPES OF OBSERV");
  } else {
    Header(out, "G    4 C1C L1C D1C S1C", "SYS / # / OBS TYPES");
    Header(out, "DBHZ", "SIGNAL STRENGTH UNIT");
  }
  Header(out, Format("%10.3f", o.interval), "INTERVAL");
  if (!c.epochs.empty()) {
    Header(out, TimeRecord(c.epochs.front().time), "TIME OF FIRST OBS");
    Header(out, TimeRecord(c.epochs.back().time), "TIME OF LAST OBS");
  }
  Header(out, Format("%6d", c.clock == ClockMode::kCorrected ? 1 : 0), "RCV CLOCK OFFS APPL");
  if (v == Version::k304) {
    Header(out, "G L1C  0.00000", "SYS / PHASE SHIFT");
    // Required of every 3.04 file; a GPS-only file lists no GLONASS slot and no biases.
    Header(out, "  0", "GLONASS SLOT / FRQ #");
    Header(out, " C1C    0.000 C1P    0.000 C2C    0.000 C2P    0.000", "GLONASS COD/PHS/BIS");
  }

  std::map<int, std::array<int, 4>> counts;
  for (const ObsEpoch& e : c.epochs) {
    for (const Observation& ob : e.obs) {
      auto& n = counts[ob.prn];
      n[0] += std::fabs(ob.code) <= kMaxField ? 1 : 0;
      n[1] += ob.phase && std::fabs(*ob.phase) <= kMaxField ? 1 : 0;
      n[2] += ob.doppler && std::fabs(*ob.doppler) <= kMaxField ? 1 : 0;
      n[3] += ob.snr ? 1 : 0;
    }
  }
  Header(out, Format("%6d", static_cast<int>(counts.size())), "# OF SATELLITES");
  for (const auto& [prn, n] : counts) {
    Header(out, "   " + Satellite(prn) + Format("%6d%6d%6d%6d", n[0], n[1], n[2], n[3]),
           "PRN / # OF OBS");
  }
  Header(out, "", "END OF HEADER");

  std::size_t nextEvent = 0;
  auto events = [&](std::size_t before) {
    while (nextEvent < c.events.size() && c.events[nextEvent].beforeEpoch <= before) {
      const SiteEvent& ev = c.events[nextEvent++];
      std::optional<GpsTime> at;
      if (ev.atPreviousEpoch && before > 0 && before <= c.epochs.size()) {
        at = c.epochs[before - 1].time;
      } else if (before < c.epochs.size()) {
        at = c.epochs[before].time;
      } else if (!c.epochs.empty()) {
        at = c.epochs.back().time;
      }
      std::vector<std::string> lines;
      switch (ev.kind) {
        case EventKind::kOccupation:
          lines.push_back(HeaderLine(ev.name.empty() ? "UNNAMED" : ev.name, "MARKER NAME"));
          lines.push_back(HeaderLine(AntennaDelta(ev.antennaHeightM), "ANTENNA: DELTA H/E/N"));
          for (const std::string& t : ev.comments) lines.push_back(Comment(t));
          WriteEvent(out, at, 3, lines, v);
          break;
        case EventKind::kMoving:
          // No records follow: readers take records after flag 2 for satellites. What goes
          // with it (the antenna height from here, comments) is a flag 4 of its own.
          WriteEvent(out, at, 2, lines, v);
          [[fallthrough]];
        case EventKind::kComment:
          if (ev.antennaFromHereM) {
            lines.push_back(HeaderLine(AntennaDelta(*ev.antennaFromHereM), "ANTENNA: DELTA H/E/N"));
          }
          for (const std::string& t : ev.comments) lines.push_back(Comment(t));
          if (!lines.empty()) WriteEvent(out, at, 4, lines, v);
          break;
      }
    }
  };
  for (std::size_t i = 0; i < c.epochs.size(); ++i) {
    events(i);
    WriteEpoch(out, c.epochs[i], v);
  }
  events(c.epochs.size());
  return out;
}

}  // namespace kvora::exporting::rinex
