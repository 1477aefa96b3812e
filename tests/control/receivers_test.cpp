// A whole acquisition through the real message loop, the POSIX ports and files, against the
// receiver and sounder models on pseudo-terminals: events arrive, the survey data file is read
// back with the survey-file reader, the echo file fills. Real time: a few seconds each.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "control/com_kvora_c.hpp"
#include "platform/kernel/utf.hpp"
#include "recording/reader.hpp"
#include "sim/echo_model.hpp"
#include "sim/garmin_model.hpp"
#include "sim/simulator.hpp"
#include "sim/sirf_model.hpp"
#include "tests/control/control_fixture.hpp"

namespace kvora::control::test {
namespace {

Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct Census final : recording::RecordVisitor {
  std::vector<recording::RecordKind> kinds;
  std::map<int, int> sirfIds;    // identifier -> records with a good checksum
  std::map<int, int> garminIds;  // likewise
  std::vector<std::string> problems;

  void OnRecord(const recording::Record& r) override {
    kinds.push_back(r.kind);
    if (r.kind == recording::RecordKind::kSirf && r.sirf.checksumOk) ++sirfIds[r.sirf.id];
    if (r.kind == recording::RecordKind::kGarmin && r.garmin.checksumOk) ++garminIds[r.garmin.id];
  }
  void OnProblem(const recording::Problem& p) override { problems.emplace_back(p.text); }
  int Count(recording::RecordKind kind) const {
    return static_cast<int>(std::count(kinds.begin(), kinds.end(), kind));
  }
};

class Receivers : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kvora-control-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    ControlEnvironment env;  // the POSIX ports, files and clock
    env.presenter = &presenter_;
    env.dataDirectory = dir_;
    control_ = std::make_unique<ComKVORAc>(env);
    control_->Activate(loop_);
    control_->SetEventTarget(&events_);
  }
  void TearDown() override {
    control_.reset();
    for (auto& s : sims_) s->Stop();
    std::filesystem::remove_all(dir_);
  }

  std::u16string Run(std::unique_ptr<sim::DeviceModel> model) {
    sims_.push_back(std::make_unique<sim::BackgroundSimulator>());
    std::string error;
    EXPECT_TRUE(sims_.back()->Start(std::move(model), sim::RunOptions{}, error)) << error;
    return platform::Utf8ToUtf16(sims_.back()->SlaveName());
  }
  ControlState& S() { return control_->State(); }
  std::u16string Path(const std::string& name, char mode = '1') const {
    return platform::Utf8ToUtf16(std::string(1, mode) + dir_ + "/" + name);
  }

  std::string dir_;
  platform::MessageLoop loop_{platform::SystemClock()};
  platform::RecordingMessageBoxPresenter presenter_;
  EventLog events_;
  std::vector<std::unique_ptr<sim::BackgroundSimulator>> sims_;
  std::unique_ptr<ComKVORAc> control_;
};

TEST_F(Receivers, SirfAcquisitionWithEchoSounder) {
  const std::u16string gps = Run(std::make_unique<sim::SirfReceiverModel>(sim::SirfSettings{}));
  const std::u16string sounder = Run(std::make_unique<sim::EchoSounderModel>(sim::EchoSettings{}));

  control_->Inicia(1);
  std::int32_t accepted = -1;
  control_->IniciaSerial(150, gps, 1, &accepted);
  ASSERT_EQ(accepted, 1);
  std::int32_t echoOpen = -1;
  control_->IniciaEcho(sounder, 150, 1500, &echoOpen);
  ASSERT_EQ(echoOpen, 1);
  control_->IniciaArqEcho(platform::Utf8ToUtf16(dir_ + "/echo.txt"), 0);
  control_->IniciaArq(Path("sirf.pgl"), 1, 15, 1);
  loop_.RunFor(4500);
  const std::int32_t recorded = S().recordedBytes;
  control_->Termina();
  EXPECT_TRUE(presenter_.Boxes().empty());

  int fixes = 0;
  for (const SirfEvent& e : events_.sirf) fixes += (e.X != 0 && e.WN != 0) ? 1 : 0;
  EXPECT_GE(fixes, 3);
  EXPECT_GE(events_.comandoB, 3);
  EXPECT_GT(recorded, 0);
  EXPECT_GT(S().echoDepth, 0);

  Census census;
  const Bytes file = ReadFile(dir_ + "/sirf.pgl");
  recording::ReadSurveyDataFile(file, census);
  EXPECT_TRUE(census.problems.empty()) << census.problems.front();
  ASSERT_FALSE(census.kinds.empty());
  EXPECT_EQ(census.kinds.front(), recording::RecordKind::kHeader);
  for (int id : {2, 7, 28}) EXPECT_GE(census.sirfIds[id], 2) << id;
  EXPECT_EQ(census.sirfIds.count(13), 0u);  // the visible list is never stored

  // The raw-stream file: the same header, then the receiver's bytes.
  const Bytes raw = ReadFile(dir_ + "/dados/teste.pgl");
  ASSERT_GT(raw.size(), 152u + 1000u);
  EXPECT_TRUE(std::equal(raw.begin(), raw.begin() + 152, file.begin()));

  std::ifstream echo(dir_ + "/echo.txt");
  std::vector<std::string> lines;
  for (std::string line; std::getline(echo, line);) lines.push_back(line);
  ASSERT_GE(lines.size(), 3u + 2u);
  EXPECT_EQ(lines[0], "1500");
  EXPECT_EQ(lines[1], "1.50");
}

TEST_F(Receivers, GarminAcquisitionWithRecordTransfer) {
  sim::GarminSettings settings;
  settings.records = 3;
  const std::u16string gps = Run(std::make_unique<sim::GarminReceiverModel>(settings));

  control_->Inicia(2);
  std::int32_t accepted = -1;
  control_->IniciaSerial(0, gps, 1, &accepted);
  ASSERT_EQ(accepted, 1);
  loop_.RunFor(1000);
  control_->IniciaArq(Path("garmin.pgl", '0'), 1, 0, 0);
  loop_.RunFor(4500);
  control_->Termina();
  EXPECT_TRUE(presenter_.Boxes().empty());

  int fixes = 0;
  for (const GarminEvent& e : events_.garmin) fixes += (e.Lat != 0 && e.utm_N != 0) ? 1 : 0;
  EXPECT_GE(fixes, 3);

  Census census;
  recording::ReadSurveyDataFile(ReadFile(dir_ + "/garmin.pgl"), census);
  EXPECT_TRUE(census.problems.empty()) << census.problems.front();
  ASSERT_FALSE(census.kinds.empty());
  EXPECT_EQ(census.kinds.front(), recording::RecordKind::kHeader);
  EXPECT_EQ(census.Count(recording::RecordKind::kTransfer), 3);
  EXPECT_EQ(census.Count(recording::RecordKind::kTransferComplete), 1);
  EXPECT_GE(census.garminIds[0x33], 2);  // packet 51
  EXPECT_GE(census.garminIds[0x34], 2);  // packet 52
}

}  // namespace
}  // namespace kvora::control::test
