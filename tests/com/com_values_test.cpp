// GUIDs, COM strings and variants: text round trips, string lifetimes and out-of-memory, and
// the integer coercions that dispatch relies on.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/com/bstr.hpp"
#include "platform/com/guid.hpp"
#include "platform/com/interfaces.hpp"
#include "platform/com/variant.hpp"

namespace kvora::com {
namespace {

// These tests pin down how the value types behave at their edges: GUID parsing and formatting,
// length-prefixed strings, and tagged variants that may own such a string. Each test stands alone
// and calls the library directly, so a failure points at one function. The string tests come
// before the variant tests because a VT_BSTR variant relies on the same allocation and release
// rules. The one piece of shared state is the allocation failure hook, which the test that sets it
// must put back.
TEST(ComGuid, RoundTripsThroughBracedText) {
  const std::string text = "{4204051D-0231-44E4-91E2-B2C4F5DA8299}";
  const std::optional<Guid> g = ParseGuid(text);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->data1, 0x4204051Du);
  EXPECT_EQ(g->data2, 0x0231u);
  EXPECT_EQ(g->data3, 0x44E4u);
  EXPECT_EQ(g->data4[0], 0x91u);
  EXPECT_EQ(g->data4[7], 0x99u);
  EXPECT_EQ(FormatGuid(*g), text);
  // Hex digits parse in either case and from UTF-16 too, while FormatGuid writes capitals.
  EXPECT_EQ(ParseGuid(std::u16string(u"{4204051d-0231-44e4-91e2-b2c4f5da8299}")), g);
  EXPECT_EQ(FormatGuid(IID_IDispatch), "{00020400-0000-0000-C000-000000000046}");
  EXPECT_EQ(FormatGuid(IID_IConnectionPointContainer), "{B196B284-BAB4-101A-B69C-00AA00341D07}");
  EXPECT_EQ(FormatGuid(kNullGuid), "{00000000-0000-0000-0000-000000000000}");
  EXPECT_TRUE(IsNullGuid(*ParseGuid(FormatGuid(kNullGuid))));
  EXPECT_LT(IID_IUnknown, IID_IDispatch);
}

TEST(ComGuid, RejectsAnythingButTheBracedForm) {
  // The fourth entry drops the last dash but gains a digit, so its length is still the right 38
  // characters and only a check of the dash positions rejects it.
  for (const char* bad :
       {"", "4204051D-0231-44E4-91E2-B2C4F5DA8299", "{4204051D-0231-44E4-91E2-B2C4F5DA829}",
        "{4204051D-0231-44E4-91E2B2C4F5DA82999}", "{4204051D-0231-44E4-91E2-B2C4F5DA829G}",
        " {4204051D-0231-44E4-91E2-B2C4F5DA8299}", "{4204051D-0231-44E4-91E2-B2C4F5DA8299} ",
        "(4204051D-0231-44E4-91E2-B2C4F5DA8299)"}) {
    EXPECT_FALSE(ParseGuid(std::string_view(bad))) << bad;
  }
}

TEST(ComBstr, KeepsByteLengthPrefixAndTerminator) {
  BSTR s = SysAllocString(u"Garmin");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(SysStringLen(s), 6u);
  EXPECT_EQ(SysStringByteLen(s), 12u);
  std::uint32_t prefix;
  // The prefix sits in the four bytes before the first character and counts bytes without the
  // terminator: 6 characters of 2 bytes give 12.
  std::memcpy(&prefix, reinterpret_cast<const unsigned char*>(s) - 4, 4);
  EXPECT_EQ(prefix, 12u);
  EXPECT_EQ(s[6], u'\0');
  SysFreeString(s);

  // Embedded 0 characters are part of the string; the prefix, not the 0, gives the length.
  const char16_t withZero[] = {u'a', 0, u'b'};
  BSTR z = SysAllocStringLen(withZero, 3);
  EXPECT_EQ(BstrView(z), std::u16string_view(withZero, 3));
  SysFreeString(z);

  // With no source text the requested length still holds, and the characters read as zeros.
  BSTR blank = SysAllocStringLen(nullptr, 4);
  EXPECT_EQ(BstrView(blank), std::u16string(4, u'\0'));
  SysFreeString(blank);

  // A null BSTR counts as an empty string, so measuring, viewing and freeing it must all work.
  EXPECT_EQ(SysAllocString(nullptr), nullptr);
  EXPECT_EQ(SysStringLen(nullptr), 0u);
  EXPECT_TRUE(BstrView(nullptr).empty());
  SysFreeString(nullptr);
  // The source holds a single character, so the length has to be refused before anything is copied
  // from it.
  EXPECT_EQ(SysAllocStringLen(u"x", kMaxBstrLength + 1u), nullptr);
}

bool FailEverything(std::size_t) { return true; }

TEST(ComBstr, AllocationFailureGivesNullAndAnErrorVariant) {
  // The hook outlives this scope, so use EXPECT rather than ASSERT while it is set: an early
  // return would leave later tests unable to allocate.
  const BstrFailureHook previous = SetBstrFailureHook(&FailEverything);
  EXPECT_EQ(SysAllocString(u"x"), nullptr);
  EXPECT_EQ(SysAllocStringUtf8("x"), nullptr);
  // A factory that returns a Variant has no HRESULT, so the failure travels inside the value as
  // VT_ERROR.
  Variant v = Variant::String(u"satellites");
  EXPECT_EQ(v.vt, VT_ERROR);
  EXPECT_EQ(v.scode, E_OUTOFMEMORY);

  Variant copyTarget;
  Variant src;
  // The source string needs a working allocator; the hook then goes back in so that only the copy
  // fails.
  SetBstrFailureHook(previous);
  src = Variant::String(u"abc");
  SetBstrFailureHook(&FailEverything);
  EXPECT_EQ(VariantCopy(&copyTarget, &src), E_OUTOFMEMORY);
  EXPECT_EQ(copyTarget.vt, VT_EMPTY);
  SetBstrFailureHook(previous);
}

TEST(ComBstr, ConvertsUtf8BothWays) {
  const std::string text =
      "a\xC3\xA7\xE2\x82\xAC\xF0\x9F\x9B\xB0";  // a, c-cedilla, euro, satellite
  const Bstr b = Bstr::FromUtf8(text);
  EXPECT_EQ(b.Length(), 5u);  // the satellite takes a surrogate pair
  EXPECT_EQ(b.Utf8(), text);
  EXPECT_EQ(Utf16ToUtf8(Utf8ToUtf16(text)), text);
  // Ill-formed input becomes U+FFFD, one per bad byte, and never reads past the end.
  EXPECT_EQ(Utf8ToUtf16("\xC3"), u"\uFFFD");
  // The lead byte F0 announces four bytes but only two are there, and each becomes its own
  // replacement character.
  EXPECT_EQ(Utf8ToUtf16("x\xF0\x9F"), u"x\uFFFD\uFFFD");
  EXPECT_EQ(Utf8ToUtf16("\xC0\x80"), u"\uFFFD\uFFFD");  // overlong 0
  EXPECT_EQ(Utf16ToUtf8(std::u16string(1, char16_t{0xD800})), "\xEF\xBF\xBD");
}

TEST(ComVariant, CopyDuplicatesStringsAndClearReleasesThem) {
  Variant a = Variant::String(u"IDs");
  Variant b;
  ASSERT_EQ(VariantCopy(&b, &a), S_OK);
  EXPECT_EQ(b.vt, VT_BSTR);
  // Each variant frees its own string, so a shared pointer would be released twice.
  EXPECT_NE(b.bstrVal, a.bstrVal);
  EXPECT_EQ(BstrView(b.bstrVal), u"IDs");
  // Copying over a string releases it first (the leak checker would see it otherwise).
  ASSERT_EQ(VariantCopy(&b, &a), S_OK);
  EXPECT_EQ(VariantClear(&b), S_OK);
  EXPECT_EQ(b.vt, VT_EMPTY);

  std::int32_t target = 7;
  Variant ref = Variant::ByRefI4(&target);
  Variant value;
  // The copy follows the reference and stores the 7 itself, so the result is a plain VT_I4 with no
  // tie to target.
  ASSERT_EQ(VariantCopyInd(&value, &ref), S_OK);
  EXPECT_EQ(value.vt, VT_I4);
  EXPECT_EQ(value.lVal, 7);

  VARIANT bad;
  VariantInit(&bad);
  bad.vt = 0x0FFE;
  EXPECT_EQ(VariantClear(&bad), DISP_E_BADVARTYPE);
}

TEST(ComVariant, ChangesTypeBetweenIntegerKinds) {
  struct Case {
    const char* legend;
    VARTYPE from;
    std::int64_t value;
    VARTYPE to;
    HRESULT want;
    std::int32_t wantI4;  // when `to` is VT_I4
  };
  // The overflow rows sit outside the target's range: 0x80000000 is one above the largest I4,
  // 40000 exceeds 32767, and -1 has no unsigned form. True becomes -1 because VARIANT_TRUE has all
  // bits set.
  const Case cases[] = {
      {"int to I4", VT_INT, -1, VT_I4, S_OK, -1},
      {"I2 to I4", VT_I2, -32768, VT_I4, S_OK, -32768},
      {"UI1 to I4", VT_UI1, 255, VT_I4, S_OK, 255},
      {"true to I4", VT_BOOL, 1, VT_I4, S_OK, -1},
      {"empty to I4", VT_EMPTY, 0, VT_I4, S_OK, 0},
      {"UI4 beyond I4", VT_UI4, 0x80000000LL, VT_I4, DISP_E_OVERFLOW, 0},
      {"I4 into I2 fits", VT_I4, -5, VT_I2, S_OK, 0},
      {"I4 beyond I2", VT_I4, 40000, VT_I2, DISP_E_OVERFLOW, 0},
      {"negative into UI1", VT_I4, -1, VT_UI1, DISP_E_OVERFLOW, 0},
      {"I4 to Bool", VT_I4, 3, VT_BOOL, S_OK, 0},
      {"error to I4", VT_ERROR, 0, VT_I4, DISP_E_TYPEMISMATCH, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.legend);
    // An error variant is built from E_FAIL, so the value column is ignored for that row.
    Variant src = c.from == VT_ERROR ? Variant::Error(E_FAIL) : Variant::OfType(c.from, c.value);
    ASSERT_EQ(src.vt, c.from);
    Variant dest;
    EXPECT_EQ(VariantChangeType(&dest, &src, c.to), c.want);
    if (c.want == S_OK) {
      EXPECT_EQ(dest.vt, c.to);
      if (c.to == VT_I4) {
        EXPECT_EQ(dest.lVal, c.wantI4);
      }
      if (c.to == VT_BOOL) {
        // A nonzero number is normalised rather than truncated: 3 becomes VARIANT_TRUE, which is
        // -1.
        EXPECT_EQ(dest.boolVal, VARIANT_TRUE);
      }
    } else {
      // A refused conversion must leave the destination empty, not half converted.
      EXPECT_EQ(dest.vt, VT_EMPTY);
    }
  }
}

TEST(ComVariant, ChangesTypeInPlaceAndToString) {
  Variant v = Variant::OfType(VT_INT, -42);
  // Source and destination are the same variant, so the number has to be read before the string
  // replaces it.
  ASSERT_EQ(VariantChangeType(&v, &v, VT_BSTR), S_OK);
  EXPECT_EQ(v.vt, VT_BSTR);
  EXPECT_EQ(BstrView(v.bstrVal), u"-42");
  // A string is not read as a number: dispatch calls that pass text for a number are faults.
  Variant n;
  EXPECT_EQ(VariantChangeType(&n, &v, VT_I4), DISP_E_TYPEMISMATCH);
  std::int32_t out = 0;
  EXPECT_EQ(VariantToInt32(v, &out), DISP_E_TYPEMISMATCH);

  std::int16_t shortValue = -3;
  VARIANT byref;
  VariantInit(&byref);
  byref.vt = VT_BYREF | VT_I2;
  byref.piVal = &shortValue;
  // The reference is followed and the 16-bit value sign-extended; without that, -3 would come out
  // as 65533.
  EXPECT_EQ(VariantToInt32(byref, &out), S_OK);
  EXPECT_EQ(out, -3);
}

}  // namespace
}  // namespace kvora::com
