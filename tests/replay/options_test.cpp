// kvora-replay's option rules, in-process.
#include <gtest/gtest.h>

#include "replay/replay.hpp"

namespace kvora::replay {
namespace {

TEST(ReplayOptions, SoundSpeedAndDraftWantASounder) {
  // Builds options that differ only in the four arguments. An empty optional means the option was
  // not given, which is distinct from giving its default value.
  const auto with = [](std::optional<std::int32_t> speed, std::optional<std::int32_t> draft,
                       bool echoInput, bool echoFile) {
    Options o;
    o.gpsFile = "capture.bin";
    o.soundSpeed = speed;
    o.draft = draft;
    if (echoInput) o.echoInput = "echo.bin";
    if (echoFile) o.echoFile = "echo.txt";
    return CheckOptions(o);
  };
  // CheckOptions returns this text on a breach and nullopt otherwise. Speed or draft alone is
  // enough to need a sounder, and either echo source satisfies the rule.
  const std::string says = "--sound-speed and --draft need --echo or --echo-file";
  EXPECT_EQ(with(1480, {}, false, false), says);
  EXPECT_EQ(with({}, 150, false, false), says);
  EXPECT_EQ(with(kDefaultSoundSpeed, {}, false, false), says);  // given, even as the default
  EXPECT_EQ(with({}, {}, false, false), std::nullopt);
  EXPECT_EQ(with(1480, 150, true, false), std::nullopt);
  EXPECT_EQ(with(1480, 150, false, true), std::nullopt);
}

}  // namespace
}  // namespace kvora::replay
