// The direct JSON writer against nlohmann-json's dump(), which wrote the listings before it
// and made the saved ones: awkward doubles and strings, then many random ones (fixed seeds).
#include "dump/json_line.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <random>
#include <string>

namespace kvora::dump {
namespace {

using nlohmann::json;

std::string Double(double v) {
  JsonLine j;
  j.Value(v);
  return std::string(j.Text());
}

std::string String(std::string_view s) {
  JsonLine j;
  j.Value(s);
  return std::string(j.Text());
}

// What dump() makes of a string that is not UTF-8 when told to replace rather than throw.
std::string Replaced(const std::string& s) {
  return json(s).dump(-1, ' ', false, json::error_handler_t::replace);
}

TEST(JsonDouble, AwkwardValuesAsDumpWritesThem) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {-2.0, "-2.0"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {100000000000000.0, "100000000000000.0"},  // 15 digits: still written out
      {1e15, "1e+15"},
      {123456789012345.67, "123456789012345.67"},
      {9007199254740993.0, "9.007199254740992e+15"},
      {1e-4, "0.0001"},
      {1e-5, "1e-05"},
      {-1.5e-7, "-1.5e-07"},
      {1e22, "1e+22"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::min(), "2.2250738585072014e-308"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {static_cast<double>(1.1F), "1.100000023841858"},
      {static_cast<double>(3.4e38F), "3.3999999521443642e+38"},
      // Grisu2 gives more digits, or other ones, than the shortest that reads back.
      {-21785262.004076138, "-21785262.004076138"},
      {5.4046168572124135e-195, "5.4046168572124135e-195"},
      {kNan, "null"},
      {kInf, "null"},
      {-kInf, "null"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Double(c.value), c.text) << c.text;
    EXPECT_EQ(Double(c.value), json(c.value).dump()) << c.text;
  }
  // The two that std::to_chars writes shorter, to show why it is not used for doubles.
  char buf[32];
  EXPECT_EQ(std::string(buf, std::to_chars(buf, buf + 32, -21785262.004076138).ptr),
            "-21785262.00407614");
}

TEST(JsonDouble, RandomValuesAsDumpWritesThem) {
  std::mt19937_64 random(20260101);
  std::uniform_real_distribution<double> metres(-3e7, 3e7);
  std::uniform_real_distribution<double> small(-1e-3, 1e-3);
  for (int i = 0; i < 300000; ++i) {
    // Any bit pattern (NaNs, infinities and subnormals among them), then values as the
    // listings hold them: ranges, phases, times, and floats widened.
    for (const double v :
         {std::bit_cast<double>(random()), metres(random), small(random),
          static_cast<double>(static_cast<float>(metres(random))),
          static_cast<double>(std::bit_cast<float>(static_cast<std::uint32_t>(random())))}) {
      const std::string expected = json(v).dump();
      ASSERT_EQ(Double(v), expected) << std::hexfloat << v;
    }
  }
}

TEST(JsonString, EscapedAsDumpEscapesThem) {
  std::string controls;
  for (char c = 0; c < 0x20; ++c) controls.push_back(c);
  const struct {
    std::string text;
    const char* written;
  } cases[] = {
      {"", "\"\""},
      {"Ponte S\xC3\xA3o Jo\xC3\xA3o", "\"Ponte S\xC3\xA3o Jo\xC3\xA3o\""},
      {"\"a\\b/c\"", "\"\\\"a\\\\b/c\\\"\""},
      {controls,
       "\"\\u0000\\u0001\\u0002\\u0003\\u0004\\u0005\\u0006\\u0007\\b\\t\\n\\u000b\\f\\r\\u000e"
       "\\u000f\\u0010\\u0011\\u0012\\u0013\\u0014\\u0015\\u0016\\u0017\\u0018\\u0019\\u001a\\u001b"
       "\\u001c\\u001d\\u001e\\u001f\""},
      {"\x7F\xC2\x85\xC2\x9F", "\"\x7F\xC2\x85\xC2\x9F\""},  // DEL and C1 controls as they are
      {"\xE2\x82\xAC\xF0\x9F\x8C\x8A\xEF\xBF\xBF\xF4\x8F\xBF\xBF",
       "\"\xE2\x82\xAC\xF0\x9F\x8C\x8A\xEF\xBF\xBF\xF4\x8F\xBF\xBF\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(String(c.text), c.written) << c.written;
    EXPECT_EQ(String(c.text), json(c.text).dump()) << c.written;
  }
}

// dump() throws on bytes that are no UTF-8 (kvora-dump would end); the writer puts U+FFFD in
// as dump() does when asked to replace. NameText makes UTF-8 of any name field, so a damaged
// file brings none today: this is for what may come.
TEST(JsonString, IllFormedUtf8IsReplacedNotThrown) {
  const std::string cases[] = {
      "\x80",
      "a\xFFz",
      "\xC0\x80",          // overlong
      "\xE0\x80\x80",      // overlong
      "\xED\xA0\x80",      // a surrogate
      "\xF4\x90\x80\x80",  // past U+10FFFF
      "\xF5\x80",          //
      "\xE2\x82",          // cut at the end
      "\xE2\x82"
      "A\xF0\x9F",         // cut before a character, and at the end
      "\xE2\xE2\x82\xAC",  // a lead byte where a continuation belongs
      "\xC3\x0A",          // a control character after a lone lead byte
  };
  for (const std::string& s : cases) {
    EXPECT_EQ(String(s), Replaced(s)) << testing::PrintToString(s);
    EXPECT_THROW(static_cast<void>(json(s).dump()), json::type_error);
  }
  EXPECT_EQ(String("\xE2\x82"
                   "A"),
            "\"\xEF\xBF\xBD"
            "A\"");
}

TEST(JsonString, RandomBytesAsDumpWritesThem) {
  // Bytes drawn so that control characters, quotes, lead and continuation bytes all come
  // often, and short strings hold whole sequences as well as broken ones.
  const std::string alphabet =
      std::string("\x00\x01\x08\x09\x0A\x0C\x0D\x1F\x20\x22\x2F\x5C\x61\x7F", 14) +
      "\x80\x8F\x90\x9F\xA0\xBF\xC0\xC1\xC2\xC3\xDF\xE0\xE1\xEC\xED\xEE\xEF\xF0\xF1\xF3\xF4\xF5"
      "\xFF";
  std::mt19937 random(25);
  std::uniform_int_distribution<std::size_t> length(0, 12), pick(0, alphabet.size() - 1);
  for (int i = 0; i < 200000; ++i) {
    std::string s(length(random), ' ');
    for (char& c : s) c = alphabet[pick(random)];
    ASSERT_EQ(String(s), Replaced(s)) << testing::PrintToString(s);
  }
}

TEST(JsonLine, ValuesAndNestingAsDumpWritesThem) {
  JsonLine j;
  j.BeginObject();
  j.Field("offset", std::size_t{4294967296});
  j.Field("small", std::int8_t{-128});
  j.Field("byte", std::uint8_t{255});
  j.Field("least", std::numeric_limits<std::int64_t>::min());
  j.Field("most", std::numeric_limits<std::uint64_t>::max());
  j.Field("ok", true);
  j.Field("float", 1.1F);
  j.Field("none", nullptr);
  j.Field("kind", "sirf");
  j.Key("empty");
  j.BeginArray();
  j.EndArray();
  j.Key("list");
  j.BeginArray();
  j.Value(1);
  j.BeginObject();
  j.Field("a", false);
  j.EndObject();
  j.BeginArray();
  j.EndArray();
  j.Value(2.5);
  j.EndArray();
  j.Key("stored");
  j.BeginObject();
  j.Key("hex");
  const std::uint8_t bytes[] = {0x00, 0x0F, 0xA5, 0xFF};
  j.Hex(bytes);
  j.EndObject();
  j.EndObject();
  const nlohmann::ordered_json expected = {
      {"offset", std::size_t{4294967296}},
      {"small", std::int8_t{-128}},
      {"byte", std::uint8_t{255}},
      {"least", std::numeric_limits<std::int64_t>::min()},
      {"most", std::numeric_limits<std::uint64_t>::max()},
      {"ok", true},
      {"float", 1.1F},
      {"none", nullptr},
      {"kind", "sirf"},
      {"empty", nlohmann::ordered_json::array()},
      {"list", {1, {{"a", false}}, nlohmann::ordered_json::array(), 2.5}},
      {"stored", {{"hex", "000FA5FF"}}}};
  EXPECT_EQ(j.Text(), expected.dump());
  // A line cleared for the next record starts afresh, and one longer than the room so far
  // keeps what it held when it grows.
  j.Clear();
  j.BeginObject();
  j.Field("offset", 0);
  const std::string name = std::string(3000, '\x01') + "\xC3\xA9";
  j.Field("name", name);
  j.EndObject();
  EXPECT_EQ(j.Text(), nlohmann::ordered_json({{"offset", 0}, {"name", name}}).dump());
}

}  // namespace
}  // namespace kvora::dump
