// The echo sounder model: DBT sentences, their checksums, rate and depth profile.
#include "sim/echo_model.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "tests/sim/wire.hpp"

namespace kvora::sim {
namespace {

TEST(EchoSounderModel, SendsDbtSentencesAtItsRate) {
  struct Case {
    double rateHz;
    int digits;
    std::size_t metresWidth;
    int wantIn10s;  // sentences from 0 to 10 s inclusive
  };
  for (const Case& c :
       {Case{1.0, 2, 5, 11}, Case{2.0, 2, 5, 21}, Case{0.5, 2, 5, 6}, Case{10.0, 4, 7, 101}}) {
    SCOPED_TRACE(c.rateHz);
    EchoSettings settings;
    settings.rateHz = c.rateHz;
    settings.metresIntegerDigits = c.digits;
    EchoSounderModel sounder(settings);
    std::size_t stray = 0;
    const auto lines = test::ScanNmea(test::Drain(sounder, 0, 10000, 50), &stray);
    EXPECT_EQ(stray, 0u);
    ASSERT_EQ(static_cast<int>(lines.size()), c.wantIn10s);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      EXPECT_TRUE(lines[i].checksumOk) << lines[i].text;
      const auto f = test::NmeaFields(lines[i].text);
      ASSERT_EQ(f.size(), 7u) << lines[i].text;
      EXPECT_EQ(f[0], "$SDDBT");
      EXPECT_EQ(f[2], "f");
      EXPECT_EQ(f[4], "M");
      EXPECT_EQ(f[6], "F");
      EXPECT_EQ(f[1].size(), 6u);  // ffff.f
      EXPECT_EQ(f[3].size(), c.metresWidth);
      EXPECT_EQ(f[5].size(), 6u);
      const double metres = std::stod(f[3]);
      EXPECT_NEAR(std::stod(f[1]), metres * 3.28084, 0.07);
      EXPECT_NEAR(std::stod(f[5]), metres * 0.546807, 0.06);
      EXPECT_NEAR(metres, sounder.DepthAt(static_cast<double>(i) / c.rateHz), 0.005);
    }
  }
}

TEST(EchoSounderModel, DepthProfileIsSmoothAndBounded) {
  EchoSounderModel sounder(EchoSettings{});
  double previous = sounder.DepthAt(0.0);
  double low = previous, high = previous;
  for (int s = 1; s <= 2400; ++s) {
    const double d = sounder.DepthAt(s);
    EXPECT_LT(std::fabs(d - previous), 0.3) << s;
    low = std::min(low, d);
    high = std::max(high, d);
    previous = d;
  }
  EXPECT_GE(low, 3.0);
  EXPECT_LE(high, 22.0);
  EXPECT_GT(high - low, 12.0);  // the slope is there
}

TEST(EchoSounderModel, BadChecksumFaultSpoilsSomeSentences) {
  EchoSettings settings;
  settings.faults.kinds = static_cast<std::uint32_t>(FaultKind::kBadChecksum);
  settings.faults.badChecksumChance = 0.3;
  EchoSounderModel sounder(settings);
  const auto lines = test::ScanNmea(test::Drain(sounder, 0, 60000));
  int bad = 0;
  for (const auto& l : lines) bad += l.checksumOk ? 0 : 1;
  EXPECT_GT(bad, 5);
  EXPECT_LT(bad, 40);
}

}  // namespace
}  // namespace kvora::sim
