// The word order of message 28 is a property of the whole file, voted on first; then the
// records are listed, a visitor formatting each one as the reader hands it over.
#include "dump/dump.hpp"

#include <sys/stat.h>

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
#include "cli/text_format.hpp"
#include "dump/json_line.hpp"
#include "export/files/input_files.hpp"
#include "export/files/mapped_input.hpp"
#include "gps/gps_time.hpp"
#include "gps/message28.hpp"

namespace kvora::dump {

namespace rec = kvora::recording;
using json = nlohmann::ordered_json;
using cli::AppendF;
using cli::Format;

namespace {

using rec::NameText;

// For the terminal: control characters shown as \xNN so that a damaged name cannot disturb it.
std::string Quoted(const rec::NameField& field) {
  // The name goes out between quotes, with every awkward byte rewritten: an escape byte 0x1B
  // becomes \x1B, and a quote becomes \x22, so a quote inside the name cannot be taken for the
  // closing one.
  const std::string text = NameText(field);
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // 0xC2 also leads the printable U+00A0 to U+00BF, so the second byte decides. The size test
    // comes first, because a name may end on a lone 0xC2.
    const bool c1 = c == 0xC2 && i + 1 < text.size() &&
                    static_cast<unsigned char>(text[i + 1]) < 0xA0;  // U+0080 to U+009F
    if (c < 0x20 || c == 0x7F || c == '"' || c == '\\' || c1) {
      // A C1 control's code point is its second UTF-8 byte.
      const unsigned code = c1 ? static_cast<unsigned char>(text[++i]) : c;
      // The code is at most 0xFF, so the four characters and the terminator fit.
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", code);
      out += buf;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out + "\"";
}

double Degrees(double radians) { return radians * 180.0 / std::numbers::pi; }

// The mean of the ten C/N0 values: an exact tenth, formed in double for display.
double MeanCn0(const rec::SirfMeasurement& m) {
  // Summing in integers leaves the division as the one step that can round: a total of 405 gives
  // 40.5.
  unsigned total = 0;
  for (const std::uint8_t c : m.cn0) total += c;
  return total / 10.0;
}

// A whole number of metres as an integer, as the method's parameter shows it.
void AltAnt(JsonLine& j, std::uint16_t altAnt10) {
  // The stored value counts tenths: 20 is written as 2, and 185 as 18.5. Without the integer
  // branch a whole number would take the path for doubles.
  if (altAnt10 % 10 == 0) {
    j.Value(altAnt10 / 10);
  } else {
    j.Value(altAnt10 / 10.0);
  }
}

// Borrows the JSON writer so that the text listing and the JSON show the same digits. The text is
// copied out because the writer is local.
std::string AltAntText(std::uint16_t altAnt10) {
  JsonLine j;
  AltAnt(j, altAnt10);
  return std::string(j.Text());
}

// Positive when the satellite approaches: the carrier frequency is a range rate.
double Doppler(const gps::Message28& m) { return -m.carrierFrequencyMps / gps::kL1Wavelength; }

// Message 7, clock status: extended week, time of week x 100, satellites, drift, bias, time.
struct ClockStatus {
  unsigned week = 0, satellites = 0;
  double timeOfWeekS = 0;
  std::uint32_t driftHz = 0, biasNs = 0, estimatedMs = 0;
};
// Empty for any other message and for a payload too short to hold all the fields. The last read
// covers bytes 16 to 19, hence the minimum of 20.
std::optional<ClockStatus> Clock(const rec::SirfFields& s) {
  if (s.id != 7 || s.payload.size() < 20) return std::nullopt;
  const std::uint8_t* p = s.payload.data();
  // The values are matched to the members by position, so this list must follow the order of
  // declaration in ClockStatus. Swapping two of the 32-bit members there would still compile and
  // would exchange their values here. Time of week is stored in hundredths: 12345678 reads as
  // 123456.78 s.
  return ClockStatus{kvora::bytes::ReadBeU16(p + 1),         p[7],
                     kvora::bytes::ReadBeU32(p + 3) / 100.0, kvora::bytes::ReadBeU32(p + 8),
                     kvora::bytes::ReadBeU32(p + 12),        kvora::bytes::ReadBeU32(p + 16)};
}

// Packet 52: receiver time of week and week, then per entry the measurements.
struct GarminEntry {
  // Filled by position in Entries, so the order of these members matters there.
  int prn = 0;
  double pseudorangeM = 0, carrierCycles = 0;
  unsigned snr = 0;
  bool slip = false, valid = false;
};
// Only the first `count` entries are filled. Listed returns a view into this object, so callers
// keep the object in a named variable while they loop over the view.
struct GarminEntries {
  double towS = 0;
  std::size_t count = 0;
  std::array<GarminEntry, 12> entries;
  std::span<const GarminEntry> Listed() const { return std::span(entries).first(count); }
};
GarminEntries Entries(const rec::GarminFields& g) {
  GarminEntries out;
  // Ten leading bytes and twelve entries of 18 make 226. Shorter data gives no entries and a time
  // of 0, and nothing is read past its end.
  if (g.data.size() < 226) return out;
  const std::uint8_t* d = g.data.data();
  out.towS = kvora::bytes::ReadLeF64(d);
  for (std::size_t i = 0; i < 12; ++i) {
    const std::uint8_t* e = d + 10 + 18 * i;
    const auto svid = static_cast<std::int8_t>(e[16]);
    // The identifier is signed, so 0xFF reads as -1. An entry is left out only when it is both
    // negative and not marked valid; a negative one that is marked valid is still listed.
    if (svid < 0 && e[17] == 0) continue;
    // Kept entries are packed together, so an index here is not the entry's place in the packet.
    // PRN is the identifier plus one: 4 becomes 5. The carrier is whole cycles plus a fraction in
    // 2048ths, so a fraction field of 1024 adds half a cycle.
    out.entries[out.count++] =
        GarminEntry{svid + 1,
                    kvora::bytes::ReadLeF64(e + 4),
                    kvora::bytes::ReadLeU32(e) + kvora::bytes::ReadLeU16(e + 12) / 2048.0,
                    e[15],
                    e[14] != 0,
                    e[17] != 0};
  }
  return out;
}

// Each result views a string literal, which ends in a zero byte. Text relies on that when it
// passes data() to a %s, so a view into a longer string must not be returned here.
std::string_view ActionName(const rec::FeatureFields& f) {
  if (f.start) return " (start)";  // the long form; a short one with such a low byte is none
  if (rec::IsFeatureEnd(f.acao)) return " (end)";
  return "";
}

struct GpsTime {
  int week = -1;  // -1: no week known yet (a Garmin packet 51 before any packet 52)
  double timeOfWeek = 0;
};

// Filled by Dumper and printed by PrintSummary. `records` is indexed by the numeric value of the
// record kind. `first` and `last` follow the order of the file, not the order of time.
struct Totals {
  std::array<std::size_t, rec::kRecordKindCount> records{};
  std::size_t scrambled = 0;
  std::size_t plain = 0;
  std::size_t recordBytes = 0;
  std::size_t skippedBytes = 0;
  std::size_t problems = 0;
  std::optional<GpsTime> first, last;
};

// Counts and lists in one pass. The totals are kept even when nothing is listed, and the word
// order must be known before construction, since the first message 28 is formatted as soon as it
// arrives.
class Dumper final : public rec::RecordVisitor {
 public:
  Dumper(std::FILE* out, bool json, bool list, bool rawStream, bool halvesExchanged)
      : out_(out),
        json_(json),
        list_(list),
        rawStream_(rawStream),
        halvesExchanged_(halvesExchanged) {}

  // Read by DumpInput once the reader has finished.
  Totals totals;

  void OnRecord(const rec::Record& r) override {
    ++totals.records[static_cast<std::size_t>(r.kind)];
    totals.recordBytes += r.length;
    const bool raw = r.kind == rec::RecordKind::kSirf || r.kind == rec::RecordKind::kGarmin;
    // A raw-stream file has no scrambled form to tell apart, so both counts stay at zero there.
    if (raw && !rawStream_) {
      const bool scrambled =
          r.kind == rec::RecordKind::kSirf ? r.sirf.scrambled : r.garmin.scrambled;
      ++(scrambled ? totals.scrambled : totals.plain);
    }
    // Must come before the return below, because a summary prints the times although it lists
    // nothing.
    NoteTime(r);
    if (!list_) return;
    if (json_) {
      line_.Clear();
      Json(r);
      Line();
    } else {
      text_.clear();
      AppendF(text_, "%8zu  %-17s %5zu  ", r.offset, rec::KindName(r.kind), r.length);
      text_ += Text(r);
      text_ += '\n';
      std::fwrite(text_.data(), 1, text_.size(), out_);
    }
  }

  void OnProblem(const rec::Problem& p) override {
    // Counted whether or not it is listed: this number decides the exit status.
    ++totals.problems;
    totals.skippedBytes += p.skipped;
    if (!list_) return;
    const std::string text(p.text);
    if (json_) {
      line_.Clear();
      line_.BeginObject();
      line_.Field("offset", p.offset);
      line_.Field("problem", text);
      // Left out when nothing was skipped, so a script has to read a missing field as zero.
      if (p.skipped != 0) line_.Field("skipped", p.skipped);
      line_.EndObject();
      Line();
    } else {
      std::fprintf(out_, "%8zu  problem: %s\n", p.offset, text.c_str());
    }
  }

 private:
  void Line() {
    std::fwrite(line_.Text().data(), 1, line_.Text().size(), out_);
    std::fputc('\n', out_);
  }

  // Keeps the first and the latest GPS time. Only records whose checksum holds are used, so a
  // damaged one cannot become either end of the range.
  void NoteTime(const rec::Record& r) {
    std::optional<GpsTime> t;
    if (r.kind == rec::RecordKind::kSirf && r.sirf.hasNavigation && r.sirf.checksumOk) {
      t = GpsTime{r.sirf.navigation.week, r.sirf.navigation.timeOfWeek / 100.0};
    } else if (r.kind == rec::RecordKind::kGarmin && r.garmin.checksumOk) {
      // The week and the time of week come from different Garmin packets, so the week is
      // remembered for the positions that follow. A position read before any measurement keeps
      // week -1, and a later week does not fill it in. The measurement is handled first so that a
      // week in the same record would already count.
      if (r.garmin.hasMeasurement) garminWeek_ = r.garmin.measurement.week;
      // A time that is not a number, or is infinite, would otherwise be kept as the first or last
      // time.
      if (r.garmin.hasPvt && std::isfinite(r.garmin.pvt.timeOfWeek)) {
        t = GpsTime{garminWeek_, r.garmin.pvt.timeOfWeek};
      }
    }
    if (!t) return;
    if (!totals.first) totals.first = t;
    // Replaced without comparing, so a clock that steps back shows up as a last time earlier than
    // the first.
    totals.last = t;
  }

  // The fields in the order the listing has always had them; names and values are as they
  // were when a JSON tree was built per record, and the saved listings hold them.
  void Json(const rec::Record& r) {
    JsonLine& j = line_;
    j.BeginObject();
    j.Field("offset", r.offset);
    j.Field("kind", rec::KindName(r.kind));
    j.Field("length", r.length);
    switch (r.kind) {
      case rec::RecordKind::kHeader:
        j.Field("pIntervGrav", r.header.interval);
        j.Key("AltAnt");
        AltAnt(j, r.header.altAnt10);
        j.Field("GravCont", r.header.gravCont);
        break;
      case rec::RecordKind::kFeature:
        j.Field("Acao", r.feature.acao);
        j.Field("Contador", r.feature.contador);
        // Only a start record carries the height and the name; for the others these keys are
        // absent, not null.
        if (r.feature.start) {
          j.Field("Altura", r.feature.altura);
          j.Field("Feicao", NameText(r.feature.feicao));
        }
        break;
      case rec::RecordKind::kAttribute:
        j.Field("Contador", r.attribute.contador);
        j.Field("Atributo", NameText(r.attribute.atributo));
        j.Field("Valor", NameText(r.attribute.valor));
        break;
      case rec::RecordKind::kSirf:
        SirfJson(r.sirf);
        break;
      // These three kinds share the fields of `r.garmin`; GarminJson looks at the kind again to
      // choose its keys.
      case rec::RecordKind::kGarmin:
      case rec::RecordKind::kTransfer:
      case rec::RecordKind::kTransferComplete:
        GarminJson(r);
        break;
    }
    j.EndObject();
  }

  void SirfJson(const rec::SirfFields& s) {
    JsonLine& j = line_;
    j.Field("scrambled", s.scrambled);  // never in a raw-stream file, but always named
    j.Field("id", s.id);
    j.Field("checksumOk", s.checksumOk);
    j.Field("payloadLength", s.payloadLength);
    // Both sums are written only when they disagree, so their presence itself marks a damaged
    // message.
    if (!s.checksumOk) {
      j.Field("checksum", s.checksum);
      j.Field("computedChecksum", s.computedChecksum);
    }
    // Message 2, 28 and 7 are told apart by their identifier: no name is written twice.
    if (s.hasNavigation) {
      const rec::SirfNavigation& v = s.navigation;
      j.Field("week", v.week);
      j.Field("timeOfWeek", v.timeOfWeek / 100.0);
      j.Field("x", v.x);
      j.Field("y", v.y);
      j.Field("z", v.z);
      // Stored in fifths: 7 is written as 1.4.
      j.Field("hdop", v.hdop5 / 5.0);
      j.Field("satellitesInFix", v.satellitesInFix);
      j.Key("satellites");
      j.BeginArray();
      // Bounded by the number of satellites listed, which is held apart from the number said to be
      // in the fix.
      for (std::size_t i = 0; i < v.listed; ++i) j.Value(v.satellites[i]);
      j.EndArray();
    }
    // Tried on every message and used only when the reader also found a measurement. `n` holds the
    // numbers that depend on the voted word order, `m` the fields as the reader left them.
    const auto n = gps::ReadMessage28(s.payload, halvesExchanged_);
    if (s.hasMeasurement && n) {
      const rec::SirfMeasurement& m = s.measurement;
      j.Field("channel", m.channel);
      j.Field("timeTag", m.timeTag);
      j.Field("satellite", m.satellite);
      j.Field("meanCn0", MeanCn0(m));
      j.Key("cn0");
      j.BeginArray();
      for (const std::uint8_t c : m.cn0) j.Value(c);
      j.EndArray();
      // Repeated in each record, so that a single line tells how its doubles were read.
      j.Field("wordOrder", halvesExchanged_ ? "halves exchanged" : "big-endian");
      j.Field("gpsSoftwareTime", n->softwareTimeS);
      j.Field("pseudorange", n->pseudorangeM);
      j.Field("carrierFrequency", n->carrierFrequencyMps);
      j.Field("carrierPhase", n->carrierPhaseM);
      j.Field("dopplerHz", Doppler(*n));
      j.Field("timeInTrack", n->timeInTrackMs);
      j.Field("syncFlags", n->syncFlags);
      // The key is written in both cases, with null for a message that ends before the count.
      j.Key("phaseErrorCount");
      if (n->phaseErrors) {
        j.Value(*n->phaseErrors);
      } else {
        j.Value(nullptr);
      }
      // The bytes as they stand in the file, before any word order is applied, so that the values
      // above can be checked or read again the other way.
      j.Key("stored");
      j.BeginObject();
      j.Key("gpsSoftwareTime");
      j.Hex(m.softwareTime);
      j.Key("pseudorange");
      j.Hex(m.pseudorange);
      j.Key("carrierPhase");
      j.Hex(m.carrierPhase);
      j.EndObject();
    }
    if (const auto c = Clock(s)) {
      j.Field("week", c->week);
      j.Field("timeOfWeek", c->timeOfWeekS);
      // A plain count here, while the navigation message uses the same key for an array of
      // numbers.
      j.Field("satellites", c->satellites);
      j.Field("clockDriftHz", c->driftHz);
      j.Field("clockBiasNs", c->biasNs);
      j.Field("estimatedGpsTimeMs", c->estimatedMs);
    }
  }

  void GarminJson(const rec::Record& r) {
    JsonLine& j = line_;
    const rec::GarminFields& g = r.garmin;
    if (r.kind == rec::RecordKind::kGarmin) j.Field("scrambled", g.scrambled);
    j.Field("id", g.id);
    if (r.kind == rec::RecordKind::kTransfer) j.Field("complete", g.complete);
    // An incomplete packet ends here with its identifier alone; none of the fields below is
    // written for it.
    if (!g.complete) return;
    j.Field("checksumOk", g.checksumOk);
    j.Field("dataLength", g.dataLength);
    j.Field("wireLength", g.wireLength);
    if (!g.checksumOk) j.Field("checksum", g.checksum);
    if (g.hasPvt) {
      const rec::GarminPvt& v = g.pvt;
      j.Field("timeOfWeek", v.timeOfWeek);
      j.Field("latitude", Degrees(v.latitude));
      j.Field("longitude", Degrees(v.longitude));
      j.Field("altitude", v.altitude);
      j.Field("fixType", v.fixType);
    }
    if (g.hasMeasurement) {
      j.Field("week", g.measurement.week);
      j.Key("satellites");
      j.BeginArray();
      for (const rec::GarminSatellite& s : g.measurement.satellites) {
        // A negative number marks a slot without a satellite.
        if (s.number < 0) continue;
        j.BeginObject();
        j.Field("number", s.number);
        j.Field("snr", s.snr);
        j.EndObject();
      }
      j.EndArray();
      // Decoded from the data of the same packet. When that is too short, the time is 0 and the
      // array is written empty.
      const GarminEntries entries = Entries(g);
      j.Field("receiverTimeOfWeek", entries.towS);
      j.Key("measurements");
      j.BeginArray();
      for (const GarminEntry& e : entries.Listed()) {
        j.BeginObject();
        j.Field("prn", e.prn);
        j.Field("pseudorange", e.pseudorangeM);
        j.Field("carrierCycles", e.carrierCycles);
        j.Field("cn0", e.snr);
        j.Field("slip", e.slip);
        j.Field("valid", e.valid);
        j.EndObject();
      }
      j.EndArray();
    }
  }

  // The counterpart of Json for people. Offset, kind and length are missing here because OnRecord
  // has already put them at the start of the line. A field added to one form usually belongs in
  // the other too.
  std::string Text(const rec::Record& r) const {
    switch (r.kind) {
      case rec::RecordKind::kHeader: {
        const rec::HeaderFields& h = r.header;
        return Format("interval %u s, AltAnt %s, GravCont %u", h.interval,
                      AltAntText(h.altAnt10).c_str(), h.gravCont);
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
    // Reached only if the kind holds none of the values above.
    return "";
  }

  std::string Form(bool scrambled) const {
    if (rawStream_) return "";
    return scrambled ? ", scrambled" : ", plain";
  }

  std::string SirfText(const rec::SirfFields& s) const {
    // The string made by Form lives until the end of this statement, long enough for its c_str().
    // Keeping that pointer for a later statement would leave it dangling.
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
      // The conversions and the arguments must agree in number, order and type, hence the explicit
      // double and unsigned.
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
    // The question mark warns that the identifier comes from something that is not a whole packet.
    // The lengths and checksum are not shown for it.
    if (!g.complete) return Format("packet %u?, not a whole packet", g.id);
    std::string out = Format("packet %u%s, %u data bytes", g.id,
                             raw ? Form(g.scrambled).c_str() : "", g.dataLength);
    // The stored length is mentioned only when it differs from the data length.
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
      const GarminEntries entries = Entries(g);
      out += Format("; receiver TOW %.7f s", entries.towS);
      for (const GarminEntry& e : entries.Listed()) {
        out += Format("; PRN %d pseudorange %.3f m, carrier %.4f cycles, C/N0 %u dB-Hz%s%s", e.prn,
                      e.pseudorangeM, e.carrierCycles, e.snr, e.slip ? ", slip" : "",
                      e.valid ? "" : ", not valid");
      }
    }
    return out;
  }

  // Borrowed from the caller: written to, never closed here.
  std::FILE* out_;
  bool json_;
  bool list_;
  bool rawStream_;
  bool halvesExchanged_;
  // Carried from packet to packet by NoteTime; -1 until a measurement names the week.
  int garminWeek_ = -1;
  JsonLine line_;     ///< the line being written, its room kept from record to record
  std::string text_;  ///< the same for the listing's text lines
};

// Null when no time was seen at all. A time without a week is still an object, with only its
// `week` null.
json TimeJson(const std::optional<GpsTime>& t) {
  if (!t) return nullptr;
  json j = {{"timeOfWeek", t->timeOfWeek}};
  // Both arms are wrapped because a conditional expression needs one common type.
  j["week"] = t->week >= 0 ? json(t->week) : json(nullptr);
  return j;
}

std::string TimeText(const std::optional<GpsTime>& t) {
  if (!t) return "none";
  const std::string week = t->week >= 0 ? std::to_string(t->week) : std::string("unknown");
  return Format("week %s TOW %.2f s", week.c_str(), t->timeOfWeek);
}

// `family` is null for a survey data file and names the stream for a raw one. In the text form a
// raw-stream file therefore loses the line on plain and scrambled data; in JSON the two counts
// stay, as zeros.
void PrintSummary(std::FILE* out, const Totals& t, std::size_t fileBytes, bool asJson,
                  const char* family) {
  if (asJson) {
    json records = json::object();
    // Kinds that do not occur are listed with 0, so the set of keys is the same for any file.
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
    // The comma goes before each item but the first, giving "records: A 1, B 0".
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

// A listing calls this twice over the same bytes, once to vote and once to write, so both passes
// see the same records. The family plays no part for a survey data file.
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
  // A family given without the raw-stream option would have no effect on the reading, so it is
  // refused with a sentence.
  if (o.family && !o.rawStream) {
    return "--sirf and --garmin choose the family of a raw-stream file; add --raw-stream";
  }
  return std::nullopt;
}

namespace {

// Hands the records on and gives the mapping's pages back behind them, once a mebibyte.
class GivingBack final : public rec::RecordVisitor {
 public:
  GivingBack(rec::RecordVisitor& inner, exporting::files::MappedInput* input)
      : inner_(inner), input_(input) {}
  void OnRecord(const rec::Record& r) override {
    // The offset is where this record begins, so only bytes before it are reported as passed; the
    // record's own are still needed by the inner visitor on the next line.
    Passed(r.offset);
    inner_.OnRecord(r);
  }
  void OnProblem(const rec::Problem& p) override {
    Passed(p.offset);
    inner_.OnProblem(p);
  }
  // Goes to the mapping alone; the inner visitor is not told.
  void OnPassing(std::size_t offset) override { Passed(offset); }

 private:
  void Passed(std::size_t offset) {
    // Without a mapping there is nothing to give back. Otherwise a report at offset 0 sets the
    // next one to 1048576; if the next record starts at 1048600, it is reported and the mark moves
    // to 2097176.
    if (input_ == nullptr || offset < next_) return;
    input_->Passed(offset);
    next_ = offset + (std::size_t{1} << 20);
  }
  rec::RecordVisitor& inner_;
  exporting::files::MappedInput* input_;
  std::size_t next_ = 0;
};

int DumpInput(std::span<const std::uint8_t> bytes, const Options& o, std::FILE* out,
              exporting::files::MappedInput* input) {
  const rec::StreamFamily f = o.family ? *o.family : rec::DetectStreamFamily(bytes);
  // The word order of message 28 shows only in the listing: the totals need no reading for it.
  bool halvesExchanged = false;
  // A pass of its own, since the vote needs the whole file before the first record can be listed.
  // The second pass starts again at offset 0, so the bytes must stay readable after they have been
  // reported as passed.
  if (!o.summary) {
    gps::Message28Voter voter;
    GivingBack voting(voter, input);
    Read(bytes, o, f, voting);
    halvesExchanged = voter.Vote().HalvesExchanged();
  }
  Dumper lister(out, o.json, !o.summary, o.rawStream, halvesExchanged);
  // A new wrapper for the second pass: the mark in the first one has moved to the end of the file,
  // and it would report nothing until the reading got there again.
  GivingBack dumper(lister, input);
  const char* family = nullptr;
  if (o.rawStream) {
    family = f == rec::StreamFamily::kGarmin ? "garmin" : "sirf";
    // Only in the text listing: in JSON this line would not parse, and a summary names the family
    // in its own way.
    if (!o.json && !o.summary) {
      std::fprintf(out, "# raw-stream file; GPS bytes read as %s (%s)\n",
                   f == rec::StreamFamily::kGarmin ? "Garmin packets" : "SiRF frames",
                   o.family ? "as asked" : "detected");
    }
  }
  Read(bytes, o, f, dumper);
  if (o.summary) PrintSummary(out, lister.totals, bytes.size(), o.json, family);
  std::fflush(out);
  // One problem is enough for the failing status, even when all the other records were read.
  return lister.totals.problems == 0 ? tools::kExitOk : tools::kExitFailure;
}

}  // namespace

// For bytes already in memory: no mapping, so nothing is given back during the reading.
int DumpBytes(std::span<const std::uint8_t> bytes, const Options& o, std::FILE* out) {
  return DumpInput(bytes, o, out, nullptr);
}

int ReportUnreadable(bool json, const std::string& sentence, std::FILE* out, std::FILE* err) {
  std::fprintf(err, "kvora-dump: %s\n", sentence.c_str());
  // The sentence has already gone to `err`; the object on `out` is an addition, not a replacement.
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
    // A regular file is mapped and given back behind the reading (a week costs what a minute
    // does), refused when its first bytes cannot begin a recording.
    struct stat st {};
    // stat follows symbolic links, so a link to a regular file is mapped too. A path on which stat
    // fails goes on to ReadInput below.
    if (::stat(o.path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      files::MappedInput input;
      if (!input.Open(o.path)) {
        return ReportUnreadable(o.json, "cannot read " + o.path + ": " + std::strerror(errno), out,
                                err);
      }
      const files::InputRules rules = files::RecordedInputRules();
      // Hides the vector of the same name. This view points into the mapping and is good only
      // while `input` lives, which is why the dump is run inside this block.
      const std::span<const std::uint8_t> bytes = input.Bytes();
      std::string why;
      // The rule may be absent, and a file shorter than the bytes it needs is not judged: it goes
      // to the reader as it is.
      if (rules.looksRight && bytes.size() >= rules.firstBytes &&
          !rules.looksRight(bytes.first(rules.firstBytes), why)) {
        return ReportUnreadable(o.json, o.path + " is no " + rules.what + ": " + why, out, err);
      }
      return DumpInput(bytes, o, out, &input);
    }
    // Anything else read with a bound, and refused when it cannot be a recording (/dev/zero, a
    // serial port).
    std::string readError;
    if (!files::ReadInput(o.path, files::RecordedInputRules(), bytes, readError)) {
      return ReportUnreadable(o.json, readError, out, err);
    }
    return DumpBytes(bytes, o, out);
  }
  // Standard input under the same rules: judged by its first bytes, never read past the bound.
  const files::InputRules rules = files::RecordedInputRules();
  // With no rule there is nothing to judge, and the empty function must not be called below.
  bool judged = !rules.looksRight;
  char chunk[1 << 16];
  // The last read usually comes up short and puts the stream in a failed state, yet its bytes
  // count. For 70000 bytes the first read gives 65536, the second fails with 4464 in hand, and the
  // third gives none and ends the loop.
  while (standardInput.read(chunk, sizeof chunk) || standardInput.gcount() > 0) {
    bytes.insert(bytes.end(), chunk, chunk + standardInput.gcount());
    // Tested after each chunk, so the memory held goes past the bound by at most one chunk.
    if (bytes.size() > rules.maxBytes) {
      return ReportUnreadable(o.json, "standard input is too large for a " + rules.what, out, err);
    }
    // Judged once, on the bytes gathered so far, because a single read may bring fewer than the
    // rule needs. Input that ends before that goes on unjudged.
    if (!judged && bytes.size() >= rules.firstBytes) {
      judged = true;
      std::string why;
      if (!rules.looksRight(std::span(bytes).first(rules.firstBytes), why)) {
        return ReportUnreadable(o.json, "standard input is no " + rules.what + ": " + why, out,
                                err);
      }
    }
  }
  // Tests bad() and not fail(), because reaching the end of the input also sets the fail state.
  if (standardInput.bad()) return ReportUnreadable(o.json, "cannot read standard input", out, err);
  return DumpBytes(bytes, o, out);
}

}  // namespace kvora::dump
