// The face of the control.
#include "control/shell/face.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>

namespace kvora::control::shell {
namespace {

// Moves a coordinate without overflowing at the ends of the range a host may pass.
std::int32_t Moved(std::int32_t at, std::int32_t by) noexcept {
  const std::int64_t moved = std::int64_t{at} + by;
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(
      moved, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

}  // namespace

void DrawFace(platform::DeviceContext& dc, const platform::Rect& bounds) {
  const platform::Brush previous = dc.SelectBrush(platform::Brush::kWhite);
  dc.Rectangle(bounds);
  dc.SelectBrush(previous);
  const platform::Rect line{Moved(bounds.left, kFaceCaptionInset), bounds.top,
                            Moved(bounds.right, -kFaceCaptionInset), bounds.bottom};
  dc.DrawText(kFaceCaption, line,
              platform::kTextLeft | platform::kTextVCenter | platform::kTextSingleLine);
}

}  // namespace kvora::control::shell
