// Two passes: the reader's records are gathered first (message 28 blocks with their message 7,
// packets 52, fixes, features and attributes), then what the file as a whole shows is decided
// (the SiRF double-word order, the Garmin phase sign), then the epochs are formed.
#include "export/rinex/observations.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <set>

#include "bytes/byte_order.hpp"
#include "control/clock_setting.hpp"
#include "platform/kernel/calendar.hpp"
#include "recording/reader.hpp"
#include "recording/records.hpp"

namespace kvora::exporting::rinex {

namespace rec = kvora::recording;
using bytes::ReadBeF32;
using bytes::ReadBeF64;
using bytes::ReadBeS16;
using bytes::ReadBeU16;
using bytes::ReadBeU32;
using bytes::ReadLeF64;
using bytes::ReadLeS16;
using bytes::ReadLeU16;
using bytes::ReadLeU32;

namespace {

constexpr std::size_t kMessage7Length = 20;
constexpr std::size_t kMessage28Length = 56;
constexpr std::size_t kPacket52Length = 226;
constexpr std::size_t kPacket52Entries = 12;
constexpr std::size_t kPacket52EntryLength = 18;
// A receiver has at most this many channels; more message 28 in one block are repeats.
constexpr std::size_t kMaxMeasurementsPerBlock = 64;
// Plausibility windows: a message 28 belongs to its message 7 when its software time lies this
// near the message's time plus bias; a range less c times the bias lies between these.
constexpr double kSameEpochS = 0.1;
constexpr double kMinRangeM = 1.5e7;
constexpr double kMaxRangeM = 3.5e7;
// Message 28: 50 in the phase error count marks the phase invalid; sync flag bit 1 valid phase.
constexpr std::uint8_t kPhaseErrorInvalid = 50;
constexpr std::uint8_t kSyncPhaseValid = 0x02;
// A raw-stream file looks like a survey data file whose records skip this share of its bytes.
constexpr double kRawStreamSkipShare = 0.05;
// Clock steps: a change of the bias beyond its drift by more than this.
constexpr double kClockJumpS = 5.0e-4;

struct SirfBlock {
  std::uint16_t week = 0;
  std::uint32_t tow100 = 0;
  std::uint32_t driftHz = 0;
  std::uint32_t biasNs = 0;
  std::vector<std::array<std::uint8_t, kMessage28Length>> measurements;
};

struct PendingEvent {
  std::size_t beforeItem = 0;  // index of the first block or packet after it
  SiteEvent event;
};

// RINEX files are ASCII: ISO 8859-1 letters lose their accents, other bytes become '?'.
std::string NameText(const rec::NameField& f) {
  // U+00C0 to U+00FF, one ASCII letter each.
  static constexpr char kLatin1[] =
      "AAAAAAACEEEEIIIIDNOOOOOxOUUUUYTsaaaaaaaceeeeiiiidnooooo/ouuuuyty";
  std::string s;
  for (const std::uint8_t b : f) {
    if (b >= 0x20 && b < 0x7F) {
      s += static_cast<char>(b);
    } else if (b >= 0xC0) {
      s += kLatin1[b - 0xC0];
    } else {
      s += '?';
    }
  }
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

std::array<double, 3> GeodeticToEcef(double latRad, double lonRad, double heightM) {
  constexpr double a = 6378137.0;
  constexpr double f = 1.0 / 298.257223563;
  constexpr double e2 = f * (2.0 - f);
  const double sl = std::sin(latRad), cl = std::cos(latRad);
  const double n = a / std::sqrt(1.0 - e2 * sl * sl);
  return {(n + heightM) * cl * std::cos(lonRad), (n + heightM) * cl * std::sin(lonRad),
          (n * (1.0 - e2) + heightM) * sl};
}

// Gathers everything the conversion needs from the reader's records.
class Gatherer final : public rec::RecordVisitor {
 public:
  Gatherer(std::size_t total, const std::function<void(std::size_t, std::size_t)>& progress,
           const std::map<int, bool>& occupationByCode)
      : total_(total), progress_(progress), occupationByCode_(occupationByCode) {}

  void OnRecord(const rec::Record& r) override {
    Progress(r.offset);
    switch (r.kind) {
      case rec::RecordKind::kHeader:
        if (!header_) {
          header_ = true;
          interval_ = r.header.interval;
          antennaHeightM_ = r.header.altAnt10 / 1000.0;  // AltAnt in centimetres, stored x 10
        }
        break;
      case rec::RecordKind::kFeature:
        Feature(r.feature);
        break;
      case rec::RecordKind::kAttribute:
        Attribute(r.attribute);
        break;
      case rec::RecordKind::kSirf:
        ++sirfRecords_;
        if (r.sirf.checksumOk) Sirf(r.sirf);
        break;
      case rec::RecordKind::kGarmin:
        ++garminRecords_;
        if (r.garmin.checksumOk) Garmin(r.garmin);
        break;
      case rec::RecordKind::kTransfer:
      case rec::RecordKind::kTransferComplete:
        break;
    }
  }

  void OnProblem(const rec::Problem& p) override {
    Progress(p.offset);
    ++problems_;
    skipped_ += p.skipped;
  }

  void Progress(std::size_t offset) {
    if (progress_ && offset >= nextProgress_) {
      progress_(offset, total_);
      nextProgress_ = offset + (1u << 20);
    }
  }

  void Feature(const rec::FeatureFields& f) {
    PendingEvent e;
    e.beforeItem = Items();
    const std::string feature = "FEATURE " + std::to_string(f.contador);
    if (f.start) {
      const auto chosen = occupationByCode_.find(f.acao);
      const bool occupation = chosen != occupationByCode_.end() ? chosen->second : f.acao == 5;
      open_[f.contador] = occupation;
      e.event.name = NameText(f.feicao);
      const double altura = f.altura / 100.0;  // Altura in centimetres
      e.event.comments.push_back(feature + " STARTS (ACAO " + std::to_string(f.acao) + ")");
      if (occupation) {
        e.event.kind = EventKind::kOccupation;
        e.event.antennaHeightM = altura;
      } else {
        // A line or an area is walked: kinematic, on the feature's own pole.
        e.event.kind = EventKind::kMoving;
        e.event.antennaFromHereM = altura;
        e.event.comments.push_back(feature + " IS KINEMATIC: " + e.event.name);
      }
    } else if (rec::IsFeatureEnd(f.acao)) {
      const auto o = open_.find(f.contador);
      const bool wasOccupation = o == open_.end() || o->second;
      if (o != open_.end()) open_.erase(o);
      // Moving from the feature's last epoch on, with the session's antenna height again.
      e.event.kind = wasOccupation ? EventKind::kMoving : EventKind::kComment;
      e.event.atPreviousEpoch = true;
      e.event.antennaFromHereM = antennaHeightM_;
      e.event.comments.push_back(feature + " ENDS");
    } else {
      e.event.kind = EventKind::kComment;
      e.event.comments.push_back("FEATURE " + std::to_string(f.contador) + " ACTION " +
                                 std::to_string(f.acao));
    }
    events_.push_back(std::move(e));
  }

  void Attribute(const rec::AttributeFields& a) {
    PendingEvent e;
    e.beforeItem = Items();
    e.event.kind = EventKind::kComment;
    e.event.comments.push_back("ATTRIBUTE " + NameText(a.atributo) + " = " + NameText(a.valor) +
                               " (FEATURE " + std::to_string(a.contador) + ")");
    events_.push_back(std::move(e));
  }

  void Sirf(const rec::SirfFields& s) {
    const std::uint8_t* p = s.payload.data();
    if (s.id == rec::kSirfMessage28 && s.payload.size() >= kMessage28Length) {
      if (pending_.size() < kMaxMeasurementsPerBlock) {
        std::array<std::uint8_t, kMessage28Length> m{};
        std::memcpy(m.data(), p, kMessage28Length);
        pending_.push_back(m);
      } else {
        ++overflow_;
      }
    } else if (s.id == rec::kSirfMessage7 && s.payload.size() >= kMessage7Length) {
      if (pending_.empty()) return;
      SirfBlock b;
      b.week = ReadBeU16(p + 1);    // extended week
      b.tow100 = ReadBeU32(p + 3);  // time of week x 100, truncated
      b.driftHz = ReadBeU32(p + 8);
      b.biasNs = ReadBeU32(p + 12);
      b.measurements = std::move(pending_);
      pending_.clear();
      blocks_.push_back(std::move(b));
    } else if (s.hasNavigation) {
      const auto& n = s.navigation;
      if (n.x != 0 || n.y != 0 || n.z != 0) AddFix({double(n.x), double(n.y), double(n.z)});
    }
  }

  void Garmin(const rec::GarminFields& g) {
    if (g.id == rec::kGarminPacket52 && g.data.size() >= kPacket52Length) {
      std::array<std::uint8_t, kPacket52Length> d{};
      std::memcpy(d.data(), g.data.data(), kPacket52Length);
      packets_.push_back(d);
    } else if (g.hasPvt && g.pvt.fixType >= 2 && std::isfinite(g.pvt.latitude) &&
               std::isfinite(g.pvt.longitude) && std::isfinite(g.pvt.altitude) &&
               std::fabs(g.pvt.latitude) <= 1.6 && std::fabs(g.pvt.longitude) <= 6.3 &&
               std::fabs(g.pvt.altitude) < 1e5) {
      AddFix(GeodeticToEcef(g.pvt.latitude, g.pvt.longitude, g.pvt.altitude));
    }
  }

  void AddFix(const std::array<double, 3>& x) {
    for (int i = 0; i < 3; ++i) fixSum_[static_cast<std::size_t>(i)] += x[static_cast<size_t>(i)];
    ++fixes_;
  }

  std::size_t Items() const { return blocks_.size() + packets_.size(); }

  std::size_t total_;
  std::function<void(std::size_t, std::size_t)> progress_;
  std::size_t nextProgress_ = 0;
  bool header_ = false;
  int interval_ = 0;
  double antennaHeightM_ = 0.0;
  std::size_t sirfRecords_ = 0, garminRecords_ = 0;
  std::size_t problems_ = 0, skipped_ = 0, overflow_ = 0;
  std::vector<std::array<std::uint8_t, kMessage28Length>> pending_;
  std::vector<SirfBlock> blocks_;
  std::vector<std::array<std::uint8_t, kPacket52Length>> packets_;
  std::vector<PendingEvent> events_;
  const std::map<int, bool>& occupationByCode_;
  std::map<int, bool> open_;  // features started and not ended: whether each is an occupation
  std::array<double, 3> fixSum_{};
  std::size_t fixes_ = 0;
};

// Only counts what a survey-file reading of a raw-stream file gives away.
class Sniffer final : public rec::RecordVisitor {
 public:
  void OnRecord(const rec::Record& r) override {
    if (r.kind == rec::RecordKind::kSirf && r.sirf.checksumOk) {
      const std::uint8_t id = r.sirf.id;
      if (id != rec::kSirfMessage2 && id != rec::kSirfMessage7 && id != rec::kSirfMessage28) {
        ++foreign;
      }
    }
  }
  void OnProblem(const rec::Problem& p) override { skipped += p.skipped; }
  std::size_t foreign = 0, skipped = 0;
};

double SirfDouble(const std::uint8_t* p, bool halvesExchanged) {
  if (!halvesExchanged) return ReadBeF64(p);
  std::uint8_t t[8];
  std::memcpy(t, p + 4, 4);
  std::memcpy(t + 4, p, 4);
  return ReadBeF64(t);
}

bool PlausibleSirf(const std::uint8_t* m, const SirfBlock& b, bool halvesExchanged) {
  const double t = SirfDouble(m + 7, halvesExchanged);
  const double pr = SirfDouble(m + 15, halvesExchanged);
  const double bias = b.biasNs * 1e-9;
  const double expected = b.tow100 / 100.0 + bias;
  if (!std::isfinite(t) || !std::isfinite(pr)) return false;
  if (t < -1.0 || t > kSecondsPerWeek + 1.0) return false;
  if (std::fabs(t - expected) > kSameEpochS) return false;
  const double range = pr - kSpeedOfLight * bias;
  return range >= kMinRangeM && range <= kMaxRangeM;
}

// The week the receiver sent, its 1024-week period settled as the clock setting does: the
// earliest time not before the earliest plausible one. Full week counts (1024 and above) are
// taken as they stand.
std::int32_t ResolveWeek(std::int32_t week) {
  if (week >= 1024) return week;
  const std::int64_t weekFt = std::int64_t{7} * platform::kFileTimePerDay;
  // File time of 1999-08-22, the start of the week numbering the receivers fold into.
  platform::SystemTime epoch{1999, 8, 0, 22, 0, 0, 0, 0};
  platform::FileTime epochFt = 0;
  platform::SystemTimeToFileTime(epoch, epochFt);
  const platform::FileTime at = epochFt + (week % 1024) * weekFt;
  const platform::FileTime resolved =
      control::ResolveWeekRollover(at, control::EarliestPlausibleTime());
  return static_cast<std::int32_t>(1024 + (resolved - epochFt) / weekFt);
}

GpsTime Normalised(std::int32_t week, double tow) {
  GpsTime t{week, tow};
  while (t.tow >= kSecondsPerWeek) {
    t.tow -= kSecondsPerWeek;
    ++t.week;
  }
  while (t.tow < 0) {
    t.tow += kSecondsPerWeek;
    --t.week;
  }
  return t;
}

// Keeps carrier-phase counts small: each track's first whole cycles are taken off (the
// ambiguity is arbitrary), so values fit the observation field.
struct PhaseTracks {
  std::array<std::optional<double>, 33> base{};
  std::array<bool, 33> seen{};
  double Apply(int prn, double cycles, bool restart) {
    auto& b = base[static_cast<std::size_t>(prn)];
    if (!b || restart) b = std::floor(cycles);
    return cycles - *b;
  }
};

}  // namespace

double Difference(const GpsTime& a, const GpsTime& b) noexcept {
  return static_cast<double>(a.week - b.week) * kSecondsPerWeek + (a.tow - b.tow);
}

GpsTime Shifted(const GpsTime& t, double seconds) noexcept {
  return Normalised(t.week, t.tow + seconds);
}

double NominalInterval(const Conversion& c, const ConvertOptions& options) noexcept {
  const int i = std::max(c.recordInterval, options.interval);
  return i > 0 ? i : 1.0;
}

namespace {

void Drop(std::map<std::string, std::size_t>& m, const char* reason, std::size_t n = 1) {
  if (n > 0) m[reason] += n;
}

void BuildSirf(const Gatherer& g, const ConvertOptions& options, Conversion& c,
               std::vector<std::size_t>& epochsBefore) {
  // SiRF GSW2 receivers send the three doubles of message 28 big-endian, some firmware with the
  // two 32-bit words exchanged, and the control exchanges them again when recording for a
  // receiver reporting "231.000.000"; the file does not name the receiver. So each file shows
  // its order: the one under which more messages 28 are plausible.
  std::size_t votes[2] = {0, 0};
  for (const SirfBlock& b : g.blocks_) {
    for (const auto& m : b.measurements) {
      for (int o = 0; o < 2; ++o) votes[o] += PlausibleSirf(m.data(), b, o == 1) ? 1 : 0;
    }
  }
  if (votes[0] == 0 && votes[1] == 0) {
    c.error = g.blocks_.empty()
                  ? "the file holds no SiRF message 28 closed by a message 7"
                  : "no message 28 holds a plausible time and pseudorange in either word order";
    return;
  }
  c.halvesExchanged = votes[1] > votes[0];
  const bool corrected = options.clock == ClockMode::kCorrected;
  PhaseTracks tracks;
  std::array<std::uint16_t, 33> lastInTrack{};
  std::array<bool, 33> hadPhase{};
  std::optional<GpsTime> previousEpoch;

  for (std::size_t bi = 0; bi < g.blocks_.size(); ++bi) {
    epochsBefore.push_back(c.epochs.size());
    const SirfBlock& b = g.blocks_[bi];
    const double bias = b.biasNs * 1e-9;
    const double driftHz = static_cast<double>(b.driftHz);
    const std::int32_t week = ResolveWeek(b.week);
    std::optional<double> softwareTime;
    std::map<int, Observation> byPrn;
    std::array<bool, 33> inBlock{};
    for (const auto& m : b.measurements) {
      if (m[6] >= 1 && m[6] <= 32) inBlock[m[6]] = true;
      const std::uint8_t* p = m.data();
      const int prn = p[6];
      const double t = SirfDouble(p + 7, c.halvesExchanged);
      const double pr = SirfDouble(p + 15, c.halvesExchanged);
      if (pr == 0.0) {
        Drop(c.summary.droppedMeasurements, "pseudorange 0 (channel not tracking)");
        continue;
      }
      if (prn < 1 || prn > 32) {
        Drop(c.summary.droppedMeasurements, "satellite outside PRN 1 to 32");
        continue;
      }
      if (!PlausibleSirf(p, b, c.halvesExchanged)) {
        Drop(c.summary.droppedMeasurements, "time or pseudorange implausible for its epoch");
        continue;
      }
      if (!softwareTime) softwareTime = t;
      if (std::fabs(t - *softwareTime) > 1e-3) {
        Drop(c.summary.droppedMeasurements, "measured at another instant than its block");
        continue;
      }
      Observation o;
      o.prn = prn;
      o.code = pr - (corrected ? kSpeedOfLight * bias : 0.0);
      const double carrierMps = ReadBeF32(p + 23);
      if (std::isfinite(carrierMps)) {
        o.doppler = -(carrierMps - (corrected ? kL1Wavelength * driftHz : 0.0)) / kL1Wavelength;
      }
      const double phaseM = SirfDouble(p + 27, c.halvesExchanged);
      const std::uint16_t inTrack = ReadBeU16(p + 35);
      const std::uint8_t sync = p[37];
      const std::uint8_t phaseErrors = p[54];
      const auto k = static_cast<std::size_t>(prn);
      const bool restart = inTrack < lastInTrack[k] || !hadPhase[k];
      lastInTrack[k] = inTrack;
      if (phaseM != 0.0 && std::isfinite(phaseM) && (sync & kSyncPhaseValid) != 0 &&
          phaseErrors < kPhaseErrorInvalid) {
        const double cycles = (phaseM - (corrected ? kSpeedOfLight * bias : 0.0)) / kL1Wavelength;
        o.phase = tracks.Apply(prn, cycles, restart);
        o.lossOfLock = phaseErrors > 0 || (restart && previousEpoch.has_value());
        hadPhase[k] = true;
      } else {
        hadPhase[k] = false;
      }
      unsigned cn0 = 0;
      for (int i = 0; i < 10; ++i) cn0 += p[38 + i];
      if (cn0 > 0) o.snr = cn0 / 10.0;
      byPrn[prn] = o;
    }
    // A satellite missing from a block has lost its track: its phase starts anew.
    for (std::size_t k = 1; k < hadPhase.size(); ++k) {
      if (!inBlock[k]) hadPhase[k] = false;
    }
    if (byPrn.empty()) {
      Drop(c.summary.droppedEpochs, "no usable measurement");
      continue;
    }
    ObsEpoch e;
    e.biasS = bias;
    e.time = Normalised(week, *softwareTime - (corrected ? bias : 0.0));
    if (!corrected) e.clockOffsetS = bias;
    for (auto& [prn, o] : byPrn) e.obs.push_back(o);
    previousEpoch = e.time;
    c.epochs.push_back(std::move(e));
  }
}

double GarminCycles(const std::uint8_t* entry) {
  return static_cast<double>(ReadLeU32(entry)) + ReadLeU16(entry + 12) / 2048.0;
}

// The phase sign: over consecutive valid entries of one satellite, does the accumulated count
// move with the pseudorange or against it?
int GarminPhaseSign(const Gatherer& g) {
  long votes = 0;
  std::array<std::optional<std::pair<double, double>>, 33> last{};
  std::array<double, 33> lastTow{};
  for (const auto& d : g.packets_) {
    const double tow = ReadLeF64(d.data());
    std::array<bool, 33> seen{};
    for (std::size_t i = 0; i < kPacket52Entries; ++i) {
      const std::uint8_t* e = d.data() + 10 + i * kPacket52EntryLength;
      const int prn = static_cast<std::int8_t>(e[16]) + 1;
      const double pr = ReadLeF64(e + 4);
      if (prn < 1 || prn > 32 || e[17] == 0 || !std::isfinite(pr) || pr == 0.0) continue;
      const auto k = static_cast<std::size_t>(prn);
      seen[k] = true;
      const std::uint32_t cycles = ReadLeU32(e);
      const double now = static_cast<double>(cycles) + ReadLeU16(e + 12) / 2048.0;
      if (last[k] && e[14] == 0 && std::fabs(tow - lastTow[k]) < 30.0) {
        // The counts differ by a 32-bit step, which may wrap.
        const auto prev = static_cast<std::uint32_t>(last[k]->second);
        const double dCycles = static_cast<double>(static_cast<std::int32_t>(cycles - prev)) +
                               (now - std::floor(now)) -
                               (last[k]->second - std::floor(last[k]->second));
        const double dPr = pr - last[k]->first;
        const double dPhase = dCycles * kL1Wavelength;
        // Only changes the code noise cannot mimic, agreeing in size.
        if (std::fabs(dPr) > 5.0 &&
            std::fabs(std::fabs(dPhase) - std::fabs(dPr)) < 0.2 * std::fabs(dPr) + 5.0) {
          votes += (dPr > 0) == (dPhase > 0) ? 1 : -1;
        }
      }
      last[k] = std::make_pair(pr, now);
      lastTow[k] = tow;
    }
    for (std::size_t k = 0; k < seen.size(); ++k) {
      if (!seen[k]) last[k].reset();
    }
  }
  return votes > 0 ? 1 : votes < 0 ? -1 : 0;
}

void BuildGarmin(const Gatherer& g, const ConvertOptions& options, Conversion& c,
                 std::vector<std::size_t>& epochsBefore) {
  if (g.packets_.empty()) {
    c.error = "the file holds no Garmin packet 52";
    return;
  }
  c.phaseSign = GarminPhaseSign(g);
  const bool corrected = options.clock == ClockMode::kCorrected;
  PhaseTracks tracks;
  std::array<bool, 33> hadPhase{};
  bool any = false;
  for (const auto& d : g.packets_) {
    epochsBefore.push_back(c.epochs.size());
    const double tow = ReadLeF64(d.data());
    const std::int16_t week = ReadLeS16(d.data() + 8);
    if (!std::isfinite(tow) || tow < 0 || tow >= kSecondsPerWeek + 1.0 || week < 0) {
      Drop(c.summary.droppedEpochs, "receiver time or week out of range");
      continue;
    }
    // The receiver measures on whole seconds of GPS time; its clock reads them off by the bias.
    const double bias = tow - std::round(tow);
    std::map<int, Observation> byPrn;
    for (std::size_t i = 0; i < kPacket52Entries; ++i) {
      const std::uint8_t* e = d.data() + 10 + i * kPacket52EntryLength;
      const auto svid = static_cast<std::int8_t>(e[16]);
      if (svid < 0 && e[17] == 0) continue;  // an empty channel
      const int prn = svid + 1;
      const double pr = ReadLeF64(e + 4);
      if (e[17] == 0) {
        Drop(c.summary.droppedMeasurements, "entry marked not valid");
        continue;
      }
      if (prn < 1 || prn > 32) {
        Drop(c.summary.droppedMeasurements, "satellite outside PRN 1 to 32");
        continue;
      }
      if (!std::isfinite(pr) || pr == 0.0) {
        Drop(c.summary.droppedMeasurements, "pseudorange 0 (channel not tracking)");
        continue;
      }
      const double range = pr - kSpeedOfLight * bias;
      if (range < kMinRangeM || range > kMaxRangeM) {
        Drop(c.summary.droppedMeasurements, "time or pseudorange implausible for its epoch");
        continue;
      }
      Observation o;
      o.prn = prn;
      o.code = corrected ? range : pr;
      const auto k = static_cast<std::size_t>(prn);
      const bool slip = e[14] != 0;
      if (c.phaseSign != 0) {
        const double cycles = c.phaseSign * GarminCycles(e) -
                              (corrected ? kSpeedOfLight * bias / kL1Wavelength : 0.0);
        o.phase = tracks.Apply(prn, cycles, !hadPhase[k] || slip);
        o.lossOfLock = slip || (!hadPhase[k] && any);
        hadPhase[k] = true;
      }
      if (e[15] > 0) o.snr = e[15];
      byPrn[prn] = o;
    }
    for (std::size_t k = 1; k < hadPhase.size(); ++k) {
      if (!byPrn.count(static_cast<int>(k))) hadPhase[k] = false;
    }
    if (byPrn.empty()) {
      Drop(c.summary.droppedEpochs, "no usable measurement");
      continue;
    }
    ObsEpoch ep;
    ep.biasS = bias;
    ep.time = Normalised(ResolveWeek(week), corrected ? tow - bias : tow);
    if (!corrected) ep.clockOffsetS = bias;
    for (auto& [prn, o] : byPrn) ep.obs.push_back(o);
    c.epochs.push_back(std::move(ep));
    any = true;
  }
}

// Epochs in increasing time, on the decimation interval; gaps and clock steps counted.
void Finish(const ConvertOptions& options, Conversion& c, std::vector<std::size_t>& epochsBefore) {
  std::vector<ObsEpoch> kept;
  std::vector<std::size_t> remap(c.epochs.size() + 1, 0);
  for (std::size_t i = 0; i < c.epochs.size(); ++i) {
    remap[i] = kept.size();
    ObsEpoch& e = c.epochs[i];
    if (!kept.empty() && Difference(e.time, kept.back().time) <= 1e-4) {
      Drop(c.summary.droppedEpochs, "not later than the epoch before it");
      continue;
    }
    if (options.interval > 0) {
      const GpsTime gps = Shifted(e.time, e.clockOffsetS ? -*e.clockOffsetS : 0.0);
      const auto second = static_cast<std::int64_t>(std::llround(gps.tow));
      if (second % options.interval != 0) {
        Drop(c.summary.droppedEpochs, "between two --interval steps");
        continue;
      }
    }
    kept.push_back(std::move(e));
  }
  remap[c.epochs.size()] = kept.size();
  for (std::size_t& b : epochsBefore) b = remap[std::min(b, c.epochs.size())];
  c.epochs = std::move(kept);

  const double nominal = NominalInterval(c, options);
  std::set<int> satellites;
  for (std::size_t i = 0; i < c.epochs.size(); ++i) {
    for (const Observation& o : c.epochs[i].obs) satellites.insert(o.prn);
    if (i == 0) continue;
    const double step = Difference(c.epochs[i].time, c.epochs[i - 1].time);
    if (step > 1.5 * nominal) ++c.summary.gaps;
    const double change = c.epochs[i].biasS - c.epochs[i - 1].biasS;
    // The bias drifts by at most some 60 microseconds a second on these receivers.
    if (std::fabs(change) > kClockJumpS + 6e-5 * std::fabs(step)) ++c.summary.clockJumps;
  }
  c.summary.epochs = c.epochs.size();
  c.summary.satellites = satellites.size();
}

}  // namespace

Conversion Convert(std::span<const std::uint8_t> file, const ConvertOptions& options) {
  Conversion c;
  c.clock = options.clock;
  const bool hasHeader = file.size() >= rec::kHeaderRecordLength && file[0] == 0x01 &&
                         file[1] == 0x0C && file[2] == 0xF3 && file[3] == 0x92;
  std::vector<std::uint8_t> withHeader;
  std::span<const std::uint8_t> bytes = file;
  if (!hasHeader) {
    // A plain capture: read as a raw-stream file behind a header record of our own.
    c.input = InputKind::kCapture;
    withHeader.resize(rec::kHeaderRecordLength + file.size());
    rec::BuildHeaderRecord(withHeader, 0, 0, 0);
    std::copy(file.begin(), file.end(), withHeader.begin() + rec::kHeaderRecordLength);
    bytes = withHeader;
  } else if (options.rawStream) {
    c.input = InputKind::kRawStream;
  } else {
    Sniffer sniff;
    rec::ReadSurveyDataFile(file, sniff);
    const bool raw =
        sniff.foreign > 0 ||
        static_cast<double>(sniff.skipped) > kRawStreamSkipShare * static_cast<double>(file.size());
    c.input = raw ? InputKind::kRawStream : InputKind::kSurvey;
  }

  Gatherer g(bytes.size(), options.progress, options.occupationByCode);
  if (c.input == InputKind::kSurvey) {
    rec::ReadSurveyDataFile(bytes, g);
    c.family = g.garminRecords_ > g.sirfRecords_ ? Family::kGarmin : Family::kSirf;
    if (options.family && g.garminRecords_ + g.sirfRecords_ == 0) c.family = *options.family;
    if (options.family && *options.family != c.family && (g.garminRecords_ + g.sirfRecords_) > 0) {
      c.error = std::string("the file holds ") + (c.family == Family::kGarmin ? "Garmin" : "SiRF") +
                " records, not " + (*options.family == Family::kGarmin ? "Garmin" : "SiRF") +
                " ones";
      return c;
    }
  } else {
    const rec::StreamFamily f =
        options.family ? (*options.family == Family::kGarmin ? rec::StreamFamily::kGarmin
                                                             : rec::StreamFamily::kSirf)
                       : rec::DetectStreamFamily(bytes);
    c.family = f == rec::StreamFamily::kGarmin ? Family::kGarmin : Family::kSirf;
    rec::ReadRawStreamFile(bytes, f, g);
  }
  if (options.progress) options.progress(bytes.size(), bytes.size());
  c.summary.problems = g.problems_;
  if (c.input != InputKind::kCapture) {
    c.recordInterval = g.interval_;
    c.antennaHeightM = g.antennaHeightM_;
  }
  if (g.fixes_ > 0) {
    const double n = static_cast<double>(g.fixes_);
    c.approxPosition = std::array<double, 3>{g.fixSum_[0] / n, g.fixSum_[1] / n, g.fixSum_[2] / n};
  }
  Drop(c.summary.droppedMeasurements, "more than 64 in one block", g.overflow_);
  if (!g.pending_.empty()) {
    Drop(c.summary.droppedEpochs, "message 28 with no message 7 after them (file cut short)");
  }

  std::vector<std::size_t> epochsBefore;
  if (c.family == Family::kSirf) {
    BuildSirf(g, options, c, epochsBefore);
  } else {
    BuildGarmin(g, options, c, epochsBefore);
  }
  if (!c.error.empty()) return c;
  Finish(options, c, epochsBefore);
  for (const PendingEvent& p : g.events_) {
    SiteEvent e = p.event;
    e.beforeEpoch =
        p.beforeItem < epochsBefore.size() ? epochsBefore[p.beforeItem] : c.epochs.size();
    c.events.push_back(std::move(e));
  }
  // A file is static until its first event says otherwise: one with stop-and-go features
  // whose first epoch is not in an occupation starts by moving.
  bool stopAndGo = false, stateAtStart = false;
  for (const SiteEvent& e : c.events) {
    const bool sets = e.kind == EventKind::kOccupation || e.kind == EventKind::kMoving;
    stopAndGo = stopAndGo || sets;
    stateAtStart = stateAtStart || (sets && e.beforeEpoch == 0);
  }
  if (stopAndGo && !stateAtStart && !c.epochs.empty()) {
    SiteEvent moving;
    moving.kind = EventKind::kMoving;
    moving.comments.push_back("MOVING FROM THE FIRST EPOCH");
    c.events.insert(c.events.begin(), std::move(moving));
  }
  if (c.epochs.empty()) c.error = "no epoch could be formed from the measurements";
  return c;
}

}  // namespace kvora::exporting::rinex
