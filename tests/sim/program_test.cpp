// kvora-sim's option rules and the settings its options make, in-process.
#include "sim/program.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kvora::sim {
namespace {

// Builds option sets by hand and checks two things: which combinations CheckProgramOptions
// refuses, and what MakeSettings turns the accepted ones into. The helper fills in the device and
// the names of the options given, while values go straight into their fields, so a test can name
// an option without a value or set a value without its name. Both functions are called in-process
// and report a problem as an optional text, empty when the options are good. The refused cases run
// through both functions, which must agree.
ProgramOptions With(const std::string& device, std::vector<std::string> given) {
  ProgramOptions o;
  o.device = device;
  o.given.insert(given.begin(), given.end());
  return o;
}

TEST(KvoraSimOptions, EachRuleNamesTheOptionsItIsAbout) {
  // Takes the options by value and returns the changed copy, so it can wrap a With call inside the
  // table. It sets the fields and also names --to-file as given, so that both agree as they would
  // after a real command line.
  const auto toFile = [](ProgramOptions o, const std::string& file, double duration) {
    o.toFile = file;
    o.durationS = duration;
    o.given.insert("--to-file");
    return o;
  };
  ProgramOptions badFirmware = With("sirf", {"--firmware"});
  badFirmware.firmware = "";
  ProgramOptions longFirmware = With("sirf", {"--firmware"});
  // One character more than the 20 the rule allows; the empty string above is the other edge, one
  // below the minimum of 1.
  longFirmware.firmware = std::string(21, '2');
  ProgramOptions controlFirmware = With("sirf", {"--firmware"});
  // Seven characters long, so the length rule lets it through and only the newline in the middle
  // can get it refused.
  controlFirmware.firmware = "231\n000";
  ProgramOptions zeroSize = With("sirf", {"--fault"});
  zeroSize.faults = "zero-size";
  ProgramOptions unknownFault = With("garmin", {"--fault"});
  // The unknown name stands second, so the check has to read past the first entry, and the message
  // has to name the entry that is wrong.
  unknownFault.faults = "garbage,nosuchfault";
  const struct {
    ProgramOptions o;
    std::string says;
  } cases[] = {
      {With("echo", {"--heading"}), "--start, --speed, --heading and --time apply to the GPS"},
      {With("garmin", {"--firmware"}), "--firmware applies to the SiRF receiver only"},
      {With("echo", {"--firmware"}), "--firmware applies to the SiRF receiver only"},
      {badFirmware, "--firmware wants 1 to 20 characters"},
      {longFirmware, "--firmware wants 1 to 20 characters"},
      {controlFirmware, "--firmware wants printable ASCII characters"},
      {With("echo", {"--code-noise"}), "--nav-out, --clock-bias and --code-noise apply to the GPS"},
      {With("garmin", {"--double-order"}), "--double-order applies to the SiRF receiver only"},
      {With("sirf", {"--elevation-mask"}), "--elevation-mask applies with --to-file only"},
      {toFile(With("garmin", {"--elevation-mask"}), "x.bin", 1),
       "--elevation-mask applies to the SiRF receiver only"},
      {toFile(With("sirf", {"--strict-baud"}), "x.bin", 1),
       "--link, --strict-baud and --time-scale apply to the pseudo-terminal only"},
      {toFile(With("sirf", {}), "x.bin", 0), "--to-file wants --duration"},
      {With("echo", {"--records"}), "--records applies to the Garmin receiver only"},
      {With("sirf", {"--metres-digits"}), "--rate and --metres-digits apply to the echo sounder"},
      {zeroSize, "the zero-size fault applies to the Garmin receiver only"},
      {unknownFault, "nosuchfault"},
      {With("gps", {}), "sirf, garmin or echo"},
  };
  for (const auto& c : cases) {
    const auto problem = CheckProgramOptions(c.o);
    // An ASSERT leaves the test when it fails, which keeps the dereference below from touching an
    // empty optional.
    ASSERT_TRUE(problem.has_value()) << c.says;
    EXPECT_NE(problem->find(c.says), std::string::npos) << *problem;
    SimulatorSettings settings;
    // MakeSettings must return the very same text, so a caller that only makes settings still gets
    // the rule's message.
    EXPECT_EQ(MakeSettings(c.o, 0, settings), problem);
  }
  // None of them says --version: that option prints the program's version.
  for (const auto& c : cases) {
    // Dereferenced without a check: this loop is reached only if the ASSERT above held for each
    // case.
    EXPECT_EQ(CheckProgramOptions(c.o)->find("--version"), std::string::npos);
  }
}

TEST(KvoraSimOptions, OptionsOfTheirDeviceGoTogether) {
  const ProgramOptions fine[] = {
      With("sirf", {"--start", "--firmware", "--double-order", "--nav-out", "--link"}),
      With("garmin", {"--records", "--time", "--clock-bias"}),
      With("echo", {"--rate", "--metres-digits", "--strict-baud"}),
  };
  for (const ProgramOptions& o : fine) EXPECT_EQ(CheckProgramOptions(o), std::nullopt) << o.device;
  ProgramOptions standardOutput = With("sirf", {"--to-file", "--elevation-mask"});
  standardOutput.toFile = "-";  // an endless stream on standard output needs no duration
  EXPECT_EQ(CheckProgramOptions(standardOutput), std::nullopt);
}

TEST(KvoraSimOptions, SettingsFromTheOptions) {
  // Only three options are named as given, yet the fields set below without their names must reach
  // the settings as well.
  ProgramOptions o = With("sirf", {"--clock-bias", "--time", "--start"});
  o.clockBiasMs = 12.5;
  o.time = "2026-12-01T10:00:00Z";
  o.start = "-23.5,-46.5,760";
  o.doubleOrder = "exchanged";
  o.firmware = "220.006.000";
  o.faults = "split,silence";
  o.silenceAtS = 2.5;
  SimulatorSettings s;
  ASSERT_EQ(MakeSettings(o, 0, s), std::nullopt);
  EXPECT_EQ(s.kind, DeviceKind::kSirf);
  // Milliseconds become seconds: 12.5 / 1000 = 0.0125. The optional is compared whole, so an unset
  // bias fails too.
  EXPECT_EQ(s.clockBiasS, std::optional<double>(0.0125));
  EXPECT_EQ(s.startGpsMs, GpsMsFromUtc(2026, 12, 1, 10, 0, 0));
  EXPECT_EQ(s.trajectory.startLatDeg, -23.5);
  EXPECT_EQ(s.trajectory.startHeightM, 760.0);
  EXPECT_EQ(s.doubleOrder, DoubleWordOrder::kHalvesExchanged);
  EXPECT_EQ(s.version, "220.006.000");
  EXPECT_TRUE(s.faults.Has(FaultKind::kSplit));
  EXPECT_TRUE(s.faults.Has(FaultKind::kSilence));
  EXPECT_EQ(s.faults.silenceAtMs, 2500);

  // Without --time the run starts at the clock's time; without --clock-bias the family's own.
  SimulatorSettings now;
  ASSERT_EQ(MakeSettings(With("garmin", {}), 1767225600000, now), std::nullopt);
  EXPECT_EQ(now.startGpsMs, GpsMsFromUnixMs(1767225600000));
  EXPECT_FALSE(now.clockBiasS.has_value());

  // The rows give two numbers where three are wanted, a latitude of 95 that lies beyond the pole,
  // February 30, which even a leap year lacks, and a real leap day followed by a zone offset where
  // UTC is wanted.
  const struct {
    const char* start;
    const char* time;
    const char* says;
  } bad[] = {
      {"1,2", "", "--start wants LAT,LON,HEIGHT"},
      {"95,0,0", "", "--start out of range"},
      {"", "2024-02-30T00:00:00", "--time wants a UTC time"},
      {"", "2024-02-29T00:00:00+01", "--time wants a UTC time"},
  };
  for (const auto& b : bad) {
    ProgramOptions v = With("garmin", {});
    v.start = b.start;
    v.time = b.time;
    SimulatorSettings ignored;
    const auto problem = MakeSettings(v, 0, ignored);
    ASSERT_TRUE(problem.has_value()) << b.says;
    EXPECT_NE(problem->find(b.says), std::string::npos) << *problem;
  }
}

}  // namespace
}  // namespace kvora::sim
