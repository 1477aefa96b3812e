// Real receivers: each capture, fed in polls as the timer would, reports every message 2 in the
// poll that completes it, with the reference's time, ECEF position and latitude/longitude.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "gps/sirf_stream.hpp"
#include "tests/gps/sirf_frames.hpp"
#include "tests/support/recording_services.hpp"

namespace kvora::gps {
namespace {

using testing::Bytes;

struct Row {
  std::size_t frameOffset;
  std::int32_t week, tow, satellites, x, y, z;
  bool hasReference;
  double refLatDeg, refLonDeg, refHeightM;
};

Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << path;
  return Bytes((std::istreambuf_iterator<char>(in)), {});
}

std::vector<Row> ReadFixes(const std::string& path) {
  std::ifstream in(path);
  EXPECT_TRUE(in) << path;
  std::vector<Row> rows;
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::vector<std::string> f;
    std::stringstream ss(line);
    for (std::string cell; std::getline(ss, cell, ',');) f.push_back(cell);
    f.resize(10);
    Row r{};
    r.frameOffset = std::stoul(f[0]);
    r.week = std::stoi(f[1]);
    r.tow = std::stoi(f[2]);
    r.satellites = std::stoi(f[3]);
    r.x = std::stoi(f[4]);
    r.y = std::stoi(f[5]);
    r.z = std::stoi(f[6]);
    r.hasReference = !f[7].empty();
    if (r.hasReference) {
      r.refLatDeg = std::stod(f[7]);
      r.refLonDeg = std::stod(f[8]);
      r.refHeightM = std::stod(f[9]);
    }
    rows.push_back(r);
  }
  return rows;
}

/// Notes the poll in which each Sirf event arrives.
class TimedServices : public testing::RecordingServices {
 public:
  std::size_t poll = 0;
  std::vector<std::size_t> sirfPolls;
  void FireSirf(const state::SirfEvent& e) override {
    sirfPolls.push_back(poll);
    RecordingServices::FireSirf(e);
  }
};

struct Decoded {
  TimedServices out;
  std::vector<testing::SirfRecord> sirf;
};

void Decode(const Bytes& capture, std::size_t chunk, std::int32_t coords, std::int32_t interval,
            Decoded& run) {
  auto s = testing::StartedState(interval);
  s->coordType = coords;
  for (std::size_t at = 0; at < capture.size(); at += chunk, ++run.out.poll) {
    testing::Poll(*s, run.out,
                  std::span(capture).subspan(at, std::min(chunk, capture.size() - at)));
  }
  run.sirf = run.out.Only<testing::SirfRecord>();
}

struct Capture {
  const char* name;
  std::size_t wantFixes;
};
void PrintTo(const Capture& c, std::ostream* os) { *os << c.name; }

class SirfCapture : public ::testing::TestWithParam<Capture> {
 protected:
  std::string Path(const char* suffix) const {
    return std::string(KVORA_TEST_DATA_DIR) + "/sirf/" + GetParam().name + suffix;
  }
};

TEST_P(SirfCapture, EveryFixAtItsTimeWithTheReferencePosition) {
  const Bytes capture = ReadFile(Path(".bin"));
  const std::vector<Row> rows = ReadFixes(Path(".fixes.csv"));
  ASSERT_EQ(rows.size(), GetParam().wantFixes);

  for (std::size_t chunk : {std::size_t{384}, std::size_t{1}, std::size_t{10240}}) {
    Decoded run;
    Decode(capture, chunk, state::COORDS_XYZ, 1, run);
    ASSERT_EQ(run.sirf.size(), rows.size()) << "chunk " << chunk;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const Row& r = rows[i];
      const state::SirfEvent& e = run.sirf[i].values;
      const std::size_t length = (capture[r.frameOffset + 2] << 8) | capture[r.frameOffset + 3];
      const std::size_t lastByte = r.frameOffset + 4 + length + 3;
      EXPECT_EQ(run.out.sirfPolls[i], lastByte / chunk) << "fix " << i << ", chunk " << chunk;
      EXPECT_EQ(e.WN, r.week) << i;
      EXPECT_EQ(e.TOW, r.tow) << i;
      EXPECT_EQ(e.NumSat, r.satellites) << i;
      EXPECT_EQ(e.X, r.x) << i;
      EXPECT_EQ(e.Y, r.y) << i;
      EXPECT_EQ(e.Z, r.z) << i;
      EXPECT_EQ(e.Ping, 3) << i;  // these receivers send no message 7 or 28
      EXPECT_EQ(run.sirf[i].sn.size(), 40u) << i;
    }
  }

  Decoded latLong;
  Decode(capture, 384, state::COORDS_LATLONG, 1, latLong);
  ASSERT_EQ(latLong.sirf.size(), rows.size());
  int compared = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (!rows[i].hasReference) continue;
    const state::SirfEvent& e = latLong.sirf[i].values;
    // Reported in millionths, truncated; one pass of Bowring is far finer than that.
    EXPECT_NEAR(e.X / 1e6, rows[i].refLatDeg, 2e-6) << i;
    EXPECT_NEAR(e.Y / 1e6, rows[i].refLonDeg, 2e-6) << i;
    EXPECT_NEAR(e.Z / 1e6, rows[i].refHeightM, 0.01) << i;
    ++compared;
  }
  EXPECT_GT(compared, 0);

  // With an interval of 5 s only the fixes on multiples of 5 s are reported.
  Decoded every5;
  Decode(capture, 384, state::COORDS_XYZ, 5, every5);
  std::vector<std::int32_t> want;
  for (const Row& r : rows)
    if ((r.tow / 100) % 5 == 0) want.push_back(r.tow);
  std::vector<std::int32_t> got;
  for (const auto& e : every5.sirf) got.push_back(e.values.TOW);
  EXPECT_EQ(got, want);
}

INSTANTIATE_TEST_SUITE_P(Receivers, SirfCapture,
                         ::testing::Values(Capture{"sirf2", 775}, Capture{"bu303-moving", 12},
                                           Capture{"synthetic-start-in-payload", 3}),
                         [](const auto& info) {
                           std::string n = info.param.name;
                           for (char& c : n)
                             if (c == '-') c = '_';
                           return n;
                         });

TEST(SirfCaptureVisibleLists, Sirf2ReportsEachVisibleList) {
  const Bytes capture = ReadFile(std::string(KVORA_TEST_DATA_DIR) + "/sirf/sirf2.bin");
  Decoded run;
  Decode(capture, 384, state::COORDS_XYZ, 1, run);
  const auto lists = run.out.Only<testing::ComandoBRecord>();
  ASSERT_EQ(lists.size(), 39u);
  // The first list of the capture: eleven satellites, 27 highest at 77 degrees.
  EXPECT_EQ(lists[0].numSat, 11);
  EXPECT_EQ(lists[0].ids, (std::u16string{27, 4, 15, 16, 9, 28, 26, 7, 21, 31, 18}));
  EXPECT_EQ(lists[0].azim[0], 301);
  EXPECT_EQ(lists[0].elev[0], 77);
}

}  // namespace
}  // namespace kvora::gps
