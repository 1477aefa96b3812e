// The survey model. The recording reader walks the bytes and decodes the fields; here they get
// their meaning: the fix's calendar time by the control's own week rule and leap-second table,
// its geodetic position by the control's own conversion, the satellites of each epoch, and the
// features matched from start to end by their counter.
#include "export/survey/survey.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

#include "bytes/byte_order.hpp"
#include "export/files/input_files.hpp"
#include "geodesy/geodesy.hpp"
#include "gps/gps_time.hpp"
#include "recording/reader.hpp"
#include "recording/records.hpp"

namespace kvora::exporting::survey {

namespace rec = kvora::recording;

namespace {

constexpr double kRadToDeg = 180.0 / 3.14159265358979323846;
constexpr platform::FileTime kFileTimePerSecond = 1000 * platform::kFileTimePerMillisecond;

// SiRF message 13, visible list: count at 1, then entries of 5 bytes from 2.
constexpr std::uint8_t kSirfMessage13 = 0x0D;
constexpr std::size_t kVisibleEntryLength = 5;

// Garmin's day count (packet 51, offset 60) runs from 1989-12-31, the start of GPS week 521.
constexpr int kGarminDaysFirstWeek = 521;
// The weeks receivers count start at 1999-08-22, GPS week 1024.
constexpr int kRolloverWeeks = 1024;

// WGS 84 geodetic to ECEF, the closed form.
void GeodeticToEcef(double latRad, double lonRad, double h, double& x, double& y, double& z) {
  const double f = 1.0 / geodesy::kWgs84InverseFlattening;
  const double e2 = f * (2.0 - f);
  const double s = std::sin(latRad);
  const double n = geodesy::kWgs84A / std::sqrt(1.0 - e2 * s * s);
  x = (n + h) * std::cos(latRad) * std::cos(lonRad);
  y = (n + h) * std::cos(latRad) * std::sin(lonRad);
  z = (n * (1.0 - e2) + h) * s;
}

// The GPS-UTC offsets a receiver may send; others are not yet known to it.
bool PlausibleLeapSeconds(int seconds) { return seconds >= 10 && seconds <= 60; }

// The earliest GPS time at which GPS-UTC was `seconds` by the control's table (its latest step
// for a count beyond the table).
platform::FileTime LeapSecondsSince(int seconds) {
  platform::FileTime low = gps::GpsWeekEpoch() - gps::kWeekRolloverPeriod;  // 1980
  platform::FileTime high = gps::GpsWeekEpoch() + 5 * gps::kWeekRolloverPeriod;
  const int wanted = std::min(seconds, gps::GpsUtcOffsetSeconds(high));
  if (gps::GpsUtcOffsetSeconds(low) >= wanted) return low;
  // The offset only grows: halve the span down to a second.
  while (high - low > kFileTimePerSecond) {
    const platform::FileTime mid = low + (high - low) / 2;
    (gps::GpsUtcOffsetSeconds(mid) >= wanted ? high : low) = mid;
  }
  return high;
}

std::string Sentence(const char* format, auto... args) {
  char buf[400];
  std::snprintf(buf, sizeof buf, format, args...);
  return buf;
}

class Builder final : public rec::RecordVisitor {
 public:
  Builder(Survey& s, platform::FileTime notBefore) : s_(s), notBefore_(notBefore) {}

  void OnRecord(const rec::Record& r) override {
    ++s_.records;
    switch (r.kind) {
      case rec::RecordKind::kHeader:
        if (!s_.hasHeader) {
          s_.hasHeader = true;
          s_.intervalS = r.header.interval;
          s_.headerAntennaHeightM = r.header.altAnt10 / 10.0 / 100.0;
          s_.continuous = r.header.gravCont != 0;
        }
        break;
      case rec::RecordKind::kFeature:
        OnFeature(r);
        break;
      case rec::RecordKind::kAttribute:
        OnAttribute(r);
        break;
      case rec::RecordKind::kSirf:
        OnSirf(r);
        break;
      case rec::RecordKind::kGarmin:
        OnGarmin(r);
        break;
      case rec::RecordKind::kTransfer:
      case rec::RecordKind::kTransferComplete:
        break;
    }
  }

  void OnProblem(const rec::Problem& p) override {
    s_.problems.push_back(Problem{p.offset, p.skipped, std::string(p.text)});
    s_.skippedBytes += p.skipped;
  }

  void Finish() {
    for (auto& [counter, index] : open_) {
      Feature& f = s_.features[index];
      f.endOffset = s_.fileBytes;
      f.fixCount = s_.fixes.size() - f.firstFix;
      Note(f.startOffset,
           Sentence("feature %u \"%s\" is never ended: it runs to the end of the file", counter,
                    f.name.c_str()));
    }
    open_.clear();
    for (Action& a : s_.actions) {
      if (!a.fix && !s_.fixes.empty()) {
        // The first fix after the record.
        for (std::size_t i = 0; i < s_.fixes.size(); ++i) {
          if (s_.fixes[i].offset > a.offset) {
            a.fix = i;
            break;
          }
        }
      }
    }
  }

 private:
  void Note(std::size_t offset, std::string text) {
    s_.notes.push_back(Problem{offset, 0, std::move(text)});
  }

  void OnFeature(const rec::Record& r) {
    const rec::FeatureFields& f = r.feature;
    const std::uint16_t counter = f.contador;
    if (f.start) {  // the long form; Acao 261 is stored short with a start's low byte
      if (auto it = open_.find(counter); it != open_.end()) {
        Feature& earlier = s_.features[it->second];
        earlier.endOffset = r.offset;
        earlier.fixCount = s_.fixes.size() - earlier.firstFix;
        Note(r.offset, Sentence("feature %u starts again before its end: the earlier one "
                                "(\"%s\", offset %zu) ends here, unended",
                                counter, earlier.name.c_str(), earlier.startOffset));
        open_.erase(it);
      }
      Feature feature;
      feature.counter = counter;
      feature.name = rec::NameText(f.feicao);
      feature.startCode = f.acao;
      feature.antennaHeightM = f.altura / 100.0;
      feature.startOffset = r.offset;
      feature.firstFix = s_.fixes.size();
      open_[counter] = s_.features.size();
      latest_[counter] = s_.features.size();
      s_.features.push_back(std::move(feature));
    } else if (rec::IsFeatureEnd(f.acao)) {
      auto it = open_.find(counter);
      if (it == open_.end()) {
        Note(r.offset, Sentence("an end (Acao %u) of feature %u, which was not started: skipped",
                                f.acao, counter));
        ++s_.skippedRecords;
        return;
      }
      Feature& feature = s_.features[it->second];
      feature.endCode = f.acao;
      feature.endOffset = r.offset;
      feature.fixCount = s_.fixes.size() - feature.firstFix;
      open_.erase(it);
    } else {
      Action a;
      a.code = f.acao;
      a.counter = counter;
      a.offset = r.offset;
      if (!s_.fixes.empty()) a.fix = s_.fixes.size() - 1;
      s_.actions.push_back(a);
    }
  }

  void OnAttribute(const rec::Record& r) {
    const std::uint16_t counter = r.attribute.contador;
    // The open feature of that counter, else the latest one (attributes typed in after the end).
    auto it = open_.find(counter);
    std::size_t index = 0;
    if (it != open_.end()) {
      index = it->second;
    } else if (auto latest = latest_.find(counter); latest != latest_.end()) {
      index = latest->second;
    } else {
      Note(r.offset, Sentence("attribute \"%s\" of feature %u, which was not started: skipped",
                              rec::NameText(r.attribute.atributo).c_str(), counter));
      ++s_.skippedRecords;
      return;
    }
    s_.features[index].attributes.push_back(
        Attribute{rec::NameText(r.attribute.atributo), rec::NameText(r.attribute.valor), r.offset});
  }

  void SetFamily(Family f) {
    if (!s_.family) s_.family = f;
  }

  void OnSirf(const rec::Record& r) {
    const rec::SirfFields& m = r.sirf;
    if (!m.checksumOk) return;  // reported by the reader
    if (m.hasNavigation) {
      SetFamily(Family::kSirf);
      OnSirfFix(r);
    } else if (m.hasMeasurement) {
      SetFamily(Family::kSirf);
      pending_[m.measurement.satellite] = m.measurement.meanCn0;
    } else if (m.id == kSirfMessage13 && m.payload.size() >= 2) {
      OnVisibleList(m.payload);
    } else if (m.id == rec::kSirfMessage7) {
      OnSirfClock(m.payload);
    } else {
      ++s_.unusedRecords;
    }
  }

  // Message 7 carries the whole week (offset 1, U2), where message 2 has only its 10 bits: with
  // it a fix is dated without the rollover rule, so an older recording keeps its own date.
  void OnSirfClock(std::span<const std::uint8_t> p) {
    if (p.size() < 3) return;
    const int week = bytes::ReadBeU16(p.data() + 1);
    if (week < kRolloverWeeks) return;  // a receiver that sends the 10 bits here too
    extendedWeek_ = week;
    // The fixes of this block came before their message 7.
    for (std::size_t i = undated_; i < s_.fixes.size(); ++i) DateByExtendedWeek(s_.fixes[i]);
    undated_ = s_.fixes.size();
  }

  void DateByExtendedWeek(Fix& fix) {
    if (!extendedWeek_ || fix.family != Family::kSirf || fix.weekSource != WeekSource::kMessage) {
      return;
    }
    // The fix's 10-bit week is the clock's week or, across a week's end, the next one.
    for (const int whole : {*extendedWeek_, *extendedWeek_ + 1}) {
      if (whole % kRolloverWeeks != fix.week % kRolloverWeeks) continue;
      platform::SystemTime t{};
      gps::SetGpsTime(t, (whole - 1 - kRolloverWeeks) * 168 * 360000.0);  // from week 1024
      platform::FileTime weekBefore = 0;
      platform::SystemTimeToFileTime(t, weekBefore);
      fix.utc = GpsToUtc(fix.week, fix.timeOfWeekS, weekBefore, 0, &fix.gpsUtcOffsetS);
      fix.week = whole;
      fix.weekSource = WeekSource::kMessage7;
      return;
    }
  }

  void OnSirfFix(const rec::Record& r) {
    const rec::SirfNavigation& n = r.sirf.navigation;
    if (n.x == 0 && n.y == 0 && n.z == 0) {
      ++s_.fixesWithoutPosition;
      pending_.clear();
      return;
    }
    Fix fix;
    fix.offset = r.offset;
    fix.family = Family::kSirf;
    fix.week = n.week;
    fix.weekSource = WeekSource::kMessage;
    fix.timeOfWeekS = n.timeOfWeek / 100.0;
    fix.utc = GpsToUtc(n.week, fix.timeOfWeekS, notBefore_, 0, &fix.gpsUtcOffsetS);
    fix.x = n.x;
    fix.y = n.y;
    fix.z = n.z;
    geodesy::EcefToGeodetic(fix.x, fix.y, fix.z, fix.latDeg, fix.lonDeg, fix.heightM);
    fix.satellitesUsed = n.satellitesInFix;
    for (std::size_t i = 0; i < n.listed; ++i) fix.usedIds.push_back(n.satellites[i]);
    fix.hdop = n.hdop5 / 5.0;
    DateByExtendedWeek(fix);
    AddFix(std::move(fix));
    if (extendedWeek_) undated_ = s_.fixes.size();
  }

  // Visible list: the satellites' places in the sky at the latest fix.
  void OnVisibleList(std::span<const std::uint8_t> p) {
    if (s_.fixes.empty()) return;
    std::vector<SatelliteInView>& view = s_.fixes.back().inView;
    const std::size_t count = std::min<std::size_t>(p[1], (p.size() - 2) / kVisibleEntryLength);
    for (std::size_t i = 0; i < count; ++i) {
      const std::uint8_t* e = p.data() + 2 + i * kVisibleEntryLength;
      const int id = e[0];
      auto it = std::find_if(view.begin(), view.end(),
                             [id](const SatelliteInView& v) { return v.id == id; });
      if (it == view.end()) {
        SatelliteInView v;
        v.id = id;
        v.used = Used(s_.fixes.back(), id);
        view.push_back(v);
        it = view.end() - 1;
      }
      it->azimuthDeg = bytes::ReadBeS16(e + 1);    // degrees
      it->elevationDeg = bytes::ReadBeS16(e + 3);  // degrees
    }
  }

  void OnGarmin(const rec::Record& r) {
    const rec::GarminFields& g = r.garmin;
    if (!g.checksumOk) return;  // reported by the reader
    if (g.hasMeasurement) {
      SetFamily(Family::kGarmin);
      week_ = g.measurement.week;
      pending_.clear();
      for (const rec::GarminSatellite& sat : g.measurement.satellites) {
        if (sat.number >= 0) pending_[sat.number] = sat.snr;
      }
    } else if (g.hasPvt) {
      SetFamily(Family::kGarmin);
      OnGarminFix(r);
    } else {
      ++s_.unusedRecords;
    }
  }

  void OnGarminFix(const rec::Record& r) {
    const rec::GarminPvt& v = r.garmin.pvt;
    // Fix types 0 and 1 carry no position.
    const bool finite = std::isfinite(v.latitude) && std::isfinite(v.longitude) &&
                        std::isfinite(v.altitude) && std::isfinite(v.timeOfWeek);
    if (v.fixType < 2 || !finite || std::fabs(v.latitude) > 1.6 || std::fabs(v.longitude) > 3.2 ||
        v.timeOfWeek < 0 || v.timeOfWeek > 7 * 86400.0) {
      ++s_.fixesWithoutPosition;
      pending_.clear();
      return;
    }
    Fix fix;
    fix.offset = r.offset;
    fix.family = Family::kGarmin;
    fix.timeOfWeekS = v.timeOfWeek;
    if (const std::optional<platform::FileTime> weekStart = gps::GarminWeekStart(v.days)) {
      // The day count names a whole week, not a week of a 1024-week period; but receivers with
      // the rollover fault (the Garmin 18x of 2019 counts from 2000-04-30) count it 1024 weeks
      // short. The leap seconds of the same packet say how early the fix can be, whatever the
      // build date or --not-before: 18 s, not before 2017.
      platform::FileTime gps =
          *weekStart + static_cast<platform::FileTime>(std::trunc(v.timeOfWeek * 100.0)) *
                           (kFileTimePerSecond / 100);
      const platform::FileTime earliest =
          PlausibleLeapSeconds(v.leapSeconds) ? LeapSecondsSince(v.leapSeconds) : notBefore_;
      if (gps < earliest) gps = gps::ResolveWeekRollover(gps, earliest);
      const int weeks = static_cast<int>((gps - gps::GpsWeekEpoch()) / gps::kWeek);
      fix.week = ((weeks % kRolloverWeeks) + kRolloverWeeks) % kRolloverWeeks;
      fix.weekSource = WeekSource::kDays;
      fix.utc = gps::ClockTimeFromGps(gps, gps, v.leapSeconds);
      fix.gpsUtcOffsetS = static_cast<int>((gps - fix.utc) / kFileTimePerSecond);
    } else {
      // A count that names no week: the latest packet 52's, placed by the rollover rule.
      fix.week = week_.value_or(0);
      fix.weekSource = WeekSource::kPacket52;
      fix.utc = GpsToUtc(fix.week, v.timeOfWeek, notBefore_, v.leapSeconds, &fix.gpsUtcOffsetS);
    }
    fix.latDeg = v.latitude * kRadToDeg;
    fix.lonDeg = v.longitude * kRadToDeg;
    fix.heightM = v.altitude;
    GeodeticToEcef(v.latitude, v.longitude, v.altitude, fix.x, fix.y, fix.z);
    fix.horizontalErrorM = v.eph;
    fix.verticalErrorM = v.epv;
    fix.fixType = v.fixType;
    AddFix(std::move(fix));
  }

  static bool Used(const Fix& fix, int id) {
    return std::find(fix.usedIds.begin(), fix.usedIds.end(), id) != fix.usedIds.end();
  }

  // The measurements gathered since the previous fix belong to this one.
  void AddFix(Fix fix) {
    for (const auto& [id, cn0] : pending_) {
      SatelliteInView v;
      v.id = id;
      v.cn0DbHz = cn0;
      v.used = Used(fix, id);
      fix.inView.push_back(v);
    }
    pending_.clear();
    s_.fixes.push_back(std::move(fix));
  }

  Survey& s_;
  platform::FileTime notBefore_;
  std::map<std::uint16_t, std::size_t> open_;    // counter -> open feature
  std::map<std::uint16_t, std::size_t> latest_;  // counter -> latest feature
  std::map<int, double> pending_;                // satellite -> signal since the last fix
  std::optional<int> week_;                      // Garmin: of the latest packet 52
  std::optional<int> extendedWeek_;              // SiRF: of the latest message 7
  std::size_t undated_ = 0;                      // SiRF: first fix waiting for a message 7
};

// Drops the reader's complaint that a capture has no header: captures have none.
void ReadStream(std::span<const std::uint8_t> file, InputKind kind, Family family, Survey& s,
                platform::FileTime notBefore) {
  Builder b(s, notBefore);
  rec::ReadRawStreamFile(
      file, family == Family::kGarmin ? rec::StreamFamily::kGarmin : rec::StreamFamily::kSirf, b);
  if (kind == InputKind::kCapture && !s.problems.empty() && s.problems.front().offset == 0 &&
      s.problems.front().skipped == 0) {
    s.problems.erase(s.problems.begin());
  }
  b.Finish();
}

bool StartsWithHeader(std::span<const std::uint8_t> file) {
  static constexpr std::uint8_t kStart[] = {0x01, 0x0C, 0xF3, 0x92};
  return file.size() >= rec::kHeaderRecordLength && std::equal(kStart, kStart + 4, file.begin());
}

}  // namespace

const char* InputKindName(InputKind kind) noexcept {
  switch (kind) {
    case InputKind::kSurveyDataFile:
      return "survey data file";
    case InputKind::kRawStreamFile:
      return "raw-stream file";
    case InputKind::kCapture:
      return "receiver capture";
  }
  return "file";
}

const char* FamilyName(Family family) noexcept {
  return family == Family::kGarmin ? "Garmin" : "SiRF";
}

platform::FileTime GpsToUtc(int week, double timeOfWeekS, platform::FileTime notBefore,
                            int receiverOffsetS, int* offsetUsedS) noexcept {
  // The control's own path: GPS calendar time from week and hundredths, then the clock rule.
  platform::SystemTime t{};
  gps::SetGpsTime(t, week * 168 * 360000.0 + std::trunc(timeOfWeekS * 100.0));
  platform::FileTime gps = 0;
  platform::SystemTimeToFileTime(t, gps);
  const platform::FileTime utc = gps::ClockTimeFromGps(gps, notBefore, receiverOffsetS);
  if (offsetUsedS != nullptr) {
    const platform::FileTime resolved = gps::ResolveWeekRollover(gps, notBefore);
    *offsetUsedS = static_cast<int>((resolved - utc) / kFileTimePerSecond);
  }
  return utc;
}

platform::FileTime DefaultNotBefore() noexcept { return gps::EarliestPlausibleTime(); }

Survey ReadSurvey(std::span<const std::uint8_t> file, const ReadOptions& options) {
  const platform::FileTime notBefore = options.notBefore ? *options.notBefore : DefaultNotBefore();
  Survey s;
  s.fileBytes = file.size();
  InputKind kind = InputKind::kCapture;
  if (options.kind) {
    kind = *options.kind;
  } else if (StartsWithHeader(file)) {
    kind = InputKind::kSurveyDataFile;
  }
  const auto streamFamily = [&] {
    if (options.family) return *options.family;
    return rec::DetectStreamFamily(file) == rec::StreamFamily::kGarmin ? Family::kGarmin
                                                                       : Family::kSirf;
  };

  if (kind == InputKind::kSurveyDataFile) {
    Builder b(s, notBefore);
    rec::ReadSurveyDataFile(file, b);
    b.Finish();
    if (!options.kind) {
      // A raw-stream file has the same header: its GPS bytes give more fixes read as a stream
      // (a survey data file's records, scrambled or with their filler byte, give fewer), or as
      // many with fewer problems (control records are no frames).
      Survey stream;
      stream.fileBytes = file.size();
      stream.kind = InputKind::kRawStreamFile;
      ReadStream(file, InputKind::kRawStreamFile, streamFamily(), stream, notBefore);
      if (stream.fixes.size() > s.fixes.size() ||
          (stream.fixes.size() == s.fixes.size() && stream.problems.size() < s.problems.size())) {
        return stream;
      }
    }
    s.kind = InputKind::kSurveyDataFile;
    return s;
  }
  s.kind = kind;
  ReadStream(file, kind, streamFamily(), s, notBefore);
  return s;
}

bool ReadSurveyFile(const std::string& path, const ReadOptions& options, Survey& out,
                    std::string& error) {
  std::vector<std::uint8_t> bytes;
  if (!files::ReadInput(path, files::RecordedInputRules(), bytes, error)) return false;
  out = ReadSurvey(bytes, options);
  return true;
}

std::string IsoUtc(platform::FileTime t) {
  platform::SystemTime s{};
  if (!platform::FileTimeToSystemTime(t, s)) return "";
  char buf[64];
  if (s.milliseconds != 0) {
    std::snprintf(buf, sizeof buf, "%04u-%02u-%02uT%02u:%02u:%02u.%03uZ", s.year, s.month, s.day,
                  s.hour, s.minute, s.second, s.milliseconds);
  } else {
    std::snprintf(buf, sizeof buf, "%04u-%02u-%02uT%02u:%02u:%02uZ", s.year, s.month, s.day, s.hour,
                  s.minute, s.second);
  }
  return buf;
}

bool ParseIsoUtc(std::string_view text, platform::FileTime& out) {
  unsigned y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0, ms = 0;
  char tail = 0;
  const std::string str(text);
  platform::SystemTime t{};
  int n = 0;
  if (std::sscanf(str.c_str(), "%4u-%2u-%2u%n", &y, &mo, &d, &n) == 3 &&
      static_cast<std::size_t>(n) == str.size()) {
  } else if (std::sscanf(str.c_str(), "%4u-%2u-%2uT%2u:%2u:%2u.%3uZ%c", &y, &mo, &d, &h, &mi, &sec,
                         &ms, &tail) == 7 ||
             std::sscanf(str.c_str(), "%4u-%2u-%2uT%2u:%2u:%2uZ%c", &y, &mo, &d, &h, &mi, &sec,
                         &tail) == 6) {
  } else {
    return false;
  }
  if (y > 30000 || mo > 12 || d > 31 || h > 23 || mi > 59 || sec > 59 || ms > 999) return false;
  t = platform::SystemTime{static_cast<std::uint16_t>(y),
                           static_cast<std::uint16_t>(mo),
                           0,
                           static_cast<std::uint16_t>(d),
                           static_cast<std::uint16_t>(h),
                           static_cast<std::uint16_t>(mi),
                           static_cast<std::uint16_t>(sec),
                           static_cast<std::uint16_t>(ms)};
  if (d > static_cast<unsigned>(platform::DaysInMonth(static_cast<int>(y), static_cast<int>(mo)))) {
    return false;
  }
  return platform::SystemTimeToFileTime(t, out);
}

}  // namespace kvora::exporting::survey
