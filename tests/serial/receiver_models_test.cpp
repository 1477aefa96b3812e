// The set-ups over real pseudo-terminals with the POSIX port code, against the receiver models
// of the simulator running on a thread of their own. These run in real time (a few seconds).
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "platform/kernel/utf.hpp"
#include "serial/garmin_link.hpp"
#include "serial/sirf_setup.hpp"
#include "sim/garmin_model.hpp"
#include "sim/simulator.hpp"
#include "sim/sirf_model.hpp"

namespace kvora::serial {
namespace {

class OverPty : public ::testing::Test {
 protected:
  void Start(std::unique_ptr<sim::DeviceModel> model) {
    std::string error;
    ASSERT_TRUE(sim_.Start(std::move(model), sim::RunOptions{}, error)) << error;
    port_ = platform::Utf8ToUtf16(sim_.SlaveName());
  }
  // Lets the model take what was written last, then closes the port and stops the model.
  void Finish() {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    CloseGpsPort(*s_, ctx_);
    sim_.Stop();
  }

  sim::BackgroundSimulator sim_;
  std::u16string port_;
  platform::PosixSerialOpener opener_;
  platform::PortTable ports_;
  platform::RecordingMessageBoxPresenter presenter_;
  SerialContext ctx_{ports_, opener_, platform::SystemClock(), presenter_};
  std::unique_ptr<state::ControlState> s_ = std::make_unique<state::ControlState>();
};

TEST_F(OverPty, SirfReceiverIsSwitchedToBinaryAndConfigured) {
  Start(std::make_unique<sim::SirfReceiverModel>(sim::SirfSettings{}));
  s_->elevationMask = 150;
  SetUpSirfReceiver(*s_, ctx_, port_);
  EXPECT_EQ(s_->receiverAccepted, 1);
  EXPECT_EQ(s_->firmware231, 1);
  EXPECT_TRUE(presenter_.Boxes().empty());
  Finish();

  const auto& model = static_cast<const sim::SirfReceiverModel&>(*sim_.Model());
  EXPECT_TRUE(model.Binary());
  EXPECT_EQ(model.PollsAnswered(), 1);
  for (int id : {2, 7, 13, 28})
    EXPECT_EQ(model.MessageRate(static_cast<std::uint8_t>(id)), 1) << id;
  for (int id : {4, 41}) EXPECT_EQ(model.MessageRate(static_cast<std::uint8_t>(id)), 0) << id;
  EXPECT_EQ(model.NavigationMaskTenths(), 150);
}

TEST_F(OverPty, SirfReceiverWithAnUnknownVersionIsNotConfigured) {
  sim::SirfSettings settings;
  settings.version = "2.3.2-GSW2-2.05.024";
  Start(std::make_unique<sim::SirfReceiverModel>(settings));
  s_->elevationMask = 150;
  SetUpSirfReceiver(*s_, ctx_, port_);
  EXPECT_EQ(s_->receiverAccepted, 0);
  EXPECT_EQ(s_->firmware231, 0);
  Finish();

  const auto& model = static_cast<const sim::SirfReceiverModel&>(*sim_.Model());
  EXPECT_EQ(model.PollsAnswered(), 3);
  EXPECT_NE(model.NavigationMaskTenths(), 150);
}

TEST_F(OverPty, GarminReceiverTransfersItsRecords) {
  sim::GarminSettings settings;
  settings.records = 3;
  Start(std::make_unique<sim::GarminReceiverModel>(settings));
  SetUpGarminReceiver(*s_, ctx_, port_);
  ASSERT_EQ(s_->receiverAccepted, 1);

  // In the control the acquisition ticks have taken the periodic packets by the time a recording
  // starts; here one read does it.
  platform::ReadPort(ports_, s_->gpsPort, s_->gpsRxBuffer.data(), s_->gpsRxBuffer.size());
  s_->garminTransferIdle = 1;
  int calls = 0;
  int records = 0;
  GarminTransfer transfer;
  while (calls < 20) {
    ++calls;
    const std::uint8_t* reply = GarminNextRecord(*s_, ctx_, transfer);
    if (reply == nullptr) break;
    if (reply[0] == 0x10 && reply[1] == 0x35) ++records;  // packet 53, one stored record
  }
  EXPECT_EQ(records, 3);
  EXPECT_EQ(calls, 4);
  Finish();

  const auto& model = static_cast<const sim::GarminReceiverModel&>(*sim_.Model());
  EXPECT_EQ(model.RecordsSent(), 3);
  EXPECT_EQ(model.TransfersCompleted(), 1);
}

}  // namespace
}  // namespace kvora::serial
