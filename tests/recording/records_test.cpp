// Byte-exact layout of every record the survey data file holds.
#include "recording/records.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace kvora::recording {
namespace {

using Bytes = std::vector<std::uint8_t>;
using ::testing::ElementsAreArray;

Bytes Header(std::int32_t interval, std::int32_t altAnt, std::int32_t gravCont) {
  Bytes out(kHeaderRecordLength + 4, 0xEE);
  out.resize(BuildHeaderRecord(out, interval, altAnt, gravCont));
  return out;
}

Bytes Feature(std::int32_t acao, std::int32_t contador, std::int32_t altura,
              std::u16string_view name) {
  Bytes out(64, 0xEE);
  out.resize(BuildFeatureRecord(out, acao, contador, altura, name));
  return out;
}

Bytes Ascii(std::string_view s) { return Bytes(s.begin(), s.end()); }

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(HeaderRecord, IsLaidOutByteForByte) {
  const Bytes got = Header(5, 150, 1);
  const Bytes want = Cat({{0x01, 0x0C, 0xF3, 0x92},
                          Ascii("num.serial"),
                          {0x00, 0x00, 0x05},
                          Ascii("PcktDGPS"),
                          {0xDC, 0x05, 0x02, 0x01, 0x01, 0x00},  // AltAnt 150 x 10, low byte first
                          Ascii("PcktDGPS"),
                          Bytes(111, 0x20),
                          {0x00, 0x00}});
  EXPECT_THAT(got, ElementsAreArray(want));
}

TEST(HeaderRecord, KeepsLowBitsOfOutOfRangeValues) {
  const Bytes got = Header(10, -1, 0x1FF);
  EXPECT_EQ(got[16], 10);
  EXPECT_EQ(got[25], 0xF6);  // -10 as 16 bits: FF F6, low byte first
  EXPECT_EQ(got[26], 0xFF);
  EXPECT_EQ(got[29], 0xFF);
}

TEST(FeatureRecord, StartCarriesHeightAndName) {
  const Bytes got = Feature(9, 258, 0x1234, u"Poste");
  const Bytes want = Cat({{0x01, 0x0E, 0xF1, 0x15, 0x09, 0x01, 0x02, 0x12, 0x34},
                          Ascii("Poste           "),
                          {0x00, 0x00}});
  EXPECT_THAT(got, ElementsAreArray(want));
}

TEST(FeatureRecord, EveryOtherActionIsShort) {
  for (const std::int32_t acao : {6, 10, 18, 3, 0, 261}) {
    const Bytes got = Feature(acao, 258, 77, u"ignored");
    const Bytes want = {0x01, 0x0E, 0xF1, 0x03, static_cast<std::uint8_t>(acao),
                        0x01, 0x02, 0x00, 0x00};
    EXPECT_THAT(got, ElementsAreArray(want)) << "Acao " << acao;
  }
  for (const std::int32_t acao : {5, 9, 17}) {
    EXPECT_EQ(Feature(acao, 1, 1, u"x").size(), kFeatureStartRecordLength) << "Acao " << acao;
  }
}

TEST(AttributeRecord, IsLaidOutByteForByte) {
  Bytes got(kAttributeRecordLength);
  ASSERT_EQ(BuildAttributeRecord(got, 258, u"Material", u"Concreto"), kAttributeRecordLength);
  const Bytes want = Cat({{0x01, 0x10, 0xEF, 0x25, 0x00, 0x01, 0x02, 0x00, 0x00},
                          Ascii("Material        "),
                          Ascii("Concreto        "),
                          {0x00, 0x00}});
  EXPECT_THAT(got, ElementsAreArray(want));
}

TEST(NarrowName, PadsCutsAndNarrowsToLatin1) {
  struct Case {
    std::u16string_view name;
    Bytes want;
  };
  const Case cases[] = {
      {u"Rio", Cat({Ascii("Rio"), Bytes(13, 0x20)})},
      {u"ABCDEFGHIJKLMNOPQRST", Ascii("ABCDEFGHIJKLMNOP")},
      {u"", Bytes(16, 0x20)},
      {u"Ponte São João\u00FF",
       Cat({Ascii("Ponte S"), {0xE3}, Ascii("o Jo"), {0xE3}, Ascii("o"), {0xFF, 0x20}})},
      // Beyond U+00FF only the low byte survives: U+0141 gives 41.
      {u"\u0141", Cat({{0x41}, Bytes(15, 0x20)})},
  };
  for (const Case& c : cases) {
    std::array<std::uint8_t, kNameFieldLength> field{};
    NarrowName(c.name, field);
    EXPECT_THAT(field, ElementsAreArray(c.want));
  }
}

TEST(IntervalRule, AcceptsTheSevenIntervalsOnly) {
  EXPECT_EQ(ApplyIntervalRule(5, 0), 5);
  EXPECT_EQ(ApplyIntervalRule(5, 10), 10);
  EXPECT_EQ(ApplyIntervalRule(5, 7), 1);
  EXPECT_EQ(ApplyIntervalRule(5, -2), 1);
  for (const std::uint8_t s : kAcceptedIntervals) EXPECT_EQ(ApplyIntervalRule(1, s), s);
}

// A message 2 payload: 41 bytes, identifier first.
Bytes Message2Payload() {
  Bytes p(41);
  std::iota(p.begin(), p.end(), std::uint8_t{0x10});
  p[0] = kSirfMessage2;
  return p;
}

std::uint16_t SirfSum(const Bytes& payload) {
  return static_cast<std::uint16_t>(std::accumulate(payload.begin(), payload.end(), 0U) & 0x7FFF);
}

TEST(SirfRecord, PlainMessage2Is49Bytes) {
  const Bytes payload = Message2Payload();
  const std::uint16_t sum = SirfSum(payload);
  Bytes got(64);
  got.resize(BuildSirfRecord(got, payload, sum, true));
  ASSERT_EQ(got.size(), 49U);
  const Bytes want =
      Cat({{0xA0, 0xA2, 0x00, 0x29},
           payload,
           {static_cast<std::uint8_t>(sum >> 8), static_cast<std::uint8_t>(sum), 0xB0, 0xB3}});
  EXPECT_THAT(got, ElementsAreArray(want));
}

TEST(SirfRecord, ScrambledRaisesIdAndMasksPayloadAndHighChecksumByte) {
  const Bytes payload = Message2Payload();
  const std::uint16_t sum = 0x1234;
  Bytes plain(64), scrambled(64);
  plain.resize(BuildSirfRecord(plain, payload, sum, true));
  scrambled.resize(BuildSirfRecord(scrambled, payload, sum, false));
  ASSERT_EQ(scrambled.size(), plain.size());
  for (std::size_t i = 0; i < plain.size(); ++i) {
    std::uint8_t want = plain[i];
    if (i == 4) want = static_cast<std::uint8_t>(want + kScrambleOffset);
    if (i >= 5 && i <= 4 + payload.size()) want ^= kScrambleMask;  // through the high checksum
    EXPECT_EQ(scrambled[i], want) << "offset " << i;
  }
  EXPECT_EQ(scrambled[4], 0x82);
  EXPECT_EQ(scrambled[45], 0x12 ^ kScrambleMask);
  EXPECT_EQ(scrambled[46], 0x34);
}

TEST(SirfRecord, RefusesWhatDoesNotFit) {
  const Bytes payload = Message2Payload();
  Bytes small(48);
  EXPECT_EQ(BuildSirfRecord(small, payload, 0, true), 0U);
  Bytes big(2000);
  EXPECT_EQ(BuildSirfRecord(big, {}, 0, true), 0U);
  EXPECT_EQ(BuildSirfRecord(big, Bytes(kSirfMaxPayloadLength + 1), 0, true), 0U);
  EXPECT_EQ(BuildSirfRecord(big, Bytes(kSirfMaxPayloadLength, 7), 0, true),
            kSirfMaxPayloadLength + kSirfRecordOverhead);
}

TEST(GarminRecord, PlainKeepsDoubledDleAndAddsFiller) {
  const Bytes wire = {0x01, 0x10, 0x10, 0x02};  // data 01 10 02 as sent
  Bytes got(32);
  got.resize(BuildGarminRecord(got, kGarminPacket51, 3, wire, 0xAB, true));
  EXPECT_THAT(got, ElementsAreArray(Bytes{0x10, 0x33, 0x03, 0x01, 0x10, 0x10, 0x02,
                                          kGarminFillerByte, 0xAB, 0x10, 0x03}));
}

TEST(GarminRecord, ScrambledRaisesIdAndMasksDataAndFiller) {
  const Bytes wire = {0x01, 0x10, 0x10, 0x02};
  Bytes got(32);
  got.resize(BuildGarminRecord(got, kGarminPacket52, 3, wire, 0xAB, false));
  const std::uint8_t m = kScrambleMask;
  EXPECT_THAT(got, ElementsAreArray(Bytes{0x10, 0xB4, 0x03, 0x01 ^ m, 0x10 ^ m, 0x10 ^ m, 0x02 ^ m,
                                          kGarminFillerByte ^ m, 0xAB, 0x10, 0x03}));
}

TEST(Scrambling, IdentifiersNeverMeetPlainOnes) {
  // Every identifier that can stand plain at a record's identifier position.
  const std::uint8_t plain[] = {2, 7, 28, 51, 52, 27, 53, 12, 6, 21, 10};
  for (const std::uint8_t id :
       {kSirfMessage2, kSirfMessage7, kSirfMessage28, kGarminPacket51, kGarminPacket52}) {
    const std::uint8_t s = ScrambleId(id);
    EXPECT_EQ(UnscrambleId(s), id);
    EXPECT_NE(s, kDle);
    EXPECT_NE(s, kEtx);
    for (const std::uint8_t p : plain) EXPECT_NE(s, p) << int{id};
  }
}

TEST(TransferComplete, IsAValidGarminPacket) {
  const auto& p = kGarminTransferComplete;
  EXPECT_EQ((p[1] + p[2] + p[3] + p[4] + p[5]) & 0xFF, 0);
}

}  // namespace
}  // namespace kvora::recording
