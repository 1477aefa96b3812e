// The control's face: a white box with the caption, drawn whenever the container paints it.
#pragma once

#include <string_view>

#include "platform/ui/device_context.hpp"

namespace kvora::control::shell {

inline constexpr std::u16string_view kFaceCaption = u"ComKVORA - Brevonix";
/// The caption starts this far inside the box's left edge and ends this far inside its right.
inline constexpr std::int32_t kFaceCaptionInset = 2;

/// Fills `bounds` with the white stock brush (outlined with the pen), puts the previous brush
/// back, and draws the caption on one line, vertically centred and left-aligned, in the box
/// shrunk by kFaceCaptionInset on the left and right. A box narrower than twice the inset gets
/// an empty or inverted caption line, which shows nothing; a longer caption is clipped.
void DrawFace(platform::DeviceContext& dc, const platform::Rect& bounds);

}  // namespace kvora::control::shell
