// The echo file read strictly. Each field is a plain decimal number (what "%10.2f" writes, with
// or without blanks and decimals); a NUL, a letter or an exponent in it refuses the line, and so
// does a value no sounder, grid or week can have.
#include "export/survey/echo_file.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

namespace kvora::exporting::survey {

namespace {

constexpr double kSecondsPerWeek = 604800.0;
// Times of week of neighbouring lines lie closer than this (a day), across a week's end too.
constexpr double kNeighbourS = 86400.0;

constexpr int kMinSoundSpeed = 1000, kMaxSoundSpeed = 2000;  // m/s, as kvora-host takes it
constexpr double kMaxDraftM = 100.0;
constexpr int kMaxWeek = 9999;

struct Range {
  const char* name;
  double low, high;
};
// The five values of a line. Extrapolation past a fix can carry the time a little past the
// week's end; the height column of old SiRF files holds the ECEF Z, millions of metres.
constexpr Range kFields[5] = {
    {"time", 0.0, kSecondsPerWeek + 3600.0},
    {"northing", 0.0, 10000000.0},
    {"easting", 0.0, 1000000.0},
    {"height", -10000000.0, 10000000.0},
    {"depth", -100.0, 12000.0},
};

std::string_view Trim(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// A sign, digits, at most one point: nothing else (from_chars alone would take "1e5" and stop
// at a NUL without a word).
bool PlainNumber(std::string_view field, double& out) {
  std::string_view s = Trim(field);
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);  // from_chars takes no plus
    if (!s.empty() && s[0] == '-') return false;
  }
  bool digit = false, point = false;
  for (std::size_t k = !s.empty() && s[0] == '-' ? 1 : 0; k < s.size(); ++k) {
    if (s[k] >= '0' && s[k] <= '9') {
      digit = true;
    } else if (s[k] == '.' && !point) {
      point = true;
    } else {
      return false;
    }
  }
  if (!digit) return false;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size() && std::isfinite(out);
}

bool PlainWhole(std::string_view field, int low, int high, int& out) {
  double v = 0;
  if (!PlainNumber(field, v) || v != std::floor(v) || v < low || v > high) return false;
  out = static_cast<int>(v);
  return true;
}

std::string_view NextLine(std::string_view& text) {
  const std::size_t nl = text.find('\n');
  const std::string_view line = text.substr(0, nl);
  text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
  return line;
}

std::string Value(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.6g", v);
  return buf;
}

// The reason a line is no sounding, or nothing.
std::string ReadSounding(std::string_view line, EchoSounding& s) {
  double v[5] = {};
  for (int i = 0; i < 5; ++i) {
    const std::size_t comma = line.find(',');
    if (comma == std::string_view::npos) {
      return std::to_string(i) + (i == 1 ? " value" : " values") + ", not five";
    }
    if (!PlainNumber(line.substr(0, comma), v[i])) {
      return std::string(kFields[i].name) + " is not a number";
    }
    if (v[i] < kFields[i].low || v[i] > kFields[i].high) {
      return std::string(kFields[i].name) + " " + Value(v[i]) + " is out of range";
    }
    line.remove_prefix(comma + 1);
  }
  if (!Trim(line).empty()) return "more than five values";
  s.timeOfWeekS = v[0];
  s.northingM = v[1];
  s.eastingM = v[2];
  s.heightM = v[3];
  s.depthM = v[4];
  return {};
}

// Times of week a day apart or less, the week's end between them or not.
bool Neighbours(double a, double b) {
  const double d = std::fabs(a - b);
  return std::min(d, std::fabs(d - kSecondsPerWeek)) <= kNeighbourS;
}

}  // namespace

bool EchoLineParser::Header(std::string& error) {
  if (!PlainWhole(headerLines_[0], kMinSoundSpeed, kMaxSoundSpeed, header_.soundSpeed)) {
    error = "its first line should be the speed of sound in m/s, a whole number from 1000 to 2000";
    return false;
  }
  if (!PlainNumber(headerLines_[1], header_.draftM) || std::fabs(header_.draftM) > kMaxDraftM) {
    error = "its second line should be the draft in metres";
    return false;
  }
  if (!PlainWhole(headerLines_[2], 0, kMaxWeek, header_.week)) {
    error = "its third line should be the GPS week, a whole number from 0 to 9999";
    return false;
  }
  return true;
}

// A line whose time lies more than a day from both its neighbours' is damage, not a jump in
// time: one such line must not start a new week for all the lines after it.
void EchoLineParser::Judge(bool after) {
  const EchoSounding& s = *current_;
  const bool before = previous_ && Neighbours(previous_->timeOfWeekS, s.timeOfWeekS);
  if (read_ > 1 && !before && !after) {
    sink_.Refused(RefusedLine{s.line, "time " + Value(s.timeOfWeekS) +
                                          " s lies more than a day from the lines around it"});
    return;
  }
  if (accepted_ >= 0 && s.timeOfWeekS + kSecondsPerWeek / 2 < accepted_) ++weeksOn_;
  accepted_ = s.timeOfWeekS;
  EchoSounding out = s;
  out.weeksOn = weeksOn_;
  sink_.Sounding(out);
}

bool EchoLineParser::Line(std::string_view line, std::string& error, bool cut) {
  const std::size_t number = ++number_;
  if (number <= 3) {
    headerLines_[number - 1] = cut ? std::string("-") : std::string(line);
    return number < 3 || Header(error);
  }
  if (cut) {
    sink_.Refused(RefusedLine{number, "the line is far too long"});
    return true;
  }
  if (Trim(line).empty()) return true;
  EchoSounding s;
  s.line = number;
  std::string why = ReadSounding(line, s);
  if (!why.empty()) {
    sink_.Refused(RefusedLine{number, std::move(why)});
    return true;
  }
  ++read_;
  if (current_) Judge(Neighbours(current_->timeOfWeekS, s.timeOfWeekS));
  previous_ = current_;
  current_ = s;
  return true;
}

bool EchoLineParser::Finish(std::string& error) {
  if (number_ < 3) {
    number_ = 3;
    if (!Header(error)) return false;
  }
  if (current_) Judge(false);
  previous_.reset();
  current_.reset();
  return true;
}

bool ParseEchoRecording(std::string_view text, EchoRecording& out, std::string& error) {
  out = EchoRecording{};
  struct Collect : EchoLineParser::Sink {
    EchoRecording& r;
    explicit Collect(EchoRecording& into) : r(into) {}
    void Sounding(const EchoSounding& s) override { r.soundings.push_back(s); }
    void Refused(RefusedLine refused) override { r.refused.push_back(std::move(refused)); }
  } collect(out);
  EchoLineParser parser(collect);
  // The header is judged on its three lines whatever follows; a file of fewer has empty ones.
  for (int i = 0; i < 3; ++i) {
    if (!parser.Line(NextLine(text), error)) return false;
  }
  while (!text.empty()) parser.Line(NextLine(text), error);
  if (!parser.Finish(error)) return false;
  const EchoRecording& h = parser.header();
  out.soundSpeed = h.soundSpeed;
  out.draftM = h.draftM;
  out.week = h.week;
  std::sort(out.refused.begin(), out.refused.end(),
            [](const RefusedLine& a, const RefusedLine& b) { return a.line < b.line; });
  return true;
}

std::string RefusedLines(const std::vector<RefusedLine>& refused, std::size_t limit) {
  std::string text;
  for (std::size_t i = 0; i < refused.size() && i < limit; ++i) {
    if (i != 0) text += "; ";
    text += "line " + std::to_string(refused[i].line) + ": " + refused[i].why;
  }
  if (refused.size() > limit) text += "; and " + std::to_string(refused.size() - limit) + " more";
  return text;
}

}  // namespace kvora::exporting::survey
