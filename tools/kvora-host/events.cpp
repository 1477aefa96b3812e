// Decoding and writing the control's events. Scales follow the control: degrees x 1000000,
// UTM in decimetres, Garmin lengths and speeds x 100, times of week in hundredths of a second,
// dilution of precision x 10, depth in centimetres.
#include "tools/kvora-host/events.hpp"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>

#include "platform/com/variant.hpp"

namespace kvora::host {
namespace {

constexpr std::string_view kComandoBArgs[] = {"NumSat", "IDs", "Sint", "Azim", "Elev"};
constexpr std::uint8_t kComandoBStrings[] = {0, 1, 1, 1, 1};

constexpr std::string_view kGarminArgs[] = {
    "Lat", "Lon", "Alt",    "utm_N",   "utm_E",   "LonVel",   "LatVel", "AltVel", "Epe",    "Ehp",
    "Epv", "Fx",  "GpsTow", "MslHght", "LeapSec", "GrmnDays", "TamArq", "SN",     "Status", "Prof"};
constexpr std::uint8_t kGarminStrings[] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                           0, 0, 0, 0, 0, 0, 0, 1, 0, 0};

constexpr std::string_view kSirfArgs[] = {"X",   "Y",      "Z",      "utm_N", "utm_E", "PDOP", "WN",
                                          "TOW", "NumSat", "TamArq", "SN",    "Ping",  "Prof"};
constexpr std::uint8_t kSirfStrings[] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0};

constexpr EventDesc kEvents[] = {
    {EventKind::kComandoB, 4, "Comando_B", kComandoBArgs, kComandoBStrings},
    {EventKind::kGarmin, 12, "Garmin", kGarminArgs, kGarminStrings},
    {EventKind::kSirf, 13, "Sirf", kSirfArgs, kSirfStrings},
};

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...) {
  char buf[256];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buf, sizeof buf, format, args);
  va_end(args);
  return buf;
}

std::size_t IndexOf(const EventDesc& d, std::string_view name) {
  for (std::size_t i = 0; i < d.args.size(); ++i) {
    if (d.args[i] == name) return i;
  }
  return d.args.size();
}

// The satellite lists carry 16-bit codes; elevations below the horizon come as two's complement.
int SignedCode(char16_t c) { return static_cast<std::int16_t>(c); }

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

std::string Tail(const HostEvent& e, const FormatContext& c, bool withRecorded) {
  std::string out;
  if (withRecorded) out += Format(" | rec %d B", e.Int("TamArq"));
  if (c.showDepth) out += Format(" | depth %.2f m", e.Int("Prof") / 100.0);
  const std::int32_t bits = e.StatusBits() & (kStatusNoClock | kStatusNoMeasurement);
  if (e.Classify() == Report::kFix && bits != 0) out += " | " + Joined(StatusWords(bits));
  return out;
}

std::string SirfLine(const HostEvent& e, const FormatContext& c) {
  switch (e.Classify()) {
    case Report::kNoData:
      return "no data from the receiver" + Tail(e, c, false);
    case Report::kOverdue: {
      const auto words = StatusWords(e.StatusBits() & ~kStatusFixOverdue);
      return "fix overdue" + (words.empty() ? std::string() : " (" + Joined(words) + ")") +
             Tail(e, c, false);
    }
    default:
      break;
  }
  std::string out = "fix ";
  if (c.coordType == 0) {
    out += Format("X %d Y %d Z %d m", e.Int("X"), e.Int("Y"), e.Int("Z"));
  } else {
    out += Format("%.6f %.6f h %.2f m", e.Int("X") / 1e6, e.Int("Y") / 1e6, e.Int("Z") / 1e6);
  }
  out += Format(" | UTM %.1f N %.1f E | PDOP %.1f | week %d TOW %.2f | %d sats",
                e.Int("utm_N") / 10.0, e.Int("utm_E") / 10.0, e.Int("PDOP") / 10.0, e.Int("WN"),
                e.Int("TOW") / 100.0, e.Int("NumSat"));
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
  std::string out = Format("fix %.6f %.6f h %.2f m", e.Int("Lat") / 1e6, e.Int("Lon") / 1e6,
                           e.Int("Alt") / 100.0);
  out += Format(" | UTM %.1f N %.1f E", e.Int("utm_N") / 10.0, e.Int("utm_E") / 10.0);
  out += Format(" | vel E %.2f N %.2f U %.2f m/s", e.Int("LonVel") / 100.0, e.Int("LatVel") / 100.0,
                e.Int("AltVel") / 100.0);
  out += Format(" | EPE %.2f m (H %.2f V %.2f)", e.Int("Epe") / 100.0, e.Int("Ehp") / 100.0,
                e.Int("Epv") / 100.0);
  out += Format(" | fix type %d | TOW %.2f | MSL %.2f m | leap %d s | days %d", e.Int("Fx") / 100,
                e.Int("GpsTow") / 100.0, e.Int("MslHght") / 100.0, e.Int("LeapSec") / 100,
                e.Int("GrmnDays") / 100);
  return out + Tail(e, c, true);
}

std::string ComandoBLine(const HostEvent& e) {
  const std::u16string& ids = e.String("IDs");
  const std::u16string& used = e.String("Sint");
  const std::u16string& az = e.String("Azim");
  const std::u16string& el = e.String("Elev");
  int usedCount = 0;
  for (const char16_t u : used) usedCount += u == 1 ? 1 : 0;
  std::string out = Format("%d in view (%d used):", e.Int("NumSat"), usedCount);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const bool isUsed = i < used.size() && used[i] == 1;
    out += Format("%s %d%s %d/%d", i == 0 ? "" : ",", static_cast<int>(ids[i]), isUsed ? "*" : "",
                  i < az.size() ? SignedCode(az[i]) : 0, i < el.size() ? SignedCode(el[i]) : 0);
  }
  return out;
}

}  // namespace

const EventDesc* FindEventDesc(com::DISPID id) noexcept {
  for (const EventDesc& d : kEvents) {
    if (d.id == id) return &d;
  }
  return nullptr;
}

const EventDesc& DescOf(EventKind kind) noexcept { return kEvents[static_cast<std::size_t>(kind)]; }

std::vector<std::string_view> StatusWords(std::int32_t bits) {
  std::vector<std::string_view> words;
  if (bits & kStatusNoData) words.push_back("no data from the receiver");
  if (bits & kStatusFixOverdue) words.push_back("fix overdue");
  if (bits & kStatusNoClock) words.push_back("no clock status");
  if (bits & kStatusNoMeasurement) words.push_back("no measurement data");
  return words;
}

std::int32_t HostEvent::Int(std::string_view name) const noexcept {
  const std::size_t i = IndexOf(Desc(), name);
  return i < ints.size() ? ints[i] : 0;
}

const std::u16string& HostEvent::String(std::string_view name) const noexcept {
  static const std::u16string kEmpty;
  const EventDesc& d = Desc();
  const std::size_t i = IndexOf(d, name);
  if (i >= d.args.size() || !d.isString[i]) return kEmpty;
  std::size_t slot = 0;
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
  return StatusBits() == kStatusNoData ? Report::kNoData : Report::kOverdue;
}

std::optional<HostEvent> DecodeEvent(com::DISPID id, const com::DISPPARAMS& params,
                                     double seconds) {
  const EventDesc* d = FindEventDesc(id);
  if (d == nullptr || params.rgvarg == nullptr || params.cArgs != d->args.size()) {
    return std::nullopt;
  }
  HostEvent e;
  e.kind = d->kind;
  e.seconds = seconds;
  e.ints.assign(d->args.size(), 0);
  const std::size_t n = d->args.size();
  for (std::size_t i = 0; i < n; ++i) {
    const com::VARIANT& v = params.rgvarg[n - 1 - i];  // the first argument comes last
    if (d->isString[i]) {
      if ((v.vt & com::VT_TYPEMASK) == com::VT_BSTR) {
        const com::BSTR text = (v.vt & com::VT_BYREF) ? *v.pbstrVal : v.bstrVal;
        e.strings.emplace_back(com::BstrView(text));
      } else {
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
  std::string line = Format("%7.1f s  %-10s ", e.seconds, std::string(e.Desc().name).c_str());
  line += body;
  if (!e.badArguments.empty()) {
    line += " | arguments of the wrong type:";
    for (const std::string& name : e.badArguments) line += " " + name;
  }
  return line;
}

nlohmann::ordered_json EventJson(const HostEvent& e) {
  nlohmann::ordered_json j;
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
      j[name] = e.ints[i];
    }
  }
  if (e.kind != EventKind::kComandoB) {
    nlohmann::ordered_json words = nlohmann::ordered_json::array();
    for (const std::string_view w : StatusWords(e.StatusBits())) words.push_back(w);
    j["status"] = words;
  }
  if (!e.badArguments.empty()) j["badArguments"] = e.badArguments;
  return j;
}

std::vector<Signal> StrongestSignals(const std::u16string& sn, std::size_t count) {
  std::vector<Signal> all;
  for (std::size_t k = 0; k < sn.size(); ++k) {
    if (sn[k] > 1) all.push_back(Signal{static_cast<int>(k), static_cast<int>(sn[k]) - 1});
  }
  std::stable_sort(all.begin(), all.end(),
                   [](const Signal& a, const Signal& b) { return a.dbHz > b.dbHz; });
  if (all.size() > count) all.resize(count);
  return all;
}

}  // namespace kvora::host
