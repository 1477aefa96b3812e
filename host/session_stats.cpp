// The session's running figures and their one-line and closing forms.
#include "host/session_stats.hpp"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <vector>

namespace kvora::host {
namespace {

// Decimal units, not powers of 1024, each kept to ten thousand of the unit before: 9999 gives
// "9999 B", 12345 gives "12.3 kB" and 12345678 gives "12.3 MB".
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

// The fraction is cut, not rounded, and the hours are not wrapped into days: 3725.9 gives
// "1:02:05" and 90000 gives "25:00:00".
std::string Clock(double seconds) {
  const auto s = static_cast<long long>(seconds);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
  return buf;
}

}  // namespace

// The UTM test comes before the receiver's kind, so a Garmin fix also appears as UTM when that is
// asked for; otherwise Garmin fixes are read from Lat and Lon whatever coordType says.
std::string PositionText(const HostEvent& e, const FormatContext& c) {
  char buf[96];
  if (c.coordType == 2) {
    // The grid the surveyor asked for, with the zone it is in.
    const std::optional<UtmZone> zone = ZoneOfFix(e, c);
    // The event holds tenths of a metre: utm_N 74697113 prints as 7469711.3. The temporary string
    // from ZoneText lives until the whole call ends, so its c_str() may be passed here but not
    // kept.
    std::snprintf(buf, sizeof buf, "UTM %s %.1f N %.1f E", zone ? ZoneText(*zone).c_str() : "?",
                  e.Int("utm_N") / 10.0, e.Int("utm_E") / 10.0);
  } else if (e.kind == EventKind::kGarmin) {
    std::snprintf(buf, sizeof buf, "%.6f %.6f", e.Int("Lat") / 1e6, e.Int("Lon") / 1e6);
  } else if (c.coordType == 0) {
    std::snprintf(buf, sizeof buf, "X %d Y %d Z %d", e.Int("X"), e.Int("Y"), e.Int("Z"));
  } else {
    // Here X and Y hold millionths of a degree: -22870012 prints as -22.870012.
    std::snprintf(buf, sizeof buf, "%.6f %.6f", e.Int("X") / 1e6, e.Int("Y") / 1e6);
  }
  return buf;
}

// A satellite list only refreshes the sky and returns early. Status, depth and anyReport_ change
// with the other reports, so the screens go on "waiting for the receiver" while nothing but lists
// has come.
void SessionStats::Record(const HostEvent& e) {
  const Report r = e.Classify();
  if (r == Report::kSatellites) {
    ++satelliteLists_;
    inView_ = e.Int("NumSat");
    const std::u16string& ids = e.String("IDs");
    const std::u16string& used = e.String("Sint");
    const std::u16string& az = e.String("Azim");
    const std::u16string& el = e.String("Elev");
    sky_.clear();
    // The four strings are parallel tables of numbers, one UTF-16 unit per satellite. The bounds
    // checks let a shorter table count as 0 or unused, and the cast to 16 bits signed brings back
    // negative values: 0xFFFF becomes -1.
    for (std::size_t i = 0; i < ids.size() && i < 64; ++i) {
      sky_.push_back(InView{
          static_cast<int>(ids[i]), i < az.size() ? static_cast<std::int16_t>(az[i]) : 0,
          i < el.size() ? static_cast<std::int16_t>(el[i]) : 0, i < used.size() && used[i] == 1});
    }
    return;
  }
  anyReport_ = true;
  lastStatus_ = e.StatusBits();
  depthCm_ = e.Int("Prof");
  switch (r) {
    case Report::kFix:
      ++fixes_;
      hasFix_ = true;
      lastFixS_ = e.seconds;
      lastFix_ = e;
      signals_ = e.String("SN");
      recordedBytes_ = std::max(recordedBytes_, e.Int("TamArq"));
      // NumSat means different things by report: satellites in view in a list, satellites used in
      // a SiRF fix. The other branch leaves used_ alone, so a session with Garmin fixes only keeps
      // it at -1, not known.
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

// UTM has no branch of its own here, unlike in PositionText: coordType 2 takes the degrees branch,
// and the grid position is appended to every form below.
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
  // -1 stands for not yet reported. A SiRF fix that comes before the first list shows "sats ?/7";
  // a count in view without a used count shows "sats 9".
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
  if (!c.feature.empty()) fields.push_back({"feature " + c.feature, 0});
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
  // Each alert goes in at the front, ahead of the clock, so the last one in c.alerts is shown
  // first.
  for (const std::string& a : c.alerts) fields.insert(fields.begin(), {"!! " + a, 0});

  // Captures the fields by reference, so that each call joins what is left after a removal.
  auto join = [&] {
    std::string line;
    for (const Field& f : fields) {
      if (!line.empty()) line += " | ";
      line += f.text;
    }
    return line;
  };
  std::string line = join();
  // One rank is dropped per turn, from 6 down to 1, until the line fits; rank 0 is not removed. A
  // width of 0 means no limit.
  for (int rank = 6; width > 0 && line.size() > width && rank > 0; --rank) {
    std::erase_if(fields, [rank](const Field& f) { return f.rank == rank; });
    line = join();
  }
  // Reached when the rank 0 fields alone are still too long, for example with a long alert: the
  // end is cut off.
  if (width > 0 && line.size() > width) line.resize(width);
  return line;
}

std::vector<std::string> SessionStats::StatusScreen(double elapsedS, const FormatContext& c,
                                                    std::size_t width, std::size_t height,
                                                    const std::vector<std::string>& log) const {
  std::vector<std::string> lines;
  char buf[256];
  // Lines past the height are dropped silently, so the order of the add calls below is the order
  // of importance on a small terminal. Moving a call changes what survives.
  auto add = [&](std::string line) {
    if (lines.size() >= height) return;
    if (width > 0 && line.size() > width) line.resize(width);
    lines.push_back(std::move(line));
  };
  std::string state;
  if (!anyReport_) {
    state = "waiting for the receiver";
  } else {
    const auto words = StatusWords(lastStatus_);
    state = words.empty() ? "receiver ok" : std::string();
    for (std::size_t i = 0; i < words.size(); ++i) state += (i ? ", " : "") + std::string(words[i]);
  }
  add(Clock(elapsedS) + "  " + state);
  for (const std::string& a : c.alerts) add("!! " + a);
  // What a surveyor must see at any size: recording, depth, the open feature.
  add("Recording " +
      (c.recording.empty() ? std::string("off") : c.recording + ", " + Bytes(recordedBytes_)));
  if (c.showDepth) {
    std::snprintf(buf, sizeof buf, "Depth     %.2f m", depthCm_ / 100.0);
    add(buf);
  }
  add("Feature   " + (c.feature.empty() ? std::string("none open") : c.feature));
  if (hasFix_) {
    const HostEvent& e = lastFix_;
    // The age is held at 0 or more in case elapsedS was taken slightly before the time stored with
    // the fix.
    std::snprintf(buf, sizeof buf, "Fixes     %zu, the last %.1f s ago", fixes_,
                  std::max(0.0, elapsedS - lastFixS_));
    add(buf);
    add("Time      " + FixUtc(e));
    // The tracker is fed only by the Record overload that takes a context; events recorded through
    // the other one do not reach these two lines.
    add("Quality   " + QualityText(tracker_.Fix(), tracker_.Sky()));
    add("Motion    " + MotionText(tracker_.Fix()));
    // The position as --coords asks for it, its height labelled; then the grid and the datum.
    add("Position  " + PositionText(e, c) +
        (c.coordType == 0 ? std::string(" m (WGS 84)") : "  " + HeightText(e, c)));
    // The position line already gave the grid in this case, so only the datum is left to name.
    if (c.coordType == 2) {
      add("Datum     " + c.datum);
    } else {
      const std::optional<UtmZone> zone = ZoneOfFix(e, c);
      std::snprintf(buf, sizeof buf, "UTM       %s %.1f N %.1f E, %s",
                    zone ? ZoneText(*zone).c_str() : "?", e.Int("utm_N") / 10.0,
                    e.Int("utm_E") / 10.0, c.datum.c_str());
      add(buf);
    }
  } else {
    std::snprintf(buf, sizeof buf, "Fixes     %zu", fixes_);
    add(buf);
  }
  // The sky: from the satellite list, or (Garmin) from the signal table alone.
  std::vector<InView> sky = sky_;
  if (sky.empty()) {
    for (const Signal& s : StrongestSignals(signals_, 40)) {
      // -999 marks an angle that is not known and is printed as a dash below.
      sky.push_back(InView{s.satellite, -999, -999, false});
    }
  }
  std::snprintf(buf, sizeof buf, "Satellites %d in view, %d used", inView_ < 0 ? 0 : inView_,
                used_ < 0 ? 0 : used_);
  add(buf);
  add("  PRN   Az   El  SNR  Used");
  for (const InView& s : sky) {
    // The signal table is indexed by satellite number and holds the value plus one: 46 is shown as
    // 45. Entries of 0 and 1, and numbers outside the table, give -1, shown as a dash.
    const int snr = s.id >= 0 && static_cast<std::size_t>(s.id) < signals_.size() &&
                            signals_[static_cast<std::size_t>(s.id)] > 1
                        ? static_cast<int>(signals_[static_cast<std::size_t>(s.id)]) - 1
                        : -1;
    std::string az = s.azimuth == -999 ? "   -" : "";
    std::string el = s.elevation == -999 ? "   -" : "";
    char a[16], l[16], n[16];
    std::snprintf(a, sizeof a, "%4d", s.azimuth);
    std::snprintf(l, sizeof l, "%4d", s.elevation);
    std::snprintf(n, sizeof n, "%4d", snr);
    std::snprintf(buf, sizeof buf, "  %3d %s %s %s   %s", s.id, az.empty() ? a : az.c_str(),
                  el.empty() ? l : el.c_str(), snr < 0 ? "   -" : n, s.used ? "Y" : "N");
    add(buf);
  }
  // The log needs two free rows, one blank and one for text. With 20 lines used of 24, the blank
  // leaves room for 3, so a log of 10 starts at index 7 and its newest lines are kept.
  if (!log.empty() && lines.size() + 2 <= height) {
    add("");
    const std::size_t room = height - lines.size();
    for (std::size_t i = log.size() > room ? log.size() - room : 0; i < log.size(); ++i) {
      add(log[i]);
    }
  }
  return lines;
}

// The ordered type keeps the keys as inserted here. Before the first fix lastPosition is left out
// rather than written empty.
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
