// The reading library over files made by the builders: every record kind read back in both
// forms, damaged files with the problems they must raise, and raw-stream files.
#include "recording/reader.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "sample_files.hpp"

namespace kvora::recording {
namespace {

using samples::Append;
using samples::Bytes;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

struct Seen {
  Record record;
  Bytes payload;  // the spans are valid during the call only
  Bytes data;
};
struct SeenProblem {
  std::size_t offset;
  std::size_t skipped;
  std::string text;
};

class Collector final : public RecordVisitor {
 public:
  std::vector<Seen> records;
  std::vector<SeenProblem> problems;

  void OnRecord(const Record& r) override {
    records.push_back({r, Bytes(r.sirf.payload.begin(), r.sirf.payload.end()),
                       Bytes(r.garmin.data.begin(), r.garmin.data.end())});
  }
  void OnProblem(const Problem& p) override {
    problems.push_back({p.offset, p.skipped, std::string(p.text)});
  }
  std::vector<RecordKind> Kinds() const {
    std::vector<RecordKind> out;
    for (const Seen& s : records) out.push_back(s.record.kind);
    return out;
  }
};

Collector ReadSurvey(const Bytes& file) {
  Collector c;
  const std::size_t problems = ReadSurveyDataFile(file, c);
  EXPECT_EQ(problems, c.problems.size());
  return c;
}

std::string Describe(const Collector& c) {
  std::string out;
  for (const SeenProblem& p : c.problems) {
    out += std::to_string(p.offset) + ": " + p.text + "\n";
  }
  return out;
}

NameField Narrow(std::u16string_view s) {
  NameField f{};
  NarrowName(s, f);
  return f;
}

class RoundTrip : public ::testing::TestWithParam<bool> {};

TEST_P(RoundTrip, SirfSurveyReadsBackEveryField) {
  const bool plain = GetParam();
  const Collector c = ReadSurvey(samples::SirfSurvey(plain));
  EXPECT_TRUE(c.problems.empty()) << Describe(c);
  ASSERT_EQ(c.records.size(), 16U);
  using K = RecordKind;
  EXPECT_THAT(c.Kinds(), ElementsAre(K::kHeader, K::kFeature, K::kAttribute, K::kSirf, K::kSirf,
                                     K::kSirf, K::kSirf, K::kSirf, K::kSirf, K::kSirf, K::kSirf,
                                     K::kFeature, K::kSirf, K::kSirf, K::kSirf, K::kSirf));

  const HeaderFields& h = c.records[0].record.header;
  EXPECT_EQ(h.interval, 1);
  EXPECT_EQ(h.altAnt10, 1500);
  EXPECT_EQ(h.gravCont, 0);

  const FeatureFields& start = c.records[1].record.feature;
  EXPECT_TRUE(start.start);
  EXPECT_EQ(start.acao, 9);
  EXPECT_EQ(start.contador, 1);
  EXPECT_EQ(start.altura, 120);
  EXPECT_EQ(start.feicao, Narrow(u"Poste"));
  const FeatureFields& end = c.records[11].record.feature;
  EXPECT_FALSE(end.start);
  EXPECT_EQ(end.acao, 10);

  const AttributeFields& a = c.records[2].record.attribute;
  EXPECT_EQ(a.contador, 1);
  EXPECT_EQ(a.atributo, Narrow(u"Material"));
  EXPECT_EQ(a.valor, Narrow(u"Concreto"));

  const SirfFields& m2 = c.records[7].record.sirf;
  EXPECT_EQ(m2.id, kSirfMessage2);
  EXPECT_EQ(m2.scrambled, !plain);
  EXPECT_TRUE(m2.checksumOk);
  ASSERT_TRUE(m2.hasNavigation);
  EXPECT_EQ(m2.navigation.week, 1234);
  EXPECT_EQ(m2.navigation.timeOfWeek, 34560100U);
  EXPECT_EQ(m2.navigation.x, 4010000);
  EXPECT_EQ(m2.navigation.y, -4260000);
  EXPECT_EQ(m2.navigation.z, -2530000);
  EXPECT_THAT(std::span(m2.navigation.satellites).first(m2.navigation.listed),
              ElementsAre(3, 7, 16, 19));
  EXPECT_EQ(c.records[7].payload, samples::Message2(1234, 34560100, {3, 7, 16, 19}));

  const SirfFields& m28 = c.records[9].record.sirf;
  EXPECT_EQ(m28.id, kSirfMessage28);
  ASSERT_TRUE(m28.hasMeasurement);
  EXPECT_EQ(m28.measurement.channel, 1);
  EXPECT_EQ(m28.measurement.satellite, 16);
  EXPECT_FLOAT_EQ(m28.measurement.meanCn0, 44.9F);  // 44 45 46 44 45 46 44 45 46 44
  // Shown as stored: the big-endian bytes of 21345678.25, not a value the reader chose.
  EXPECT_THAT(m28.measurement.pseudorange,
              ElementsAre(0x41, 0x74, 0x5B, 0x58, 0xE4, 0x00, 0x00, 0x00));
  EXPECT_EQ(c.records[10].record.sirf.id, kSirfMessage7);
}

TEST_P(RoundTrip, GarminSurveyReadsBackEveryField) {
  const bool plain = GetParam();
  const Collector c = ReadSurvey(samples::GarminSurvey(plain));
  EXPECT_TRUE(c.problems.empty()) << Describe(c);
  using K = RecordKind;
  EXPECT_THAT(c.Kinds(),
              ElementsAre(K::kHeader, K::kTransfer, K::kTransfer, K::kTransfer,
                          K::kTransferComplete, K::kFeature, K::kGarmin, K::kGarmin, K::kGarmin,
                          K::kGarmin, K::kGarmin, K::kGarmin, K::kAttribute, K::kFeature));
  EXPECT_EQ(c.records[0].record.header.gravCont, 1);
  EXPECT_EQ(c.records[1].record.garmin.id, 27);
  EXPECT_EQ(c.records[2].record.garmin.id, 53);
  EXPECT_EQ(c.records[2].data, Bytes({0x01, 0x10, 0x20, 0x30}));  // its DLE was doubled
  EXPECT_TRUE(c.records[3].record.garmin.checksumOk);
  EXPECT_EQ(c.records[5].record.feature.feicao, Narrow(u"Ponte São João"));
  EXPECT_EQ(c.records[5].record.feature.contador, 258);

  const GarminFields& p52 = c.records[6].record.garmin;
  EXPECT_EQ(p52.id, kGarminPacket52);
  EXPECT_EQ(p52.scrambled, !plain);
  EXPECT_TRUE(p52.checksumOk);
  EXPECT_EQ(p52.dataLength, 226);
  EXPECT_EQ(p52.wireLength, 227);  // satellite 16 is a DLE, doubled in the record
  ASSERT_TRUE(p52.hasMeasurement);
  EXPECT_EQ(p52.measurement.week, 1234);
  EXPECT_EQ(p52.measurement.satellites[1].number, 16);
  EXPECT_EQ(p52.measurement.satellites[1].snr, 38);
  EXPECT_EQ(p52.measurement.satellites[3].number, -1);

  const GarminFields& p51 = c.records[9].record.garmin;
  EXPECT_EQ(p51.id, kGarminPacket51);
  ASSERT_TRUE(p51.hasPvt);
  EXPECT_DOUBLE_EQ(p51.pvt.timeOfWeek, 101.5);
  EXPECT_DOUBLE_EQ(p51.pvt.latitude, samples::kLatRad);
  EXPECT_DOUBLE_EQ(p51.pvt.longitude, samples::kLonRad);
  EXPECT_FLOAT_EQ(p51.pvt.altitude, 760.25F);
  EXPECT_EQ(p51.pvt.days, 16);
  EXPECT_EQ(c.records[9].data,
            samples::Packet51(101.5, samples::kLatRad, samples::kLonRad, 760.25F));
}

INSTANTIATE_TEST_SUITE_P(PlainAndScrambled, RoundTrip, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Plain" : "Scrambled"; });

TEST(Reader, UndoesRunsOfDoubledDleInGarminRecords) {
  // Three data bytes 10 in a row, then one at the end of the data field.
  Bytes data = {0x10, 0x10, 0x10, 0x07};
  for (const bool plain : {true, false}) {
    Bytes file = samples::Header();
    Append(file, samples::GarminTransferRecords());
    Append(file, samples::GarminRecord(kGarminPacket51, data, plain));
    const Collector c = ReadSurvey(file);
    ASSERT_EQ(c.records.size(), 6U);
    const GarminFields& g = c.records[5].record.garmin;
    EXPECT_EQ(g.wireLength, 7);
    EXPECT_EQ(c.records[5].data, data);
    EXPECT_TRUE(g.checksumOk);
    EXPECT_EQ(g.scrambled, !plain);
    // Four data bytes are too few for a packet 51: the one problem reported.
    ASSERT_EQ(c.problems.size(), 1U) << Describe(c);
    EXPECT_THAT(c.problems[0].text, HasSubstr("too short"));
  }
}

TEST(Reader, SettlesAStrangeIdentifierByItsChecksum) {
  Bytes payload = {0x04, 0x01, 0x02, 0x03};  // message 4: never recorded
  for (const bool plain : {true, false}) {
    Bytes file = samples::Header();
    Append(file, samples::SirfRecord(payload, plain));
    Append(file, samples::SirfRecord(samples::Message28(0, 3, 40), plain));
    Append(file, samples::SirfRecord(samples::Message7(), plain));
    const Collector c = ReadSurvey(file);
    ASSERT_EQ(c.records.size(), 4U);
    EXPECT_EQ(c.records[1].record.sirf.id, 4);
    EXPECT_EQ(c.records[1].record.sirf.scrambled, !plain);
    EXPECT_TRUE(c.records[1].record.sirf.checksumOk);
    ASSERT_EQ(c.problems.size(), 1U) << Describe(c);
    EXPECT_THAT(c.problems[0].text, HasSubstr("never recorded"));
  }
}

// Damaged files: each case names the problems the reader must report, in order.
struct Want {
  std::size_t offset;
  std::string_view text;
  std::size_t skipped = 0;
};
struct DamageCase {
  std::string_view legend;
  Bytes file;
  std::vector<Want> problems;
  std::size_t records;  // records still read
};

Bytes Cut(Bytes b, std::size_t size) {
  b.resize(size);
  return b;
}
Bytes With(Bytes b, std::size_t at, std::uint8_t value) {
  b.at(at) = value;
  return b;
}
Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) Append(out, p);
  return out;
}

std::vector<DamageCase> DamageCases() {
  using namespace samples;
  const Bytes header = Header();
  const Bytes feature = Feature(9, 1, 120, u"Poste");
  const Bytes attribute = Attribute(1, u"Material", u"Concreto");
  const Bytes m2 = SirfRecord(Message2(1234, 34560000, {3}), false);
  const Bytes m28 = SirfRecord(Message28(0, 3, 40), false);
  const Bytes m7 = SirfRecord(Message7(), false);
  const Bytes block = Join({m2, m28, m7});
  const Bytes p51 = GarminRecord(kGarminPacket51, Packet51(100, kLatRad, kLonRad, 700), false);
  const std::size_t h = kHeaderRecordLength;
  // A transfer reply whose data hold 10 03, as earlier versions stored it: up to that DLE ETX.
  const Bytes cutReply = Cut(GarminPacket(53, {0x00, 0x10, 0x03, 0x04}), 7);
  const Bytes p52 = GarminRecord(kGarminPacket52, Packet52(1, {}), false);
  const Bytes complete(kGarminTransferComplete.begin(), kGarminTransferComplete.end());
  return {
      {"empty file", {}, {{0, "the file is empty"}}, 0},
      {"file cut inside the header",
       Cut(header, 100),
       {{0, "the file ends inside a header record: it needs 152 bytes, 100 remain", 100}},
       0},
      {"file cut inside a raw-data record",
       Cut(Join({header, block}), h + 49 + 30),
       {{h + 49, "the file ends inside a SiRF record of 56 payload bytes", 30},
        {h + 79, "without its closing message 7"}},
       2},
      {"bytes between two records",
       Join({header, feature, {0x55, 0x55, 0x55}, attribute}),
       {{h + 27, "byte 55 belongs to no record", 3}},
       3},
      {"SiRF record without its end sequence",
       Join({header, With(m2, 47, 0xB1), block}),
       {{h, "expected the end sequence B0 B3 of a SiRF record of 41 payload bytes", 49}},
       4},
      {"SiRF payload byte changed",
       Join({header, With(block, 10, block[10] ^ 0x01)}),
       {{h, "SiRF message 2: stored checksum"}},
       4},
      {"SiRF length beyond 1024",
       Join({header, With(m2, 2, 0x05), attribute}),
       {{h, "expected a SiRF payload length of 1 to 1024, found 1321", 49}},
       2},
      {"Garmin record without DLE ETX",
       Join({header, complete, With(p51, p51.size() - 1, 0x04), attribute}),
       {{h + 8, "expected DLE ETX (10 03)", p51.size()}},
       3},
      {"Garmin identifier of no raw-data record",
       Join({header, complete, With(p51, 1, 0x40)}),
       {{h + 8, "expected a Garmin raw-data record", p51.size()}},
       2},
      {"control record with a wrong complement",
       Join({header, With(feature, 2, 0xF0), m28}),
       {{h, "expected the complement F1 of record type 0E", 27},
        {h + 27 + 64, "raw-data block from offset 179"}},
       2},
      {"long feature record for an action that starts nothing",
       Join({header, With(feature, 4, 3)}),
       {{h, "the long form belongs to a start"}},
       2},
      {"file that does not begin with a header",
       Join({feature, attribute}),
       {{0, "does not begin with a header record"}},
       2},
      {"second header", Join({header, feature, header}), {{h + 27, "a second header record"}}, 3},
      {"header with an interval that is not accepted",
       Header(7),
       {{16, "interval 7 s is not one of"}},
       1},
      {"header with a changed fixed field",
       With(header, 20, 'X'),
       {{17, "expected \"PcktDGPS\" at offset 17"}},
       1},
      {"block broken off before a feature",
       Join({header, m2, m28, feature, block}),
       {{h + 49 + 64, "block from offset 152 ends at offset 265 without its closing message 7"}},
       7},
      {"Garmin block without its packet 51 at the end of the file",
       Join({header, complete, p52}),
       {{h + 8 + p52.size(), "without its closing packet 51"}},
       3},
      {"transfer reply cut at a DLE ETX inside its data",
       Join({header, cutReply, complete}),
       {{h,
         "transfer record of 7 bytes is not one whole packet: the record ends inside the packet's "
         "data"}},
       3},
      {"transfer-complete packet after raw data",
       Join({header, block, complete}),
       {{h + block.size(), "belongs right after the header"}},
       5},
  };
}

// Forms the writers produce that the reader once took for damage: each file reads clean.
TEST(Reader, ReadsEveryFormTheWritersProduceClean) {
  using namespace samples;
  Bytes lastDle = Packet51(100.5, kLatRad, kLonRad, 760.25F);
  lastDle.back() = kDle;  // the last data byte is a DLE, doubled on the wire
  // A long message 7 whose sum reaches 2^15: the receiver sends the plain 16-bit sum.
  Bytes long7(200, 0xFF);
  long7[0] = kSirfMessage7;
  const std::uint16_t sum16 = 7 + 199 * 0xFF;
  auto sumRecord = [&](bool plain) {
    Bytes r(long7.size() + kSirfRecordOverhead);
    r.resize(BuildSirfRecord(r, long7, sum16, plain));
    return r;
  };
  const Bytes m2 = Message2(1234, 34560000, {3});
  const Bytes m28 = Message28(0, 3, 40);
  // A record packet whose data hold a doubled DLE followed by 03, stored up to its own end.
  const Bytes stuffedReply = GarminPacket(53, {0x00, 0x10, 0x03, 0x04});
  const Bytes complete(kGarminTransferComplete.begin(), kGarminTransferComplete.end());
  struct Case {
    std::string_view legend;
    Bytes file;
  };
  for (const bool plain : {true, false}) {
    const Case cases[] = {
        {"Garmin record ending in a doubled DLE",
         Join({Header(), complete, GarminRecord(kGarminPacket51, lastDle, plain)})},
        {"SiRF block closed by a message 7 without a message 28",
         Join({Header(), SirfRecord(Message7(), plain)})},
        {"SiRF block that began after the measurements of an epoch",
         Join({Header(), SirfRecord(Message7(), plain), SirfRecord(m2, plain),
               SirfRecord(m28, plain), SirfRecord(Message7(), plain)})},
        {"SiRF record with the 16-bit sum", Join({Header(), sumRecord(plain)})},
        {"short feature record for Acao 261", Join({Header(), Feature(261, 1, 0, u"")})},
        {"transfer record holding 10 10 03", Join({Header(), stuffedReply, complete})},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.legend) + (plain ? ", plain" : ", scrambled"));
      const Collector r = ReadSurvey(c.file);
      EXPECT_TRUE(r.problems.empty()) << Describe(r);
      ASSERT_FALSE(r.records.empty());
      const Seen& last = r.records.back();
      EXPECT_EQ(last.record.offset + last.record.length, c.file.size());
    }
  }
  const Collector g =
      ReadSurvey(Join({Header(), complete, GarminRecord(kGarminPacket51, lastDle, false)}));
  ASSERT_EQ(g.records.size(), 3U);
  EXPECT_EQ(g.records[2].data, lastDle);
  EXPECT_EQ(g.records[2].record.garmin.wireLength,
            64 + std::count(lastDle.begin(), lastDle.end(), kDle));
  const Collector t = ReadSurvey(Join({Header(), stuffedReply, complete}));
  ASSERT_EQ(t.records.size(), 3U);
  EXPECT_EQ(t.records[1].record.length, stuffedReply.size());
  EXPECT_EQ(t.records[1].data, (Bytes{0x00, 0x10, 0x03, 0x04}));
}

TEST(Reader, ReportsDamageWithOffsetAndGoesOn) {
  for (const DamageCase& d : DamageCases()) {
    SCOPED_TRACE(d.legend);
    const Collector c = ReadSurvey(d.file);
    ASSERT_EQ(c.problems.size(), d.problems.size()) << Describe(c);
    for (std::size_t i = 0; i < d.problems.size(); ++i) {
      EXPECT_EQ(c.problems[i].offset, d.problems[i].offset) << c.problems[i].text;
      EXPECT_THAT(c.problems[i].text, HasSubstr(std::string(d.problems[i].text)));
      EXPECT_EQ(c.problems[i].skipped, d.problems[i].skipped) << c.problems[i].text;
    }
    EXPECT_EQ(c.records.size(), d.records);
  }
}

// A long run with no record (a survey data file read as a raw stream, or zeros) is searched
// through telling the visitor how far it got, so that a mapped input can let those pages go;
// the records and problems are those of a reading that is not told.
TEST(Reader, TellsHowFarALongSearchHasGot) {
  struct Passing final : RecordVisitor {
    std::vector<std::size_t> passed;
    std::size_t records = 0, problems = 0, lastOffset = 0;
    void OnRecord(const Record& r) override {
      ++records;
      lastOffset = r.offset;
    }
    void OnProblem(const Problem&) override { ++problems; }
    void OnPassing(std::size_t offset) override { passed.push_back(offset); }
  };
  Bytes file = samples::SirfSurvey(false);
  const std::size_t before = file.size();
  file.insert(file.end(), std::size_t{5} << 20, 0);
  const Bytes after = samples::SirfSurvey(false);
  file.insert(file.end(), after.begin() + static_cast<std::ptrdiff_t>(kHeaderRecordLength),
              after.end());
  Passing p;
  ReadSurveyDataFile(file, p);
  ASSERT_GE(p.passed.size(), 4u);
  EXPECT_TRUE(std::is_sorted(p.passed.begin(), p.passed.end()));
  EXPECT_GT(p.passed.front(), before);
  EXPECT_LT(p.passed.back(), before + (std::size_t{5} << 20));
  const Collector whole = ReadSurvey(file);
  EXPECT_EQ(p.records, whole.records.size());
  EXPECT_EQ(p.problems, whole.problems.size());
  EXPECT_GT(p.lastOffset, before + (std::size_t{5} << 20));
}

// Every byte of the input belongs to exactly one record or to a skipped stretch, in order.
void ExpectEveryByteAccountedFor(const Bytes& file, StreamFamily* stream) {
  struct Tiler final : RecordVisitor {
    std::size_t next = 0;
    bool gap = false;
    void OnRecord(const Record& r) override {
      gap |= r.offset != next || r.bytes.size() != r.length;
      next = r.offset + r.length;
    }
    void OnProblem(const Problem& p) override {
      if (p.skipped == 0) return;
      gap |= p.offset != next;
      next = p.offset + p.skipped;
    }
  } tiler;
  if (stream) {
    ReadRawStreamFile(file, *stream, tiler);
  } else {
    ReadSurveyDataFile(file, tiler);
  }
  EXPECT_FALSE(tiler.gap);
  EXPECT_EQ(tiler.next, file.size());
}

TEST(Reader, AccountsForEveryByteOfCutAndChangedFiles) {
  const Bytes files[] = {samples::SirfSurvey(false), samples::GarminSurvey(false),
                         samples::GarminSurvey(true)};
  for (const Bytes& file : files) {
    for (std::size_t size = 0; size <= file.size(); ++size) {
      SCOPED_TRACE("cut to " + std::to_string(size));
      ExpectEveryByteAccountedFor(Cut(file, size), nullptr);
    }
    for (std::size_t at = 0; at < file.size(); ++at) {
      SCOPED_TRACE("byte changed at " + std::to_string(at));
      ExpectEveryByteAccountedFor(With(file, at, file[at] ^ 0x5A), nullptr);
    }
  }
}

TEST(Reader, NoticesAnyChangedByteOfASirfRecord) {
  // Frame, identifier and checksum leave no byte of a SiRF record unchecked.
  const Bytes file = samples::SirfSurvey(false);
  const Collector clean = ReadSurvey(file);
  for (const Seen& s : clean.records) {
    if (s.record.kind != RecordKind::kSirf) continue;
    for (std::size_t at = s.record.offset; at < s.record.offset + s.record.length; ++at) {
      for (const std::uint8_t flip : {0x01, 0x80, 0x5A}) {
        Collector c;
        EXPECT_GT(ReadSurveyDataFile(With(file, at, file[at] ^ flip), c), 0U)
            << "byte " << at << " ^ " << int{flip};
      }
    }
  }
}

TEST(RawStream, ListsSirfFramesAfterTheHeader) {
  const Bytes file = samples::SirfRawStream();
  EXPECT_EQ(DetectStreamFamily(file), StreamFamily::kSirf);
  Collector c;
  ReadRawStreamFile(file, StreamFamily::kSirf, c);
  ASSERT_EQ(c.records.size(), 5U);
  EXPECT_EQ(c.records[0].record.kind, RecordKind::kHeader);
  std::vector<int> ids;
  for (std::size_t i = 1; i < c.records.size(); ++i) ids.push_back(c.records[i].record.sirf.id);
  EXPECT_THAT(ids, ElementsAre(2, 28, 13, 7));
  // The recording began in the middle of a frame: its tail belongs to no frame.
  ASSERT_EQ(c.problems.size(), 1U) << Describe(c);
  EXPECT_EQ(c.problems[0].offset, kHeaderRecordLength);
  EXPECT_EQ(c.problems[0].skipped, 3U);
  ExpectEveryByteAccountedFor(file, std::array{StreamFamily::kSirf}.data());
}

TEST(RawStream, UndoesGarminStuffingOfSizeDataAndChecksum) {
  // 16 data bytes: the size byte is a DLE; the last data byte makes the checksum a DLE too.
  Bytes data(16, 0x10);
  const std::uint8_t id = 0x72;
  std::uint32_t sum = id + 16 + 15 * 0x10;
  data[15] = static_cast<std::uint8_t>(0x100 - 0x10 - (sum & 0xFF));
  ASSERT_EQ(samples::GarminChecksum(id, data), 0x10);
  Bytes file = samples::GarminRawStream();
  Append(file, samples::GarminPacket(id, data));
  EXPECT_EQ(DetectStreamFamily(file), StreamFamily::kGarmin);
  Collector c;
  EXPECT_EQ(ReadRawStreamFile(file, StreamFamily::kGarmin, c), 0U) << Describe(c);
  ASSERT_EQ(c.records.size(), 5U);
  const Seen& last = c.records[4];
  EXPECT_EQ(last.record.garmin.id, id);
  EXPECT_TRUE(last.record.garmin.checksumOk);
  EXPECT_EQ(last.data, data);
  EXPECT_EQ(last.record.length, 2 + 2 + 2 * 15 + 1 + 2 + 2U);
  EXPECT_DOUBLE_EQ(c.records[2].record.garmin.pvt.timeOfWeek, 100.0);
}

TEST(RawStream, ReportsALoneDleAndAWrongChecksum) {
  Bytes file = samples::Header();
  Bytes lone = samples::GarminPacket(kGarminPacket51, {0x01, 0x10, 0x02});
  lone.erase(lone.begin() + 5);  // the doubling of the data byte 10
  Bytes bad = samples::GarminPacket(0x72, {0x01, 0x02});
  bad[5] ^= 0x01;
  const Bytes good = samples::GarminPacket(0x72, {0x03});
  Append(file, lone);
  Append(file, good);
  Append(file, bad);
  Collector c;
  ReadRawStreamFile(file, StreamFamily::kGarmin, c);
  ASSERT_EQ(c.problems.size(), 2U) << Describe(c);
  EXPECT_EQ(c.problems[0].offset, kHeaderRecordLength);
  EXPECT_EQ(c.problems[0].skipped, lone.size());
  EXPECT_THAT(c.problems[0].text, HasSubstr("expected the doubled DLE (10 10)"));
  EXPECT_EQ(c.problems[1].offset, kHeaderRecordLength + lone.size() + good.size());
  EXPECT_THAT(c.problems[1].text, HasSubstr("Garmin packet 114: stored checksum"));
}

TEST(RawStream, ReportsAMissingHeader) {
  const Bytes file = samples::SirfFrame(samples::Message7());
  Collector c;
  ReadRawStreamFile(file, StreamFamily::kSirf, c);
  ASSERT_EQ(c.records.size(), 1U);
  EXPECT_EQ(c.records[0].record.sirf.id, kSirfMessage7);
  ASSERT_EQ(c.problems.size(), 1U);
  EXPECT_THAT(c.problems[0].text, HasSubstr("expected the 152-byte header record"));
}

}  // namespace
}  // namespace kvora::recording
