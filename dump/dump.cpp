// The word order of message 28 is a property of the whole file, voted on first; then the
// records are listed, a visitor formatting each one as the reader hands it over.
#include "dump/dump.hpp"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <numbers>
#include <vector>

#include "bytes/byte_order.hpp"
#include "cli/cli.hpp"
#include "export/files/input_files.hpp"
#include "gps/gps_time.hpp"
#include "gps/message28.hpp"

namespace kvora::dump {

namespace rec = kvora::recording;
using json = nlohmann::ordered_json;

namespace {

using rec::NameText;

// For the terminal: control characters shown as \xNN so that a damaged name cannot disturb it.
std::string Quoted(const rec::NameField& field) {
  const std::string text = NameText(field);
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const bool c1 = c == 0xC2 && i + 1 < text.size() &&
                    static_cast<unsigned char>(text[i + 1]) < 0xA0;  // U+0080 to U+009F
    if (c < 0x20 || c == 0x7F || c == '"' || c == '\\' || c1) {
      // A C1 control's code point is its second UTF-8 byte.
      const unsigned code = c1 ? static_cast<unsigned char>(text[++i]) : c;
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", code);
      out += buf;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out + "\"";
}

std::string Hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  char buf[3];
  for (const std::uint8_t b : bytes) {
    std::snprintf(buf, sizeof buf, "%02X", b);
    out += buf;
  }
  return out;
}

std::string Format(const char* format, auto... args) {
  char buf[512];
  std::snprintf(buf, sizeof buf, format, args...);
  return buf;
}

double Degrees(double radians) { return radians * 180.0 / std::numbers::pi; }

// The mean of the ten C/N0 values: an exact tenth, formed in double for display.
double MeanCn0(const rec::SirfMeasurement& m) {
  unsigned total = 0;
  for (const std::uint8_t c : m.cn0) total += c;
  return total / 10.0;
}

json AltAnt(std::uint16_t altAnt10) {
  if (altAnt10 % 10 == 0) return altAnt10 / 10;
  return altAnt10 / 10.0;
}

// Positive when the satellite approaches: the carrier frequency is a range rate.
double Doppler(const gps::Message28& m) { return -m.carrierFrequencyMps / gps::kL1Wavelength; }

// Message 7, clock status: extended week, time of week x 100, satellites, drift, bias, time.
struct ClockStatus {
  unsigned week = 0, satellites = 0;
  double timeOfWeekS = 0;
  std::uint32_t driftHz = 0, biasNs = 0, estimatedMs = 0;
};
std::optional<ClockStatus> Clock(const rec::SirfFields& s) {
  if (s.id != 7 || s.payload.size() < 20) return std::nullopt;
  const std::uint8_t* p = s.payload.data();
  return ClockStatus{kvora::bytes::ReadBeU16(p + 1),         p[7],
                     kvora::bytes::ReadBeU32(p + 3) / 100.0, kvora::bytes::ReadBeU32(p + 8),
                     kvora::bytes::ReadBeU32(p + 12),        kvora::bytes::ReadBeU32(p + 16)};
}

// Packet 52: receiver time of week and week, then per entry the measurements.
struct GarminEntry {
  int prn = 0;
  double pseudorangeM = 0, carrierCycles = 0;
  unsigned snr = 0;
  bool slip = false, valid = false;
};
std::vector<GarminEntry> Entries(const rec::GarminFields& g, double& towS) {
  std::vector<GarminEntry> out;
  towS = 0;
  if (g.data.size() < 226) return out;
  const std::uint8_t* d = g.data.data();
  towS = kvora::bytes::ReadLeF64(d);
  for (std::size_t i = 0; i < 12; ++i) {
    const std::uint8_t* e = d + 10 + 18 * i;
    const auto svid = static_cast<std::int8_t>(e[16]);
    if (svid < 0 && e[17] == 0) continue;
    out.push_back(GarminEntry{svid + 1, kvora::bytes::ReadLeF64(e + 4),
                              kvora::bytes::ReadLeU32(e) + kvora::bytes::ReadLeU16(e + 12) / 2048.0,
                              e[15], e[14] != 0, e[17] != 0});
  }
  return out;
}

std::string_view ActionName(const rec::FeatureFields& f) {
  if (f.start) return " (start)";  // the long form; a short one with such a low byte is none
  if (rec::IsFeatureEnd(f.acao)) return " (end)";
  return "";
}

struct GpsTime {
  int week = -1;  // -1: no week known yet (a Garmin packet 51 before any packet 52)
  double timeOfWeek = 0;
};

struct Totals {
  std::array<std::size_t, rec::kRecordKindCount> records{};
  std::size_t scrambled = 0;
  std::size_t plain = 0;
  std::size_t recordBytes = 0;
  std::size_t skippedBytes = 0;
  std::size_t problems = 0;
  std::optional<GpsTime> first, last;
};

class Dumper final : public rec::RecordVisitor {
 public:
  Dumper(std::FILE* out, bool json, bool list, bool rawStream, bool halvesExchanged)
      : out_(out),
        json_(json),
        list_(list),
        rawStream_(rawStream),
        halvesExchanged_(halvesExchanged) {}

  Totals totals;

  void OnRecord(const rec::Record& r) override {
    ++totals.records[static_cast<std::size_t>(r.kind)];
    totals.recordBytes += r.length;
    const bool raw = r.kind == rec::RecordKind::kSirf || r.kind == rec::RecordKind::kGarmin;
    if (raw && !rawStream_) {
      const bool scrambled =
          r.kind == rec::RecordKind::kSirf ? r.sirf.scrambled : r.garmin.scrambled;
      ++(scrambled ? totals.scrambled : totals.plain);
    }
    NoteTime(r);
    if (!list_) return;
    if (json_) {
      Line(Json(r).dump());
    } else {
      std::fprintf(out_, "%8zu  %-17s %5zu  %s\n", r.offset, rec::KindName(r.kind).data(), r.length,
                   Text(r).c_str());
    }
  }

  void OnProblem(const rec::Problem& p) override {
    ++totals.problems;
    totals.skippedBytes += p.skipped;
    if (!list_) return;
    const std::string text(p.text);
    if (json_) {
      json j = {{"offset", p.offset}, {"problem", text}};
      if (p.skipped != 0) j["skipped"] = p.skipped;
      Line(j.dump());
    } else {
      std::fprintf(out_, "%8zu  problem: %s\n", p.offset, text.c_str());
    }
  }

 private:
  void Line(const std::string& text) const {
    std::fputs(text.c_str(), out_);
    std::fputc('\n', out_);
  }

  void NoteTime(const rec::Record& r) {
    std::optional<GpsTime> t;
    if (r.kind == rec::RecordKind::kSirf && r.sirf.hasNavigation && r.sirf.checksumOk) {
      t = GpsTime{r.sirf.navigation.week, r.sirf.navigation.timeOfWeek / 100.0};
    } else if (r.kind == rec::RecordKind::kGarmin && r.garmin.checksumOk) {
      if (r.garmin.hasMeasurement) garminWeek_ = r.garmin.measurement.week;
      if (r.garmin.hasPvt && std::isfinite(r.garmin.pvt.timeOfWeek)) {
        t = GpsTime{garminWeek_, r.garmin.pvt.timeOfWeek};
      }
    }
    if (!t) return;
    if (!totals.first) totals.first = t;
    totals.last = t;
  }

  json Json(const rec::Record& r) const {
    json j = {{"offset", r.offset}, {"kind", rec::KindName(r.kind)}, {"length", r.length}};
    switch (r.kind) {
      case rec::RecordKind::kHeader:
        j["pIntervGrav"] = r.header.interval;
        j["AltAnt"] = AltAnt(r.header.altAnt10);
        j["GravCont"] = r.header.gravCont;
        break;
      case rec::RecordKind::kFeature:
        j["Acao"] = r.feature.acao;
        j["Contador"] = r.feature.contador;
        if (r.feature.start) {
          j["Altura"] = r.feature.altura;
          j["Feicao"] = NameText(r.feature.feicao);
        }
        break;
      case rec::RecordKind::kAttribute:
        j["Contador"] = r.attribute.contador;
        j["Atributo"] = NameText(r.attribute.atributo);
        j["Valor"] = NameText(r.attribute.valor);
        break;
      case rec::RecordKind::kSirf:
        SirfJson(r.sirf, j);
        break;
      case rec::RecordKind::kGarmin:
      case rec::RecordKind::kTransfer:
      case rec::RecordKind::kTransferComplete:
        GarminJson(r, j);
        break;
    }
    return j;
  }

  void SirfJson(const rec::SirfFields& s, json& j) const {
    j["scrambled"] = s.scrambled;  // never in a raw-stream file, but always named
    j["id"] = s.id;
    j["checksumOk"] = s.checksumOk;
    j["payloadLength"] = s.payloadLength;
    if (!s.checksumOk) {
      j["checksum"] = s.checksum;
      j["computedChecksum"] = s.computedChecksum;
    }
    if (s.hasNavigation) {
      const rec::SirfNavigation& v = s.navigation;
      j["week"] = v.week;
      j["timeOfWeek"] = v.timeOfWeek / 100.0;
      j["x"] = v.x;
      j["y"] = v.y;
      j["z"] = v.z;
      j["hdop"] = v.hdop5 / 5.0;
      j["satellitesInFix"] = v.satellitesInFix;
      j["satellites"] = std::vector<int>(v.satellites.begin(), v.satellites.begin() + v.listed);
    }
    const auto n = gps::ReadMessage28(s.payload, halvesExchanged_);
    if (s.hasMeasurement && n) {
      const rec::SirfMeasurement& m = s.measurement;
      j["channel"] = m.channel;
      j["timeTag"] = m.timeTag;
      j["satellite"] = m.satellite;
      j["meanCn0"] = MeanCn0(m);
      j["cn0"] = std::vector<int>(m.cn0.begin(), m.cn0.end());
      j["wordOrder"] = halvesExchanged_ ? "halves exchanged" : "big-endian";
      j["gpsSoftwareTime"] = n->softwareTimeS;
      j["pseudorange"] = n->pseudorangeM;
      j["carrierFrequency"] = static_cast<double>(n->carrierFrequencyMps);
      j["carrierPhase"] = n->carrierPhaseM;
      j["dopplerHz"] = Doppler(*n);
      j["timeInTrack"] = n->timeInTrackMs;
      j["syncFlags"] = n->syncFlags;
      j["phaseErrorCount"] = n->phaseErrors ? json(*n->phaseErrors) : json(nullptr);
      j["stored"] = {{"gpsSoftwareTime", Hex(m.softwareTime)},
                     {"pseudorange", Hex(m.pseudorange)},
                     {"carrierPhase", Hex(m.carrierPhase)}};
    }
    if (const auto c = Clock(s)) {
      j["week"] = c->week;
      j["timeOfWeek"] = c->timeOfWeekS;
      j["satellites"] = c->satellites;
      j["clockDriftHz"] = c->driftHz;
      j["clockBiasNs"] = c->biasNs;
      j["estimatedGpsTimeMs"] = c->estimatedMs;
    }
  }

  void GarminJson(const rec::Record& r, json& j) const {
    const rec::GarminFields& g = r.garmin;
    if (r.kind == rec::RecordKind::kGarmin) j["scrambled"] = g.scrambled;
    j["id"] = g.id;
    if (r.kind == rec::RecordKind::kTransfer) j["complete"] = g.complete;
    if (!g.complete) return;
    j["checksumOk"] = g.checksumOk;
    j["dataLength"] = g.dataLength;
    j["wireLength"] = g.wireLength;
    if (!g.checksumOk) j["checksum"] = g.checksum;
    if (g.hasPvt) {
      const rec::GarminPvt& v = g.pvt;
      j["timeOfWeek"] = v.timeOfWeek;
      j["latitude"] = Degrees(v.latitude);
      j["longitude"] = Degrees(v.longitude);
      j["altitude"] = v.altitude;
      j["fixType"] = v.fixType;
    }
    if (g.hasMeasurement) {
      j["week"] = g.measurement.week;
      json sats = json::array();
      for (const rec::GarminSatellite& s : g.measurement.satellites) {
        if (s.number >= 0) sats.push_back({{"number", s.number}, {"snr", s.snr}});
      }
      j["satellites"] = sats;
      double tow = 0;
      json measured = json::array();
      for (const GarminEntry& e : Entries(g, tow)) {
        measured.push_back({{"prn", e.prn},
                            {"pseudorange", e.pseudorangeM},
                            {"carrierCycles", e.carrierCycles},
                            {"cn0", e.snr},
                            {"slip", e.slip},
                            {"valid", e.valid}});
      }
      j["receiverTimeOfWeek"] = tow;
      j["measurements"] = measured;
    }
  }

  std::string Text(const rec::Record& r) const {
    switch (r.kind) {
      case rec::RecordKind::kHeader: {
        const rec::HeaderFields& h = r.header;
        return Format("interval %u s, AltAnt %s, GravCont %u", h.interval,
                      AltAnt(h.altAnt10).dump().c_str(), h.gravCont);
      }
      case rec::RecordKind::kFeature: {
        const rec::FeatureFields& f = r.feature;
        std::string out =
            Format("Acao %u%s, Contador %u", f.acao, ActionName(f).data(), f.contador);
        if (f.start) out += Format(", Altura %u, Feicao ", f.altura) + Quoted(f.feicao);
        return out;
      }
      case rec::RecordKind::kAttribute:
        return Format("Contador %u, Atributo ", r.attribute.contador) +
               Quoted(r.attribute.atributo) + ", Valor " + Quoted(r.attribute.valor);
      case rec::RecordKind::kSirf:
        return SirfText(r.sirf);
      case rec::RecordKind::kGarmin:
      case rec::RecordKind::kTransfer:
        return GarminText(r);
      case rec::RecordKind::kTransferComplete:
        return "packet 12, transfer complete";
    }
    return "";
  }

  std::string Form(bool scrambled) const {
    if (rawStream_) return "";
    return scrambled ? ", scrambled" : ", plain";
  }

  std::string SirfText(const rec::SirfFields& s) const {
    std::string out = Format("message %u%s, %u payload bytes, ", s.id, Form(s.scrambled).c_str(),
                             s.payloadLength);
    out += s.checksumOk
               ? std::string("checksum ok")
               : Format("checksum BAD (stored %04X, sum %04X)", s.checksum, s.computedChecksum);
    if (s.hasNavigation) {
      const rec::SirfNavigation& v = s.navigation;
      out += Format(", week %u, TOW %.2f s, X %d Y %d Z %d m, HDOP %.1f, %u in fix:", v.week,
                    v.timeOfWeek / 100.0, v.x, v.y, v.z, v.hdop5 / 5.0, v.satellitesInFix);
      for (std::size_t i = 0; i < v.listed; ++i) out += Format(" %u", v.satellites[i]);
    }
    const auto n = gps::ReadMessage28(s.payload, halvesExchanged_);
    if (s.hasMeasurement && n) {
      const rec::SirfMeasurement& m = s.measurement;
      // A message cut before its phase error count (the reader accepts it) shows none.
      const std::string phaseErrors =
          n->phaseErrors ? std::to_string(*n->phaseErrors) : std::string("unknown");
      out += Format(
          ", channel %u, satellite %u, software time %.7f s, pseudorange %.3f m, carrier "
          "frequency %.3f m/s (Doppler %.3f Hz), carrier phase %.3f m, in track %u ms, sync "
          "%02X, phase errors %s, mean C/N0 %.1f dB-Hz (doubles %s)",
          m.channel, m.satellite, n->softwareTimeS, n->pseudorangeM,
          static_cast<double>(n->carrierFrequencyMps), Doppler(*n), n->carrierPhaseM,
          unsigned{n->timeInTrackMs}, unsigned{n->syncFlags}, phaseErrors.c_str(), MeanCn0(m),
          halvesExchanged_ ? "halves exchanged" : "big-endian");
    }
    if (const auto c = Clock(s)) {
      out += Format(
          ", week %u, TOW %.2f s, %u satellites, clock drift %u Hz, clock bias %u ns, "
          "estimated GPS time %u ms",
          c->week, c->timeOfWeekS, c->satellites, c->driftHz, c->biasNs, c->estimatedMs);
    }
    return out;
  }

  std::string GarminText(const rec::Record& r) const {
    const rec::GarminFields& g = r.garmin;
    const bool raw = r.kind == rec::RecordKind::kGarmin;
    if (!g.complete) return Format("packet %u?, not a whole packet", g.id);
    std::string out = Format("packet %u%s, %u data bytes", g.id,
                             raw ? Form(g.scrambled).c_str() : "", g.dataLength);
    if (g.wireLength != g.dataLength) out += Format(" (%u stored)", g.wireLength);
    out += g.checksumOk ? std::string(", checksum ok")
                        : Format(", checksum BAD (stored %02X)", g.checksum);
    if (g.hasPvt) {
      const rec::GarminPvt& v = g.pvt;
      out += Format(", TOW %.3f s, lat %.7f lon %.7f alt %.2f m, fix type %d", v.timeOfWeek,
                    Degrees(v.latitude), Degrees(v.longitude), static_cast<double>(v.altitude),
                    v.fixType);
    }
    if (g.hasMeasurement) {
      out += Format(", week %d, satellites (number:SNR):", g.measurement.week);
      for (const rec::GarminSatellite& s : g.measurement.satellites) {
        if (s.number >= 0) out += Format(" %d:%u", s.number, s.snr);
      }
      double tow = 0;
      const std::vector<GarminEntry> entries = Entries(g, tow);
      out += Format("; receiver TOW %.7f s", tow);
      for (const GarminEntry& e : entries) {
        out += Format("; PRN %d pseudorange %.3f m, carrier %.4f cycles, C/N0 %u dB-Hz%s%s", e.prn,
                      e.pseudorangeM, e.carrierCycles, e.snr, e.slip ? ", slip" : "",
                      e.valid ? "" : ", not valid");
      }
    }
    return out;
  }

  std::FILE* out_;
  bool json_;
  bool list_;
  bool rawStream_;
  bool halvesExchanged_;
  int garminWeek_ = -1;
};

json TimeJson(const std::optional<GpsTime>& t) {
  if (!t) return nullptr;
  json j = {{"timeOfWeek", t->timeOfWeek}};
  j["week"] = t->week >= 0 ? json(t->week) : json(nullptr);
  return j;
}

std::string TimeText(const std::optional<GpsTime>& t) {
  if (!t) return "none";
  const std::string week = t->week >= 0 ? std::to_string(t->week) : std::string("unknown");
  return Format("week %s TOW %.2f s", week.c_str(), t->timeOfWeek);
}

void PrintSummary(std::FILE* out, const Totals& t, std::size_t fileBytes, bool asJson,
                  const char* family) {
  if (asJson) {
    json records = json::object();
    for (std::size_t k = 0; k < rec::kRecordKindCount; ++k) {
      records[std::string(rec::KindName(static_cast<rec::RecordKind>(k)))] = t.records[k];
    }
    json j = {{"records", records},
              {"plain", t.plain},
              {"scrambled", t.scrambled},
              {"bytes", fileBytes},
              {"recordBytes", t.recordBytes},
              {"skippedBytes", t.skippedBytes},
              {"firstGpsTime", TimeJson(t.first)},
              {"lastGpsTime", TimeJson(t.last)},
              {"problems", t.problems}};
    if (family != nullptr) j["family"] = family;
    std::fprintf(out, "%s\n", j.dump().c_str());
    return;
  }
  std::string line = "records:";
  for (std::size_t k = 0; k < rec::kRecordKindCount; ++k) {
    line += Format("%s %s %zu", k == 0 ? "" : ",",
                   rec::KindName(static_cast<rec::RecordKind>(k)).data(), t.records[k]);
  }
  std::fprintf(out, "%s\n", line.c_str());
  if (family == nullptr) {
    std::fprintf(out, "raw data: %zu plain, %zu scrambled\n", t.plain, t.scrambled);
  }
  std::fprintf(out, "bytes: %zu (%zu in records, %zu skipped)\n", fileBytes, t.recordBytes,
               t.skippedBytes);
  std::fprintf(out, "GPS time: first %s, last %s\n", TimeText(t.first).c_str(),
               TimeText(t.last).c_str());
  std::fprintf(out, "problems: %zu\n", t.problems);
}

void Read(std::span<const std::uint8_t> bytes, const Options& o, rec::StreamFamily family,
          rec::RecordVisitor& visitor) {
  if (o.rawStream) {
    rec::ReadRawStreamFile(bytes, family, visitor);
  } else {
    rec::ReadSurveyDataFile(bytes, visitor);
  }
}

}  // namespace

std::optional<std::string> CheckOptions(const Options& o) {
  if (o.family && !o.rawStream) {
    return "--sirf and --garmin choose the family of a raw-stream file; add --raw-stream";
  }
  return std::nullopt;
}

int DumpBytes(std::span<const std::uint8_t> bytes, const Options& o, std::FILE* out) {
  const rec::StreamFamily f = o.family ? *o.family : rec::DetectStreamFamily(bytes);
  const bool halvesExchanged =
      gps::VoteMessage28WordOrder(bytes, o.rawStream ? std::optional(f) : std::nullopt)
          .HalvesExchanged();
  Dumper dumper(out, o.json, !o.summary, o.rawStream, halvesExchanged);
  const char* family = nullptr;
  if (o.rawStream) {
    family = f == rec::StreamFamily::kGarmin ? "garmin" : "sirf";
    if (!o.json && !o.summary) {
      std::fprintf(out, "# raw-stream file; GPS bytes read as %s (%s)\n",
                   f == rec::StreamFamily::kGarmin ? "Garmin packets" : "SiRF frames",
                   o.family ? "as asked" : "detected");
    }
  }
  Read(bytes, o, f, dumper);
  if (o.summary) PrintSummary(out, dumper.totals, bytes.size(), o.json, family);
  std::fflush(out);
  return dumper.totals.problems == 0 ? tools::kExitOk : tools::kExitFailure;
}

int ReportUnreadable(bool json, const std::string& sentence, std::FILE* out, std::FILE* err) {
  std::fprintf(err, "kvora-dump: %s\n", sentence.c_str());
  if (json) {
    nlohmann::ordered_json j;
    j["error"] = sentence;
    j["exitStatus"] = tools::kExitUsage;
    std::fprintf(out, "%s\n", j.dump().c_str());
    std::fflush(out);
  }
  return tools::kExitUsage;
}

int Dump(const Options& o, std::istream& standardInput, std::FILE* out, std::FILE* err) {
  namespace files = exporting::files;
  std::vector<std::uint8_t> bytes;
  if (o.path != "-") {
    // Read with a bound, and refused when it cannot be a recording (/dev/zero, a serial port).
    std::string readError;
    if (!files::ReadInput(o.path, files::RecordedInputRules(), bytes, readError)) {
      return ReportUnreadable(o.json, readError, out, err);
    }
    return DumpBytes(bytes, o, out);
  }
  // Standard input under the same rules: judged by its first bytes, never read past the bound.
  const files::InputRules rules = files::RecordedInputRules();
  bool judged = !rules.looksRight;
  char chunk[1 << 16];
  while (standardInput.read(chunk, sizeof chunk) || standardInput.gcount() > 0) {
    bytes.insert(bytes.end(), chunk, chunk + standardInput.gcount());
    if (bytes.size() > rules.maxBytes) {
      return ReportUnreadable(o.json, "standard input is too large for a " + rules.what, out, err);
    }
    if (!judged && bytes.size() >= rules.firstBytes) {
      judged = true;
      std::string why;
      if (!rules.looksRight(std::span(bytes).first(rules.firstBytes), why)) {
        return ReportUnreadable(o.json, "standard input is no " + rules.what + ": " + why, out,
                                err);
      }
    }
  }
  if (standardInput.bad()) return ReportUnreadable(o.json, "cannot read standard input", out, err);
  return DumpBytes(bytes, o, out);
}

}  // namespace kvora::dump
