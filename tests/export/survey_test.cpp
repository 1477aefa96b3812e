// The survey model: fixes with their time and position, satellites, features and attributes,
// from survey data files of both families (plain and scrambled), raw-stream files and captures.
#include "export/survey/survey.hpp"

#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <new>

#include "tests/export/survey_files.hpp"

// Heap in use and its high-water mark, for the streaming reader's bound.
namespace {
std::atomic<std::size_t> gLiveBytes{0};
std::atomic<std::size_t> gPeakBytes{0};

void* Counted(std::size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  const std::size_t live = gLiveBytes += malloc_usable_size(p);
  std::size_t peak = gPeakBytes.load();
  while (live > peak && !gPeakBytes.compare_exchange_weak(peak, live)) {
  }
  return p;
}
void Uncounted(void* p) noexcept {
  if (p == nullptr) return;
  gLiveBytes -= malloc_usable_size(p);
  std::free(p);
}
}  // namespace

void* operator new(std::size_t n) { return Counted(n); }
void* operator new[](std::size_t n) { return Counted(n); }
void operator delete(void* p) noexcept { Uncounted(p); }
void operator delete[](void* p) noexcept { Uncounted(p); }
void operator delete(void* p, std::size_t) noexcept { Uncounted(p); }
void operator delete[](void* p, std::size_t) noexcept { Uncounted(p); }

namespace kvora::exporting::survey {
namespace {

using testing::Append;
using testing::Bytes;
using testing::KnownFix;
using testing::PutBe;
using testing::SurveyBuilder;

platform::FileTime At(const char* iso) {
  platform::FileTime t = 0;
  EXPECT_TRUE(ParseIsoUtc(iso, t)) << iso;
  return t;
}

ReadOptions In2026() {
  ReadOptions o;
  o.notBefore = At("2026-01-01");
  return o;
}

constexpr double kMetresPerDegree = 111319.49;

struct FamilyCase {
  const char* legend;
  SurveyBuilder::Family family;
  bool plain;
};

class SurveyFamilies : public ::testing::TestWithParam<FamilyCase> {};

// One survey of each kind: a point feature with attributes inside and after it, an action, a
// line feature, and a feature left open at the end of the file.
TEST_P(SurveyFamilies, GivesFixesFeaturesAttributesAndActions) {
  const FamilyCase& c = GetParam();
  SurveyBuilder b(c.family, c.plain);
  std::vector<KnownFix> fixes;
  fixes.push_back(b.Fix(-22.87, -43.16, 3.0, 11880));  // before any feature
  b.Start(5, 1, 150, u"Poste São João");
  b.Attribute(1, u"Material", u"Concreto");
  for (int i = 0; i < 3; ++i) fixes.push_back(b.Fix(-22.8701, -43.1601, 3.5, 11881 + i));
  b.Other(6, 1);
  b.Other(3, 7);                      // an action of its own
  b.Attribute(1, u"Estado", u"Bom");  // typed in after the end
  b.Start(9, 2, 0, u"Cerca");
  for (int i = 0; i < 4; ++i) fixes.push_back(b.Fix(-22.8702 - i * 1e-4, -43.16, 4.0, 11884 + i));
  b.Other(10, 2);
  b.Start(17, 3, 20, u"Lago");
  fixes.push_back(b.Fix(-22.871, -43.161, 1.0, 11888));

  const Survey s = ReadSurvey(b.bytes, In2026());
  EXPECT_EQ(s.kind, InputKind::kSurveyDataFile);
  EXPECT_TRUE(s.problems.empty()) << s.problems.front().text;
  ASSERT_TRUE(s.family.has_value());
  EXPECT_EQ(*s.family == Family::kGarmin, c.family == SurveyBuilder::Family::kGarmin);
  EXPECT_EQ(s.intervalS, 1);
  EXPECT_DOUBLE_EQ(s.headerAntennaHeightM, 1.5);

  ASSERT_EQ(s.fixes.size(), fixes.size());
  for (std::size_t i = 0; i < fixes.size(); ++i) {
    const Fix& f = s.fixes[i];
    const KnownFix& k = fixes[i];
    EXPECT_NEAR(f.latDeg, k.latDeg, 0.001 / kMetresPerDegree) << i;
    EXPECT_NEAR(f.lonDeg, k.lonDeg, 0.001 / kMetresPerDegree) << i;
    EXPECT_NEAR(f.heightM, k.heightM, 0.001) << i;
    EXPECT_NEAR(f.x, k.x, 0.001) << i;
    EXPECT_NEAR(f.y, k.y, 0.001) << i;
    EXPECT_NEAR(f.z, k.z, 0.001) << i;
    EXPECT_EQ(f.week, 402);
    EXPECT_DOUBLE_EQ(f.timeOfWeekS, k.towS);
  }
  // Week 402 of the receiver's count, one rollover on; 18 leap seconds either way.
  EXPECT_EQ(IsoUtc(s.fixes[0].utc), "2026-12-20T03:17:42Z");
  EXPECT_EQ(s.fixes[0].gpsUtcOffsetS, 18);

  const Fix& f = s.fixes[1];
  if (c.family == SurveyBuilder::Family::kSirf) {
    EXPECT_EQ(f.satellitesUsed, 4);
    EXPECT_EQ(f.usedIds, (std::vector<int>{3, 7, 16, 19}));
    ASSERT_TRUE(f.hdop.has_value());
    EXPECT_DOUBLE_EQ(*f.hdop, 1.2);
    // Message 28: the mean of the ten C/N0 values 40, 41, 42, 40, ... is 40.9.
    ASSERT_EQ(f.inView.size(), 2u);
    EXPECT_EQ(f.inView[0].id, 3);
    EXPECT_NEAR(*f.inView[0].cn0DbHz, 40.9, 1e-5);
    EXPECT_TRUE(f.inView[0].used);
    EXPECT_FALSE(f.inView[0].azimuthDeg.has_value());
  } else {
    EXPECT_EQ(f.satellitesUsed, -1);
    EXPECT_EQ(f.fixType, 3);
    EXPECT_DOUBLE_EQ(*f.horizontalErrorM, 2.5);
    EXPECT_EQ(f.weekSource, WeekSource::kPacket52);
    ASSERT_EQ(f.inView.size(), 3u);
    EXPECT_EQ(f.inView[1].id, 16);  // satellite 16, the byte 10, doubled on the wire
    EXPECT_DOUBLE_EQ(*f.inView[1].cn0DbHz, 38);
  }

  ASSERT_EQ(s.features.size(), 3u);
  const Feature& poste = s.features[0];
  EXPECT_EQ(poste.name, "Poste São João");
  EXPECT_EQ(poste.counter, 1);
  EXPECT_EQ(poste.startCode, 5);
  EXPECT_EQ(poste.endCode, 6);
  EXPECT_DOUBLE_EQ(poste.antennaHeightM, 1.5);
  EXPECT_EQ(poste.firstFix, 1u);
  EXPECT_EQ(poste.fixCount, 3u);
  ASSERT_EQ(poste.attributes.size(), 2u);
  EXPECT_EQ(poste.attributes[0].name, "Material");
  EXPECT_EQ(poste.attributes[0].value, "Concreto");
  EXPECT_EQ(poste.attributes[1].name, "Estado");
  EXPECT_EQ(poste.attributes[1].value, "Bom");

  EXPECT_EQ(s.features[1].name, "Cerca");
  EXPECT_EQ(s.features[1].startCode, 9);
  EXPECT_EQ(s.features[1].endCode, 10);
  EXPECT_EQ(s.features[1].firstFix, 4u);
  EXPECT_EQ(s.features[1].fixCount, 4u);

  EXPECT_EQ(s.features[2].name, "Lago");
  EXPECT_EQ(s.features[2].endCode, 0);  // never ended
  EXPECT_EQ(s.features[2].fixCount, 1u);
  EXPECT_EQ(s.features[2].endOffset, b.bytes.size());
  ASSERT_EQ(s.notes.size(), 1u);
  EXPECT_NE(s.notes[0].text.find("never ended"), std::string::npos);

  ASSERT_EQ(s.actions.size(), 1u);
  EXPECT_EQ(s.actions[0].code, 3);
  EXPECT_EQ(s.actions[0].counter, 7);
  EXPECT_EQ(s.actions[0].fix, std::optional<std::size_t>(3));  // the latest fix before it
}

INSTANTIATE_TEST_SUITE_P(
    Survey, SurveyFamilies,
    ::testing::Values(FamilyCase{"SirfPlain", SurveyBuilder::Family::kSirf, true},
                      FamilyCase{"SirfScrambled", SurveyBuilder::Family::kSirf, false},
                      FamilyCase{"GarminPlain", SurveyBuilder::Family::kGarmin, true},
                      FamilyCase{"GarminScrambled", SurveyBuilder::Family::kGarmin, false}),
    [](const auto& info) { return std::string(info.param.legend); });

TEST(Survey, RecordsThatDoNotAddUpAreNotedAndSkipped) {
  SurveyBuilder b(SurveyBuilder::Family::kSirf, false);
  b.Other(6, 4);                    // an end with no start
  b.Attribute(9, u"Cor", u"Azul");  // an attribute of no feature
  b.Start(5, 1, 0, u"A");
  b.Fix(-22.87, -43.16, 3.0, 100);
  b.Start(5, 1, 0, u"B");  // the same counter again before its end
  b.Fix(-22.87, -43.16, 3.0, 101);
  b.Other(261, 1);  // no start: stored short, with a start's low byte 05
  b.Other(6, 1);
  const Survey s = ReadSurvey(b.bytes, In2026());
  ASSERT_EQ(s.actions.size(), 1u);
  EXPECT_EQ(s.actions[0].code, 5);
  EXPECT_EQ(s.skippedRecords, 2u);
  ASSERT_EQ(s.notes.size(), 3u);
  EXPECT_NE(s.notes[0].text.find("was not started"), std::string::npos);
  EXPECT_NE(s.notes[1].text.find("\"Cor\""), std::string::npos);
  EXPECT_NE(s.notes[2].text.find("starts again"), std::string::npos);
  ASSERT_EQ(s.features.size(), 2u);
  EXPECT_EQ(s.features[0].fixCount, 1u);
  EXPECT_EQ(s.features[0].endCode, 0);
  EXPECT_EQ(s.features[1].fixCount, 1u);
  EXPECT_EQ(s.features[1].endCode, 6);
}

TEST(Survey, DamageIsAProblemWithItsOffsetAndTheRestIsRead) {
  SurveyBuilder b(SurveyBuilder::Family::kSirf, true);
  b.Fix(-22.87, -43.16, 3.0, 100);
  const std::size_t damaged = b.bytes.size() + 2 * 64 + 20;  // inside the next message 2
  b.Fix(-22.87, -43.16, 3.0, 101);
  b.Fix(-22.87, -43.16, 3.0, 102);
  b.bytes[damaged] ^= 0xFF;
  const Survey s = ReadSurvey(b.bytes, In2026());
  EXPECT_EQ(s.kind, InputKind::kSurveyDataFile);
  ASSERT_FALSE(s.problems.empty());
  EXPECT_EQ(s.fixes.size(), 2u);
  // Every byte of the file is either in a record or skipped: nothing read past its end.
  Survey cut = ReadSurvey(std::span(b.bytes).first(b.bytes.size() - 3), In2026());
  EXPECT_FALSE(cut.problems.empty());
  EXPECT_EQ(ReadSurvey({}, In2026()).fixes.size(), 0u);
}

TEST(Survey, RawStreamGivesTheVisibleListsPlaces) {
  using recording::samples::SirfFrame;
  Bytes f = recording::samples::Header(1, 150, 0);
  Append(f, {0x33, 0xB0, 0xB3});  // the tail of a frame from before the recording
  Append(f, SirfFrame(recording::samples::Message28(0, 3, 40)));
  Append(f, SirfFrame(testing::SirfMessage2(4010000, -4260000, -2530000, 402, 1188100, 5, {3})));
  Bytes visible{0x0D, 2};
  for (const auto& [id, az, el] : {std::tuple{3, 161, 60}, std::tuple{5, -10, 0}}) {
    visible.push_back(static_cast<std::uint8_t>(id));
    PutBe(visible, static_cast<std::uint16_t>(az), 2);
    PutBe(visible, static_cast<std::uint16_t>(el), 2);
  }
  Append(f, SirfFrame(visible));
  Append(f, SirfFrame({0x29, 1, 2, 3}));  // message 41: nothing for the model

  for (const bool asCapture : {false, true}) {
    const Bytes bytes = asCapture ? Bytes(f.begin() + 152, f.end()) : f;
    const Survey s = ReadSurvey(bytes, In2026());
    EXPECT_EQ(s.kind, asCapture ? InputKind::kCapture : InputKind::kRawStreamFile);
    EXPECT_EQ(s.hasHeader, !asCapture);
    ASSERT_EQ(s.fixes.size(), 1u);
    const std::vector<SatelliteInView>& v = s.fixes[0].inView;
    ASSERT_EQ(v.size(), 2u);
    EXPECT_EQ(v[0].id, 3);
    EXPECT_EQ(v[0].azimuthDeg, 161);
    EXPECT_EQ(v[0].elevationDeg, 60);
    EXPECT_TRUE(v[0].cn0DbHz.has_value());
    EXPECT_TRUE(v[0].used);
    EXPECT_EQ(v[1].id, 5);
    EXPECT_EQ(v[1].azimuthDeg, -10);
    EXPECT_FALSE(v[1].cn0DbHz.has_value());
    EXPECT_FALSE(v[1].used);
    // The partial frame at the start is the one problem; a capture has no header to miss.
    EXPECT_EQ(s.problems.size(), 1u);
  }
}

TEST(Survey, SirfMessage7sWholeWeekDatesAnOlderRecordingWithoutTheRolloverRule) {
  // 2024-05-15: week 2314, 266 in message 2's 10 bits. The rollover rule alone would date it
  // 1024 weeks on, in 2043, since the default window starts a year before the build.
  using recording::samples::SirfFrame;
  Bytes f = recording::samples::Header(1, 150, 0);
  for (const std::uint32_t towS : {302421u, 302422u}) {
    Append(f, SirfFrame(testing::SirfMessage2(4010000, -4260000, -2530000, 2314 % 1024, towS * 100,
                                              5, {3})));
    Bytes clock{0x07};
    PutBe(clock, 2314, 2);                           // extended week
    PutBe(clock, towS * 100, 4);                     // time of week x 100
    clock.push_back(1);                              // satellites
    for (int i = 0; i < 3; ++i) PutBe(clock, 0, 4);  // drift, bias, estimated GPS time
    Append(f, SirfFrame(clock));
  }
  const Survey s = ReadSurvey(f, ReadOptions{});
  ASSERT_EQ(s.fixes.size(), 2u);
  EXPECT_EQ(IsoUtc(s.fixes[0].utc), "2024-05-15T12:00:03Z");  // dated once its message 7 came
  EXPECT_EQ(IsoUtc(s.fixes[1].utc), "2024-05-15T12:00:04Z");
  EXPECT_EQ(s.fixes[1].week, 2314);
  EXPECT_EQ(s.fixes[1].weekSource, WeekSource::kMessage7);
}

Bytes ReadData(const std::string& name) {
  std::ifstream in(std::string(KVORA_TEST_DATA_DIR) + "/" + name, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), {});
}

TEST(Survey, CapturesGiveTheDatesOfTheirDay) {
  // bu303: SiRF, week 302 of the receiver's count, 2005-06-09. Garmin 18x: no packet 52, the date
  // comes from the packet's day count; another decoder read 2019-12-15T20:46:57Z for the first.
  ReadOptions o;
  o.notBefore = At("2005-01-01");
  const Survey sirf = ReadSurvey(ReadData("sirf/bu303-moving.bin"), o);
  EXPECT_EQ(sirf.kind, InputKind::kCapture);
  ASSERT_EQ(sirf.fixes.size(), 12u);
  EXPECT_EQ(IsoUtc(sirf.fixes[0].utc), "2005-06-09T14:34:49.280Z");
  EXPECT_NEAR(sirf.fixes[0].latDeg, 46.498287177, 1e-8);
  EXPECT_NEAR(sirf.fixes[0].lonDeg, 7.567411672, 1e-8);

  o.notBefore = At("2019-01-01");
  const Survey garmin = ReadSurvey(ReadData("garmin/garmin18x-bin.bin"), o);
  ASSERT_TRUE(garmin.family.has_value());
  EXPECT_EQ(*garmin.family, Family::kGarmin);
  ASSERT_EQ(garmin.fixes.size(), 29u);
  EXPECT_EQ(garmin.fixes[0].weekSource, WeekSource::kDays);
  EXPECT_EQ(IsoUtc(garmin.fixes[0].utc), "2019-12-15T20:46:57Z");

  // The receiver's day count is 1024 weeks short (its rollover fault); its 18 leap seconds
  // place it, and no build date or --not-before moves it a rollover on.
  for (const char* notBefore : {"", "2026-06-01", "2035-01-01"}) {
    ReadOptions later;
    if (*notBefore != 0) later.notBefore = At(notBefore);
    const Survey g = ReadSurvey(ReadData("garmin/garmin18x-bin.bin"), later);
    ASSERT_EQ(g.fixes.size(), 29u) << notBefore;
    EXPECT_EQ(IsoUtc(g.fixes[0].utc), "2019-12-15T20:46:57Z") << notBefore;
    EXPECT_EQ(g.fixes[0].gpsUtcOffsetS, 18) << notBefore;
  }
}

TEST(Survey, GarminDayCountsArePlacedByTheirOwnLeapSeconds) {
  // Days from 1989-12-31: 13503 is 2026-12-20; 6335 the same week 1024 weeks short, as a
  // receiver with the rollover fault counts it; 5635 is 2005-06-05. One fix at 01:00 GPS time.
  struct Case {
    const char* legend;
    std::int32_t days;
    std::int16_t leap;
    const char* notBefore;
    const char* want;
  } cases[] = {
      {"a whole count stands, whatever --not-before", 13503, 18, "2035-01-01",
       "2026-12-20T00:59:42Z"},
      {"18 s: not before 2017", 6335, 18, "2000-01-01", "2026-12-20T00:59:42Z"},
      {"13 s: 2005 stands", 5635, 13, "2026-01-01", "2005-06-05T00:59:47Z"},
      {"no leap seconds yet: --not-before places it", 6335, 0, "2026-01-01",
       "2026-12-20T00:59:42Z"},
  };
  for (const Case& c : cases) {
    const Bytes f = recording::samples::GarminPacket(
        51, testing::GarminPacket51(3600.0, 0.4, -0.7, 10.0F, 3, c.leap, c.days));
    ReadOptions o;
    o.kind = InputKind::kCapture;
    o.family = Family::kGarmin;
    o.notBefore = At(c.notBefore);
    const Survey s = ReadSurvey(f, o);
    ASSERT_EQ(s.fixes.size(), 1u) << c.legend;
    EXPECT_EQ(IsoUtc(s.fixes[0].utc), c.want) << c.legend;
    EXPECT_EQ(s.fixes[0].weekSource, WeekSource::kDays) << c.legend;
  }
}

TEST(Survey, GpsTimeToUtcFollowsTheControlsRules) {
  struct Case {
    const char* legend;
    int week;
    double tow;
    const char* notBefore;
    int receiverOffset;
    const char* want;
  } cases[] = {
      {"week 245, 13 leap seconds in 2004", 245, 0, "2004-01-01", 0, "2004-05-01T23:59:47Z"},
      {"one rollover later", 245, 0, "2020-01-01", 0, "2023-12-16T23:59:42Z"},
      {"the receiver's count wins", 245, 0, "2004-01-01", 14, "2004-05-01T23:59:46Z"},
      {"an implausible count does not", 245, 0, "2004-01-01", 99, "2004-05-01T23:59:47Z"},
      {"hundredths kept", 402, 11881.25, "2026-01-01", 0, "2026-12-20T03:17:43.250Z"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsoUtc(GpsToUtc(c.week, c.tow, At(c.notBefore), c.receiverOffset)), c.want)
        << c.legend;
  }
}

// Records what a stream hands on, in order.
class Log final : public SurveySink {
 public:
  void OnFix(const Fix& fix, std::size_t index) override {
    events.push_back("fix " + std::to_string(index));
    utc.push_back(fix.utc);
  }
  void OnFeature(const Feature& f, std::size_t index) override {
    events.push_back("feature " + std::to_string(index) + " " + f.name + " fixes " +
                     std::to_string(f.firstFix) + "+" + std::to_string(f.fixCount) +
                     " attributes " + std::to_string(f.attributes.size()));
  }
  void OnFeatureStart(const Feature& f, std::size_t index) override {
    events.push_back("start " + std::to_string(index) + " at fix " + std::to_string(f.firstFix));
  }
  void OnLateAttribute(const Attribute& a, std::size_t feature) override {
    events.push_back("late " + a.name + " of " + std::to_string(feature));
  }
  void OnAction(const Action& a) override {
    events.push_back("action " + std::to_string(a.code) + " at fix " +
                     (a.fix ? std::to_string(*a.fix) : "none"));
  }
  void OnEnd(const Totals& t) override {
    events.push_back("end " + std::to_string(t.fixes) + " fixes " + std::to_string(t.features) +
                     " features " + std::to_string(t.notes) + " notes");
  }
  std::vector<std::string> events;
  std::vector<platform::FileTime> utc;
};

TEST(SurveyStream, HandsFeaturesOnInStartOrderAfterTheirFixes) {
  SurveyBuilder b(SurveyBuilder::Family::kGarmin, true);
  b.Other(3, 7);  // before any fix: the first fix is its
  b.Start(5, 1, 0, u"A");
  b.Fix(-22.87, -43.16, 3.0, 100);
  b.Start(9, 2, 0, u"B");
  b.Fix(-22.87, -43.16, 3.0, 101);
  b.Other(10, 2);  // B ends first, but goes after A
  b.Fix(-22.87, -43.16, 3.0, 102);
  b.Other(6, 1);
  b.Fix(-22.87, -43.16, 3.0, 103);
  b.Attribute(1, u"Cor", u"Azul");  // typed in after A was handed on
  b.Start(5, 3, 0, u"C");           // never ended
  Log log;
  StreamSurvey(b.bytes, In2026(), log);
  EXPECT_EQ(log.events,
            (std::vector<std::string>{
                "action 3 at fix 0", "start 0 at fix 0", "fix 0", "start 1 at fix 1", "fix 1",
                "fix 2", "feature 0 A fixes 0+3 attributes 0", "feature 1 B fixes 1+1 attributes 0",
                "fix 3", "late Cor of 0", "start 2 at fix 4", "feature 2 C fixes 4+0 attributes 0",
                "end 4 fixes 3 features 1 notes"}));
  // The model built on the stream has the attribute where it belongs.
  const Survey s = ReadSurvey(b.bytes, In2026());
  ASSERT_EQ(s.features.size(), 3u);
  ASSERT_EQ(s.features[0].attributes.size(), 1u);
  EXPECT_EQ(s.features[0].attributes[0].value, "Azul");
}

TEST(SurveyStream, SirfFixesWaitForTheirMessage7WithinTheLookAhead) {
  // 10-bit week 266 of 2024 (2314): by the rollover rule alone 2043, by message 7 2024. The
  // message 7 comes only after lookAheadFixes + 3 fixes: the first three go without it.
  using recording::samples::SirfFrame;
  constexpr std::size_t kLookAhead = 8;
  Bytes f = recording::samples::Header(1, 150, 0);
  for (std::uint32_t i = 0; i < kLookAhead + 3; ++i) {
    Append(f, SirfFrame(testing::SirfMessage2(4010000, -4260000, -2530000, 2314 % 1024,
                                              (302421 + i) * 100, 5, {3})));
  }
  Bytes clock{0x07};
  PutBe(clock, 2314, 2);
  PutBe(clock, 30242100, 4);
  clock.push_back(1);
  for (int i = 0; i < 3; ++i) PutBe(clock, 0, 4);
  Append(f, SirfFrame(clock));

  ReadOptions o;
  o.lookAheadFixes = kLookAhead;
  Log log;
  StreamSurvey(f, o, log);
  ASSERT_EQ(log.utc.size(), kLookAhead + 3);
  const Survey whole = ReadSurvey(f, o);  // holds every fix for it
  ASSERT_EQ(whole.fixes.size(), kLookAhead + 3);
  for (std::size_t i = 0; i < log.utc.size(); ++i) {
    const bool released = i < 3;  // beyond the look-ahead: dated by the rollover rule
    EXPECT_EQ(IsoUtc(log.utc[i]).substr(0, 4), released ? "2043" : "2024") << i;
    EXPECT_EQ(IsoUtc(whole.fixes[i].utc).substr(0, 4), "2024") << i;
  }
}

TEST(SurveyStream, MemoryDoesNotGrowWithTheFixes) {
  // A summary of 2,000 fixes and of 16,000: the stream keeps no fix, so the heap's high-water
  // mark above what the file itself takes is the same; the whole model's grows eightfold.
  const auto peakAbove = [](std::size_t fixes, bool whole) {
    SurveyBuilder b(SurveyBuilder::Family::kSirf, false);
    b.Start(9, 1, 0, u"Linha");
    for (std::size_t i = 0; i < fixes; ++i) {
      b.Fix(-22.87 + 1e-6 * static_cast<double>(i), -43.16, 3.0, 100 + static_cast<double>(i));
      if (i % 60 == 59) b.Attribute(1, u"Minuto", u"sim");
    }
    b.Other(10, 1);
    const Bytes bytes = std::move(b.bytes);
    const std::size_t before = gLiveBytes.load();
    gPeakBytes = before;
    SummarySink sink;
    if (whole) {
      EXPECT_EQ(ReadSurvey(bytes, In2026()).fixes.size(), fixes);
    } else {
      StreamSurvey(bytes, In2026(), sink);
      EXPECT_EQ(sink.summary.fixes, fixes);
      EXPECT_EQ(sink.summary.totals.features, 1u);
      EXPECT_EQ(IsoUtc(sink.summary.lastUtc).substr(0, 4), "2026");
      EXPECT_NEAR(sink.summary.meanLatDeg, -22.87 + 1e-6 * (fixes - 1) / 2.0, 1e-6);
    }
    return gPeakBytes.load() - before;
  };
  const std::size_t streamed = peakAbove(2000, false);
  EXPECT_LT(peakAbove(16000, false), streamed + 64 * 1024);
  EXPECT_GT(peakAbove(16000, true), 4 * peakAbove(2000, true));
}

TEST(Survey, ParsesOnlyWholeDatesAndTimes) {
  platform::FileTime t = 0;
  for (const char* bad : {"", "2026", "2026-13-01", "2026-02-30", "2026-01-01x",
                          "2026-01-01T25:00:00Z", "yesterday"}) {
    EXPECT_FALSE(ParseIsoUtc(bad, t)) << bad;
  }
  EXPECT_TRUE(ParseIsoUtc("2026-12-20T03:17:43.250Z", t));
  EXPECT_EQ(IsoUtc(t), "2026-12-20T03:17:43.250Z");
}

}  // namespace
}  // namespace kvora::exporting::survey
