#include "echo/echo_stream.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "tests/support/recording_services.hpp"

namespace kvora::echo {
namespace {

constexpr std::int32_t kInt32Max = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t kInt32Min = std::numeric_limits<std::int32_t>::min();
/// A depth no test sentence produces: shows that a sentence left `echoDepth` alone.
constexpr std::int32_t kEarlierDepth = 4242;

/// "*hh" for a sentence body (the text after "$SDDBT"): XOR of "SDDBT" and the body.
std::string Checksum(std::string_view body) {
  unsigned sum = 0;
  for (char c : std::string_view("SDDBT")) sum ^= static_cast<unsigned char>(c);
  for (char c : body) sum ^= static_cast<unsigned char>(c);
  char text[4];
  std::snprintf(text, sizeof text, "*%02X", sum);
  return text;
}

/// A whole sentence as the sounder sends it, with or without its checksum.
std::string Dbt(std::string_view body, bool withChecksum = true) {
  return "$SDDBT" + std::string(body) + (withChecksum ? Checksum(body) : "") + "\r\n";
}

/// A sentence body whose metres field is `metres`.
std::string Body(std::string_view metres) { return ",40.5,f," + std::string(metres) + ",M,6.7,F"; }

class EchoStream : public ::testing::Test {
 protected:
  state::ControlState s{};
  testing::RecordingServices out;

  void SetUp() override {
    s.soundSpeed = 1500;
    s.echoFileOpen = 1;
    s.positionKnown = 1;  // as after a reported fix
    s.echoDepth = kEarlierDepth;
  }

  /// One echo port read of `bytes`, handed to the scanner as the timer does.
  void Feed(std::string_view bytes) {
    ASSERT_LE(bytes.size(), s.echoRxBuffer.size());
    std::memcpy(s.echoRxBuffer.data(), bytes.data(), bytes.size());
    s.bytesRead = static_cast<std::uint32_t>(bytes.size());
    ScanEchoStream(s, out);
  }

  void Parse(std::string text) { ParseDepthSentence(s, out, text.data()); }

  long Lines() const { return std::count(out.echoFile.begin(), out.echoFile.end(), '\n'); }
};

TEST_F(EchoStream, ReadsMetresFieldAsDecimalNumber) {
  struct Case {
    const char* metres;
    std::optional<std::int32_t> wantCm;  ///< empty: no sounding
  };
  const Case cases[] = {
      {"12.34", 1234},
      {"5.20", 520},
      {"123.45", 12345},
      {"12.3", 1230},
      {"12.345", 1234},
      {"12.349", 1234},
      {"7", 700},
      {"7.", 700},
      {".5", 50},
      {"0012.6", 1260},
      {"0.00", 0},
      {"  3.10", 310},
      {"3.10 ", 310},
      {"+2.5", 250},
      {"4321.09", 432109},
      {"", std::nullopt},
      {"  ", std::nullopt},
      {".", std::nullopt},
      {"-1.50", std::nullopt},
      {"-0", std::nullopt},
      {"abc", std::nullopt},
      {"1.2.3", std::nullopt},
      {"12.3x", std::nullopt},
      {"1 2", std::nullopt},
      {"++1", std::nullopt},
  };
  for (const Case& c : cases) {
    s.echoDepth = kEarlierDepth;
    out.echoFile.clear();
    Parse(Body(c.metres));
    EXPECT_EQ(s.echoDepth, c.wantCm.value_or(kEarlierDepth)) << '"' << c.metres << '"';
    EXPECT_EQ(Lines(), c.wantCm ? 1 : 0) << '"' << c.metres << '"';
  }
}

TEST_F(EchoStream, CorrectsForSpeedOfSoundTruncatingAndClamping) {
  struct Case {
    const char* metres;
    std::int32_t soundSpeed;
    std::int32_t wantCm;
  };
  const Case cases[] = {
      {"12.34", 1500, 1234},
      {"12.34", 1480, 1217},  // 1217.5 truncated
      {"12.34", 1520, 1250},
      {"12.34", 0, 0},
      {"12.34", -1480, -1217},  // unchecked speed: truncation towards zero
      {"21474836.47", 1500, kInt32Max},
      {"99999999999999999999.99", 1500, kInt32Max},
      {"99999999999999999999.99", kInt32Max, kInt32Max},
      {"99999999999999999999.99", kInt32Min, kInt32Min},
      {"100000", 1480, 9866666},  // beyond 32 bits before the division
  };
  for (const Case& c : cases) {
    s.soundSpeed = c.soundSpeed;
    Parse(Body(c.metres));
    EXPECT_EQ(s.echoDepth, c.wantCm) << c.metres << " at " << c.soundSpeed;
  }
  s.soundSpeed = 1480;
  out.echoFile.clear();
  Parse(Body("12.34"));
  EXPECT_EQ(out.echoFile, "      0.00,       0.00,       0.00,       0.00,      12.17,\n");
}

TEST_F(EchoStream, IntervalWritesOncePerFixOnMultiples) {
  s.echoInterval = 5;
  struct Case {
    std::int32_t timeOfWeek;  ///< hundredths
    bool wantLine;
  };
  const Case cases[] = {{1500, true}, {1599, true}, {1699, false}, {1400, false}, {0, true}};
  for (const Case& c : cases) {
    out.echoFile.clear();
    s.timeOfWeek = c.timeOfWeek;
    s.newFix = 1;
    Parse(Body("12.34"));
    EXPECT_EQ(Lines(), c.wantLine ? 1 : 0) << c.timeOfWeek;
    EXPECT_EQ(s.newFix, 0) << c.timeOfWeek;
    Parse(Body("12.34"));  // a second sounding before the next fix
    EXPECT_EQ(Lines(), c.wantLine ? 1 : 0) << c.timeOfWeek;
  }
}

TEST_F(EchoStream, IntervalZeroWritesEverySoundingAndKeepsNewFix) {
  s.echoInterval = 0;
  s.timeOfWeek = 1699;
  for (std::uint8_t newFix : {0, 1}) {
    out.echoFile.clear();
    s.newFix = newFix;
    for (int i = 0; i < 3; ++i) Parse(Body("12.34"));
    EXPECT_EQ(Lines(), 3);
    EXPECT_EQ(s.newFix, newFix);
  }
}

TEST_F(EchoStream, LostBottomLeavesNewFixForTheNextSounding) {
  s.echoInterval = 5;
  s.timeOfWeek = 1500;
  s.newFix = 1;
  Parse(Body(""));
  EXPECT_EQ(Lines(), 0);
  EXPECT_EQ(s.newFix, 1);
  EXPECT_EQ(s.echoDepth, kEarlierDepth);
  Parse(Body("8.00"));
  EXPECT_EQ(out.echoFile, "     15.00,       0.00,       0.00,       0.00,       8.00,\n");
}

TEST_F(EchoStream, ClosedFileKeepsDepthOnly) {
  s.echoFileOpen = 0;
  s.echoInterval = 5;
  s.newFix = 1;
  Parse(Body("3.21"));
  EXPECT_EQ(s.echoDepth, 321);
  EXPECT_EQ(s.newFix, 1);
  EXPECT_TRUE(out.echoFile.empty());
}

TEST_F(EchoStream, InterpolatesTimeAndPositionFromTicksSinceFix) {
  s.timeOfWeek = 123456;  // 1234.56 s
  s.reportedTimeOfWeek = 123456;
  s.ticksSinceFix = 7;
  s.utmNorthing10 = 74123456.0;
  s.northingStep10 = 20.0;  // 2 m per second: 1.4 m after 0.7 s
  s.utmEasting10 = 5123456.0;
  s.eastingStep10 = -10.0;  // -1 m per second: -0.7 m after 0.7 s
  s.reportedHeight = 12.5;
  s.rawPos[2] = 4604558.0;  // an ECEF Z: never the height column
  Parse(Body("12.34"));
  EXPECT_EQ(out.echoFile, "   1235.26, 7412347.00,  512344.90,      12.50,      12.34,\n");

  // Two seconds after the reported fix (a later fix was not reported): 2.7 s of steps.
  out.echoFile.clear();
  s.timeOfWeek = 123656;
  Parse(Body("12.34"));
  EXPECT_EQ(out.echoFile, "   1237.26, 7412351.00,  512342.90,      12.50,      12.34,\n");
}

TEST_F(EchoStream, NoLineBeforeAFixHasGivenAPosition) {
  s.positionKnown = 0;
  s.newFix = 1;
  Parse(Body("12.34"));
  EXPECT_EQ(s.echoDepth, 1234);  // the depth is still taken for the events
  EXPECT_TRUE(out.echoFile.empty());
}

TEST_F(EchoStream, AbsurdPositionsStillGiveWholeLines) {
  s.utmNorthing10 = std::numeric_limits<double>::max();
  s.utmEasting10 = -std::numeric_limits<double>::max();
  s.reportedHeight = std::numeric_limits<double>::quiet_NaN();
  s.ticksSinceFix = kInt32Max;
  Parse(Body("1"));
  ASSERT_GT(out.echoFile.size(), 600u);
  EXPECT_EQ(Lines(), 1);
  EXPECT_EQ(out.echoFile.substr(out.echoFile.size() - 24), "       nan,       1.00,\n");
}

TEST_F(EchoStream, AssemblesSentenceSplitAcrossReads) {
  const std::string bytes = Dbt(Body("12.34"));
  for (std::size_t cut = 0; cut <= bytes.size(); ++cut) {
    s.echoDepth = kEarlierDepth;
    out.echoFile.clear();
    Feed(std::string_view(bytes).substr(0, cut));
    Feed(std::string_view(bytes).substr(cut));
    EXPECT_EQ(s.echoDepth, 1234) << "cut at " << cut;
    EXPECT_EQ(Lines(), 1) << "cut at " << cut;
  }
  s.echoDepth = kEarlierDepth;
  for (char c : Dbt(Body("5.20"))) Feed(std::string_view(&c, 1));
  EXPECT_EQ(s.echoDepth, 520);
}

TEST_F(EchoStream, FindsSentencesAmongOtherBytes) {
  struct Case {
    const char* legend;
    std::string bytes;
    long wantLines;
    std::int32_t wantCm;
  };
  const std::string one = Dbt(Body("1.00"));
  const std::string two = Dbt(Body("2.00"));
  const Case cases[] = {
      {"clean", one, 1, 100},
      {"back to back", one + two, 2, 200},
      {"no line feed", Dbt(Body("1.00")).substr(0, one.size() - 1) + two, 2, 200},
      {"broken match then sentence", "$SDDB" + one, 1, 100},
      {"doubled dollar", "$" + one, 1, 100},
      {"broken early", "$S$SD" + one, 1, 100},
      {"other sentence", "$GPGGA,1,2,3,4,5*00\r\n" + one, 1, 100},
      {"other talker", "$XXDBT" + Body("9.00") + "\r\n" + one, 1, 100},
      {"leading garbage", std::string("\x00\xff\r\n", 4) + one, 1, 100},
      {"unfinished sentence then whole one", "$SDDBT,40.5,f,9.0" + two, 1, 200},
      {"zero byte inside", std::string("$SDDBT,4,f,9.00,\0*00", 20) + "\r\n" + two, 1, 200},
      {"no carriage return yet", "$SDDBT" + Body("9.00"), 0, kEarlierDepth},
  };
  for (const Case& c : cases) {
    s = state::ControlState{};
    s.soundSpeed = 1500;
    s.echoFileOpen = 1;
    s.positionKnown = 1;  // as after a reported fix
    s.echoDepth = kEarlierDepth;
    out.echoFile.clear();
    Feed(c.bytes);
    EXPECT_EQ(Lines(), c.wantLines) << c.legend;
    EXPECT_EQ(s.echoDepth, c.wantCm) << c.legend;
  }
}

TEST_F(EchoStream, CutsSentenceAfter255Characters) {
  // The fourth comma ends the metres field: kept at index 254, cut away at index 255. The tail
  // carries a wrong checksum, which the cut removes too.
  for (std::size_t commaIndex : {254u, 255u}) {
    const std::string blanks(commaIndex - 9, ' ');  // ",,f," blanks "12.34" ","
    const std::string body = ",,f," + blanks + "12.34" + ",M,6.7,F" + std::string(100, 'x') + "*00";
    s.echoDepth = kEarlierDepth;
    Feed("$SDDBT" + body + "\r\n");
    EXPECT_EQ(std::strlen(s.echoSentence.data()), 255u);
    EXPECT_EQ(s.echoDepth, commaIndex == 254 ? 1234 : kEarlierDepth) << commaIndex;
  }
}

TEST_F(EchoStream, ChecksumMustMatchWhenPresent) {
  const std::string body = Body("12.34");
  const std::string good = Checksum(body);
  std::string lower = good;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](char c) {
    return static_cast<char>(c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c);
  });
  std::string wrong = good;
  wrong[2] = wrong[2] == '0' ? '1' : '0';
  struct Case {
    std::string tail;
    bool accepted;
  };
  const Case cases[] = {
      {good, true},   {lower, true},       {"", true},
      {wrong, false}, {"*", false},        {good.substr(0, 2), false},
      {"*G0", false}, {good + "0", false}, {"*  ", false},
  };
  for (const Case& c : cases) {
    s.echoDepth = kEarlierDepth;
    out.echoFile.clear();
    Feed("$SDDBT" + body + c.tail + "\r\n");
    EXPECT_EQ(s.echoDepth, c.accepted ? 1234 : kEarlierDepth) << '"' << c.tail << '"';
    EXPECT_EQ(Lines(), c.accepted ? 1 : 0) << '"' << c.tail << '"';
  }
}

TEST_F(EchoStream, FewerThanFourCommasChangeNothing) {
  s.newFix = 1;
  s.echoInterval = 5;
  for (const char* text : {"", ",40.5,f,12.34", ",40.5,f,12.34*00", ",,,"}) Parse(text);
  EXPECT_EQ(s.echoDepth, kEarlierDepth);
  EXPECT_EQ(s.newFix, 1);
  EXPECT_TRUE(out.echoFile.empty());
}

TEST(EchoFileHeader, ThreeLinesByteForByte) {
  struct Case {
    std::int32_t soundSpeed, draft, gpsWeek;
    const char* want;
  };
  const Case cases[] = {
      {1500, 0, 1234, "1500\n0.00\n1234\n"},
      {1500, 0, 0, "1500\n0.00\n0\n"},
      {1480, 150, 2301, "1480\n1.50\n2301\n"},
      {-1, -5, 7, "-1\n-0.05\n7\n"},
      {kInt32Min, kInt32Max, kInt32Max, "-2147483648\n21474836.47\n2147483647\n"},
  };
  for (const Case& c : cases) {
    state::ControlState s{};
    s.soundSpeed = c.soundSpeed;
    s.draft = c.draft;
    s.gpsWeek = c.gpsWeek;
    testing::RecordingServices out;
    WriteEchoFileHeader(s, out);
    EXPECT_EQ(out.echoFile, c.want);
  }
}

}  // namespace
}  // namespace kvora::echo
