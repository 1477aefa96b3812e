// Text is laid out with a fixed 12-unit sans-serif font: a renderer measures it, so the SVG only
// places the baseline and clips to the line's rectangle, as a single-line text call does.
#include "platform/ui/device_context.hpp"

#include <cstdio>

#include "platform/kernel/utf.hpp"

namespace kvora::platform {
namespace {

constexpr int kFontSize = 12;

const char* BrushColour(Brush b) {
  switch (b) {
    case Brush::kWhite:
      return "#ffffff";
    case Brush::kLightGray:
      return "#c0c0c0";
    case Brush::kGray:
      return "#808080";
    case Brush::kDarkGray:
      return "#404040";
    case Brush::kBlack:
      return "#000000";
    case Brush::kHollow:
      return "none";
  }
  return "none";
}

void AppendEscaped(std::string& out, std::string_view utf8) {
  for (char c : utf8) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
}

std::string Format(const char* fmt, auto... args) {
  char buffer[256];
  const int n = std::snprintf(buffer, sizeof buffer, fmt, args...);
  return std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
}

}  // namespace

Brush DeviceContext::SelectBrush(Brush brush) {
  const Brush previous = brush_;
  brush_ = brush;
  ops_.push_back({DrawOp::Kind::kSelectBrush, brush, {}, {}, 0});
  return previous;
}

void DeviceContext::Rectangle(const Rect& r) {
  ops_.push_back({DrawOp::Kind::kRectangle, brush_, r, {}, 0});
}

void DeviceContext::DrawText(std::u16string_view text, const Rect& r, std::uint32_t format) {
  const std::size_t end = text.find(u'\0');
  ops_.push_back(
      {DrawOp::Kind::kText, brush_, r,
       std::u16string(text.substr(0, end == std::u16string_view::npos ? text.size() : end)),
       format});
}

std::string RenderSvg(const DeviceContext& dc, std::int32_t width, std::int32_t height) {
  std::string svg = Format(
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%d\" height=\"%d\" "
      "viewBox=\"0 0 %d %d\">\n",
      width, height, width, height);
  int clipId = 0;
  for (const DrawOp& op : dc.Operations()) {
    const Rect& r = op.rect;
    if (op.kind == DrawOp::Kind::kRectangle) {
      // The outline runs along the inside of the rectangle, as a one-unit pen does.
      const int w = r.right - r.left;
      const int h = r.bottom - r.top;
      if (w <= 0 || h <= 0) continue;
      svg += Format(
          "  <rect x=\"%.1f\" y=\"%.1f\" width=\"%d\" height=\"%d\" fill=\"%s\" "
          "stroke=\"#000000\" stroke-width=\"1\"/>\n",
          r.left + 0.5, r.top + 0.5, w > 1 ? w - 1 : w, h > 1 ? h - 1 : h, BrushColour(op.brush));
    } else if (op.kind == DrawOp::Kind::kText) {
      // An empty or inverted line rectangle shows no text.
      if (r.right <= r.left || r.bottom <= r.top || op.text.empty()) continue;
      ++clipId;
      svg += Format(
          "  <clipPath id=\"line%d\"><rect x=\"%d\" y=\"%d\" width=\"%d\" height=\"%d\"/>"
          "</clipPath>\n",
          clipId, r.left, r.top, r.right - r.left, r.bottom - r.top);
      const char* anchor = (op.format & kTextCenter)  ? "middle"
                           : (op.format & kTextRight) ? "end"
                                                      : "start";
      const int x = (op.format & kTextCenter)  ? (r.left + r.right) / 2
                    : (op.format & kTextRight) ? r.right
                                               : r.left;
      const double y = (op.format & kTextVCenter) ? (r.top + r.bottom) / 2.0 : r.top + kFontSize;
      svg += Format(
          "  <text x=\"%d\" y=\"%.1f\" font-family=\"sans-serif\" font-size=\"%d\" "
          "fill=\"#000000\" text-anchor=\"%s\" dominant-baseline=\"%s\" "
          "white-space=\"pre\" clip-path=\"url(#line%d)\">",
          x, y, kFontSize, anchor, (op.format & kTextVCenter) ? "central" : "auto", clipId);
      AppendEscaped(svg, Utf16ToUtf8(op.text));
      svg += "</text>\n";
    }
  }
  svg += "</svg>\n";
  return svg;
}

}  // namespace kvora::platform
