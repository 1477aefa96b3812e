// The embedded assets.
#include "document/assets.hpp"

#include "document/assets_data.hpp"

namespace kvora::live {

// Hands out the embedded assets; the live page is assembled from them by nested Inline calls, one
// marker each.
std::string_view DrawScript() { return assets::kDrawJs; }
std::string_view StyleSheet() { return assets::kStyleCss; }

std::string Inline(std::string page, std::string_view marker, std::string_view text) {
  const std::size_t at = page.find(marker);
  // A marker that is not found leaves the page unchanged, with no error.
  if (at != std::string::npos) page.replace(at, marker.size(), text);
  return page;
}

const std::string& LivePage() {
  // Built on the first call and shared by later ones.
  static const std::string page =
      Inline(Inline(Inline(std::string(assets::kLiveHtml), "/*KVORA_STYLE*/", assets::kStyleCss),
                    "/*KVORA_DRAW*/", assets::kDrawJs),
             "/*KVORA_LIVE*/", assets::kLiveJs);
  return page;
}

}  // namespace kvora::live
