// Recording: the survey data file and the raw-stream file byte for byte after IniciaArq,
// GravaFeicao, GravaAtrib and TerminaArq; the mode character, the interval, the Garmin record
// transfer, the echo file, and the mended faults (empty names, fresh transfers, the data folder,
// a transfer that a talkative device kept going).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "platform/kernel/utf.hpp"
#include "recording/records.hpp"
#include "serial/garmin_link.hpp"
#include "tests/control/control_fixture.hpp"
#include "tests/platform/fifo_rescue.hpp"

namespace kvora::control::test {
namespace {

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes Spaces(std::size_t n) { return Bytes(n, 0x20); }

// Header record, type 12: interval, AltAnt x 10 low byte first, GravCont.
Bytes Header(std::uint8_t interval, std::uint16_t altAnt10, std::uint8_t gravCont) {
  return Concat({{0x01, 0x0C, 0xF3, 0x92},
                 Text("num.serial"),
                 {0x00, 0x00, interval},
                 Text("PcktDGPS"),
                 {static_cast<std::uint8_t>(altAnt10), static_cast<std::uint8_t>(altAnt10 >> 8),
                  0x02, 0x01, gravCont, 0x00},
                 Text("PcktDGPS"),
                 Spaces(111),
                 {0x00, 0x00}});
}

const Bytes kTransferComplete = {0x10, 0x0C, 0x02, 0x5D, 0x00, 0x95, 0x10, 0x03};

class Recording : public ControlTest {
 protected:
  // A SiRF receiver accepted at interval 1.
  void StartSirf(std::int32_t interval = 1) {
    AnswerSirfPolls();
    ASSERT_EQ(Start(1, interval), 1);
  }
  Bytes File(const char* path) const {
    const Bytes* b = files_.Contents(path);
    return b == nullptr ? Bytes{} : *b;
  }
};

TEST_F(Recording, FilesHoldTheRecordsByteForByte) {
  StartSirf();
  control_->IniciaArq(u"1/survey/a.pgl", 7, 15, 0);
  EXPECT_EQ(S().recording, 1);
  EXPECT_EQ(S().plainRecording, 1);
  EXPECT_EQ(S().continuousRecording, 0);

  control_->GravaFeicao(9, 0x10102, 0x0304, u"Poste de ação 123456");
  EXPECT_EQ(S().featureOpen, 1);  // SiRF raw data is recorded from here on
  control_->GravaAtrib(0x0102, u"Tipo", u"Concreto");
  control_->GravaFeicao(3, 0x0102, 7, u"ignored");
  EXPECT_EQ(S().featureOpen, 1);
  control_->GravaFeicao(10, 0x0102, 7, u"ignored");
  EXPECT_EQ(S().featureOpen, 0);
  EXPECT_EQ(control_->TerminaArq(), kStatusOk);
  EXPECT_EQ(S().recording, 0);

  const Bytes header = Header(1, 150, 0);
  const Bytes want = Concat({
      header,
      // Feature start: action, counter and height high byte first, the 16-byte name.
      {0x01, 0x0E, 0xF1, 0x15, 0x09, 0x01, 0x02, 0x03, 0x04},
      Text("Poste de a\xE7\xE3o 12"),
      {0x00, 0x00},
      // Attribute.
      {0x01, 0x10, 0xEF, 0x25, 0x00, 0x01, 0x02, 0x00, 0x00},
      Concat({Text("Tipo"), Spaces(12), Text("Concreto"), Spaces(8)}),
      {0x00, 0x00},
      // Another action and an end: the short form.
      {0x01, 0x0E, 0xF1, 0x03, 0x03, 0x01, 0x02, 0x00, 0x00},
      {0x01, 0x0E, 0xF1, 0x03, 0x0A, 0x01, 0x02, 0x00, 0x00},
  });
  EXPECT_EQ(File("/survey/a.pgl"), want);
  EXPECT_EQ(File("/data/dados/teste.pgl"), header);
  EXPECT_FALSE(files_.IsOpen("/survey/a.pgl"));
  EXPECT_EQ(files_.SyncCount("/survey/a.pgl"), 1);
  EXPECT_FALSE(files_.IsOpen("/data/dados/teste.pgl"));

  // A second TerminaArq has nothing left to close; records after it go nowhere.
  control_->TerminaArq();
  control_->GravaAtrib(1, u"a", u"b");
  EXPECT_EQ(File("/survey/a.pgl"), want);
  EXPECT_EQ(files_.SyncCount("/survey/a.pgl"), 1);
}

TEST_F(Recording, TheModeCharacterIsNeverPartOfTheName) {
  StartSirf();
  struct Case {
    std::u16string name;
    std::uint8_t plain;
  };
  const Case cases[] = {{u"1/survey/m.pgl", 1}, {u"0/survey/m.pgl", 0}, {u"x/survey/m.pgl", 0}};
  for (const Case& c : cases) {
    control_->IniciaArq(c.name, 0, 0, 1);
    EXPECT_EQ(S().plainRecording, c.plain);
    EXPECT_EQ(S().continuousRecording, 1);
    EXPECT_TRUE(files_.IsOpen("/survey/m.pgl"));
    control_->TerminaArq();
  }
  EXPECT_EQ(files_.Created(), (std::vector<std::string>{"/survey/m.pgl", "/data/dados/teste.pgl"}));
}

TEST_F(Recording, TheHeaderCarriesTheIntervalRule) {
  StartSirf(3);
  struct Step {
    std::int32_t requested;
    std::uint8_t want;
  };
  for (const Step& step : {Step{0, 3}, Step{10, 10}, Step{7, 1}, Step{0, 1}, Step{4, 4}}) {
    SCOPED_TRACE(step.requested);
    control_->IniciaArq(u"1/survey/i.pgl", step.requested, 0, 0);
    control_->TerminaArq();
    ASSERT_EQ(File("/survey/i.pgl").size(), 152u);
    EXPECT_EQ(File("/survey/i.pgl")[16], step.want);
    EXPECT_EQ(S().recordInterval, step.want);
  }
}

TEST_F(Recording, ANameWithoutAFileCreatesNothing) {
  StartSirf();
  for (std::u16string_view name : {u"", u"1", u"0"}) {
    control_->IniciaArq(name, 1, 0, 0);
    EXPECT_EQ(S().recording, 0);
  }
  EXPECT_EQ(S().plainRecording, 0);
  EXPECT_TRUE(files_.Created().empty());
}

TEST_F(Recording, WithoutAnAcceptedReceiverOnlyTheModeIsKept) {
  AnswerSirfPolls("1.0");
  ASSERT_EQ(Start(1), 0);
  control_->IniciaArq(u"1/survey/a.pgl", 1, 0, 0);
  EXPECT_EQ(S().plainRecording, 1);
  EXPECT_EQ(S().recording, 0);
  EXPECT_TRUE(files_.Created().empty());
}

TEST_F(Recording, AFileThatCannotBeCreatedTakesNothingAndRecordingGoesOn) {
  StartSirf();
  files_.RemoveFolder("/missing");
  control_->IniciaArq(u"1/missing/a.pgl", 1, 0, 0);
  EXPECT_EQ(S().recording, 1);
  control_->GravaAtrib(1, u"a", u"b");
  EXPECT_EQ(files_.Contents("/missing/a.pgl"), nullptr);
  EXPECT_EQ(File("/data/dados/teste.pgl").size(), 152u);
  control_->TerminaArq();
  EXPECT_EQ(S().recording, 0);
}

// On the real file system: FIFOs where the survey data file, the raw-stream file and the echo
// file go are refused without blocking, as files that cannot be created are.
TEST_F(Recording, FifosAreRefusedWithoutBlockingAsFilesThatCannotBeCreated) {
  char pattern[] = "/tmp/kvora-fifo-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string dir = pattern;
  ASSERT_EQ(mkdir((dir + "/dados").c_str(), 0755), 0);
  const std::string survey = dir + "/survey.pgl";
  const std::string raw = dir + "/dados/teste.pgl";
  const std::string echo = dir + "/echo.txt";
  for (const std::string& f : {survey, raw, echo}) {
    ASSERT_TRUE(kvora::testing::FifoRescue::Make(f)) << f;
  }
  ControlEnvironment env = Environment();
  env.fileSystem = nullptr;  // the POSIX one
  env.dataDirectory = dir;
  control_ = std::make_unique<ComKVORAc>(env);
  StartSirf();
  {
    kvora::testing::FifoRescue rescue({survey, raw, echo});
    control_->IniciaArq(platform::Utf8ToUtf16("1" + survey), 1, 0, 0);
    control_->IniciaArqEcho(platform::Utf8ToUtf16(echo), 0);
    control_->GravaAtrib(1, u"a", u"b");
    EXPECT_FALSE(rescue.Finish()) << "a file creation blocked";
  }
  EXPECT_EQ(S().recording, 1);
  EXPECT_EQ(S().echoFileOpen, 1);
  EXPECT_EQ(S().dataFile, 0u);
  EXPECT_EQ(S().rawStreamFile, 0u);
  EXPECT_EQ(S().echoFile, 0u);
  control_->TerminaArq();
  EXPECT_EQ(S().recording, 0);
  std::filesystem::remove_all(dir);
}

TEST_F(Recording, RawStreamFileLivesUnderTheDataFolderWhichIsMadeWhenMissing) {
  ControlEnvironment env = Environment();
  env.dataDirectory.clear();  // the platform's rule: KVORA_DATA_DIR first
  ASSERT_EQ(setenv("KVORA_DATA_DIR", "/kvora-data", 1), 0);
  files_.RemoveFolder("/kvora-data");
  control_ = std::make_unique<ComKVORAc>(env);
  StartSirf();
  control_->IniciaArq(u"1/survey/a.pgl", 1, 0, 0);
  unsetenv("KVORA_DATA_DIR");
  EXPECT_TRUE(files_.IsOpen("/kvora-data/dados/teste.pgl"));
  EXPECT_EQ(File("/kvora-data/dados/teste.pgl"), Header(1, 0, 0));
}

// A Garmin receiver on /dev/ttyS0 offering these reply packets as its records, one for each
// acknowledgement, then transfer complete.
void OfferGarminPackets(platform::ScriptedSerialLine& line, std::vector<Bytes> packets) {
  // The line calls a copy of its responder: the count lives outside.
  auto sent = std::make_shared<std::size_t>(0);
  const auto records = static_cast<std::uint8_t>(packets.size());
  line.SetResponder([packets, records, sent](platform::ScriptedSerialLine& l, const std::uint8_t* b,
                                             std::size_t n) {
    if (n != 8) return;
    if (b[1] == 0x0A) {  // start command
      l.Deliver(Bytes{0x10, 0x06, 0x02, 0x0A, 0x00, 0xEE, 0x10, 0x03}, 20);
      l.Deliver(Bytes{0x10, 0x1B, 0x02, records, 0x00,
                      static_cast<std::uint8_t>(-(0x1B + 2 + records)), 0x10, 0x03},
                100);
    } else if (b[1] == 0x06 && (b[4] == 0x1B || b[4] == 0x35)) {
      l.Deliver(*sent < packets.size() ? packets[*sent] : kTransferComplete, 30);
      ++*sent;
    }
  });
}

// A Garmin receiver offering `records` records on /dev/ttyS0; each reply has trailing bytes
// after its DLE ETX, which the recording cuts off.
void OfferGarminRecords(platform::ScriptedSerialLine& line, int records) {
  std::vector<Bytes> packets;
  for (int i = 0; i < records; ++i) {
    const std::uint8_t k = static_cast<std::uint8_t>('1' + i);
    packets.push_back(Bytes{0x10, 0x35, 0x01, k, static_cast<std::uint8_t>(-(0x35 + 1 + k)), 0x10,
                            0x03, 0xEE, 0xEE});
  }
  OfferGarminPackets(line, std::move(packets));
}

TEST_F(Recording, GarminRecordsFollowTheHeaderThenTransferComplete) {
  ASSERT_EQ(Start(2), 1);
  OfferGarminRecords(gps_, 2);
  S().garminTransferIdle = 0;  // a transfer abandoned earlier
  control_->IniciaArq(u"1/survey/g.pgl", 1, 0, 0);
  ASSERT_FALSE(gps_.Writes().empty());
  EXPECT_EQ(gps_.Writes().front(), (Bytes{0x10, 0x0A, 0x02, 0x5D, 0x00, 0x97, 0x10, 0x03}));

  auto record = [](char k) {
    const std::uint8_t b = static_cast<std::uint8_t>(k);
    return Bytes{0x10, 0x35, 0x01, b, static_cast<std::uint8_t>(-(0x35 + 1 + b)), 0x10, 0x03};
  };
  const Bytes header = Header(1, 0, 0);
  EXPECT_EQ(File("/survey/g.pgl"), Concat({header, record('1'), record('2'), kTransferComplete}));
  EXPECT_EQ(File("/data/dados/teste.pgl"), header);
  EXPECT_EQ(S().recordedBytes, 0);
}

TEST_F(Recording, AReceiverThatNeverEndsItsTransferIsLeftAfterAMinute) {
  ASSERT_EQ(Start(2), 1);
  // Every acknowledgement gets another record: the transfer would never end on its own.
  gps_.SetResponder([](platform::ScriptedSerialLine& l, const std::uint8_t*, std::size_t n) {
    if (n == 8) l.Deliver(Bytes{0x10, 0x35, 0x01, 0x41, 0x89, 0x10, 0x03}, 5);
  });
  const std::int64_t start = clock_.MonotonicMs();
  control_->IniciaArq(u"1/survey/g.pgl", 1, 0, 0);
  EXPECT_LE(clock_.MonotonicMs() - start, serial::kGarminTransferLimitMs + 1000);
  const Bytes file = File("/survey/g.pgl");
  ASSERT_GT(file.size(), 152 + kTransferComplete.size());
  EXPECT_EQ((file.size() - 152 - kTransferComplete.size()) % 7, 0u);  // whole records only
}

// A device that ignores the transfer command and sends its position every 0.3 s: the transfer
// ends at once and none of its packets is stored as a record.
TEST_F(Recording, ADeviceTalkingThroughTheTransferEndsItAtOnce) {
  ASSERT_EQ(Start(2), 1);
  std::array<std::uint8_t, 64> pvt{};
  pvt[18] = 0x01;
  Bytes packet = {0x10, 0x33, 0x40};
  unsigned sum = 0x33 + 0x40;
  for (std::uint8_t b : pvt) {
    packet.push_back(b);
    sum += b;
  }
  packet.insert(packet.end(), {static_cast<std::uint8_t>(-sum), 0x10, 0x03});
  for (int k = 0; k < 2000; ++k) gps_.Deliver(packet, 300 * k);  // ten minutes of talk
  const std::int64_t start = clock_.MonotonicMs();
  control_->IniciaArq(u"1/survey/g.pgl", 1, 0, 0);
  EXPECT_LE(clock_.MonotonicMs() - start, 3000);
  EXPECT_EQ(File("/survey/g.pgl"), Concat({Header(1, 0, 0), kTransferComplete}));
}

TEST_F(Recording, GarminWithoutAcquisitionWritesOnlyTransferComplete) {
  ASSERT_EQ(Start(2), 1);
  control_->TerminaSerial();  // the receiver stays accepted
  gps_.ClearWritten();
  control_->IniciaArq(u"1/survey/g.pgl", 1, 0, 0);
  EXPECT_TRUE(gps_.Writes().empty());
  EXPECT_EQ(File("/survey/g.pgl"), Concat({Header(1, 0, 0), kTransferComplete}));
}

TEST_F(Recording, GarminRecordHoldingADoubledDleBeforeThreeIsStoredWhole) {
  ASSERT_EQ(Start(2), 1);
  // Record data 00 10 03 04: the DLE is doubled on the wire, so 10 10 03 lies inside the packet.
  const Bytes stuffed = {0x10, 0x35, 0x04, 0x00, 0x10, 0x10, 0x03, 0x04, 0xB0, 0x10, 0x03};
  const Bytes plain = {0x10, 0x35, 0x02, 0x41, 0x42, 0x46, 0x10, 0x03};
  OfferGarminPackets(gps_, {Concat({stuffed, {0xEE}}), Concat({plain, {0x10, 0x03, 0xEE}})});
  control_->IniciaArq(u"1/survey/g.pgl", 1, 0, 0);
  EXPECT_EQ(File("/survey/g.pgl"), Concat({Header(1, 0, 0), stuffed, plain, kTransferComplete}));
}

// A SiRF epoch as the receiver sends it, message 2, one message 28, message 7.
Bytes Message2At(std::uint32_t towHundredths) {
  Bytes p(41, 0);
  p[0] = 0x02;
  p[23] = 0x01;  // week 1
  for (int i = 0; i < 4; ++i) p[27 - i] = static_cast<std::uint8_t>(towHundredths >> (8 * i));
  return p;
}
Bytes Message28() {
  Bytes p(56, 0);  // zero doubles: the firmware-231 exchange leaves them alone
  p[0] = 0x1C;
  return p;
}
Bytes Message7() {
  Bytes p(20, 0x11);
  p[0] = 0x07;
  return p;
}

TEST_F(Recording, NoBlockOfAnEarlierEpochLandsInTheNextRecordingOrFeature) {
  const Bytes m2 = SirfFrame(Message2At(10000));
  const Bytes m28 = SirfFrame(Message28());
  const Bytes m7 = SirfFrame(Message7());
  auto send = [&](const Bytes& bytes) {
    gps_.Deliver(bytes);
    loop_.RunFor(100);
  };
  StartSirf();

  // A recording ends between the measurements and the clock status of an epoch.
  control_->IniciaArq(u"1/survey/a.pgl", 1, 0, 1);
  send(Concat({m2, m28}));
  control_->TerminaArq();
  control_->IniciaArq(u"1/survey/b.pgl", 2, 0, 1);
  send(m7);  // closes nothing: the new recording has gathered no measurement
  // The block closes in second 101, not on the 2 s interval: it is dropped whole.
  send(Concat({SirfFrame(Message2At(10100)), m28, m7}));
  control_->TerminaArq();
  EXPECT_EQ(File("/survey/b.pgl"), Header(2, 0, 1));

  // A feature ends in the middle of an epoch; the next one starts before its clock status.
  control_->IniciaArq(u"1/survey/c.pgl", 1, 0, 0);  // raw data only inside features
  control_->GravaFeicao(9, 1, 0, u"A");
  send(Concat({m2, m28}));
  control_->GravaFeicao(10, 1, 0, u"");
  control_->GravaFeicao(9, 2, 0, u"A");
  send(m7);
  const Bytes features = File("/survey/c.pgl");
  send(Concat({m2, m28, m7}));
  EXPECT_EQ(File("/survey/c.pgl"), Concat({features, m7, m2, m28, m7}));
  EXPECT_EQ(features.size(), 152u + 27 + 9 + 27);  // no raw data among the features
}

TEST_F(Recording, EchoFileStartsWithItsHeaderAndEndsWithTheRecording) {
  StartSirf();
  control_->IniciaArqEcho(u"/survey/echo.txt", 0);
  EXPECT_EQ(S().echoFileOpen, 1);
  EXPECT_EQ(files_.Text("/survey/echo.txt"), "1500\n0.00\n0\n");
  control_->TerminaArq();
  EXPECT_EQ(S().echoFileOpen, 0);
  EXPECT_FALSE(files_.IsOpen("/survey/echo.txt"));
}

// A disk full from the start: the header waits for room and goes first, nothing lands ahead
// of it, and the file's status tells the failure, its reason and when it ended.
TEST_F(Recording, AFullDiskKeepsTheHeaderFirstAndTellsTheFailure) {
  StartSirf();
  files_.SetFreeSpace(0);
  control_->IniciaArq(u"1/survey/a.pgl", 1, 15, 0);
  control_->IniciaArqEcho(u"/survey/echo.txt", 0);
  control_->GravaAtrib(1, u"Tipo", u"Concreto");
  const FileWriteStatus& data = control_->FileStatus(WrittenFile::kSurveyData);
  EXPECT_EQ(data.error, ENOSPC);
  EXPECT_EQ(data.spells, 1u);
  EXPECT_EQ(data.failedAppends, 2u);  // the header and the attribute
  EXPECT_EQ(control_->FileStatus(WrittenFile::kRawStream).error, ENOSPC);
  EXPECT_EQ(control_->FileStatus(WrittenFile::kEcho).error, ENOSPC);
  EXPECT_TRUE(File("/survey/a.pgl").empty());

  loop_.RunFor(2000);
  files_.SetFreeSpace(std::numeric_limits<std::size_t>::max());
  control_->GravaAtrib(1, u"Cor", u"Cinza");
  const Bytes file = File("/survey/a.pgl");
  ASSERT_GE(file.size(), 152u);
  EXPECT_EQ(Bytes(file.begin(), file.begin() + 152), Header(1, 150, 0));
  // The header, then the attribute that found room.
  EXPECT_EQ(file.size(), 152u + recording::kAttributeRecordLength);
  EXPECT_EQ(data.error, 0);
  EXPECT_EQ(data.lastError, ENOSPC);
  EXPECT_GE(data.lostMs, 2000);
  EXPECT_GE(data.lastRecoveryMs, 0);
  EXPECT_EQ(data.keptBytes, file.size());
  control_->TerminaArq();
  EXPECT_EQ(files_.Text("/survey/echo.txt"), "");  // its header never found room
}

// What was written reaches the disk at each feature's end and at least every 10 s; a file with
// nothing new is not synced again.
TEST_F(Recording, WrittenDataIsSyncedAtFeatureEndsAndEveryTenSeconds) {
  StartSirf();
  control_->IniciaArq(u"1/survey/a.pgl", 1, 15, 0);
  control_->IniciaArqEcho(u"/survey/echo.txt", 0);
  EXPECT_EQ(files_.SyncCount("/survey/a.pgl"), 0);
  control_->GravaFeicao(9, 1, 0, u"poste");
  control_->GravaFeicao(10, 1, 0, u"");
  EXPECT_EQ(files_.SyncCount("/survey/a.pgl"), 1);
  EXPECT_EQ(files_.SyncCount("/survey/echo.txt"), 1);
  EXPECT_EQ(files_.SyncCount("/data/dados/teste.pgl"), 1);
  control_->GravaAtrib(1, u"Tipo", u"Concreto");
  loop_.RunFor(9000);
  EXPECT_EQ(files_.SyncCount("/survey/a.pgl"), 1);
  loop_.RunFor(1200);
  EXPECT_EQ(files_.SyncCount("/survey/a.pgl"), 2);
  EXPECT_EQ(files_.SyncCount("/survey/echo.txt"), 1);  // nothing new since the feature's end
  control_->TerminaArq();
  EXPECT_EQ(files_.SyncCount("/survey/a.pgl"), 2);
}

}  // namespace
}  // namespace kvora::control::test
