// Decoding and writing the control's events. Scales follow the control: degrees x 1000000,
// UTM in decimetres, Garmin lengths and speeds x 100, times of week in hundredths of a second,
// dilution of precision x 10, depth in centimetres.
#include "host/events.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>

#include "cli/json_text.hpp"
#include "geodesy/geodesy.hpp"
#include "gps/gps_time.hpp"
#include "host/datums.hpp"
#include "platform/com/variant.hpp"
#include "platform/kernel/calendar.hpp"

namespace kvora::host {
namespace {

// Turns the dispatch arguments of the control's three events into HostEvent values, and writes
// those as a readable line or as JSON. DecodeEvent picks a table by dispatch id and fills ints and
// strings in its order; the accessors later find an argument by name in the same table. Classify
// decides which wording and derived fields an event gets, so the line and both JSON writers agree
// on what counts as a fix. EventJson and EventText build the same object by two routes and have to
// change together. Zone, UTC time and height are worked out on demand from the integers.
constexpr std::string_view kComandoBArgs[] = {"NumSat", "IDs", "Sint", "Azim", "Elev"};
constexpr std::uint8_t kComandoBStrings[] = {0, 1, 1, 1, 1};

constexpr std::string_view kGarminArgs[] = {
    "Lat", "Lon", "Alt",    "utm_N",   "utm_E",   "LonVel",   "LatVel", "AltVel", "Epe",    "Ehp",
    "Epv", "Fx",  "GpsTow", "MslHght", "LeapSec", "GrmnDays", "TamArq", "SN",     "Status", "Prof"};
// Flags pair with names by position: the single 1 stands at index 17, where SN is.
// HostEvent::String counts these flags to find a string's slot, so moving a name means moving its
// flag too.
constexpr std::uint8_t kGarminStrings[] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                           0, 0, 0, 0, 0, 0, 0, 1, 0, 0};

constexpr std::string_view kSirfArgs[] = {"X",   "Y",      "Z",      "utm_N", "utm_E", "PDOP", "WN",
                                          "TOW", "NumSat", "TamArq", "SN",    "Ping",  "Prof"};
constexpr std::uint8_t kSirfStrings[] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0};

// The rows have to stay in the order of the EventKind enumerators, because DescOf uses the
// enumerator as an index here: kGarmin is 1 and picks the second row. FindEventDesc searches by id
// and does not depend on the order.
constexpr EventDesc kEvents[] = {
    {EventKind::kComandoB, 4, "Comando_B", kComandoBArgs, kComandoBStrings},
    {EventKind::kGarmin, 12, "Garmin", kGarminArgs, kGarminStrings},
    {EventKind::kSirf, 13, "Sirf", kSirfArgs, kSirfStrings},
};

// Every event makes a line, so numbers go through std::to_chars: the same digits as printf's
// %d and %.Nf (the standard defines them so), without the format parsing that cost most of a
// live session's processor time.
void Num(std::string& out, long long v) {
  std::array<char, 24> buf;  // not cleared: to_chars writes what is read
  // The longest value, -9223372036854775808, takes 20 characters, so 24 are enough and the error
  // code needs no test. to_chars writes no terminating zero, which is why the append ends at
  // r.ptr.
  const std::to_chars_result r = std::to_chars(buf.data(), buf.data() + buf.size(), v);
  out.append(buf.data(), r.ptr);
}

void Fixed(std::string& out, double v, int precision) {
  // Room for the largest double written out in full; not cleared, to_chars writes what is read.
  std::array<char, 400> buf;
  // A double has at most 309 digits before the point; with the sign and the point that leaves 89
  // characters for decimals. The callers here ask for 1, 2 or 6.
  const std::to_chars_result r =
      std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::fixed, precision);
  out.append(buf.data(), r.ptr);
}

// The digits are written first to learn how many there are, then the zeros go in front: 5 at width
// 2 gives 05. A number wider than the width is written whole, not cut.
void ZeroPadded(std::string& out, unsigned v, std::size_t width) {
  std::array<char, 16> buf;
  const std::to_chars_result r = std::to_chars(buf.data(), buf.data() + buf.size(), v);
  const auto digits = static_cast<std::size_t>(r.ptr - buf.data());
  if (digits < width) out.append(width - digits, '0');
  out.append(buf.data(), r.ptr);
}

std::size_t IndexOf(const EventDesc& d, std::string_view name) {
  for (std::size_t i = 0; i < d.args.size(); ++i) {
    if (d.args[i] == name) return i;
  }
  // An unknown name gives the argument count, one past the last index, which Int turns into 0 and
  // String into an empty string.
  return d.args.size();
}

// The satellite lists carry 16-bit codes; elevations below the horizon come as two's complement.
int SignedCode(char16_t c) { return static_cast<std::int16_t>(c); }

// With signedCodes a code of 0xFFFD becomes -3, without it 65533. EventJson asks for signed codes
// for Azim and Elev only.
nlohmann::ordered_json Codes(const std::u16string& s, bool signedCodes) {
  nlohmann::ordered_json a = nlohmann::ordered_json::array();
  for (const char16_t c : s) a.push_back(signedCodes ? SignedCode(c) : static_cast<int>(c));
  return a;
}

std::string_view ReportName(Report r) {
  switch (r) {
    case Report::kFix:
      return "fix";
    case Report::kNoData:
      return "no-data";
    case Report::kOverdue:
      return "overdue";
    case Report::kSatellites:
      return "satellites";
  }
  // Reached only by a value outside the enumerators. With no default case in the switch, a
  // compiler can warn when a new Report is left without a name.
  return "fix";
}

std::string Joined(const std::vector<std::string_view>& words) {
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += ", ";
    out += words[i];
  }
  return out;
}

// The common end of the Sirf and Garmin lines. The recorded byte count is asked for by fix lines
// only, while the depth follows any of their reports as long as showDepth is set.
std::string Tail(const HostEvent& e, const FormatContext& c, bool withRecorded) {
  std::string out;
  if (withRecorded) {
    out += " | rec ";
    Num(out, e.Int("TamArq"));
    out += " B";
  }
  if (c.showDepth) {
    out += " | depth ";
    // Stale without an age means no depth has come yet, so Prof is not printed. Otherwise Prof is
    // in centimetres, 1234 giving 12.34 m, and the age follows when it is known.
    if (e.depthStale && !e.depthAgeS) {
      out += "none yet";
    } else {
      Fixed(out, e.Int("Prof") / 100.0, 2);
      out += " m";
      if (e.depthAgeS) {
        out += e.depthStale ? " STALE, " : ", ";
        Fixed(out, *e.depthAgeS, 1);
        out += " s old";
      }
    }
  }
  // Only these two bits are added, and only to a fix, since an overdue Sirf line names its bits in
  // its own brackets. A fix with status 3 ends in "no clock status, no measurement data".
  const std::int32_t bits = e.StatusBits() & (kStatusNoClock | kStatusNoMeasurement);
  if (e.Classify() == Report::kFix && bits != 0) out += " | " + Joined(StatusWords(bits));
  return out;
}

// The labelled middle of a fix line: zone, datum and UTC time.
std::string Utm(const HostEvent& e, const FormatContext& c) {
  const std::optional<UtmZone> z = ZoneOfFix(e, c);
  std::string out = " | UTM ";
  // Without a zone a question mark holds its place and the northing and easting are still written,
  // in metres from decimetres: 74697113 gives 7469711.3.
  out += z ? ZoneText(*z) : "?";
  out += ' ';
  Fixed(out, e.Int("utm_N") / 10.0, 1);
  out += " N ";
  Fixed(out, e.Int("utm_E") / 10.0, 1);
  out += " E | ";
  out += c.datum;
  return out;
}

std::string Utc(const HostEvent& e) {
  const std::string utc = FixUtc(e);
  // The separator is part of the piece, so a time that cannot be told leaves no empty column in
  // the line.
  return utc.empty() ? std::string() : " | " + utc;
}

std::string SirfLine(const HostEvent& e, const FormatContext& c) {
  switch (e.Classify()) {
    case Report::kNoData:
      return "no data from the receiver" + Tail(e, c, false);
    case Report::kOverdue: {
      // The overdue bit is taken out because the line already starts with those words: status 6
      // gives "fix overdue (no clock status)", and status 4 alone gives no brackets.
      const auto words = StatusWords(e.StatusBits() & ~kStatusFixOverdue);
      return "fix overdue" + (words.empty() ? std::string() : " (" + Joined(words) + ")") +
             Tail(e, c, false);
    }
    default:
      break;
  }
  std::string out = "fix ";
  // The same three arguments hold whole metres from the Earth's centre when coordType is 0, and
  // otherwise latitude, longitude and height, each x 1000000. Nothing in the event tells which, so
  // the context must carry the setting the control had when it sent the event.
  if (c.coordType == 0) {
    out += "X ";
    Num(out, e.Int("X"));
    out += " Y ";
    Num(out, e.Int("Y"));
    out += " Z ";
    Num(out, e.Int("Z"));
    out += " m (WGS 84)";
  } else {
    Fixed(out, e.Int("X") / 1e6, 6);
    out += ' ';
    Fixed(out, e.Int("Y") / 1e6, 6);
    out += ' ';
    out += HeightText(e, c);
  }
  out += Utm(e, c) + Utc(e);
  out += " (week ";
  Num(out, e.Int("WN"));
  out += " TOW ";
  Fixed(out, e.Int("TOW") / 100.0, 2);
  out += ") | PDOP ";
  Fixed(out, e.Int("PDOP") / 10.0, 1);
  out += " | ";
  Num(out, e.Int("NumSat"));
  out += " sats";
  return out + Tail(e, c, true);
}

std::string GarminLine(const HostEvent& e, const FormatContext& c) {
  switch (e.Classify()) {
    case Report::kNoData:
      return "no data from the receiver" + Tail(e, c, false);
    case Report::kOverdue:
      return "fix overdue" + Tail(e, c, false);
    default:
      break;
  }
  std::string out = "fix ";
  Fixed(out, e.Int("Lat") / 1e6, 6);
  out += ' ';
  Fixed(out, e.Int("Lon") / 1e6, 6);
  out += ' ';
  out += HeightText(e, c);
  out += Utm(e, c) + Utc(e);
  out += " | vel E ";
  Fixed(out, e.Int("LonVel") / 100.0, 2);
  out += " N ";
  Fixed(out, e.Int("LatVel") / 100.0, 2);
  out += " U ";
  Fixed(out, e.Int("AltVel") / 100.0, 2);
  out += " m/s | EPE ";
  Fixed(out, e.Int("Epe") / 100.0, 2);
  out += " m (H ";
  Fixed(out, e.Int("Ehp") / 100.0, 2);
  out += " V ";
  Fixed(out, e.Int("Epv") / 100.0, 2);
  out += ") | fix type ";
  // Integer division on purpose of the scale: Fx arrives x 100, so 300 prints as 3. LeapSec and
  // GrmnDays below are reduced the same way, while lengths and speeds keep their two decimals.
  Num(out, e.Int("Fx") / 100);
  out += " | TOW ";
  Fixed(out, e.Int("GpsTow") / 100.0, 2);
  out += " | MSL ";
  Fixed(out, e.Int("MslHght") / 100.0, 2);
  out += " m | leap ";
  Num(out, e.Int("LeapSec") / 100);
  out += " s | days ";
  Num(out, e.Int("GrmnDays") / 100);
  return out + Tail(e, c, true);
}

std::string ComandoBLine(const HostEvent& e) {
  const std::u16string& ids = e.String("IDs");
  const std::u16string& used = e.String("Sint");
  const std::u16string& az = e.String("Azim");
  const std::u16string& el = e.String("Elev");
  int usedCount = 0;
  // A code of 1 marks a satellite as used. The count comes from this list alone, whereas the
  // number in view is the control's own NumSat.
  for (const char16_t u : used) usedCount += u == 1 ? 1 : 0;
  std::string out;
  Num(out, e.Int("NumSat"));
  out += " in view (";
  Num(out, usedCount);
  out += " used):";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    // The four lists are matched by position and IDs sets the length; an entry missing from a
    // shorter list counts as not used, or as an angle of 0. Satellite 7, used, at azimuth 120 with
    // elevation code 0xFFFD is written "7* 120/-3".
    const bool isUsed = i < used.size() && used[i] == 1;
    out += i == 0 ? " " : ", ";
    Num(out, static_cast<int>(ids[i]));
    if (isUsed) out += '*';
    out += ' ';
    Num(out, i < az.size() ? SignedCode(az[i]) : 0);
    out += '/';
    Num(out, i < el.size() ? SignedCode(el[i]) : 0);
  }
  return out;
}

}  // namespace

std::optional<UtmZone> ZoneOfFix(const HostEvent& e, const FormatContext& c) {
  if (e.Classify() != Report::kFix) return std::nullopt;
  double latDeg = 0.0, lonDeg = 0.0;
  if (e.kind == EventKind::kGarmin) {
    latDeg = e.Int("Lat") / 1e6;
    lonDeg = e.Int("Lon") / 1e6;
  } else if (e.Int("utm_N") == 0 && e.Int("utm_E") == 0) {
    // Northing and easting both 0 are read as a fix that was not projected, so there is no zone to
    // name. This test applies to Sirf events only.
    return std::nullopt;
  } else {
    const double x = e.Int("X"), y = e.Int("Y"), z = e.Int("Z");
    if (c.coordType == 0) {
      // Earth-centred WGS 84; the datum shift moves a point by metres, not across a zone.
      double h = 0.0;
      geodesy::EcefToGeodetic(x, y, z, latDeg, lonDeg, h);
    } else {
      latDeg = x / 1e6;
      lonDeg = y / 1e6;
    }
  }
  UtmZone zone;
  zone.zone = geodesy::ProjectionZone(lonDeg);
  // A result of 0 is taken as no zone for this longitude. The hemisphere comes from the latitude's
  // sign alone, and a latitude of exactly 0 counts as north.
  if (zone.zone == 0) return std::nullopt;
  zone.south = latDeg < 0.0;
  return zone;
}

std::string ZoneText(const UtmZone& z) {
  return std::to_string(z.zone) + (z.south ? " south" : " north");
}

std::string FixUtc(const HostEvent& e) {
  const std::optional<std::int64_t> utc = FixUtcFileTime(e);
  platform::SystemTime t{};
  // The order matters: utc is dereferenced only after it is known to hold a value. Either failure
  // gives an empty string, which the text line leaves out and the JSON writers keep as an empty
  // "utc".
  if (!utc || !platform::FileTimeToSystemTime(*utc, t)) return {};
  std::string out;
  ZeroPadded(out, t.year, 4);
  out += '-';
  ZeroPadded(out, t.month, 2);
  out += '-';
  ZeroPadded(out, t.day, 2);
  out += 'T';
  ZeroPadded(out, t.hour, 2);
  out += ':';
  ZeroPadded(out, t.minute, 2);
  out += ':';
  ZeroPadded(out, t.second, 2);
  out += '.';
  // Cut to hundredths, not rounded: 999 ms gives 99. Rounding could give 100, which would need a
  // carry into the seconds.
  ZeroPadded(out, t.milliseconds / 10u, 2);
  out += 'Z';
  return out;
}

std::optional<std::int64_t> FixUtcFileTime(const HostEvent& e) {
  if (e.Classify() != Report::kFix) return std::nullopt;
  platform::FileTime utc = 0;
  if (e.kind == EventKind::kGarmin) {
    // Days from 1989-12-31 to the start of the week, the time of week and GPS - UTC, all x 100.
    utc = gps::GarminDayZero() +
          static_cast<platform::FileTime>(e.Int("GrmnDays") / 100) * platform::kFileTimePerDay +
          static_cast<platform::FileTime>(e.Int("GpsTow")) * 100000 -
          static_cast<platform::FileTime>(e.Int("LeapSec") / 100) * 10'000'000;
  } else {
    // TOW counts hundredths of a second, each 100000 units of 100 ns: 12345 is 123.45 s, or
    // 1234500000 units. The casts come before the multiplications because the end of a week, about
    // 60 million hundredths, would overflow 32 bits once scaled. The Garmin sum above casts first
    // for the same reason.
    const platform::FileTime gpsTime = gps::GpsWeekEpoch() +
                                       static_cast<platform::FileTime>(e.Int("WN")) * gps::kWeek +
                                       static_cast<platform::FileTime>(e.Int("TOW")) * 100000;
    utc = gps::ClockTimeFromGps(gpsTime, gps::EarliestPlausibleTime(), 0);
  }
  // A negative value would lie before 1601, where file times begin, so it is reported as no time
  // at all.
  if (utc < 0) return std::nullopt;
  return utc;
}

std::optional<double> EllipsoidHeightM(const HostEvent& e, const FormatContext& c) {
  if (e.kind == EventKind::kGarmin) return e.Int("Alt") / 100.0;
  if (c.coordType == 0) return std::nullopt;
  const std::int32_t z = e.Int("Z");
  // The two limits of a 32-bit integer mark a clamped height, so they are not read as real ones.
  // Anything between is metres x 1000000: 3200000 gives 3.2.
  if (z == std::numeric_limits<std::int32_t>::max() ||
      z == std::numeric_limits<std::int32_t>::min()) {
    return std::nullopt;
  }
  return z / 1e6;
}

std::string HeightText(const HostEvent& e, const FormatContext& c) {
  if (const std::optional<double> h = EllipsoidHeightM(e, c)) {
    std::string out = "h ";
    Fixed(out, *h, 2);
    return out + " m above ellipsoid";
  }
  // The wording assumes that Z stands at one of its limits, so only its sign is looked at. That
  // holds because SirfLine calls this for latitude and longitude only, and a Garmin event always
  // has a height.
  return e.Int("Z") < 0 ? "h out of range (below -2147.48 m)" : "h out of range (above 2147.48 m)";
}

std::string DatumName(std::int32_t dx, std::int32_t dy, std::int32_t dz, std::int32_t a,
                      std::int32_t f) {
  // The table is asked first, so a named datum whose translation is zero keeps its own name. After
  // that a zero translation is enough for "WGS 84", whatever a and f are.
  if (const NamedDatum* named = FindDatum(BuiltInDatums(), DatumArguments{dx, dy, dz, a, f})) {
    return named->name;
  }
  if (dx == 0 && dy == 0 && dz == 0) return "WGS 84";
  std::string out = "custom (";
  for (const std::int32_t v : {dx, dy, dz, a}) {
    Num(out, v);
    out += ", ";
  }
  Num(out, f);
  return out + ")";
}

const EventDesc* FindEventDesc(com::DISPID id) noexcept {
  for (const EventDesc& d : kEvents) {
    if (d.id == id) return &d;
  }
  return nullptr;
}

const EventDesc& DescOf(EventKind kind) noexcept { return kEvents[static_cast<std::size_t>(kind)]; }

std::vector<std::string_view> StatusWords(std::int32_t bits) {
  std::vector<std::string_view> words;
  // Each bit is tested by itself, so one value can give several words: 6 gives "fix overdue" and
  // "no clock status". The views point at string literals and stay valid after the event is gone.
  if (bits & kStatusNoData) words.push_back("no data from the receiver");
  if (bits & kStatusFixOverdue) words.push_back("fix overdue");
  if (bits & kStatusNoClock) words.push_back("no clock status");
  if (bits & kStatusNoMeasurement) words.push_back("no measurement data");
  return words;
}

std::int32_t HostEvent::Int(std::string_view name) const noexcept {
  const std::size_t i = IndexOf(Desc(), name);
  // The test covers an unknown name and also an event whose ints were never filled, such as a
  // default HostEvent.
  return i < ints.size() ? ints[i] : 0;
}

const std::u16string& HostEvent::String(std::string_view name) const noexcept {
  // Static because the function returns a reference, which must still be valid after the call.
  static const std::u16string kEmpty;
  const EventDesc& d = Desc();
  const std::size_t i = IndexOf(d, name);
  if (i >= d.args.size() || !d.isString[i]) return kEmpty;
  std::size_t slot = 0;
  // strings holds the string arguments only, so the slot is the number of string flags before this
  // one. For Azim, index 3 of Comando_B, the flags 0, 1, 1 add up to slot 2.
  for (std::size_t k = 0; k < i; ++k) slot += d.isString[k];
  return slot < strings.size() ? strings[slot] : kEmpty;
}

std::int32_t HostEvent::StatusBits() const noexcept {
  switch (kind) {
    case EventKind::kSirf:
      return Int("Ping");
    case EventKind::kGarmin:
      return Int("Status");
    case EventKind::kComandoB:
      return 0;
  }
  return 0;
}

Report HostEvent::Classify() const noexcept {
  if (kind == EventKind::kComandoB) return Report::kSatellites;
  // A report of a fix always carries the 40-character signal table; the other two carry none.
  if (!String("SN").empty()) return Report::kFix;
  // An equality, not a bit test: status 8 alone is a silent receiver, while 8 together with
  // another bit, such as 12, is reported as overdue.
  return StatusBits() == kStatusNoData ? Report::kNoData : Report::kOverdue;
}

std::optional<HostEvent> DecodeEvent(com::DISPID id, const com::DISPPARAMS& params,
                                     double seconds) {
  const EventDesc* d = FindEventDesc(id);
  // The count must match exactly, because the values are matched to names by position alone and
  // one argument more or less would shift them.
  if (d == nullptr || params.rgvarg == nullptr || params.cArgs != d->args.size()) {
    return std::nullopt;
  }
  HostEvent e;
  e.kind = d->kind;
  e.seconds = seconds;
  // Every argument gets a slot, strings included, so one index serves the names, the flags and the
  // integers.
  e.ints.assign(d->args.size(), 0);
  const std::size_t n = d->args.size();
  for (std::size_t i = 0; i < n; ++i) {
    const com::VARIANT& v = params.rgvarg[n - 1 - i];  // the first argument comes last
    if (d->isString[i]) {
      if ((v.vt & com::VT_TYPEMASK) == com::VT_BSTR) {
        // A variant passed by reference holds a pointer to the string instead of the string
        // itself, hence the extra step.
        const com::BSTR text = (v.vt & com::VT_BYREF) ? *v.pbstrVal : v.bstrVal;
        e.strings.emplace_back(com::BstrView(text));
      } else {
        // An empty string takes the place so that later strings keep their slots. When the
        // argument is SN, the event then no longer classifies as a fix.
        e.strings.emplace_back();
        e.badArguments.emplace_back(d->args[i]);
      }
    } else if (com::Failed(com::VariantToInt32(v, &e.ints[i]))) {
      e.badArguments.emplace_back(d->args[i]);
    }
  }
  return e;
}

std::string FormatEventLine(const HostEvent& e, const FormatContext& context) {
  std::string body;
  body.reserve(256);
  switch (e.kind) {
    case EventKind::kSirf:
      body = SirfLine(e, context);
      break;
    case EventKind::kGarmin:
      body = GarminLine(e, context);
      break;
    case EventKind::kComandoB:
      body = ComandoBLine(e);
      break;
  }
  // "%7.1f s  %-10s ": the time right-aligned in 7, the name left-aligned in 10.
  std::string seconds;
  Fixed(seconds, e.seconds, 1);
  // A time of 12.3 has 4 characters and gets 3 spaces. The test before the subtraction keeps the
  // unsigned size from wrapping round for times of 8 characters or more, which are written whole.
  std::string line(seconds.size() < 7 ? 7 - seconds.size() : 0, ' ');
  line += seconds;
  line += " s  ";
  const std::string_view name = e.Desc().name;
  line += name;
  if (name.size() < 10) line.append(10 - name.size(), ' ');
  line += ' ';
  line += body;
  if (!e.badArguments.empty()) {
    line += " | arguments of the wrong type:";
    for (const std::string& name : e.badArguments) line += " " + name;
  }
  return line;
}

nlohmann::ordered_json EventJson(const HostEvent& e, const FormatContext& context) {
  nlohmann::ordered_json j;
  // Rounded to milliseconds: 12.3456 becomes 12.346. EventText rounds the same way so that the two
  // texts agree.
  j["t"] = std::round(e.seconds * 1000.0) / 1000.0;
  j["event"] = e.Desc().name;
  j["report"] = ReportName(e.Classify());
  const EventDesc& d = e.Desc();
  for (std::size_t i = 0; i < d.args.size(); ++i) {
    const std::string name(d.args[i]);
    if (d.isString[i]) {
      const bool angles = name == "Azim" || name == "Elev";
      j[name] = Codes(e.String(d.args[i]), angles);
    } else {
      // Indexed directly, unlike Int, so ints must have a slot for each argument, as DecodeEvent
      // leaves it.
      j[name] = e.ints[i];
    }
  }
  if (e.kind != EventKind::kComandoB) {
    nlohmann::ordered_json words = nlohmann::ordered_json::array();
    for (const std::string_view w : StatusWords(e.StatusBits())) words.push_back(w);
    j["status"] = words;
  }
  if (e.Classify() == Report::kFix) {
    j["utc"] = FixUtc(e);
    if (const auto z = ZoneOfFix(e, context)) {
      j["utmZone"] = z->zone;
      j["hemisphere"] = z->south ? "south" : "north";
    }
    j["datum"] = context.datum;
    // With X, Y, Z coordinates a Sirf event has no height and the key is left out. A null
    // therefore means a height that exists but is out of range.
    if (e.kind == EventKind::kGarmin || context.coordType != 0) {
      const auto h = EllipsoidHeightM(e, context);
      j["heightM"] = h ? nlohmann::ordered_json(*h) : nlohmann::ordered_json(nullptr);
    }
  }
  // With neither an age nor the stale flag both keys are left out. Stale without an age writes a
  // null age.
  if (e.depthAgeS || e.depthStale) {
    j["depthAgeS"] = e.depthAgeS ? nlohmann::ordered_json(std::round(*e.depthAgeS * 10.0) / 10.0)
                                 : nlohmann::ordered_json(nullptr);
    j["depthStale"] = e.depthStale;
  }
  if (!e.badArguments.empty()) j["badArguments"] = e.badArguments;
  return j;
}

namespace {

void JsonDouble(std::string& out, double v) { cli::AppendJsonDouble(out, v); }

void JsonString(std::string& out, std::string_view s) {
  // Printable ASCII without a quote or a backslash needs no escaping and is copied as it is.
  // Everything else goes through the JSON library, which escapes it and throws on text that is not
  // valid UTF-8.
  const bool plain = std::all_of(s.begin(), s.end(), [](char c) {
    return static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7F &&
           c != '"' && c != '\\';
  });
  if (plain) {
    out += '"';
    out += s;
    out += '"';
  } else {
    out += nlohmann::ordered_json(std::string(s)).dump();
  }
}

void JsonKey(std::string& out, std::string_view key) {
  // The comma comes with the key, so the first member of the object, "t", has to be written by
  // hand.
  out += ',';
  JsonString(out, key);
  out += ':';
}

}  // namespace

std::string EventText(const HostEvent& e) {
  std::string out;
  out.reserve(512);
  out += "{\"t\":";
  JsonDouble(out, std::round(e.seconds * 1000.0) / 1000.0);
  JsonKey(out, "event");
  JsonString(out, e.Desc().name);
  JsonKey(out, "report");
  const Report report = e.Classify();
  JsonString(out, ReportName(report));
  const EventDesc& d = e.Desc();
  for (std::size_t i = 0; i < d.args.size(); ++i) {
    JsonKey(out, d.args[i]);
    if (d.isString[i]) {
      const bool angles = d.args[i] == "Azim" || d.args[i] == "Elev";
      out += '[';
      bool first = true;
      for (const char16_t c : e.String(d.args[i])) {
        if (!first) out += ',';
        first = false;
        Num(out, angles ? SignedCode(c) : static_cast<int>(c));
      }
      out += ']';
    } else {
      Num(out, e.ints[i]);
    }
  }
  if (e.kind != EventKind::kComandoB) {
    JsonKey(out, "status");
    out += '[';
    bool first = true;
    for (const std::string_view w : StatusWords(e.StatusBits())) {
      if (!first) out += ',';
      first = false;
      JsonString(out, w);
    }
    out += ']';
  }
  if (report == Report::kFix) {
    // A default context, the same as EventJson's default argument: latitude and longitude, with
    // "WGS 84" as the datum name. The keys follow EventJson's order, which ordered_json keeps as
    // inserted.
    const FormatContext context;
    JsonKey(out, "utc");
    JsonString(out, FixUtc(e));
    if (const auto z = ZoneOfFix(e, context)) {
      JsonKey(out, "utmZone");
      Num(out, z->zone);
      JsonKey(out, "hemisphere");
      JsonString(out, z->south ? "south" : "north");
    }
    JsonKey(out, "datum");
    JsonString(out, context.datum);
    if (e.kind == EventKind::kGarmin || context.coordType != 0) {
      JsonKey(out, "heightM");
      const auto h = EllipsoidHeightM(e, context);
      if (h) {
        JsonDouble(out, *h);
      } else {
        out += "null";
      }
    }
  }
  if (e.depthAgeS || e.depthStale) {
    JsonKey(out, "depthAgeS");
    if (e.depthAgeS) {
      JsonDouble(out, std::round(*e.depthAgeS * 10.0) / 10.0);
    } else {
      out += "null";
    }
    JsonKey(out, "depthStale");
    out += e.depthStale ? "true" : "false";
  }
  if (!e.badArguments.empty()) {
    JsonKey(out, "badArguments");
    out += '[';
    for (std::size_t i = 0; i < e.badArguments.size(); ++i) {
      if (i > 0) out += ',';
      JsonString(out, e.badArguments[i]);
    }
    out += ']';
  }
  out += '}';
  return out;
}

std::vector<Signal> StrongestSignals(const std::u16string& sn, std::size_t count) {
  std::vector<Signal> all;
  for (std::size_t k = 0; k < sn.size(); ++k) {
    // The position in the string is the satellite and the code is the signal plus one: code 41 at
    // index 12 gives satellite 12 at 40 dB-Hz. Codes 0 and 1 are skipped.
    if (sn[k] > 1) all.push_back(Signal{static_cast<int>(k), static_cast<int>(sn[k]) - 1});
  }
  // A stable sort leaves equal signals in satellite order, so the same input always gives the same
  // list. The cut to count comes after it, and a shorter list is returned whole.
  std::stable_sort(all.begin(), all.end(),
                   [](const Signal& a, const Signal& b) { return a.dbHz > b.dbHz; });
  if (all.size() > count) all.resize(count);
  return all;
}

}  // namespace kvora::host
