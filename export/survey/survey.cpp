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
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

#include "bytes/byte_order.hpp"
#include "export/files/input_files.hpp"
#include "export/files/mapped_input.hpp"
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

// Records waiting to be handed on, at most (a file of actions and no fixes), unless all are
// to be held.
constexpr std::size_t kMaxWaiting = std::size_t{1} << 16;
constexpr std::size_t kAll = static_cast<std::size_t>(-1);

bool SirfHasPosition(const rec::SirfNavigation& n) { return n.x != 0 || n.y != 0 || n.z != 0; }

bool GarminHasPosition(const rec::GarminPvt& v) {
  // Fix types 0 and 1 carry no position.
  const bool finite = std::isfinite(v.latitude) && std::isfinite(v.longitude) &&
                      std::isfinite(v.altitude) && std::isfinite(v.timeOfWeek);
  return v.fixType >= 2 && finite && std::fabs(v.latitude) <= 1.6 &&
         std::fabs(v.longitude) <= 3.2 && v.timeOfWeek >= 0 && v.timeOfWeek <= 7 * 86400.0;
}

// Gives the mapping's pages back behind the reading, once a mebibyte.
class GivingBack {
 public:
  explicit GivingBack(files::MappedInput* input) : input_(input) {}
  void Passed(std::size_t offset) {
    if (input_ == nullptr || offset < next_) return;
    input_->Passed(offset);
    next_ = offset + (std::size_t{1} << 20);
  }

 private:
  files::MappedInput* input_;
  std::size_t next_ = 0;
};

// The fixes and problems a reading would give, counted only: how a header's file is told.
class Counter final : public rec::RecordVisitor {
 public:
  explicit Counter(files::MappedInput* input) : back_(input) {}
  void OnRecord(const rec::Record& r) override {
    back_.Passed(r.offset);
    if (r.kind == rec::RecordKind::kSirf && r.sirf.checksumOk && r.sirf.hasNavigation) {
      fixes += SirfHasPosition(r.sirf.navigation) ? 1 : 0;
    } else if (r.kind == rec::RecordKind::kGarmin && r.garmin.checksumOk &&
               !r.garmin.hasMeasurement && r.garmin.hasPvt) {
      fixes += GarminHasPosition(r.garmin.pvt) ? 1 : 0;
    }
  }
  void OnProblem(const rec::Problem& p) override {
    back_.Passed(p.offset);
    ++problems;
  }
  void OnPassing(std::size_t offset) override { back_.Passed(offset); }
  std::size_t fixes = 0, problems = 0;

 private:
  GivingBack back_;
};

// Gives the records their meaning and hands them on in file order. A fix is held until the
// next one (a visible list after it adds to it); a SiRF fix with no message 7 yet seen waits for
// one, since a block's fixes come before its message 7; features wait for those started before
// them.
class Streamer final : public rec::RecordVisitor {
 public:
  Streamer(SurveySink& sink, InputKind kind, std::size_t fileBytes, platform::FileTime notBefore,
           const ReadOptions& options, files::MappedInput* input)
      : sink_(sink),
        notBefore_(notBefore),
        kept_(options.keptProblems),
        lookAhead_(options.lookAheadFixes),
        back_(input) {
    t_.survey.kind = kind;
    t_.survey.fileBytes = fileBytes;
    dropHeaderComplaint_ = kind == InputKind::kCapture;
  }

  void OnRecord(const rec::Record& r) override {
    back_.Passed(r.offset);
    Survey& s = t_.survey;
    ++s.records;
    switch (r.kind) {
      case rec::RecordKind::kHeader:
        if (!s.hasHeader) {
          s.hasHeader = true;
          s.intervalS = r.header.interval;
          s.headerAntennaHeightM = r.header.altAnt10 / 10.0 / 100.0;
          s.continuous = r.header.gravCont != 0;
          sink_.OnHeader(s);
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
    Flush();
  }

  void OnProblem(const rec::Problem& p) override {
    back_.Passed(p.offset);
    // A capture has no header: the reader's complaint of it, always its first, is dropped.
    const bool first = dropHeaderComplaint_;
    dropHeaderComplaint_ = false;
    if (first && p.offset == 0 && p.skipped == 0) return;
    ++t_.problems;
    if (t_.survey.problems.size() < kept_) {
      t_.survey.problems.push_back(Problem{p.offset, p.skipped, std::string(p.text)});
    }
    t_.survey.skippedBytes += p.skipped;
  }

  void OnPassing(std::size_t offset) override { back_.Passed(offset); }

  void Finish() {
    for (auto& [counter, index] : open_) {
      Feature& f = Held(index);
      f.endOffset = t_.survey.fileBytes;
      f.fixCount = t_.fixes - f.firstFix;
      Note(f.startOffset,
           Sentence("feature %u \"%s\" is never ended: it runs to the end of the file", counter,
                    f.name.c_str()));
      Ended(index);
    }
    open_.clear();
    finished_ = true;
    Flush();
    sink_.OnEnd(t_);
  }

 private:
  struct Event {
    enum class Kind : std::uint8_t { kFix, kAction, kStart, kFeature, kAttribute } kind;
    Fix fix;
    Action action;
    Attribute attribute;
    std::size_t index = 0;  // of the fix, or of the feature
    std::size_t firstFix = 0;
  };

  void Note(std::size_t offset, std::string text) {
    ++t_.notes;
    if (t_.survey.notes.size() < kept_) {
      t_.survey.notes.push_back(Problem{offset, 0, std::move(text)});
    }
  }

  // Not yet handed on: a fix waits for a message 7 while none has come.
  bool Waiting(const Fix& fix) const {
    return !extendedWeek_ && fix.family == Family::kSirf && fix.weekSource == WeekSource::kMessage;
  }

  void Flush() {
    while (!events_.empty()) {
      Event& e = events_.front();
      const bool crowded = lookAhead_ != kAll && events_.size() > kMaxWaiting;
      if (e.kind == Event::Kind::kFix && !finished_) {
        const bool latest = latest_ == &e.fix;
        // Beyond the look-ahead a fix goes dated by the rollover rule: a message 7 that comes
        // later (a receiver that starts sending it late in a long file) no longer redates it.
        const bool overdue = queuedFixes_ > lookAhead_;
        if ((latest && !crowded) || (Waiting(e.fix) && !overdue && !crowded)) return;
      }
      if (e.kind == Event::Kind::kAction && !e.action.fix && t_.fixes == 0 && !finished_ &&
          !crowded) {
        return;  // its fix is the first to come
      }
      switch (e.kind) {
        case Event::Kind::kFix:
          if (latest_ == &e.fix) latest_ = nullptr;  // a visible list after it is then lost
          --queuedFixes_;
          undated_ = std::max(undated_, e.index + 1);
          sink_.OnFix(e.fix, e.index);
          break;
        case Event::Kind::kAction:
          sink_.OnAction(e.action);
          break;
        case Event::Kind::kStart:
          sink_.OnFeatureStart(Held(e.index), e.index);
          break;
        case Event::Kind::kFeature:
          sink_.OnFeature(held_.front(), e.index);
          held_.pop_front();
          ended_.pop_front();
          ++heldBase_;
          break;
        case Event::Kind::kAttribute:
          sink_.OnLateAttribute(e.attribute, e.index);
          break;
      }
      events_.pop_front();
    }
  }

  Feature& Held(std::size_t index) { return held_[index - heldBase_]; }

  // A feature is over: it and every later one already over go once those before them are.
  void Ended(std::size_t index) {
    ended_[index - heldBase_] = true;
    while (queued_ < heldBase_ + held_.size() && ended_[queued_ - heldBase_]) {
      Event e{Event::Kind::kFeature, {}, {}, {}, queued_, 0};
      events_.push_back(std::move(e));
      ++queued_;
    }
  }

  void OnFeature(const rec::Record& r) {
    const rec::FeatureFields& f = r.feature;
    const std::uint16_t counter = f.contador;
    if (f.start) {  // the long form; Acao 261 is stored short with a start's low byte
      if (auto it = open_.find(counter); it != open_.end()) {
        Feature& earlier = Held(it->second);
        earlier.endOffset = r.offset;
        earlier.fixCount = t_.fixes - earlier.firstFix;
        Note(r.offset, Sentence("feature %u starts again before its end: the earlier one "
                                "(\"%s\", offset %zu) ends here, unended",
                                counter, earlier.name.c_str(), earlier.startOffset));
        const std::size_t index = it->second;
        open_.erase(it);
        Ended(index);
      }
      Feature feature;
      feature.counter = counter;
      feature.name = rec::NameText(f.feicao);
      feature.startCode = f.acao;
      feature.antennaHeightM = f.altura / 100.0;
      feature.startOffset = r.offset;
      feature.firstFix = t_.fixes;
      const std::size_t index = t_.features++;
      open_[counter] = index;
      latest_feature_[counter] = index;
      held_.push_back(std::move(feature));
      ended_.push_back(false);
      Event e{Event::Kind::kStart, {}, {}, {}, index, t_.fixes};
      events_.push_back(std::move(e));
    } else if (rec::IsFeatureEnd(f.acao)) {
      auto it = open_.find(counter);
      if (it == open_.end()) {
        Note(r.offset, Sentence("an end (Acao %u) of feature %u, which was not started: skipped",
                                f.acao, counter));
        ++t_.survey.skippedRecords;
        return;
      }
      const std::size_t index = it->second;
      Feature& feature = Held(index);
      feature.endCode = f.acao;
      feature.endOffset = r.offset;
      feature.fixCount = t_.fixes - feature.firstFix;
      open_.erase(it);
      Ended(index);
    } else {
      Event e{Event::Kind::kAction, {}, {}, {}, 0, 0};
      e.action.code = f.acao;
      e.action.counter = counter;
      e.action.offset = r.offset;
      if (t_.fixes != 0) e.action.fix = t_.fixes - 1;
      ++t_.actions;
      events_.push_back(std::move(e));
    }
  }

  void OnAttribute(const rec::Record& r) {
    const std::uint16_t counter = r.attribute.contador;
    // The open feature of that counter, else the latest one (attributes typed in after the end).
    auto it = open_.find(counter);
    std::size_t index = 0;
    if (it != open_.end()) {
      index = it->second;
    } else if (auto latest = latest_feature_.find(counter); latest != latest_feature_.end()) {
      index = latest->second;
    } else {
      Note(r.offset, Sentence("attribute \"%s\" of feature %u, which was not started: skipped",
                              rec::NameText(r.attribute.atributo).c_str(), counter));
      ++t_.survey.skippedRecords;
      return;
    }
    Attribute a{rec::NameText(r.attribute.atributo), rec::NameText(r.attribute.valor), r.offset};
    if (index >= heldBase_) {
      Held(index).attributes.push_back(std::move(a));
    } else {
      Event e{Event::Kind::kAttribute, {}, {}, std::move(a), index, 0};
      events_.push_back(std::move(e));
    }
  }

  void SetFamily(Family f) {
    if (!t_.survey.family) t_.survey.family = f;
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
      ++t_.survey.unusedRecords;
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
    for (Event& e : events_) {
      if (e.kind == Event::Kind::kFix && e.index >= undated_) DateByExtendedWeek(e.fix);
    }
    undated_ = t_.fixes;
  }

  void DateByExtendedWeek(Fix& fix) {
    if (!extendedWeek_ || fix.family != Family::kSirf || fix.weekSource != WeekSource::kMessage) {
      return;
    }
    // The fix's 10-bit week is the clock's week or, across a week's end, the next one.
    for (const int whole : {*extendedWeek_, *extendedWeek_ + 1}) {
      if (whole % kRolloverWeeks != fix.week % kRolloverWeeks) continue;
      platform::SystemTime t{};
      gps::SetGpsTime(t, (whole - 1 - kRolloverWeeks) * gps::kHundredthsPerWeek);  // from week 1024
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
    if (!SirfHasPosition(n)) {
      ++t_.survey.fixesWithoutPosition;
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
    if (extendedWeek_) undated_ = t_.fixes;
  }

  // Visible list: the satellites' places in the sky at the latest fix.
  void OnVisibleList(std::span<const std::uint8_t> p) {
    if (latest_ == nullptr) return;
    Fix& fix = *latest_;
    std::vector<SatelliteInView>& view = fix.inView;
    const std::size_t count = std::min<std::size_t>(p[1], (p.size() - 2) / kVisibleEntryLength);
    for (std::size_t i = 0; i < count; ++i) {
      const std::uint8_t* e = p.data() + 2 + i * kVisibleEntryLength;
      const int id = e[0];
      auto it = std::find_if(view.begin(), view.end(),
                             [id](const SatelliteInView& v) { return v.id == id; });
      if (it == view.end()) {
        SatelliteInView v;
        v.id = id;
        v.used = Used(fix, id);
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
      ++t_.survey.unusedRecords;
    }
  }

  void OnGarminFix(const rec::Record& r) {
    const rec::GarminPvt& v = r.garmin.pvt;
    if (!GarminHasPosition(v)) {
      ++t_.survey.fixesWithoutPosition;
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
    if (t_.fixes == 0) {
      // The actions before the first fix have it as theirs.
      for (Event& e : events_) {
        if (e.kind == Event::Kind::kAction && !e.action.fix) e.action.fix = 0;
      }
    }
    Event e{Event::Kind::kFix, std::move(fix), {}, {}, t_.fixes++, 0};
    events_.push_back(std::move(e));
    latest_ = &events_.back().fix;
    ++queuedFixes_;
  }

  SurveySink& sink_;
  platform::FileTime notBefore_;
  std::size_t kept_;
  std::size_t lookAhead_;
  GivingBack back_;
  Totals t_;
  bool dropHeaderComplaint_ = false;
  bool finished_ = false;
  std::deque<Event> events_;  // in file order, not yet handed on
  Fix* latest_ = nullptr;     // the latest fix, while it is not handed on
  std::size_t queuedFixes_ = 0;
  std::deque<Feature> held_;  // features from heldBase_ on, not yet handed on
  std::deque<bool> ended_;    // of held_: over
  std::size_t heldBase_ = 0;
  std::size_t queued_ = 0;                               // features up to here are in events_
  std::map<std::uint16_t, std::size_t> open_;            // counter -> open feature
  std::map<std::uint16_t, std::size_t> latest_feature_;  // counter -> latest feature
  std::map<int, double> pending_;                        // satellite -> signal since the last fix
  std::optional<int> week_;                              // Garmin: of the latest packet 52
  std::optional<int> extendedWeek_;                      // SiRF: of the latest message 7
  std::size_t undated_ = 0;                              // SiRF: first fix waiting for a message 7
};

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
  gps::SetGpsTime(t, week * gps::kHundredthsPerWeek + std::trunc(timeOfWeekS * 100.0));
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

namespace {

// Builds the whole model of the fixes handed on.
class ModelSink final : public SurveySink {
 public:
  explicit ModelSink(Survey& s) : s_(s) {}
  void OnFix(const Fix& fix, std::size_t) override { s_.fixes.push_back(fix); }
  void OnFeature(const Feature& f, std::size_t) override { s_.features.push_back(f); }
  void OnLateAttribute(const Attribute& a, std::size_t feature) override {
    s_.features[feature].attributes.push_back(a);
  }
  void OnAction(const Action& a) override { s_.actions.push_back(a); }
  void OnEnd(const Totals& t) override {
    Survey whole = t.survey;
    whole.fixes = std::move(s_.fixes);
    whole.features = std::move(s_.features);
    whole.actions = std::move(s_.actions);
    s_ = std::move(whole);
  }

 private:
  Survey& s_;
};

rec::StreamFamily StreamFamilyOf(Family f) {
  return f == Family::kGarmin ? rec::StreamFamily::kGarmin : rec::StreamFamily::kSirf;
}

}  // namespace

void StreamSurvey(std::span<const std::uint8_t> file, const ReadOptions& options, SurveySink& sink,
                  files::MappedInput* input) {
  const platform::FileTime notBefore = options.notBefore ? *options.notBefore : DefaultNotBefore();
  InputKind kind = InputKind::kCapture;
  if (options.kind) {
    kind = *options.kind;
  } else if (StartsWithHeader(file)) {
    kind = InputKind::kSurveyDataFile;
  }
  const auto streamFamily = [&] {
    if (options.family) return StreamFamilyOf(*options.family);
    return rec::DetectStreamFamily(file);
  };
  if (kind == InputKind::kSurveyDataFile && !options.kind) {
    // A raw-stream file has the same header: its GPS bytes give more fixes read as a stream
    // (a survey data file's records, scrambled or with their filler byte, give fewer), or as
    // many with fewer problems (control records are no frames). Both readings only count.
    Counter asSurvey(input);
    rec::ReadSurveyDataFile(file, asSurvey);
    Counter asStream(input);
    rec::ReadRawStreamFile(file, streamFamily(), asStream);
    if (asStream.fixes > asSurvey.fixes ||
        (asStream.fixes == asSurvey.fixes && asStream.problems < asSurvey.problems)) {
      kind = InputKind::kRawStreamFile;
    }
  }
  Streamer streamer(sink, kind, file.size(), notBefore, options, input);
  if (kind == InputKind::kSurveyDataFile) {
    rec::ReadSurveyDataFile(file, streamer);
  } else {
    rec::ReadRawStreamFile(file, streamFamily(), streamer);
  }
  streamer.Finish();
  if (input != nullptr) input->GiveBack();
}

bool StreamSurveyFile(const std::string& path, const ReadOptions& options, SurveySink& sink,
                      std::string& error) {
  files::MappedInput input;
  if (!input.Open(path, files::RecordedInputRules(), error)) return false;
  StreamSurvey(input.Bytes(), options, sink, &input);
  return true;
}

void SummarySink::OnFix(const Fix& fix, std::size_t) {
  Summary& s = summary;
  if (s.fixes == 0) s.firstUtc = fix.utc;
  s.lastUtc = fix.utc;
  s.latSum += fix.latDeg;
  s.lonSum += fix.lonDeg;
  s.heightSum += fix.heightM;
  ++s.fixes;
}

void SummarySink::OnEnd(const Totals& totals) {
  summary.totals = totals;
  if (summary.fixes != 0) {
    summary.meanLatDeg = summary.latSum / static_cast<double>(summary.fixes);
    summary.meanLonDeg = summary.lonSum / static_cast<double>(summary.fixes);
  }
}

Survey ReadSurvey(std::span<const std::uint8_t> file, const ReadOptions& options) {
  ReadOptions all = options;
  all.keptProblems = kAll;
  all.lookAheadFixes = kAll;
  Survey s;
  ModelSink model(s);
  StreamSurvey(file, all, model);
  return s;
}

bool ReadSurveyFile(const std::string& path, const ReadOptions& options, Survey& out,
                    std::string& error) {
  files::MappedInput input;
  if (!input.Open(path, files::RecordedInputRules(), error)) return false;
  out = ReadSurvey(input.Bytes(), options);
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
