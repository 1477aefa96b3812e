// The table geodesy/ compiles in is the one datums.json holds, read as JSON.
#include "host/datums.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace kvora::host {
namespace {

TEST(Datums, TheCompiledTableIsTheJsonFile) {
  std::ifstream in(KVORA_DATUMS_JSON);
  ASSERT_TRUE(in) << KVORA_DATUMS_JSON;
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  std::vector<NamedDatum> parsed;
  std::string error;
  ASSERT_TRUE(ParseDatumTable(text, parsed, error)) << error;
  const std::vector<NamedDatum>& built = BuiltInDatums();
  ASSERT_EQ(built.size(), parsed.size());
  ASSERT_FALSE(built.empty());
  for (std::size_t i = 0; i < built.size(); ++i) {
    SCOPED_TRACE(parsed[i].name);
    EXPECT_EQ(built[i].name, parsed[i].name);
    EXPECT_EQ(built[i].aliases, parsed[i].aliases);
    EXPECT_EQ(built[i].ellipsoid, parsed[i].ellipsoid);
    // Exactly: the generator writes each number with the digits that give it back.
    EXPECT_EQ(built[i].semiMajorAxisM, parsed[i].semiMajorAxisM);
    EXPECT_EQ(built[i].inverseFlattening, parsed[i].inverseFlattening);
    EXPECT_EQ(built[i].shiftM, parsed[i].shiftM);
    EXPECT_TRUE(geodesy::FitsDatumArguments(built[i]));
  }
}

}  // namespace
}  // namespace kvora::host
