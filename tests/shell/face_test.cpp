// The control's face: the drawing operations in their order, the caption's line, narrow and
// long cases, and an SVG rendering written to the build folder for a look.
#include "control/shell/face.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <limits>

namespace kvora::control::shell {
namespace {

using platform::Brush;
using platform::DrawOp;
using platform::Rect;

// Each test draws a face into a DeviceContext, which records operations in a list, and checks that
// list by index or from its end. Some then pass the same context to RenderSvg and search the
// markup, so they cover both what was recorded and what would show. This constant is the exact
// format the caption must carry.
constexpr std::uint32_t kCaptionFormat =
    platform::kTextLeft | platform::kTextVCenter | platform::kTextSingleLine;

TEST(Face, WhiteBoxThenPreviousBrushThenCaption) {
  platform::DeviceContext dc;
  dc.SelectBrush(Brush::kGray);  // what the container had selected
  const Rect bounds{10, 20, 210, 60};
  DrawFace(dc, bounds);

  const std::vector<DrawOp>& ops = dc.Operations();
  // One operation comes from the test's own SelectBrush above, so DrawFace's four start at index
  // 1.
  ASSERT_EQ(ops.size(), 5u);
  EXPECT_EQ(ops[1].kind, DrawOp::Kind::kSelectBrush);
  EXPECT_EQ(ops[1].brush, Brush::kWhite);
  EXPECT_EQ(ops[2].kind, DrawOp::Kind::kRectangle);
  EXPECT_EQ(ops[2].rect, bounds);
  EXPECT_EQ(ops[2].brush, Brush::kWhite);
  EXPECT_EQ(ops[3].kind, DrawOp::Kind::kSelectBrush);
  EXPECT_EQ(ops[3].brush, Brush::kGray);
  EXPECT_EQ(ops[4].kind, DrawOp::Kind::kText);
  EXPECT_EQ(ops[4].text, u"ComKVORA - Brevonix");
  // The caption is inset by 2 on the left and right only: 10 + 2 = 12 and 210 - 2 = 208.
  EXPECT_EQ(ops[4].rect, (Rect{12, 20, 208, 60}));
  EXPECT_EQ(ops[4].format, kCaptionFormat);
}

TEST(Face, NarrowBoxStillDrawsTheRectangleButNoCaption) {
  platform::DeviceContext dc;
  const Rect bounds{0, 0, 3, 30};
  DrawFace(dc, bounds);
  ASSERT_EQ(dc.Operations().size(), 4u);
  EXPECT_EQ(dc.Operations()[1].rect, bounds);
  EXPECT_EQ(dc.Operations()[3].rect, (Rect{2, 0, 1, 30}));  // inverted: shows nothing
  const std::string svg = platform::RenderSvg(dc, 3, 30);
  EXPECT_NE(svg.find("<rect"), std::string::npos);
  EXPECT_EQ(svg.find("<text"), std::string::npos);
}

TEST(Face, LongCaptionIsClippedToItsLineNotWrapped) {
  platform::DeviceContext dc;
  DrawFace(dc, Rect{0, 0, 40, 20});
  const DrawOp& text = dc.Operations().back();
  EXPECT_EQ(text.rect, (Rect{2, 0, 38, 20}));
  EXPECT_NE(text.format & platform::kTextSingleLine, 0u);
  const std::string svg = platform::RenderSvg(dc, 40, 20);
  EXPECT_NE(svg.find("clip-path"), std::string::npos);
}

TEST(Face, ExtremeBoundsDoNotOverflow) {
  platform::DeviceContext dc;
  constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
  constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
  DrawFace(dc, Rect{kMax, 0, kMin, 10});
  // The inset saturates: kMax + 2 stays kMax and kMin - 2 stays kMin, where plain signed
  // arithmetic would be undefined.
  EXPECT_EQ(dc.Operations().back().rect, (Rect{kMax, 0, kMin, 10}));
}

TEST(Face, RendersAsSvgIntoTheBuildFolder) {
  platform::DeviceContext dc;
  DrawFace(dc, Rect{0, 0, 160, 40});
  const std::string svg = platform::RenderSvg(dc, 160, 40);
  EXPECT_NE(svg.find("fill=\"#ffffff\""), std::string::npos);
  EXPECT_NE(svg.find(">ComKVORA - Brevonix</text>"), std::string::npos);
  // The macro must be a string literal, since it is joined to the file name at compile time.
  std::ofstream(KVORA_SHELL_OUTPUT_DIR "/face.svg") << svg;
}

}  // namespace
}  // namespace kvora::control::shell
