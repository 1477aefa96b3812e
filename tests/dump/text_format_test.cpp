// The listing's formatter against the C library's printf, which it stands in for.
#include "cli/text_format.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

namespace kvora::cli {
namespace {

template <class... A>
std::string Printf(const char* format, A... args) {
  char buf[1024];
  std::snprintf(buf, sizeof buf, format, args...);
  return buf;
}

TEST(TextFormat, NumbersAreWhatPrintfWrites) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Halfway cases round on the binary value (0.125 is exact, 0.015 is not), as printf does.
  const double values[] = {0.0,           -0.0,      0.125,   0.375,
                           2.5,           0.015,     1e-9,    -1234.56789,
                           20200000.1234, 1e21,      1e300,   -1e-300,
                           inf,           -inf,      nan,     -nan,
                           0.5,           99.995,    1.0 / 3, std::numeric_limits<double>::max(),
                           4.35,          -0.0004999};
  for (const char* format :
       {"%.0f", "%.1f", "%.2f", "%.3f", "%.4f", "%.7f", "%f", "%9.3f", "%-9.2f|", "%09.2f"}) {
    for (const double v : values) {
      EXPECT_EQ(Format(format, v), Printf(format, v)) << format << " " << v;
    }
  }
  const int ints[] = {0, 7, -7, 2147483647, -2147483647 - 1};
  for (const char* format : {"%d", "%5d", "%-5d|", "%05d", "%i"}) {
    for (const int v : ints) EXPECT_EQ(Format(format, v), Printf(format, v)) << format << v;
  }
  const unsigned us[] = {0u, 9u, 0xBEEFu, 4294967295u};
  for (const char* format : {"%u", "%X", "%x", "%04X", "%02X", "%8u"}) {
    for (const unsigned v : us) EXPECT_EQ(Format(format, v), Printf(format, v)) << format << v;
  }
  for (const std::size_t v : {std::size_t{0}, std::size_t{123456789012}}) {
    EXPECT_EQ(Format("%8zu  %5zu", v, v), Printf("%8zu  %5zu", v, v));
  }
}

TEST(TextFormat, TextPercentAndWhatItDoesNotTake) {
  EXPECT_EQ(Format("%-17s|%5s|%s", "sirf", "ab", ""), Printf("%-17s|%5s|%s", "sirf", "ab", ""));
  EXPECT_EQ(Format("100%% of %s", std::string("it")), "100% of it");
  // A conversion with no argument left, or one outside the subset, stays as written.
  EXPECT_EQ(Format("%u and %u", 1u), "1 and %u");
  EXPECT_EQ(Format("%e %.3d|%", 1.0, 2), "%e %.3d|%");
}

}  // namespace
}  // namespace kvora::cli
