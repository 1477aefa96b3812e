// A device context that records drawing operations instead of painting pixels, and a writer
// that renders what was recorded as SVG. Coordinates are the context's units (pixels in SVG).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kvora::platform {

struct Rect {
  std::int32_t left, top, right, bottom;
  friend bool operator==(const Rect&, const Rect&) = default;
};

/// The stock brushes the context knows. A brush fills the inside of rectangles.
enum class Brush : std::uint8_t { kWhite, kLightGray, kGray, kDarkGray, kBlack, kHollow };

/// Text layout flags, as text drawing calls usually take them.
enum TextFormat : std::uint32_t {
  kTextLeft = 0x0,
  kTextCenter = 0x1,
  kTextRight = 0x2,
  kTextVCenter = 0x4,
  kTextSingleLine = 0x20,
};

struct DrawOp {
  enum class Kind : std::uint8_t { kSelectBrush, kRectangle, kText };
  Kind kind;
  Brush brush;           ///< kSelectBrush: the brush selected; kRectangle: the brush filling it
  Rect rect;             ///< kRectangle, kText
  std::u16string text;   ///< kText
  std::uint32_t format;  ///< kText
};

class DeviceContext {
 public:
  /// Selects a brush and returns the one selected before (white when the context is new).
  Brush SelectBrush(Brush brush);
  /// Outlines the rectangle with the pen (black, one unit) and fills it with the current brush.
  void Rectangle(const Rect& r);
  /// Draws text up to its first 0 character into the rectangle, clipped to it.
  void DrawText(std::u16string_view text, const Rect& r, std::uint32_t format);

  const std::vector<DrawOp>& Operations() const noexcept { return ops_; }

 private:
  Brush brush_ = Brush::kWhite;
  std::vector<DrawOp> ops_;
};

/// Renders the recorded operations as a standalone SVG document of the given size.
std::string RenderSvg(const DeviceContext& dc, std::int32_t width, std::int32_t height);

}  // namespace kvora::platform
