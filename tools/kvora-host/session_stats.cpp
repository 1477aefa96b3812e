// The session's running figures and their one-line and closing forms.
#include "tools/kvora-host/session_stats.hpp"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <vector>

namespace kvora::host {
namespace {

std::string Bytes(std::int64_t n) {
  char buf[32];
  if (n < 10000) {
    std::snprintf(buf, sizeof buf, "%lld B", static_cast<long long>(n));
  } else if (n < 10'000'000) {
    std::snprintf(buf, sizeof buf, "%.1f kB", n / 1000.0);
  } else {
    std::snprintf(buf, sizeof buf, "%.1f MB", n / 1e6);
  }
  return buf;
}

std::string Clock(double seconds) {
  const auto s = static_cast<long long>(seconds);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
  return buf;
}

}  // namespace

std::string PositionText(const HostEvent& e, const FormatContext& c) {
  char buf[96];
  if (c.coordType == 2) {
    // The grid the surveyor asked for, with the zone it is in.
    const std::optional<UtmZone> zone = ZoneOfFix(e, c);
    std::snprintf(buf, sizeof buf, "UTM %s %.1f N %.1f E", zone ? ZoneText(*zone).c_str() : "?",
                  e.Int("utm_N") / 10.0, e.Int("utm_E") / 10.0);
  } else if (e.kind == EventKind::kGarmin) {
    std::snprintf(buf, sizeof buf, "%.6f %.6f", e.Int("Lat") / 1e6, e.Int("Lon") / 1e6);
  } else if (c.coordType == 0) {
    std::snprintf(buf, sizeof buf, "X %d Y %d Z %d", e.Int("X"), e.Int("Y"), e.Int("Z"));
  } else {
    std::snprintf(buf, sizeof buf, "%.6f %.6f", e.Int("X") / 1e6, e.Int("Y") / 1e6);
  }
  return buf;
}

void SessionStats::Record(const HostEvent& e) {
  const Report r = e.Classify();
  if (r == Report::kSatellites) {
    ++satelliteLists_;
    inView_ = e.Int("NumSat");
    return;
  }
  anyReport_ = true;
  lastStatus_ = e.StatusBits();
  depthCm_ = e.Int("Prof");
  switch (r) {
    case Report::kFix:
      ++fixes_;
      hasFix_ = true;
      lastFix_ = e;
      signals_ = e.String("SN");
      recordedBytes_ = std::max(recordedBytes_, e.Int("TamArq"));
      if (e.kind == EventKind::kSirf) {
        used_ = e.Int("NumSat");
      } else {
        // Garmin reports no satellite list: those with a signal are the ones it tracks.
        inView_ = static_cast<int>(StrongestSignals(signals_, 40).size());
      }
      break;
    case Report::kNoData:
      ++noData_;
      break;
    case Report::kOverdue:
      ++overdue_;
      break;
    case Report::kSatellites:
      break;
  }
}

std::string SessionStats::LastPosition(const FormatContext& c) const {
  if (!hasFix_) return {};
  const HostEvent& e = lastFix_;
  char buf[160];
  std::string out;
  if (e.kind == EventKind::kGarmin) {
    std::snprintf(buf, sizeof buf, "%.6f %.6f ", e.Int("Lat") / 1e6, e.Int("Lon") / 1e6);
    out = buf + HeightText(e, c);
  } else if (c.coordType == 0) {
    std::snprintf(buf, sizeof buf, "X %d Y %d Z %d m (WGS 84)", e.Int("X"), e.Int("Y"), e.Int("Z"));
    out = buf;
  } else {
    std::snprintf(buf, sizeof buf, "%.6f %.6f ", e.Int("X") / 1e6, e.Int("Y") / 1e6);
    out = buf + HeightText(e, c);
  }
  const std::optional<UtmZone> zone = ZoneOfFix(e, c);
  std::snprintf(buf, sizeof buf, ", UTM %s %.1f N %.1f E, %s", zone ? ZoneText(*zone).c_str() : "?",
                e.Int("utm_N") / 10.0, e.Int("utm_E") / 10.0, c.datum.c_str());
  out += buf;
  const std::string utc = FixUtc(e);
  if (!utc.empty()) out += ", " + utc;
  return out;
}

std::string SessionStats::StatusLine(double elapsedS, const FormatContext& c,
                                     std::size_t width) const {
  // Fields in the order shown, each with a rank: when the terminal is narrow, the highest
  // ranks go first (the signals, then the depth, ...), never the time or the status words.
  struct Field {
    std::string text;
    int rank;
  };
  std::vector<Field> fields;
  fields.push_back({Clock(elapsedS), 0});
  fields.push_back({std::to_string(fixes_) + (fixes_ == 1 ? " fix" : " fixes"), 1});
  if (hasFix_) {
    const HostEvent& e = lastFix_;
    fields.push_back({PositionText(e, c), 2});
  }
  if (inView_ >= 0 || used_ >= 0) {
    std::string sats = "sats " + (inView_ >= 0 ? std::to_string(inView_) : std::string("?"));
    if (used_ >= 0) sats += "/" + std::to_string(used_);
    fields.push_back({sats, 4});
  }
  const std::vector<Signal> best = StrongestSignals(signals_, 3);
  if (!best.empty()) {
    std::string text = "SN";
    for (const Signal& s : best) {
      text += " " + std::to_string(s.satellite) + ":" + std::to_string(s.dbHz);
    }
    fields.push_back({text, 6});
  }
  fields.push_back({"rec " + Bytes(recordedBytes_), 3});
  if (!c.feature.empty()) fields.push_back({c.feature, 0});
  if (c.showDepth) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "depth %.2f m", depthCm_ / 100.0);
    fields.push_back({buf, 5});
  }
  std::string words;
  if (!anyReport_) {
    words = "waiting for the receiver";
  } else {
    const auto list = StatusWords(lastStatus_);
    if (list.empty()) words = "receiver ok";
    for (std::size_t i = 0; i < list.size(); ++i) {
      words += (i == 0 ? "" : ", ") + std::string(list[i]);
    }
  }
  fields.push_back({words, 0});

  auto join = [&] {
    std::string line;
    for (const Field& f : fields) {
      if (!line.empty()) line += " | ";
      line += f.text;
    }
    return line;
  };
  std::string line = join();
  for (int rank = 6; width > 0 && line.size() > width && rank > 0; --rank) {
    std::erase_if(fields, [rank](const Field& f) { return f.rank == rank; });
    line = join();
  }
  if (width > 0 && line.size() > width) line.resize(width);
  return line;
}

nlohmann::ordered_json SessionStats::Json(const FormatContext& c) const {
  nlohmann::ordered_json j;
  j["fixes"] = fixes_;
  j["noData"] = noData_;
  j["overdue"] = overdue_;
  j["satelliteLists"] = satelliteLists_;
  j["recordedBytes"] = recordedBytes_;
  if (hasFix_) j["lastPosition"] = LastPosition(c);
  return j;
}

}  // namespace kvora::host
