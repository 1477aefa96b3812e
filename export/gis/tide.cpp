// Tide records: strict line by line reading (a tide that is wrong moves every sounding), and
// linear interpolation in time, never across a gap.
#include "export/gis/tide.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "export/survey/survey.hpp"

namespace kvora::exporting::gis {

namespace {

// Turns tide text into a list of samples with strictly rising times, and answers level queries
// from it. ParseTide splits each line with Tokens, checks the number with Level and stops at the
// first bad line, so on failure the output may still hold the samples before it. LevelAt
// binary-searches the list and relies on the order ParseTide enforces.
std::vector<std::string> Tokens(std::string_view line) {
  std::vector<std::string> out;
  std::string current;
  for (const char c : line) {
    if (c == ' ' || c == '\t' || c == ',' || c == ';' || c == '\r') {
      if (!current.empty()) out.push_back(std::move(current));
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  if (!current.empty()) out.push_back(std::move(current));
  return out;
}

bool Level(const std::string& text, double& out) {
  char* end = nullptr;
  // strtod sets errno on a range error but never clears it; a leftover value would refuse a good
  // number.
  errno = 0;
  out = std::strtod(text.c_str(), &end);
  // A water level of more than a kilometre is no tide.
  return end != text.c_str() && *end == '\0' && errno == 0 && std::isfinite(out) &&
         std::fabs(out) < 1000;
}

}  // namespace

bool ParseTide(std::string_view text, Tide& out, std::string& error) {
  out = Tide{};
  std::size_t number = 0;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    // npos + 1 wraps to 0, so a last line without a newline would otherwise be read again forever.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    ++number;
    std::vector<std::string> t = Tokens(line);
    if (t.empty() || t[0][0] == '#') continue;
    // Date and time given apart: "2026-12-20 03:17:42 1.23".
    if (t.size() == 3 && t[0].size() == 10 && t[1].find(':') != std::string::npos) {
      t = {t[0] + "T" + t[1] + (t[1].back() == 'Z' ? "" : "Z"), t[2]};
    }
    Tide::Sample s;
    s.line = number;
    // A full time such as 2026-12-20T03:17:42Z has 20 characters, so a date alone is refused here.
    if (t.size() != 2 || t[0].size() < 20 || !survey::ParseIsoUtc(t[0], s.utc) ||
        !Level(t[1], s.levelM)) {
      error = "line " + std::to_string(number) +
              " is no \"TIME LEVEL\" (UTC as 2026-12-20T03:17:42Z, metres above chart datum)";
      return false;
    }
    // Equal times are refused too: LevelAt divides by the difference between neighbours.
    if (!out.samples.empty() && s.utc <= out.samples.back().utc) {
      error = "line " + std::to_string(number) + ": the times do not increase";
      return false;
    }
    out.samples.push_back(s);
  }
  if (out.samples.size() < 2) {
    error = "it holds fewer than two levels: a tide is interpolated between two";
    return false;
  }
  return true;
}

bool Tide::LevelAt(platform::FileTime utc, double maxGapS, double& levelM) const {
  if (samples.empty() || utc < samples.front().utc || utc > samples.back().utc) return false;
  const auto after =
      std::lower_bound(samples.begin(), samples.end(), utc,
                       [](const Sample& s, platform::FileTime t) { return s.utc < t; });
  // A sample's own time needs no gap check. Past this point utc lies after the first sample, so
  // after - 1 exists.
  if (after->utc == utc) {
    levelM = after->levelM;
    return true;
  }
  const Sample& b = *after;
  const Sample& a = *(after - 1);
  const double spanS = static_cast<double>(b.utc - a.utc) / 1e7;
  if (spanS > maxGapS) return false;
  // With 1.0 m and 2.0 m 600 s apart, 150 s in gives share 0.25 and 1.25 m.
  const double share = static_cast<double>(utc - a.utc) / static_cast<double>(b.utc - a.utc);
  levelM = a.levelM + (b.levelM - a.levelM) * share;
  return true;
}

}  // namespace kvora::exporting::gis
