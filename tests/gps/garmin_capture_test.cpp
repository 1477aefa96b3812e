// Regression on a real Garmin 18x stream (DLE bytes doubled in its data): every packet 51 must
// come out with the latitude and longitude that another decoder found in the same bytes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "tests/gps/garmin_packets.hpp"

namespace kvora::testing {
namespace {

const std::string kCapture = std::string(KVORA_TEST_DATA_DIR) + "/garmin/garmin18x-bin";

struct Fix {
  std::size_t offset;  // of the packet's DLE
  double towS;
  double altM;
  double refLatDeg;
  double refLonDeg;
};

Bytes ReadCapture() {
  std::ifstream in(kCapture + ".bin", std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), {});
}

// packet_offset,tow_s,lat_rad,lon_rad,alt_m,ref_time,ref_lat_deg,ref_lon_deg,ref_height_m
std::vector<Fix> ReadFixes() {
  std::ifstream in(kCapture + ".fixes.csv");
  std::vector<Fix> fixes;
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::vector<std::string> f;
    std::stringstream row(line);
    for (std::string cell; std::getline(row, cell, ',');) f.push_back(cell);
    if (f.size() < 9) continue;
    fixes.push_back(
        {std::stoul(f[0]), std::stod(f[1]), std::stod(f[4]), std::stod(f[6]), std::stod(f[7])});
  }
  return fixes;
}

class GarminCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    capture = ReadCapture();
    fixes = ReadFixes();
    ASSERT_EQ(capture.size(), 4710u);
    ASSERT_EQ(fixes.size(), 29u);
  }
  Bytes capture;
  std::vector<Fix> fixes;
};

TEST_F(GarminCapture, ReportsEveryReferencePositionAtTheIntervalSeconds) {
  for (const std::int32_t interval : {1, 2, 5}) {
    SCOPED_TRACE(interval);
    GarminReceiver rx;
    rx.state->recordInterval = interval;
    rx.Feed(capture, 96);  // what 9600 baud delivers in a 100 ms tick
    std::vector<Fix> want;
    for (const Fix& f : fixes)
      if (static_cast<long>(f.towS) % interval == 0) want.push_back(f);

    const auto events = rx.Events();
    ASSERT_EQ(events.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
      SCOPED_TRACE(want[i].offset);
      const state::GarminEvent& e = events[i].values;
      EXPECT_NEAR(e.Lat, want[i].refLatDeg * 1e6, 1.0);
      EXPECT_NEAR(e.Lon, want[i].refLonDeg * 1e6, 1.0);
      EXPECT_NEAR(e.Alt, want[i].altM * 100.0, 1.0);
      EXPECT_EQ(e.GpsTow, static_cast<std::int32_t>(want[i].towS * 100.0));
      EXPECT_EQ(events[i].sn, std::u16string(40, u'\x01'));  // no packet 52 in the capture
    }
    EXPECT_TRUE(rx.out.messageBoxes.empty());
    EXPECT_EQ(rx.out.rawStream, capture);
  }
}

TEST_F(GarminCapture, RecordsEachPacket51AsItCameFromTheWire) {
  GarminReceiver rx;
  rx.state->recording = 1;
  rx.state->plainRecording = 1;
  rx.Feed(capture, 96);

  Bytes want;
  std::size_t doubled = 0;
  for (const Fix& f : fixes) {
    const std::span<const std::uint8_t> wire(capture.begin() + static_cast<long>(f.offset) + 3,
                                             capture.end());
    const Bytes data = UnstuffDle(wire, 64);
    const Bytes packet = GarminPacketBytes(0x33, data);
    ASSERT_EQ(Bytes(capture.begin() + static_cast<long>(f.offset),
                    capture.begin() + static_cast<long>(f.offset + packet.size())),
              packet);
    doubled += packet.size() - data.size() - 6;
    want = Concat({want, PlainGarminRecord(0x33, data)});
  }
  ASSERT_GT(doubled, 0u);  // the capture really has doubled DLE bytes in its data
  EXPECT_EQ(rx.out.dataFile, want);
  EXPECT_EQ(rx.state->recordedBytes, static_cast<std::int32_t>(want.size()));
}

}  // namespace
}  // namespace kvora::testing
