// The live page and the drawing script, built into the program: the page works with no
// network at all, and the survey report embeds the same script.
#pragma once

#include <string>
#include <string_view>

namespace kvora::live {

/// The drawings (KvoraDraw), shared by the live page and the survey report.
std::string_view DrawScript();
/// The style sheet of both.
std::string_view StyleSheet();
/// The live page with its style and scripts inlined.
const std::string& LivePage();

/// Puts `text` where `marker` stands in `page` (the first time it appears).
std::string Inline(std::string page, std::string_view marker, std::string_view text);

}  // namespace kvora::live
