#include "platform/kernel/utf.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kvora::platform {
namespace {

TEST(Utf, RoundTripsEveryWidth) {
  const std::u16string wide = u"COM1: Não \u20ac \U0001F600 \u0000end";
  const std::u16string withNul(wide.data(), wide.size());
  const std::string narrow = Utf16ToUtf8(withNul);
  EXPECT_EQ(Utf8ToUtf16(narrow), withNul);
  EXPECT_EQ(Utf16ToUtf8(u"ç"), "\xC3\xA7");
  EXPECT_EQ(Utf16ToUtf8(u""), "");
}

TEST(Utf, IllFormedInputBecomesReplacementCharacters) {
  const char16_t lone[] = {u'a', 0xD800, u'b', 0xDC00, 0xD83D};
  EXPECT_EQ(Utf16ToUtf8(std::u16string_view(lone, 5)),
            "a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD\xEF\xBF\xBD");

  struct Case {
    const char* legend;
    std::string bytes;
    std::u16string want;
  };
  const Case cases[] = {
      {"stray continuation", "\x80x", u"\uFFFDx"},
      {"overlong slash", "\xC0\xAF", u"\uFFFD\uFFFD"},
      {"overlong three bytes", "\xE0\x80\xAF", u"\uFFFD\uFFFD\uFFFD"},
      {"encoded surrogate", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"cut off at the end", "ok\xE2\x82", u"ok\uFFFD"},
      {"cut off mid-text", "\xE2\x82x", u"\uFFFDx"},
      {"invalid lead", "\xFF", u"\uFFFD"},
      {"largest code point", "\xF4\x8F\xBF\xBF", u"\U0010FFFF"},
  };
  for (const Case& c : cases) EXPECT_EQ(Utf8ToUtf16(c.bytes), c.want) << c.legend;
}

TEST(Utf, BoundedConversionNeverSplitsACharacter) {
  const std::u16string text = u"ab\U0001F600c";
  char out[5];
  Utf16ToUtf8Progress p = Utf16ToUtf8(text, out, sizeof out);
  EXPECT_EQ(p.unitsRead, 2u);  // the 4-byte character does not fit after "ab"
  EXPECT_EQ(std::string(out, p.bytesWritten), "ab");
  p = Utf16ToUtf8(std::u16string_view(text).substr(2), out, sizeof out);
  EXPECT_EQ(p.unitsRead, 3u);
  EXPECT_EQ(std::string(out, p.bytesWritten),
            "\xF0\x9F\x98\x80"
            "c");
  EXPECT_EQ(Utf16ToUtf8(text, out, 0).unitsRead, 0u);
}

}  // namespace
}  // namespace kvora::platform
