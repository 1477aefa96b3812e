// Readings that keep no record: Decide finds what the file as a whole shows (the SiRF
// double-word order, the Garmin phase sign, the header record, the mean fix), then Form makes the
// epochs one at a time as their blocks or packets close and hands each on with the events before
// it, so a day of data takes the memory of one epoch.
#include "export/rinex/observations.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "bytes/byte_order.hpp"
#include "gps/gps_time.hpp"
#include "gps/message28.hpp"
#include "platform/kernel/calendar.hpp"
#include "recording/reader.hpp"
#include "recording/records.hpp"

namespace kvora::exporting::rinex {

namespace rec = kvora::recording;
using bytes::ReadBeF32;
using bytes::ReadBeF64;
using bytes::ReadBeU16;
using bytes::ReadBeU32;
using bytes::ReadLeF64;
using bytes::ReadLeS16;
using bytes::ReadLeU16;
using bytes::ReadLeU32;

namespace {

constexpr std::size_t kMessage7Length = 20;
using gps::kMessage28Length;
constexpr std::size_t kPacket52Length = 226;
constexpr std::size_t kPacket52Entries = 12;
constexpr std::size_t kPacket52EntryLength = 18;
// A receiver has at most this many channels; more message 28 in one block are repeats.
constexpr std::size_t kMaxMeasurementsPerBlock = 64;
using gps::kMessage28PhaseErrorInvalid;
using gps::kMessage28SyncPhaseValid;
// A raw-stream file looks like a survey data file whose records skip this share of its bytes.
constexpr double kRawStreamSkipShare = 0.05;
// Clock steps: a change of the bias beyond its drift by more than this.
constexpr double kClockJumpS = 5.0e-4;

// The callbacks of ConvertOptions run once a mebibyte.
constexpr std::size_t kCallbackBytes = std::size_t{1} << 20;
constexpr std::size_t kPrnSlots = 33;  // PRN 1 to 32, by number

using Measurement = std::array<std::uint8_t, kMessage28Length>;

// The message 7 that closes a block of message 28.
using SirfBlock = gps::ClockStatus;

SirfBlock BlockOf(const std::uint8_t* p) {
  SirfBlock b;
  b.week = ReadBeU16(p + 1);    // extended week
  b.tow100 = ReadBeU32(p + 3);  // time of week x 100, truncated
  b.driftHz = ReadBeU32(p + 8);
  b.biasNs = ReadBeU32(p + 12);
  return b;
}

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

// A reader's visitor that tells the caller, once a mebibyte, how far it has come.
class Reading : public rec::RecordVisitor {
 public:
  Reading(std::size_t total, const ConvertOptions& options) : total_(total), options_(options) {}

 protected:
  // `report`: the progress callback too, not only the pages passed.
  void Progress(std::size_t offset, bool report = true) {
    if (offset < next_) return;
    if (report && options_.progress) options_.progress(offset, total_);
    if (options_.passed) options_.passed(offset);
    next_ = offset + kCallbackBytes;
  }

  std::size_t total_;
  const ConvertOptions& options_;
  std::size_t next_ = kCallbackBytes;
};

// Only counts what a survey-file reading of a raw-stream file gives away.
class Sniffer final : public Reading {
 public:
  using Reading::Reading;
  void OnRecord(const rec::Record& r) override {
    Progress(r.offset, false);
    if (r.kind == rec::RecordKind::kSirf && r.sirf.checksumOk) {
      const std::uint8_t id = r.sirf.id;
      if (id != rec::kSirfMessage2 && id != rec::kSirfMessage7 && id != rec::kSirfMessage28) {
        ++foreign;
      }
    }
  }
  void OnProblem(const rec::Problem& p) override {
    Progress(p.offset, false);
    skipped += p.skipped;
  }
  std::size_t foreign = 0, skipped = 0;
};

double SirfDouble(const std::uint8_t* p, bool halvesExchanged) {
  return gps::Message28Double(p, halvesExchanged);
}

bool PlausibleSirf(const std::uint8_t* m, const SirfBlock& b, bool halvesExchanged) {
  return gps::PlausibleMessage28(m, b, halvesExchanged);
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
  const platform::FileTime resolved = gps::ResolveWeekRollover(at, gps::EarliestPlausibleTime());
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

// The Garmin phase sign: over consecutive valid entries of one satellite, does the accumulated
// count move with the pseudorange or against it?
class PhaseSignVote {
 public:
  void Add(const std::uint8_t* d) {
    const double tow = ReadLeF64(d);
    std::array<bool, kPrnSlots> seen{};
    for (std::size_t i = 0; i < kPacket52Entries; ++i) {
      const std::uint8_t* e = d + 10 + i * kPacket52EntryLength;
      const int prn = static_cast<std::int8_t>(e[16]) + 1;
      const double pr = ReadLeF64(e + 4);
      if (prn < 1 || prn > 32 || e[17] == 0 || !std::isfinite(pr) || pr == 0.0) continue;
      const auto k = static_cast<std::size_t>(prn);
      seen[k] = true;
      const std::uint32_t cycles = ReadLeU32(e);
      const double now = static_cast<double>(cycles) + ReadLeU16(e + 12) / 2048.0;
      if (last_[k] && e[14] == 0 && std::fabs(tow - lastTow_[k]) < 30.0) {
        // The counts differ by a 32-bit step, which may wrap.
        const auto prev = static_cast<std::uint32_t>(last_[k]->second);
        const double dCycles = static_cast<double>(static_cast<std::int32_t>(cycles - prev)) +
                               (now - std::floor(now)) -
                               (last_[k]->second - std::floor(last_[k]->second));
        const double dPr = pr - last_[k]->first;
        const double dPhase = dCycles * kL1Wavelength;
        // Only changes the code noise cannot mimic, agreeing in size.
        if (std::fabs(dPr) > 5.0 &&
            std::fabs(std::fabs(dPhase) - std::fabs(dPr)) < 0.2 * std::fabs(dPr) + 5.0) {
          votes_ += (dPr > 0) == (dPhase > 0) ? 1 : -1;
        }
      }
      last_[k] = std::make_pair(pr, now);
      lastTow_[k] = tow;
    }
    for (std::size_t k = 0; k < seen.size(); ++k) {
      if (!seen[k]) last_[k].reset();
    }
  }
  int Sign() const { return votes_ > 0 ? 1 : votes_ < 0 ? -1 : 0; }

 private:
  long votes_ = 0;
  std::array<std::optional<std::pair<double, double>>, kPrnSlots> last_{};
  std::array<double, kPrnSlots> lastTow_{};
};

// The first reading: what the whole file shows, counted as it goes.
class Decider final : public Reading {
 public:
  using Reading::Reading;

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
      case rec::RecordKind::kSirf:
        ++sirfRecords_;
        if (r.sirf.checksumOk) Sirf(r.sirf);
        break;
      case rec::RecordKind::kGarmin:
        ++garminRecords_;
        if (r.garmin.checksumOk) Garmin(r.garmin);
        break;
      default:
        break;
    }
  }

  void OnProblem(const rec::Problem& p) override {
    Progress(p.offset);
    ++problems_;
  }

  void Sirf(const rec::SirfFields& s) {
    const std::uint8_t* p = s.payload.data();
    if (s.id == rec::kSirfMessage28 && s.payload.size() >= kMessage28Length) {
      if (pending_ < kMaxMeasurementsPerBlock) {
        std::memcpy(measurements_[pending_++].data(), p, kMessage28Length);
      } else {
        ++overflow_;
      }
    } else if (s.id == rec::kSirfMessage7 && s.payload.size() >= kMessage7Length) {
      if (pending_ == 0) return;
      // SiRF GSW2 receivers send the three doubles of message 28 big-endian, some firmware with
      // the two 32-bit words exchanged, and the control exchanges them again when recording for
      // a receiver reporting "231.000.000"; the file does not name the receiver. So each file
      // shows its order: the one under which more messages 28 are plausible.
      const SirfBlock b = BlockOf(p);
      for (std::size_t i = 0; i < pending_; ++i) {
        for (int o = 0; o < 2; ++o) {
          votes_[o] += PlausibleSirf(measurements_[i].data(), b, o == 1) ? 1 : 0;
        }
      }
      pending_ = 0;
      ++blocks_;
    } else if (s.hasNavigation) {
      const auto& n = s.navigation;
      if (n.x != 0 || n.y != 0 || n.z != 0) AddFix({double(n.x), double(n.y), double(n.z)});
    }
  }

  void Garmin(const rec::GarminFields& g) {
    if (g.id == rec::kGarminPacket52 && g.data.size() >= kPacket52Length) {
      sign_.Add(g.data.data());
      ++packets_;
    } else if (g.hasPvt && g.pvt.fixType >= 2 && std::isfinite(g.pvt.latitude) &&
               std::isfinite(g.pvt.longitude) && std::isfinite(g.pvt.altitude) &&
               std::fabs(g.pvt.latitude) <= 1.6 && std::fabs(g.pvt.longitude) <= 6.3 &&
               std::fabs(g.pvt.altitude) < 1e5) {
      AddFix(GeodeticToEcef(g.pvt.latitude, g.pvt.longitude, g.pvt.altitude));
    }
  }

  void AddFix(const std::array<double, 3>& x) {
    for (std::size_t i = 0; i < 3; ++i) fixSum_[i] += x[i];
    ++fixes_;
  }

  bool header_ = false;
  int interval_ = 0;
  double antennaHeightM_ = 0.0;
  std::size_t sirfRecords_ = 0, garminRecords_ = 0;
  std::size_t problems_ = 0, overflow_ = 0;
  std::array<Measurement, kMaxMeasurementsPerBlock> measurements_{};
  std::size_t pending_ = 0;
  std::size_t blocks_ = 0, packets_ = 0;
  std::size_t votes_[2] = {0, 0};
  PhaseSignVote sign_;
  std::array<double, 3> fixSum_{};
  std::size_t fixes_ = 0;
};

// Measurements and epochs left out, by reason: a handful of reasons, counted without a map
// look-up (and its string) for each.
class Drops {
 public:
  void Add(const char* reason) {
    for (auto& [r, n] : counts_) {
      if (r == reason || std::strcmp(r, reason) == 0) {
        ++n;
        return;
      }
    }
    counts_.emplace_back(reason, 1);
  }
  void Into(std::map<std::string, std::size_t>& m) const {
    for (const auto& [r, n] : counts_) m[r] += n;
  }

 private:
  std::vector<std::pair<const char*, std::size_t>> counts_;
};

// The second reading: epochs formed as their blocks or packets close, the decimation and the
// order of time applied at once, each handed on with the events recorded before it.
class Former final : public Reading {
 public:
  Former(std::size_t total, const ConvertOptions& options, Conversion& c, ObservationSink& sink)
      : Reading(total, options),
        c_(c),
        sink_(sink),
        corrected_(options.clock == ClockMode::kCorrected),
        nominal_(NominalInterval(c, options)) {
    epoch_.obs.reserve(kPrnSlots);
  }

  void OnRecord(const rec::Record& r) override {
    Progress(r.offset);
    switch (r.kind) {
      case rec::RecordKind::kFeature:
        Feature(r.feature);
        break;
      case rec::RecordKind::kAttribute:
        Attribute(r.attribute);
        break;
      case rec::RecordKind::kSirf:
        if (r.sirf.checksumOk && c_.family == Family::kSirf) Sirf(r.sirf);
        break;
      case rec::RecordKind::kGarmin:
        if (r.garmin.checksumOk && c_.family == Family::kGarmin) Garmin(r.garmin);
        break;
      default:
        break;
    }
  }

  void OnProblem(const rec::Problem& p) override { Progress(p.offset); }

  // After the reading: the events after the last epoch, and the summary.
  void End() {
    const GpsTime at = c_.summary.first ? *c_.summary.last : GpsTime{};
    for (const SiteEvent& e : events_) sink_.OnEvent(e, at);
    c_.summary.events += events_.size();
    events_.clear();
    c_.summary.epochs = kept_;
    c_.summary.satellites =
        static_cast<std::size_t>(std::count(satellites_.begin(), satellites_.end(), true));
    droppedEpochs_.Into(c_.summary.droppedEpochs);
    droppedMeasurements_.Into(c_.summary.droppedMeasurements);
  }

 private:
  void Feature(const rec::FeatureFields& f) {
    SiteEvent e;
    if (f.start) {
      e.kind = EventKind::kOccupation;
      e.name = NameText(f.feicao);
      e.antennaHeightM = f.altura / 100.0;  // Altura in centimetres
      e.comments.push_back("FEATURE " + std::to_string(f.contador) + " STARTS (ACAO " +
                           std::to_string(f.acao) + ")");
    } else if (rec::IsFeatureEnd(f.acao)) {
      e.kind = EventKind::kMoving;
    } else {
      e.kind = EventKind::kComment;
      e.comments.push_back("FEATURE " + std::to_string(f.contador) + " ACTION " +
                           std::to_string(f.acao));
    }
    events_.push_back(std::move(e));
  }

  void Attribute(const rec::AttributeFields& a) {
    SiteEvent e;
    e.kind = EventKind::kComment;
    e.comments.push_back("ATTRIBUTE " + NameText(a.atributo) + " = " + NameText(a.valor) +
                         " (FEATURE " + std::to_string(a.contador) + ")");
    events_.push_back(std::move(e));
  }

  void Sirf(const rec::SirfFields& s) {
    if (s.id == rec::kSirfMessage28 && s.payload.size() >= kMessage28Length) {
      if (pending_ < kMaxMeasurementsPerBlock) {
        std::memcpy(measurements_[pending_++].data(), s.payload.data(), kMessage28Length);
      }
    } else if (s.id == rec::kSirfMessage7 && s.payload.size() >= kMessage7Length) {
      if (pending_ == 0) return;
      SirfEpoch(BlockOf(s.payload.data()));
      pending_ = 0;
    }
  }

  void SirfEpoch(const SirfBlock& b) {
    const bool exchanged = c_.halvesExchanged;
    const double bias = b.biasNs * 1e-9;
    const double driftHz = static_cast<double>(b.driftHz);
    const std::int32_t week = Week(b.week);
    std::optional<double> softwareTime;
    ClearByPrn();
    std::array<bool, kPrnSlots> inBlock{};
    for (std::size_t i = 0; i < pending_; ++i) {
      const std::uint8_t* p = measurements_[i].data();
      if (p[6] >= 1 && p[6] <= 32) inBlock[p[6]] = true;
      const int prn = p[6];
      const double t = SirfDouble(p + 7, exchanged);
      const double pr = SirfDouble(p + 15, exchanged);
      if (pr == 0.0) {
        droppedMeasurements_.Add("pseudorange 0 (channel not tracking)");
        continue;
      }
      if (prn < 1 || prn > 32) {
        droppedMeasurements_.Add("satellite outside PRN 1 to 32");
        continue;
      }
      if (!PlausibleSirf(p, b, exchanged)) {
        droppedMeasurements_.Add("time or pseudorange implausible for its epoch");
        continue;
      }
      if (!softwareTime) softwareTime = t;
      if (std::fabs(t - *softwareTime) > 1e-3) {
        droppedMeasurements_.Add("measured at another instant than its block");
        continue;
      }
      Observation o;
      o.prn = prn;
      o.code = pr - (corrected_ ? kSpeedOfLight * bias : 0.0);
      const double carrierMps = ReadBeF32(p + 23);
      if (std::isfinite(carrierMps)) {
        o.doppler = -(carrierMps - (corrected_ ? kL1Wavelength * driftHz : 0.0)) / kL1Wavelength;
      }
      const double phaseM = SirfDouble(p + 27, exchanged);
      const std::uint16_t inTrack = ReadBeU16(p + 35);
      const std::uint8_t sync = p[37];
      const std::uint8_t phaseErrors = p[54];
      const auto k = static_cast<std::size_t>(prn);
      const bool restart = inTrack < lastInTrack_[k] || !hadPhase_[k];
      lastInTrack_[k] = inTrack;
      if (phaseM != 0.0 && std::isfinite(phaseM) && (sync & kMessage28SyncPhaseValid) != 0 &&
          phaseErrors < kMessage28PhaseErrorInvalid) {
        const double cycles = (phaseM - (corrected_ ? kSpeedOfLight * bias : 0.0)) / kL1Wavelength;
        o.phase = tracks_.Apply(prn, cycles, restart);
        o.lossOfLock = phaseErrors > 0 || (restart && previousEpoch_);
        hadPhase_[k] = true;
      } else {
        hadPhase_[k] = false;
      }
      unsigned cn0 = 0;
      for (int j = 0; j < 10; ++j) cn0 += p[38 + j];
      if (cn0 > 0) o.snr = cn0 / 10.0;
      byPrn_[k] = o;
    }
    // A satellite missing from a block has lost its track: its phase starts anew.
    for (std::size_t k = 1; k < hadPhase_.size(); ++k) {
      if (!inBlock[k]) hadPhase_[k] = false;
    }
    if (!FillEpoch()) return;
    epoch_.biasS = bias;
    epoch_.time = Normalised(week, *softwareTime - (corrected_ ? bias : 0.0));
    epoch_.clockOffsetS.reset();
    if (!corrected_) epoch_.clockOffsetS = bias;
    previousEpoch_ = true;
    Keep();
  }

  void Garmin(const rec::GarminFields& g) {
    if (g.id != rec::kGarminPacket52 || g.data.size() < kPacket52Length) return;
    const std::uint8_t* d = g.data.data();
    const double tow = ReadLeF64(d);
    const std::int16_t week = ReadLeS16(d + 8);
    if (!std::isfinite(tow) || tow < 0 || tow >= kSecondsPerWeek + 1.0 || week < 0) {
      droppedEpochs_.Add("receiver time or week out of range");
      return;
    }
    // The receiver measures on whole seconds of GPS time; its clock reads them off by the bias.
    const double bias = tow - std::round(tow);
    ClearByPrn();
    for (std::size_t i = 0; i < kPacket52Entries; ++i) {
      const std::uint8_t* e = d + 10 + i * kPacket52EntryLength;
      const auto svid = static_cast<std::int8_t>(e[16]);
      if (svid < 0 && e[17] == 0) continue;  // an empty channel
      const int prn = svid + 1;
      const double pr = ReadLeF64(e + 4);
      if (e[17] == 0) {
        droppedMeasurements_.Add("entry marked not valid");
        continue;
      }
      if (prn < 1 || prn > 32) {
        droppedMeasurements_.Add("satellite outside PRN 1 to 32");
        continue;
      }
      if (!std::isfinite(pr) || pr == 0.0) {
        droppedMeasurements_.Add("pseudorange 0 (channel not tracking)");
        continue;
      }
      const double range = pr - kSpeedOfLight * bias;
      if (range < gps::kMinPlausibleRangeM || range > gps::kMaxPlausibleRangeM) {
        droppedMeasurements_.Add("time or pseudorange implausible for its epoch");
        continue;
      }
      Observation o;
      o.prn = prn;
      o.code = corrected_ ? range : pr;
      const auto k = static_cast<std::size_t>(prn);
      const bool slip = e[14] != 0;
      if (c_.phaseSign != 0) {
        const double cycles = c_.phaseSign * GarminCycles(e) -
                              (corrected_ ? kSpeedOfLight * bias / kL1Wavelength : 0.0);
        o.phase = tracks_.Apply(prn, cycles, !hadPhase_[k] || slip);
        o.lossOfLock = slip || (!hadPhase_[k] && anyGarmin_);
        hadPhase_[k] = true;
      }
      if (e[15] > 0) o.snr = e[15];
      byPrn_[k] = o;
    }
    for (std::size_t k = 1; k < hadPhase_.size(); ++k) {
      if (!byPrn_[k]) hadPhase_[k] = false;
    }
    if (!FillEpoch()) return;
    epoch_.biasS = bias;
    epoch_.time = Normalised(Week(week), corrected_ ? tow - bias : tow);
    epoch_.clockOffsetS.reset();
    if (!corrected_) epoch_.clockOffsetS = bias;
    anyGarmin_ = true;
    Keep();
  }

  static double GarminCycles(const std::uint8_t* entry) {
    return static_cast<double>(ReadLeU32(entry)) + ReadLeU16(entry + 12) / 2048.0;
  }

  // The week settled once for each value the receiver sends.
  std::int32_t Week(std::int32_t sent) {
    if (sent != weekSent_) {
      weekSent_ = sent;
      weekResolved_ = ResolveWeek(sent);
    }
    return weekResolved_;
  }

  void ClearByPrn() {
    for (auto& o : byPrn_) o.reset();
  }

  // The epoch's observations by increasing PRN; false when there is none.
  bool FillEpoch() {
    epoch_.obs.clear();
    for (const auto& o : byPrn_) {
      if (o) epoch_.obs.push_back(*o);
    }
    if (epoch_.obs.empty()) {
      droppedEpochs_.Add("no usable measurement");
      return false;
    }
    return true;
  }

  // Epochs in increasing time, on the decimation interval; gaps and clock steps counted.
  void Keep() {
    const ObsEpoch& e = epoch_;
    if (kept_ > 0 && Difference(e.time, lastTime_) <= 1e-4) {
      droppedEpochs_.Add("not later than the epoch before it");
      return;
    }
    if (options_.interval > 0) {
      const GpsTime gps = Shifted(e.time, e.clockOffsetS ? -*e.clockOffsetS : 0.0);
      const auto second = static_cast<std::int64_t>(std::llround(gps.tow));
      if (second % options_.interval != 0) {
        droppedEpochs_.Add("between two --interval steps");
        return;
      }
    }
    if (kept_ > 0) {
      const double step = Difference(e.time, lastTime_);
      if (step > 1.5 * nominal_) ++c_.summary.gaps;
      const double change = e.biasS - lastBias_;
      // The bias drifts by at most some 60 microseconds a second on these receivers.
      if (std::fabs(change) > kClockJumpS + 6e-5 * std::fabs(step)) ++c_.summary.clockJumps;
    }
    for (const Observation& o : e.obs) satellites_[static_cast<std::size_t>(o.prn)] = true;
    for (const SiteEvent& ev : events_) sink_.OnEvent(ev, e.time);
    c_.summary.events += events_.size();
    events_.clear();
    sink_.OnEpoch(e);
    ++kept_;
    if (!c_.summary.first) c_.summary.first = e.time;
    c_.summary.last = e.time;
    lastTime_ = e.time;
    lastBias_ = e.biasS;
  }

  Conversion& c_;
  ObservationSink& sink_;
  const bool corrected_;
  const double nominal_;
  std::array<Measurement, kMaxMeasurementsPerBlock> measurements_{};
  std::size_t pending_ = 0;
  std::vector<SiteEvent> events_;  // recorded since the last epoch kept
  std::array<std::optional<Observation>, kPrnSlots> byPrn_{};
  ObsEpoch epoch_;
  PhaseTracks tracks_;
  std::array<std::uint16_t, kPrnSlots> lastInTrack_{};
  std::array<bool, kPrnSlots> hadPhase_{};
  bool previousEpoch_ = false;  // SiRF: an epoch was formed before
  bool anyGarmin_ = false;      // Garmin: an epoch was formed before
  std::int32_t weekSent_ = -1, weekResolved_ = 0;
  std::size_t kept_ = 0;
  GpsTime lastTime_;
  double lastBias_ = 0.0;
  std::array<bool, kPrnSlots> satellites_{};
  Drops droppedEpochs_, droppedMeasurements_;
};

// Keeps what Form hands on, for Convert.
class Keeper final : public ObservationSink {
 public:
  explicit Keeper(Conversion& c) : c_(c) {}
  void OnEvent(const SiteEvent& event, const GpsTime&) override {
    c_.events.push_back(event);
    c_.events.back().beforeEpoch = c_.epochs.size();
  }
  void OnEpoch(const ObsEpoch& epoch) override { c_.epochs.push_back(epoch); }

 private:
  Conversion& c_;
};

void Drop(std::map<std::string, std::size_t>& m, const char* reason, std::size_t n) {
  if (n > 0) m[reason] += n;
}

rec::StreamFamily StreamFamilyOf(Family f) {
  return f == Family::kGarmin ? rec::StreamFamily::kGarmin : rec::StreamFamily::kSirf;
}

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

Conversion Decide(std::span<const std::uint8_t> file, const ConvertOptions& options) {
  Conversion c;
  c.clock = options.clock;
  const bool hasHeader = file.size() >= rec::kHeaderRecordLength && file[0] == 0x01 &&
                         file[1] == 0x0C && file[2] == 0xF3 && file[3] == 0x92;
  if (!hasHeader) {
    // A plain capture, read as a raw-stream file: the missing header is its one problem.
    c.input = InputKind::kCapture;
  } else if (options.rawStream) {
    c.input = InputKind::kRawStream;
  } else {
    Sniffer sniff(file.size(), options);
    rec::ReadSurveyDataFile(file, sniff);
    const bool raw =
        sniff.foreign > 0 ||
        static_cast<double>(sniff.skipped) > kRawStreamSkipShare * static_cast<double>(file.size());
    c.input = raw ? InputKind::kRawStream : InputKind::kSurvey;
  }

  Decider d(file.size(), options);
  if (c.input == InputKind::kSurvey) {
    rec::ReadSurveyDataFile(file, d);
    c.family = d.garminRecords_ > d.sirfRecords_ ? Family::kGarmin : Family::kSirf;
    const std::size_t records = d.garminRecords_ + d.sirfRecords_;
    if (options.family && records == 0) c.family = *options.family;
    if (options.family && *options.family != c.family && records > 0) {
      c.error = std::string("the file holds ") + (c.family == Family::kGarmin ? "Garmin" : "SiRF") +
                " records, not " + (*options.family == Family::kGarmin ? "Garmin" : "SiRF") +
                " ones";
      return c;
    }
  } else {
    const rec::StreamFamily f =
        options.family ? StreamFamilyOf(*options.family) : rec::DetectStreamFamily(file);
    c.family = f == rec::StreamFamily::kGarmin ? Family::kGarmin : Family::kSirf;
    rec::ReadRawStreamFile(file, f, d);
  }
  if (options.progress) options.progress(file.size(), file.size());
  c.summary.problems = d.problems_;
  if (c.input != InputKind::kCapture) {
    c.recordInterval = d.interval_;
    c.antennaHeightM = d.antennaHeightM_;
  }
  if (d.fixes_ > 0) {
    const double n = static_cast<double>(d.fixes_);
    c.approxPosition = std::array<double, 3>{d.fixSum_[0] / n, d.fixSum_[1] / n, d.fixSum_[2] / n};
  }
  Drop(c.summary.droppedMeasurements, "more than 64 in one block", d.overflow_);
  Drop(c.summary.droppedEpochs, "message 28 with no message 7 after them (file cut short)",
       d.pending_ > 0 ? 1 : 0);

  if (c.family == Family::kSirf) {
    if (d.votes_[0] == 0 && d.votes_[1] == 0) {
      c.error = d.blocks_ == 0
                    ? "the file holds no SiRF message 28 closed by a message 7"
                    : "no message 28 holds a plausible time and pseudorange in either word order";
      return c;
    }
    c.halvesExchanged = d.votes_[1] > d.votes_[0];
  } else {
    if (d.packets_ == 0) {
      c.error = "the file holds no Garmin packet 52";
      return c;
    }
    c.phaseSign = d.sign_.Sign();
  }
  return c;
}

void Form(std::span<const std::uint8_t> file, const ConvertOptions& options, Conversion& c,
          ObservationSink& sink) {
  Former f(file.size(), options, c, sink);
  if (c.input == InputKind::kSurvey) {
    rec::ReadSurveyDataFile(file, f);
  } else {
    rec::ReadRawStreamFile(file, StreamFamilyOf(c.family), f);
  }
  f.End();
  if (options.progress) options.progress(file.size(), file.size());
  if (c.summary.epochs == 0) c.error = "no epoch could be formed from the measurements";
}

Conversion Convert(std::span<const std::uint8_t> file, const ConvertOptions& options) {
  Conversion c = Decide(file, options);
  if (!c.error.empty()) return c;
  Keeper keeper(c);
  Form(file, options, c, keeper);
  return c;
}

}  // namespace kvora::exporting::rinex
