// The conversion on files built record by record: what each measurement becomes, what the file
// decides (word order, phase sign, raw stream or survey file), what is left out and why, the
// events where the features were, and the writer's columns read back by the strict check.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "bytes/byte_order.hpp"
#include "export/rinex/observations.hpp"
#include "export/rinex/rinex_writer.hpp"
#include "recording/records.hpp"
#include "tests/export/rinex/rinex_check.hpp"
#include "tests/recording/sample_files.hpp"

namespace kvora::exporting::rinex {
namespace {

using Bytes = std::vector<std::uint8_t>;
namespace rec = kvora::recording;

constexpr std::int32_t kWeek = 2314;
constexpr double kTow = 302400.0;

struct Sat {
  int prn;
  double rangeM;   // light travel distance
  double rateMps;  // its rate
  bool phase = true;
};

void Append(Bytes& file, const std::uint8_t* p, std::size_t n) {
  file.insert(file.end(), p, p + n);
}

void Header(Bytes& file) {
  std::array<std::uint8_t, rec::kHeaderRecordLength> h{};
  rec::BuildHeaderRecord(h, 1, 150, 1);
  Append(file, h.data(), h.size());
}

void PutDouble(std::uint8_t* p, double v, bool exchanged) {
  bytes::PutBeF64(p, v);
  if (exchanged) {
    std::uint8_t t[4];
    std::memcpy(t, p, 4);
    std::memmove(p, p + 4, 4);
    std::memcpy(p + 4, t, 4);
  }
}

void SirfRecord(Bytes& file, const std::vector<std::uint8_t>& payload, bool plain) {
  const Bytes record = rec::samples::SirfRecord(payload, plain);
  ASSERT_FALSE(record.empty());
  Append(file, record.data(), record.size());
}

struct SirfEpoch {
  double tow = kTow;  // GPS time of the measurement
  double biasS = 0.12;
  double driftHz = 90000.0;
  std::vector<Sat> sats;
  double softwareTimeError = 0.0;  // added to the software time of the first satellite
};

// Message 28 for each satellite, then the message 7 that closes the block.
void SirfBlock(Bytes& file, const SirfEpoch& e, bool exchanged, bool plain) {
  bool first = true;
  const double driftMps = e.driftHz * kL1Wavelength;
  for (const Sat& s : e.sats) {
    std::vector<std::uint8_t> m(56, 0);
    m[0] = 28;
    m[1] = static_cast<std::uint8_t>(s.prn % 12);
    bytes::PutBe32(&m[2], 1000);
    m[6] = static_cast<std::uint8_t>(s.prn);
    const double biasM = kSpeedOfLight * e.biasS;
    PutDouble(&m[7], e.tow + e.biasS + (first ? e.softwareTimeError : 0.0), exchanged);
    PutDouble(&m[15], s.rangeM == 0 ? 0.0 : s.rangeM + biasM, exchanged);
    bytes::PutBeF32(&m[23], static_cast<float>(s.rateMps + driftMps));
    PutDouble(&m[27], s.phase ? s.rangeM + biasM - 2.0e7 : 0.0, exchanged);
    bytes::PutBe16(&m[35], 5000);
    m[37] = 0x03;
    for (int k = 0; k < 10; ++k)
      m[38 + static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(40 + k % 2);
    SirfRecord(file, m, plain);
    first = false;
  }
  std::vector<std::uint8_t> seven(20, 0);
  seven[0] = 7;
  bytes::PutBe16(&seven[1], kWeek);
  bytes::PutBe32(&seven[3], static_cast<std::uint32_t>(e.tow * 100.0));
  seven[7] = static_cast<std::uint8_t>(e.sats.size());
  bytes::PutBe32(&seven[8], static_cast<std::uint32_t>(e.driftHz));
  bytes::PutBe32(&seven[12], static_cast<std::uint32_t>(std::lround(e.biasS * 1e9)));
  SirfRecord(file, seven, plain);
}

std::vector<Sat> TwoSats(double t) {
  return {Sat{5, 2.1e7 + 300.0 * t, 300.0}, Sat{17, 2.4e7 - 500.0 * t, -500.0}};
}

const Observation* Find(const ObsEpoch& e, int prn) {
  for (const Observation& o : e.obs) {
    if (o.prn == prn) return &o;
  }
  return nullptr;
}

TEST(RinexConversion, SirfMeasurementsInEitherWordOrderAndClockConvention) {
  struct Case {
    bool exchanged, plain;
    ClockMode clock;
  };
  for (const Case c :
       {Case{false, true, ClockMode::kCorrected}, Case{true, false, ClockMode::kRaw},
        Case{true, true, ClockMode::kCorrected}, Case{false, false, ClockMode::kRaw}}) {
    SCOPED_TRACE(testing::Message() << "exchanged " << c.exchanged << " plain " << c.plain);
    Bytes file;
    Header(file);
    for (int i = 0; i < 3; ++i) {
      SirfEpoch e;
      e.tow = kTow + i;
      e.biasS = 0.12 + 1e-4 * i;
      e.sats = TwoSats(i);
      SirfBlock(file, e, c.exchanged, c.plain);
    }
    ConvertOptions o;
    o.clock = c.clock;
    const Conversion v = Convert(file, o);
    ASSERT_TRUE(v.error.empty()) << v.error;
    EXPECT_EQ(v.input, InputKind::kSurvey);
    EXPECT_EQ(v.family, Family::kSirf);
    EXPECT_EQ(v.halvesExchanged, c.exchanged);
    EXPECT_EQ(v.recordInterval, 1);
    EXPECT_DOUBLE_EQ(v.antennaHeightM, 1.5);
    ASSERT_EQ(v.epochs.size(), 3u);
    const bool raw = c.clock == ClockMode::kRaw;
    for (int i = 0; i < 3; ++i) {
      const ObsEpoch& e = v.epochs[static_cast<std::size_t>(i)];
      const double bias = 0.12 + 1e-4 * i;
      EXPECT_EQ(e.time.week, kWeek);
      EXPECT_NEAR(e.time.tow, kTow + i + (raw ? bias : 0.0), 1e-9);
      EXPECT_EQ(e.clockOffsetS.has_value(), raw);
      const Observation* a = Find(e, 5);
      ASSERT_NE(a, nullptr);
      const double range = 2.1e7 + 300.0 * i;
      EXPECT_NEAR(a->code, range + (raw ? kSpeedOfLight * bias : 0.0), 1e-6);
      ASSERT_TRUE(a->doppler.has_value());
      // Approaching satellites give a positive Doppler shift; raw keeps the clock's drift in it.
      EXPECT_NEAR(*a->doppler, -(300.0 + (raw ? 90000.0 * kL1Wavelength : 0.0)) / kL1Wavelength,
                  1e-2);
      ASSERT_TRUE(a->snr.has_value());
      EXPECT_DOUBLE_EQ(*a->snr, 40.5);
      ASSERT_TRUE(a->phase.has_value());
      // The phase follows the code (first whole cycles taken off).
      const Observation* a0 = Find(v.epochs[0], 5);
      const double expectedMove = (a->code - a0->code) / kL1Wavelength;
      EXPECT_NEAR(*a->phase - *a0->phase, expectedMove, 1e-3);
    }
  }
}

TEST(RinexConversion, SirfLeavesOutWhatDoesNotBelongAndSaysWhy) {
  Bytes file;
  Header(file);
  SirfEpoch e;
  e.sats = {Sat{5, 2.1e7, 300.0}, Sat{9, 0.0, 0.0}, Sat{40, 2.2e7, 0.0},
            Sat{12, 2.3e7, 0.0, false}};
  SirfBlock(file, e, false, true);
  SirfEpoch stale;
  stale.tow = kTow + 1;
  stale.sats = TwoSats(1);
  stale.softwareTimeError = 0.5;  // a message 28 left over from another instant
  SirfBlock(file, stale, false, true);
  // Measurements with no message 7 after them: the file was cut short.
  SirfEpoch cut;
  cut.tow = kTow + 2;
  cut.sats = TwoSats(2);
  SirfBlock(file, cut, false, true);
  file.erase(file.end() - 28, file.end());  // its message 7

  const Conversion v = Convert(file, {});
  ASSERT_TRUE(v.error.empty()) << v.error;
  ASSERT_EQ(v.epochs.size(), 2u);
  ASSERT_EQ(v.epochs[0].obs.size(), 2u);
  const Observation* noPhase = Find(v.epochs[0], 12);
  ASSERT_NE(noPhase, nullptr);
  EXPECT_FALSE(noPhase->phase.has_value());
  EXPECT_EQ(v.epochs[1].obs.size(), 1u);
  const auto& m = v.summary.droppedMeasurements;
  EXPECT_EQ(m.at("pseudorange 0 (channel not tracking)"), 1u);
  EXPECT_EQ(m.at("satellite outside PRN 1 to 32"), 1u);
  EXPECT_EQ(m.at("time or pseudorange implausible for its epoch"), 1u);
  EXPECT_EQ(v.summary.droppedEpochs.at("message 28 with no message 7 after them (file cut short)"),
            1u);
}

TEST(RinexConversion, APhaseAfterALostTrackIsMarked) {
  Bytes file;
  Header(file);
  for (int i = 0; i < 4; ++i) {
    SirfEpoch e;
    e.tow = kTow + i;
    e.sats = TwoSats(i);
    if (i == 1) e.sats.pop_back();  // PRN 17 not tracked for one epoch
    SirfBlock(file, e, false, true);
  }
  const Conversion v = Convert(file, {});
  ASSERT_EQ(v.epochs.size(), 4u);
  std::vector<bool> lli;
  for (const ObsEpoch& e : v.epochs) {
    if (const Observation* o = Find(e, 17)) lli.push_back(o->lossOfLock);
  }
  EXPECT_EQ(lli, (std::vector<bool>{false, true, false}));
}

TEST(RinexConversion, ClockStepsGapsAndIntervalAreCounted) {
  Bytes file;
  Header(file);
  const double seconds[] = {0, 1, 2, 3, 6, 7, 8};
  double bias = 0.1498;
  for (const double s : seconds) {
    SirfEpoch e;
    e.tow = kTow + s;
    e.biasS = bias;
    e.sats = TwoSats(s);
    SirfBlock(file, e, false, true);
    bias += 5.7e-5;
    if (bias > 0.15) bias -= 0.1;  // the receiver steps its clock back
  }
  ConvertOptions o;
  const Conversion all = Convert(file, o);
  ASSERT_TRUE(all.error.empty()) << all.error;
  EXPECT_EQ(all.summary.epochs, 7u);
  EXPECT_EQ(all.summary.gaps, 1u);
  EXPECT_EQ(all.summary.clockJumps, 1u);
  EXPECT_EQ(all.summary.satellites, 2u);
  o.interval = 2;
  const Conversion even = Convert(file, o);
  EXPECT_EQ(even.summary.epochs, 4u);  // 0, 2, 6, 8
  EXPECT_EQ(even.summary.droppedEpochs.at("between two --interval steps"), 3u);
}

// Garmin packet 52: receiver time of week, week, then 12 entries of 18 bytes.
void GarminPacket(Bytes& file, double tow, double biasS, int sign, bool plain,
                  const std::vector<Sat>& sats, std::uint32_t cycleStart = 1000000) {
  std::array<std::uint8_t, 226> d{};
  bytes::PutLeF64(&d[0], tow + biasS);
  bytes::PutLeS16(&d[8], kWeek);
  for (std::size_t i = 0; i < 12; ++i) {
    std::uint8_t* e = &d[10 + 18 * i];
    if (i >= sats.size()) {
      e[16] = 0xFF;
      continue;
    }
    const Sat& s = sats[i];
    const double pr = s.rangeM + kSpeedOfLight * biasS;
    const double cycles = cycleStart + sign * (pr - 2.0e7) / kL1Wavelength;
    const double whole = std::floor(cycles);
    bytes::PutLe32(e, static_cast<std::uint32_t>(static_cast<std::int64_t>(whole)));
    bytes::PutLeF64(e + 4, pr);
    bytes::PutLe16(e + 12, static_cast<std::uint32_t>((cycles - whole) * 2048.0));
    e[15] = 42;
    e[16] = static_cast<std::uint8_t>(s.prn - 1);
    e[17] = 1;
  }
  const Bytes record = rec::samples::GarminRecord(52, Bytes(d.begin(), d.end()), plain);
  ASSERT_FALSE(record.empty());
  Append(file, record.data(), record.size());
}

void GarminHeader(Bytes& file) {
  Header(file);
  Append(file, rec::kGarminTransferComplete.data(), rec::kGarminTransferComplete.size());
}

TEST(RinexConversion, GarminPhaseSignIsFoundFromThePseudorangeTrend) {
  for (const int sign : {1, -1}) {
    SCOPED_TRACE(sign);
    Bytes file;
    GarminHeader(file);
    for (int i = 0; i < 4; ++i) GarminPacket(file, kTow + i, 3e-4, sign, i % 2 == 0, TwoSats(i));
    for (const ClockMode clock : {ClockMode::kCorrected, ClockMode::kRaw}) {
      ConvertOptions o;
      o.clock = clock;
      const Conversion v = Convert(file, o);
      ASSERT_TRUE(v.error.empty()) << v.error;
      EXPECT_EQ(v.family, Family::kGarmin);
      EXPECT_EQ(v.phaseSign, sign);
      ASSERT_EQ(v.epochs.size(), 4u);
      const bool raw = clock == ClockMode::kRaw;
      for (int i = 0; i < 4; ++i) {
        const ObsEpoch& e = v.epochs[static_cast<std::size_t>(i)];
        EXPECT_NEAR(e.time.tow, kTow + i + (raw ? 3e-4 : 0.0), 1e-9);
        const Observation* b = Find(e, 17);
        ASSERT_NE(b, nullptr);
        // The bias comes from the receiver time of week, a double: about 1e-10 s.
        EXPECT_NEAR(b->code, 2.4e7 - 500.0 * i + (raw ? kSpeedOfLight * 3e-4 : 0.0), 0.03);
        EXPECT_FALSE(b->doppler.has_value());
        ASSERT_TRUE(b->phase.has_value());
        const Observation* b0 = Find(v.epochs[0], 17);
        // Written with the sign of the range, whatever the receiver's count does.
        EXPECT_NEAR(*b->phase - *b0->phase, (b->code - b0->code) / kL1Wavelength, 2e-3);
      }
    }
  }
}

TEST(RinexConversion, GarminPhaseWithoutATrendIsLeftOut) {
  Bytes file;
  GarminHeader(file);
  GarminPacket(file, kTow, 3e-4, 1, true, TwoSats(0));
  const Conversion v = Convert(file, {});
  ASSERT_TRUE(v.error.empty()) << v.error;
  EXPECT_EQ(v.phaseSign, 0);
  ASSERT_EQ(v.epochs.size(), 1u);
  EXPECT_FALSE(v.epochs[0].obs[0].phase.has_value());
}

TEST(RinexConversion, RawStreamsAndCapturesAreToldFromSurveyFiles) {
  // A capture: SiRF frames as a logger took them, a message 4 among them.
  Bytes capture;
  for (int i = 0; i < 3; ++i) {
    SirfEpoch e;
    e.tow = kTow + i;
    e.sats = TwoSats(i);
    SirfBlock(capture, e, true, true);
    SirfRecord(capture, std::vector<std::uint8_t>(188, 4), true);
  }
  const Conversion c = Convert(capture, {});
  ASSERT_TRUE(c.error.empty()) << c.error;
  EXPECT_EQ(c.input, InputKind::kCapture);
  EXPECT_TRUE(c.halvesExchanged);
  EXPECT_EQ(c.epochs.size(), 3u);

  Bytes stream;
  Header(stream);
  stream.insert(stream.end(), {0x12, 0x34});  // the stream begins inside a frame
  stream.insert(stream.end(), capture.begin(), capture.end());
  const Conversion s = Convert(stream, {});
  EXPECT_EQ(s.input, InputKind::kRawStream);
  EXPECT_EQ(s.epochs.size(), 3u);
  ConvertOptions wrong;
  wrong.family = Family::kGarmin;
  EXPECT_EQ(Convert(stream, wrong).error, "the file holds no Garmin packet 52");
}

TEST(RinexConversion, FeaturesAndAttributesBecomeEventsBetweenTheirEpochs) {
  Bytes file;
  Header(file);
  auto block = [&](int i) {
    SirfEpoch e;
    e.tow = kTow + i;
    e.sats = TwoSats(i);
    SirfBlock(file, e, false, false);
  };
  std::array<std::uint8_t, 64> r{};
  block(0);
  Append(file, r.data(), rec::BuildFeatureRecord(r, 5, 258, 180, u"S\u00e3o Jo\u00e3o"));
  block(1);
  Append(file, r.data(), rec::BuildAttributeRecord(r, 258, u"estado", u"bom"));
  block(2);
  Append(file, r.data(), rec::BuildFeatureRecord(r, 6, 258, 0, u""));
  block(3);
  Append(file, r.data(), rec::BuildFeatureRecord(r, 33, 259, 0, u""));
  const Conversion v = Convert(file, {});
  ASSERT_TRUE(v.error.empty()) << v.error;
  ASSERT_EQ(v.events.size(), 5u);
  // The first epoch is outside the occupation: the file starts by moving.
  EXPECT_EQ(v.events[0].kind, EventKind::kMoving);
  EXPECT_EQ(v.events[0].beforeEpoch, 0u);
  EXPECT_EQ(v.events[1].kind, EventKind::kOccupation);
  EXPECT_EQ(v.events[1].beforeEpoch, 1u);
  EXPECT_EQ(v.events[1].name, "Sao Joao");
  EXPECT_DOUBLE_EQ(v.events[1].antennaHeightM, 1.8);
  EXPECT_EQ(v.events[2].kind, EventKind::kComment);
  EXPECT_EQ(v.events[2].beforeEpoch, 2u);
  EXPECT_EQ(v.events[2].comments.at(0), "ATTRIBUTE estado = bom (FEATURE 258)");
  // The occupation ends at its own last epoch, and the session's antenna height comes back.
  EXPECT_EQ(v.events[3].kind, EventKind::kMoving);
  EXPECT_EQ(v.events[3].beforeEpoch, 3u);
  EXPECT_TRUE(v.events[3].atPreviousEpoch);
  EXPECT_DOUBLE_EQ(v.events[3].antennaFromHereM.value_or(-1), 1.5);
  EXPECT_EQ(v.events[4].kind, EventKind::kComment);
  EXPECT_EQ(v.events[4].beforeEpoch, 4u);  // after the last epoch

  for (const Version ver : {Version::k211, Version::k304}) {
    WriteOptions w;
    w.version = ver;
    const rinexcheck::Checked k =
        rinexcheck::Check(WriteObservationFile(v, w), ver == Version::k304);
    for (const std::string& p : k.problems) ADD_FAILURE() << p;
    std::vector<int> flags;
    for (const auto& e : k.epochs) flags.push_back(e.flag);
    EXPECT_EQ(flags, (std::vector<int>{2, 4, 0, 3, 0, 4, 0, 2, 4, 0, 4}));
    EXPECT_EQ(k.epochs[3].records.at(0).substr(0, 9), "Sao Joao ");
    EXPECT_EQ(k.epochs[7].second, k.epochs[6].second);  // the end: the occupation's last epoch
    EXPECT_EQ(k.epochs[8].records.at(0).substr(0, 14), "        1.5000");
  }
}

// Only points are occupations; lines and areas are walked; --geometry says otherwise; with raw
// data only inside features an occupation still ends at its own last epoch.
TEST(RinexConversion, StopAndGoFollowsTheShapeOfEachFeature) {
  struct Case {
    const char* legend;
    int startCode;
    std::map<int, bool> occupationByCode;
    bool gapBetween;  // --features-only: nothing recorded between the features
    std::vector<int> flags;
  } cases[] = {
      // 3: occupation, its comments among its records; 2 then 4: moving, the antenna height
      // and comments after it; 4 alone: a line's end.
      {"a point", 5, {}, false, {3, 0, 0, 2, 4, 0, 3, 0}},
      {"a line", 9, {}, false, {2, 4, 0, 0, 4, 0, 3, 0}},
      {"an area", 17, {}, false, {2, 4, 0, 0, 4, 0, 3, 0}},
      {"a line taken as a point", 9, {{9, true}}, false, {3, 0, 0, 2, 4, 0, 3, 0}},
      {"a point and a gap", 5, {}, true, {3, 0, 0, 2, 4, 3, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.legend);
    Bytes file;
    Header(file);
    auto block = [&](int i) {
      SirfEpoch e;
      e.tow = kTow + i;
      e.sats = TwoSats(i);
      SirfBlock(file, e, false, false);
    };
    std::array<std::uint8_t, 64> r{};
    Append(file, r.data(), rec::BuildFeatureRecord(r, c.startCode, 1, 200, u"A"));
    block(0);
    block(1);
    Append(file, r.data(), rec::BuildFeatureRecord(r, c.startCode + 1, 1, 0, u""));
    if (!c.gapBetween) block(2);
    Append(file, r.data(), rec::BuildFeatureRecord(r, 5, 2, 120, u"B"));
    block(9);
    ConvertOptions o;
    o.occupationByCode = c.occupationByCode;
    const Conversion v = Convert(file, o);
    ASSERT_TRUE(v.error.empty()) << v.error;
    WriteOptions w;
    const rinexcheck::Checked k = rinexcheck::Check(WriteObservationFile(v, w), false);
    for (const std::string& p : k.problems) ADD_FAILURE() << p;
    std::vector<int> flags;
    for (const auto& e : k.epochs) flags.push_back(e.flag);
    EXPECT_EQ(flags, c.flags);
    // Feature 1 ends at the second of its last epoch (block 1), never at feature 2's first.
    const auto end = std::find_if(k.epochs.begin() + 1, k.epochs.end(), [](const auto& e) {
      return std::any_of(e.records.begin(), e.records.end(), [](const std::string& l) {
        return l.find("FEATURE 1 ENDS") != std::string::npos;
      });
    });
    ASSERT_NE(end, k.epochs.end());
    const auto last = std::find_if(std::make_reverse_iterator(end), k.epochs.rend(),
                                   [](const auto& e) { return e.flag == 0; });
    ASSERT_NE(last, k.epochs.rend());
    EXPECT_EQ(end->second, last->second);
    // Its antenna height is in force while it lasts, the session's after it.
    EXPECT_NE(end->records.at(0).find("1.5000"), std::string::npos) << end->records.at(0);
  }
}

// The writer on a conversion made by hand: values read back, more than twelve satellites,
// values too large for their field, the clock offset column.
TEST(RinexWriter, ColumnsReadBackForBothVersions) {
  Conversion c;
  c.clock = ClockMode::kRaw;
  c.approxPosition = std::array<double, 3>{4288949.7, -4021947.5, -2463456.8};
  for (int i = 0; i < 2; ++i) {
    ObsEpoch e;
    e.time = GpsTime{kWeek, 604799.0 + 0.9999999996 * i};  // the second rounds to next week
    e.clockOffsetS = 0.123456789;
    for (int prn = 1; prn <= 14; ++prn) {
      Observation o;
      o.prn = prn;
      o.code = 2.0e7 + prn * 1000.123;
      if (prn != 3) o.phase = -1.25e8 + prn;
      if (prn == 4) o.phase = 2e10;  // does not fit F14.3: left blank, not counted
      o.doppler = -1234.5678;
      o.snr = 6.0 * (prn % 9) + 1.0;
      o.lossOfLock = prn == 5;
      e.obs.push_back(o);
    }
    c.epochs.push_back(e);
  }
  for (const Version ver : {Version::k211, Version::k304}) {
    SCOPED_TRACE(ver == Version::k211 ? "2.11" : "3.04");
    WriteOptions w;
    w.version = ver;
    w.marker = "PILAR 12";
    w.observer = "A. Souza";
    w.agency = "Prefeitura de Niteroi";
    w.antennaNumber = "12345";
    w.antennaType = "TRM41249.00     NONE";
    const std::string text = WriteObservationFile(c, w);
    const rinexcheck::Checked k = rinexcheck::Check(text, ver == Version::k304);
    for (const std::string& p : k.problems) ADD_FAILURE() << p;
    ASSERT_EQ(k.observationEpochs, 2u);
    const rinexcheck::Epoch& e = k.epochs[1];
    EXPECT_EQ(e.year % 100, 24);  // two digits in 2.11
    EXPECT_EQ(e.month, 5);
    EXPECT_EQ(e.day, 19);  // Sunday: the start of week 2315
    EXPECT_EQ(e.hour, 0);
    EXPECT_DOUBLE_EQ(e.second, 0.0);
    ASSERT_TRUE(e.clockOffset.has_value());
    EXPECT_NEAR(*e.clockOffset, 0.123456789, 1e-12);
    ASSERT_EQ(e.obs.size(), 14u);
    for (const rinexcheck::Obs& o : e.obs) {
      SCOPED_TRACE(o.prn);
      EXPECT_NEAR(*o.value[0], 2.0e7 + o.prn * 1000.123, 1e-3);
      EXPECT_EQ(o.value[1].has_value(), o.prn != 3 && o.prn != 4);
      if (o.value[1]) {
        EXPECT_NEAR(*o.value[1], -1.25e8 + o.prn, 1e-3);
      }
      EXPECT_EQ(o.lli[1], o.prn == 5 ? '1' : ' ');
      EXPECT_NEAR(*o.value[2], -1234.568, 1e-9);
      EXPECT_NEAR(*o.value[3], 6.0 * (o.prn % 9) + 1.0, 1e-9);
    }
    EXPECT_EQ(k.header.at("MARKER NAME").front().substr(0, 9), "PILAR 12 ");
    EXPECT_EQ(k.header.at("OBSERVER / AGENCY").front().substr(0, 41),
              "A. Souza            Prefeitura de Niteroi");
    EXPECT_EQ(k.header.at("ANT # / TYPE").front().substr(0, 40),
              "12345               TRM41249.00     NONE");
    EXPECT_EQ(k.header.at("TIME OF FIRST OBS").front().substr(0, 51),
              "  2024     5    18    23    59   59.0000000     GPS");
  }
}

TEST(RinexWriter, AntennaTypesInIgsNotation) {
  struct Case {
    const char* given;
    const char* written;  // empty: refused
  } cases[] = {
      {"TRM41249.00 NONE", "TRM41249.00     NONE"},
      {"TRM41249.00", "TRM41249.00     NONE"},
      {"LEIAX1202GG     LEIT", "LEIAX1202GG     LEIT"},
      {"trm41249.00 NONE", ""},
      {"TRM41249.00 NO", ""},
      {"ABCDEFGHIJKLMNOPQ NONE", ""},
      {"TRM41249.00 N\xc3\x83O", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    std::string out, error;
    EXPECT_EQ(IgsAntennaType(c.given, out, error), *c.written != '\0') << error;
    if (*c.written != '\0') {
      EXPECT_EQ(out, c.written);
    }
  }
}

// Whatever the bytes, the conversion ends with epochs or with a reason, never outside the input.
TEST(RinexConversion, DamagedInputNeverCrashes) {
  Bytes good;
  Header(good);
  for (int i = 0; i < 3; ++i) {
    SirfEpoch e;
    e.tow = kTow + i;
    e.sats = TwoSats(i);
    SirfBlock(good, e, false, i % 2 == 0);
  }
  Bytes garmin;
  GarminHeader(garmin);
  for (int i = 0; i < 3; ++i) GarminPacket(garmin, kTow + i, 1e-4, -1, false, TwoSats(i));
  std::mt19937 rng(13);
  for (const Bytes* base : {&good, &garmin}) {
    for (std::size_t cut = 0; cut <= base->size(); cut += 7) {
      const Bytes prefix(base->begin(), base->begin() + static_cast<std::ptrdiff_t>(cut));
      const Conversion v = Convert(prefix, {});
      EXPECT_TRUE(!v.error.empty() || !v.epochs.empty());
    }
    for (int round = 0; round < 200; ++round) {
      Bytes bad = *base;
      for (int k = 0; k < 6; ++k) bad[rng() % bad.size()] = static_cast<std::uint8_t>(rng());
      const Conversion v = Convert(bad, {});
      WriteObservationFile(v, {});
    }
  }
  Bytes noise(4096);
  for (auto& b : noise) b = static_cast<std::uint8_t>(rng());
  EXPECT_FALSE(Convert(noise, {}).error.empty());
}

}  // namespace
}  // namespace kvora::exporting::rinex
