/*
 * Checks that OwnExecutablePath gives an absolute path to an existing regular file named
 * own_path_test, so renaming the test program breaks it.
 */
#include "platform/kernel/own_path.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace kvora::platform {
namespace {

TEST(OwnExecutablePath, NamesThisTestProgram) {
  const std::filesystem::path path = OwnExecutablePath();
  EXPECT_TRUE(path.is_absolute());
  EXPECT_EQ(path.filename(), "own_path_test");
  EXPECT_TRUE(std::filesystem::is_regular_file(path));
}

}  // namespace
}  // namespace kvora::platform
