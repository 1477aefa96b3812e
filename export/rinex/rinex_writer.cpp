// Fixed columns throughout: every header line is 60 characters of content and a 20-character
// label; numbers are written with the widths and decimals the format gives for each field.
// Epochs are formatted with std::to_chars (exact, as printf's %f is) straight into one reused
// buffer; the header, written once, keeps printf.
#include "export/rinex/rinex_writer.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

namespace kvora::exporting::rinex {

namespace {

// Times are counted in whole ticks of 1e-7 s, the last of the seven decimals written for seconds,
// so the only rounding is the one in CalendarOf.
constexpr std::int64_t kTicksPerSecond = 10'000'000;
constexpr std::int64_t kTicksPerDay = 86400 * kTicksPerSecond;
// Days from 1970-01-01 to 1980-01-06, the start of GPS time.
constexpr std::int64_t kGpsEpochDays = 3657;
// More satellites than this go to continuation lines in a 2.11 epoch; 3.04 names each on its own
// line and has no such limit.
constexpr int kSatellitesPerLine = 12;
// Ten digits, the point and three decimals fill the 14 columns. Field and HeaderCounts::OnEpoch
// must share this limit, or the header would count values that were left blank.
constexpr double kMaxField = 9999999999.999;  // F14.3
// The buffer goes out when it holds this much: a few dozen epochs.
constexpr std::size_t kFlushBytes = 60 * 1024;
// printf wrote at most this many characters of one number (a 160-byte buffer).
constexpr std::size_t kFormatLimit = 159;

// Works in years that begin on 1 March, so a leap day is the last day of its year and the month
// lengths follow one formula. For z = 3657: shifted 723125, era 4, doe 138737, yoe 379, doy 311,
// mp 10, which gives 1980-01-06.
void CivilFromDays(std::int64_t z, int& y, int& m, int& d) {
  z += 719468;
  // Division truncates toward zero, so a negative z is moved down first to land in the era below
  // and keep doe within 0 to 146096.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  // Taking out the leap days passed so far lets the division by 365 give the year of the era, 0 to
  // 399.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March as 0; 153 is the number of days in each run of five months from March.
  const std::int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // January and February close the March-based year, so they belong to the next calendar year.
  y = static_cast<int>(yoe + era * 400 + (m <= 2 ? 1 : 0));
}

// A field of `width` columns: RINEX is printable ASCII, anything else becomes '?'.
std::string Fit(const std::string& s, std::size_t width) {
  std::string out = s.substr(0, width);
  for (char& c : out) {
    // Works whether char is signed or not: a byte above 0x7F is either negative or larger than
    // 0x7E. A multi-byte character becomes one '?' for each byte.
    if (c < 0x20 || c > 0x7E) c = '?';
  }
  out.resize(width, ' ');
  return out;
}

// Content over 60 characters is cut without notice, so the label starts in column 61 whatever the
// text. A marker of 70 characters loses its last 10.
void Label(std::string& out, const std::string& content, const char* label) {
  out += Fit(content, 60);
  out += Fit(label, 20);
  out += '\n';
}

template <typename... Args>
std::string Format(const char* format, Args... args) {
  char b[160];
  // snprintf returns the length the whole text would have had, so n is capped at what b really
  // holds. A formatting error gives an empty string.
  const int n = std::snprintf(b, sizeof b, format, args...);
  return n > 0 ? std::string(b, static_cast<std::size_t>(std::min<int>(n, sizeof b - 1)))
               : std::string();
}

std::string TimeRecord(const GpsTime& t) {
  const Calendar c = CalendarOf(t);
  return Format("%6d%6d%6d%6d%6d%13.7f     GPS", c.year, c.month, c.day, c.hour, c.minute,
                static_cast<double>(c.secondsE7) / kTicksPerSecond);
}

// `v` in `width` columns with `decimals` places, as printf's %W.Df.
void Fixed(std::string& out, double v, int decimals, std::size_t width) {
  // Holds any number of up to 64 characters; to_chars reports an error for a longer one, which
  // then takes the branch below.
  char b[64];
  const auto r = std::to_chars(b, b + sizeof b, v, std::chars_format::fixed, decimals);
  if (r.ec != std::errc()) {
    // Longer than any field of an epoch: printf's text, cut where it always was.
    char big[400];
    const int n = std::snprintf(big, sizeof big, "%*.*f", static_cast<int>(width), decimals, v);
    out.append(big, std::min<std::size_t>(n > 0 ? static_cast<std::size_t>(n) : 0, kFormatLimit));
    return;
  }
  const auto n = static_cast<std::size_t>(r.ptr - b);
  // Aligned right. A number wider than the field is written whole and shifts what follows, so
  // callers keep values in range.
  if (n < width) out.append(width - n, ' ');
  out.append(b, n);
}

// `v` in `width` columns, as printf's %Wd, or %0Wd with `pad` '0'.
void Int(std::string& out, long long v, std::size_t width, char pad = ' ') {
  char b[24];
  char* p = b;
  // The sign goes before the zeros and uses one column: -5 in width 3 is "-05". With blank padding
  // to_chars writes the sign itself, next to the digits.
  if (v < 0 && pad == '0') {
    out += '-';
    v = -v;
    width = width > 0 ? width - 1 : 0;
  }
  p = std::to_chars(p, b + sizeof b, v).ptr;
  const auto n = static_cast<std::size_t>(p - b);
  if (n < width) out.append(width - n, pad);
  out.append(b, n);
}

// Takes 26 columns in 2.11 (" 80  1  6  0  0  0.0000000") and 29 in 3.04 ("> 1980 01 06 00 00
// 0.0000000"). Event writes the same number of blanks for a missing time, so change both together.
void EpochTime(std::string& out, const Calendar& c, Version v) {
  const double s = static_cast<double>(c.secondsE7) / kTicksPerSecond;
  if (v == Version::k211) {
    out += ' ';
    Int(out, c.year % 100, 2, '0');
    for (const int f : {c.month, c.day, c.hour, c.minute}) {
      out += ' ';
      Int(out, f, 2);
    }
  } else {
    out += "> ";
    Int(out, c.year, 4, '0');
    for (const int f : {c.month, c.day, c.hour, c.minute}) {
      out += ' ';
      Int(out, f, 2, '0');
    }
  }
  Fixed(out, s, 7, 11);
}

// "  F NNN": the epoch flag and the count that follows it.
void FlagAndCount(std::string& out, int flag, int n) {
  // Six columns with the flag and count, which ends a 2.11 epoch's fixed part at column 32 and a
  // 3.04 one's at column 35.
  out += "  ";
  Int(out, flag, 1);
  Int(out, n, 3);
}

// Signal strength indicator 1 to 9 from the carrier-to-noise density.
char Strength(const std::optional<double>& snr) {
  if (!snr) return ' ';
  // Steps of 6, truncated: 45 gives 7, while 3 gives 0 and is raised to 1, and 60 gives 10 and is
  // lowered to 9.
  const int v = std::clamp(static_cast<int>(*snr / 6.0), 1, 9);
  return static_cast<char>('0' + v);
}

// Takes 16 columns whatever the value: 14 for the number, one for loss of lock, one for strength.
// A missing, non-finite or oversized value blanks all 16, flags included, so the next observation
// keeps its place.
void Field(std::string& out, const std::optional<double>& v, bool lli, char ssi) {
  if (!v || !std::isfinite(*v) || std::fabs(*v) > kMaxField) {
    out.append(16, ' ');
    return;
  }
  Fixed(out, *v, 3, 14);
  out += lli ? '1' : ' ';
  out += ssi;
}

void Satellite(std::string& out, int prn) {
  out += 'G';
  Int(out, prn, 2, '0');
}

std::string Satellite(int prn) {
  std::string s;
  Satellite(s, prn);
  return s;
}

// One satellite's line: trailing blanks are not written.
void ObservationLine(std::string& out, const Observation& o, Version v) {
  // Marks where this line begins, so trimming blanks cannot reach into earlier lines of the shared
  // buffer.
  const std::size_t start = out.size();
  // A 2.11 line carries no satellite name; readers match it by its position in the list on the
  // epoch line.
  if (v == Version::k304) Satellite(out, o.prn);
  const char ssi = Strength(o.snr);
  Field(out, o.code, false, ssi);
  Field(out, o.phase, o.lossOfLock && o.phase.has_value(), ssi);
  Field(out, o.doppler, false, ' ');
  Field(out, o.snr, false, ' ');
  while (out.size() > start && out.back() == ' ') out.pop_back();
  out += '\n';
}

std::string HeaderLine(const std::string& content, const char* label) {
  std::string s;
  Label(s, content, label);
  return s;
}

std::string Comment(const std::string& text) { return HeaderLine(text, "COMMENT"); }

std::string AntennaDelta(double h) { return Format("%14.4f%14.4f%14.4f", h, 0.0, 0.0); }

// Keeps a reference, so the string must outlive it. Write reports success each time.
class StringOut final : public TextOut {
 public:
  explicit StringOut(std::string& text) : text_(text) {}
  bool Write(std::string_view text) override {
    text_ += text;
    return true;
  }

 private:
  std::string& text_;
};

}  // namespace

Calendar CalendarOf(const GpsTime& t) noexcept {
  // Rounding comes before the split into fields, so a carry runs through all of them: 59.99999996
  // s becomes 600000000 ticks, written as minute 1 and second 0, never as 60.0000000.
  const std::int64_t ticks = std::llround(t.tow * kTicksPerSecond);
  // A time of week that reaches 604800 s counts as seven days and so moves into the next week.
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

// The phase sign 0 goes with the comment in Header that L1 is left blank.
std::string ReceiverVersion(const Conversion& c) {
  if (c.family == Family::kSirf) {
    return c.halvesExchanged ? "MID28 HALVES SWAPPED" : "MID28 BIG-ENDIAN";
  }
  return c.phaseSign > 0 ? "PKT52 PHASE +" : c.phaseSign < 0 ? "PKT52 PHASE -" : "PKT52 NO PHASE";
}

// Epochs must come in time order, since first and last are simply the first and latest seen. An
// epoch without observations still moves them, and a satellite is listed even when all its counts
// stay 0.
void HeaderCounts::OnEpoch(const ObsEpoch& e) {
  if (!first_) first_ = e.time;
  last_ = e.time;
  for (const Observation& ob : e.obs) {
    auto& n = counts_[ob.prn];
    // A NaN fails this comparison, so it goes uncounted, just as Field leaves it blank.
    n[0] += std::fabs(ob.code) <= kMaxField ? 1 : 0;
    n[1] += ob.phase && std::fabs(*ob.phase) <= kMaxField ? 1 : 0;
    n[2] += ob.doppler && std::fabs(*ob.doppler) <= kMaxField ? 1 : 0;
    n[3] += ob.snr ? 1 : 0;
  }
}

ObservationWriter::ObservationWriter(TextOut& out, Version version) : out_(out), version_(version) {
  // The size is checked only after a whole epoch or event has been added, so the buffer runs past
  // the limit; the extra room is meant to take that without reallocating.
  buffer_.reserve(kFlushBytes + 8192);
}

// Call it once, before any event or epoch, with counts from a complete earlier pass: the totals
// and the last epoch stand ahead of the data they describe.
void ObservationWriter::Header(const Conversion& c, const HeaderCounts& counts,
                               const WriteOptions& o) {
  std::string& out = buffer_;
  // Epochs and events use the version given to the constructor, so the two must be equal or the
  // header would announce another layout than the one that follows.
  const Version v = o.version;
  if (v == Version::k211) {
    Label(out, "     2.11           OBSERVATION DATA    G (GPS)", "RINEX VERSION / TYPE");
  } else {
    Label(out, "     3.04           OBSERVATION DATA    G", "RINEX VERSION / TYPE");
  }
  Label(out, Fit(o.program, 20) + Fit("kvora", 20) + o.runDate, "PGM / RUN BY / DATE");
  if (!o.sourceName.empty()) out += Comment("FROM " + o.sourceName);
  out += Comment(c.clock == ClockMode::kCorrected
                     ? "RECEIVER CLOCK BIAS REMOVED FROM EPOCHS, CODE AND PHASE"
                     : "EPOCHS ON THE RECEIVER CLOCK; BIAS IN THE EPOCH LINES");
  if (c.family == Family::kGarmin && c.phaseSign == 0) {
    out += Comment("L1 LEFT BLANK: THE PHASE SIGN COULD NOT BE TOLD");
  }
  if (c.family == Family::kGarmin) out += Comment("D1 BLANK: THE RECEIVER SENDS NO DOPPLER");
  Label(out, o.marker.empty() ? "UNKNOWN" : o.marker, "MARKER NAME");
  if (v == Version::k304) Label(out, "NON_GEODETIC", "MARKER TYPE");
  Label(out, Fit("UNKNOWN", 20) + "UNKNOWN", "OBSERVER / AGENCY");
  Label(out, Fit("UNKNOWN", 20) + Fit(ReceiverType(c), 20) + ReceiverVersion(c),
        "REC # / TYPE / VERS");
  Label(out, Fit("UNKNOWN", 20) + "UNKNOWN", "ANT # / TYPE");
  // An unknown position is written as three zeros.
  const std::array<double, 3> xyz = c.approxPosition.value_or(std::array<double, 3>{0, 0, 0});
  Label(out, Format("%14.4f%14.4f%14.4f", xyz[0], xyz[1], xyz[2]), "APPROX POSITION XYZ");
  Label(out, AntennaDelta(c.antennaHeightM), "ANTENNA: DELTA H/E/N");
  // The order of the types must match the order of the Field calls in ObservationLine.
  if (v == Version::k211) {
    Label(out, "     1     0", "WAVELENGTH FACT L1/2");
    Label(out, "     4    C1    L1    D1    S1", "# / TYPES OF OBSERV");
  } else {
    Label(out, "G    4 C1C L1C D1C S1C", "SYS / # / OBS TYPES");
    Label(out, "DBHZ", "SIGNAL STRENGTH UNIT");
  }
  Label(out, Format("%10.3f", o.interval), "INTERVAL");
  // First and last are set together, so testing one covers both. With no epochs the two records
  // are left out.
  if (counts.First()) {
    Label(out, TimeRecord(*counts.First()), "TIME OF FIRST OBS");
    Label(out, TimeRecord(*counts.Last()), "TIME OF LAST OBS");
  }
  Label(out, Format("%6d", c.clock == ClockMode::kCorrected ? 1 : 0), "RCV CLOCK OFFS APPL");
  if (v == Version::k304) {
    Label(out, "G L1C  0.00000", "SYS / PHASE SHIFT");
    // Required of every 3.04 file; a GPS-only file lists no GLONASS slot and no biases.
    Label(out, "  0", "GLONASS SLOT / FRQ #");
    Label(out, " C1C    0.000 C1P    0.000 C2C    0.000 C2P    0.000", "GLONASS COD/PHS/BIS");
  }

  Label(out, Format("%6d", static_cast<int>(counts.BySatellite().size())), "# OF SATELLITES");
  for (const auto& [prn, n] : counts.BySatellite()) {
    Label(out, "   " + Satellite(prn) + Format("%6d%6d%6d%6d", n[0], n[1], n[2], n[3]),
          "PRN / # OF OBS");
  }
  Label(out, "", "END OF HEADER");
  Flush();
}

void ObservationWriter::OnEpoch(const ObsEpoch& e) {
  std::string& out = buffer_;
  const Calendar cal = CalendarOf(e.time);
  const int n = static_cast<int>(e.obs.size());
  // The buffer may still hold earlier epochs, so columns are counted from here.
  const std::size_t start = out.size();
  EpochTime(out, cal, version_);
  FlagAndCount(out, 0, n);
  if (version_ == Version::k211) {
    for (int i = 0; i < std::min(n, kSatellitesPerLine); ++i) {
      Satellite(out, e.obs[static_cast<std::size_t>(i)].prn);
    }
    if (e.clockOffsetS) {
      // The offset starts after column 68, where twelve satellites end (32 + 12 * 3). With 8
      // satellites the line stands at 56 and gets 12 blanks.
      out.resize(start + 68, ' ');
      Fixed(out, *e.clockOffsetS, 9, 12);
    }
    out += '\n';
    // The 32 blanks put the names under those of the first line: with 14 satellites, the second
    // line holds the last 2.
    for (int i = kSatellitesPerLine; i < n; i += kSatellitesPerLine) {
      out.append(32, ' ');
      for (int j = i; j < std::min(n, i + kSatellitesPerLine); ++j) {
        Satellite(out, e.obs[static_cast<std::size_t>(j)].prn);
      }
      out += '\n';
    }
  } else {
    if (e.clockOffsetS) {
      out.append(6, ' ');
      Fixed(out, *e.clockOffsetS, 12, 15);
    }
    out += '\n';
  }
  // Must follow the order of the satellite list above, which in 2.11 is the only link between a
  // line and its satellite.
  for (const Observation& o : e.obs) ObservationLine(out, o, version_);
  if (out.size() >= kFlushBytes) Flush();
}

void ObservationWriter::OnEvent(const SiteEvent& ev, const GpsTime& at) { Event(ev, &at); }

// An event record: the flag, then its header records (no satellites).
void ObservationWriter::Event(const SiteEvent& ev, const GpsTime* at) {
  // Collected first because their number is written on the flag line, ahead of them.
  std::vector<std::string> lines;
  int flag = 4;
  switch (ev.kind) {
    case EventKind::kOccupation:
      flag = 3;
      lines.push_back(HeaderLine(ev.name.empty() ? "UNNAMED" : ev.name, "MARKER NAME"));
      lines.push_back(HeaderLine(AntennaDelta(ev.antennaHeightM), "ANTENNA: DELTA H/E/N"));
      for (const std::string& t : ev.comments) lines.push_back(Comment(t));
      break;
    case EventKind::kMoving:
      // No records follow: readers take records after flag 2 for satellites.
      flag = 2;
      break;
    case EventKind::kComment:
      for (const std::string& t : ev.comments) lines.push_back(Comment(t));
      break;
  }
  std::string& out = buffer_;
  // The blanks match the width of EpochTime in each version, so the flag stays in its column.
  if (at) {
    EpochTime(out, CalendarOf(*at), version_);
  } else if (version_ == Version::k211) {
    out.append(26, ' ');
  } else {
    out.append(">").append(28, ' ');
  }
  FlagAndCount(out, flag, static_cast<int>(lines.size()));
  out += '\n';
  for (const std::string& l : lines) out += l;
  if (out.size() >= kFlushBytes) Flush();
}

// After one failed write nothing more is sent, but the buffer is still emptied so it cannot grow;
// Finish reports the failure.
void ObservationWriter::Flush() {
  if (buffer_.empty()) return;
  if (ok_) ok_ = out_.Write(buffer_);
  buffer_.clear();
}

// Must be called after the last epoch or event: there is no destructor to send what is left in the
// buffer.
bool ObservationWriter::Finish() {
  Flush();
  return ok_;
}

// Goes over the epochs twice, first to count for the header and then to write.
std::string WriteObservationFile(const Conversion& c, const WriteOptions& o) {
  std::string text;
  // Only an estimate to avoid reallocations, 880 characters an epoch; a longer file still grows as
  // needed.
  text.reserve(256 + c.epochs.size() * (40 + 12 * 70));
  StringOut out(text);
  HeaderCounts counts;
  for (const ObsEpoch& e : c.epochs) counts.OnEpoch(e);
  ObservationWriter w(out, o.version);
  w.Header(c, counts, o);
  std::size_t nextEvent = 0;
  // Writes the events due before epoch `before`, with that epoch's time; those after the last
  // epoch take the last one's time. The events must be sorted by beforeEpoch, since the loop stops
  // at the first that is not yet due.
  auto events = [&](std::size_t before) {
    while (nextEvent < c.events.size() && c.events[nextEvent].beforeEpoch <= before) {
      const SiteEvent& ev = c.events[nextEvent++];
      if (before < c.epochs.size()) {
        w.Event(ev, &c.epochs[before].time);
      } else if (!c.epochs.empty()) {
        w.Event(ev, &c.epochs.back().time);
      } else {
        w.Event(ev, nullptr);
      }
    }
  };
  for (std::size_t i = 0; i < c.epochs.size(); ++i) {
    events(i);
    w.OnEpoch(c.epochs[i]);
  }
  // Events placed after the last epoch, or all of them when there are no epochs.
  events(c.epochs.size());
  w.Finish();
  return text;
}

}  // namespace kvora::exporting::rinex
