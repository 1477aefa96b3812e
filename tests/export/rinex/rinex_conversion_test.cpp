#include <gtest/gtest.h>

#include "tools/kvora-export/rinex/observations.hpp"

TEST(RinexConversion, Placeholder) { SUCCEED(); }
