#include "platform/ui/device_context.hpp"

#include <gtest/gtest.h>

namespace kvora::platform {
namespace {

TEST(DeviceContext, RecordsBrushRectangleAndTextUpToTheFirstZero) {
  DeviceContext dc;
  EXPECT_EQ(dc.SelectBrush(Brush::kGray), Brush::kWhite);
  dc.Rectangle({0, 0, 10, 5});
  EXPECT_EQ(dc.SelectBrush(Brush::kWhite), Brush::kGray);
  dc.DrawText(std::u16string_view(u"ab\0cd", 5), {1, 1, 9, 4}, kTextSingleLine | kTextVCenter);
  ASSERT_EQ(dc.Operations().size(), 4u);
  EXPECT_EQ(dc.Operations()[1].kind, DrawOp::Kind::kRectangle);
  EXPECT_EQ(dc.Operations()[1].brush, Brush::kGray);
  EXPECT_EQ(dc.Operations()[3].text, u"ab");
}

TEST(DeviceContext, SvgShowsFilledBoxAndClippedEscapedText) {
  DeviceContext dc;
  dc.Rectangle({0, 0, 100, 20});
  dc.DrawText(u"A<&>\u00e7", {2, 0, 98, 20}, kTextSingleLine | kTextVCenter | kTextLeft);
  const std::string svg = RenderSvg(dc, 100, 20);
  EXPECT_NE(svg.find("fill=\"#ffffff\""), std::string::npos);
  EXPECT_NE(svg.find("A&lt;&amp;&gt;\xc3\xa7</text>"), std::string::npos);
  EXPECT_NE(svg.find("clip-path=\"url(#line1)\""), std::string::npos);
  EXPECT_NE(svg.find("dominant-baseline=\"central\""), std::string::npos);
}

TEST(DeviceContext, EmptyOrInvertedLineRectangleShowsNoText) {
  DeviceContext dc;
  dc.Rectangle({0, 0, 3, 20});
  dc.DrawText(u"caption", {2, 0, 1, 20}, kTextSingleLine | kTextVCenter);
  const std::string svg = RenderSvg(dc, 3, 20);
  EXPECT_NE(svg.find("<rect"), std::string::npos);
  EXPECT_EQ(svg.find("<text"), std::string::npos);
}

}  // namespace
}  // namespace kvora::platform
