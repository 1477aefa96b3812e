// Gathering the session document from the control's events and the host's calls. Scales as
// the events carry them: degrees x 1000000, UTM in decimetres, dilution of precision x 10,
// depth in centimetres.
#include "live/live_state.hpp"

#include <algorithm>
#include <cmath>

#include "document/decimation.hpp"
#include "document/document.hpp"
#include "geodesy/geodesy.hpp"
#include "gps/gps_time.hpp"
#include "host/datums.hpp"
#include "host/observer.hpp"
#include "host/session_options.hpp"
#include "platform/kernel/calendar.hpp"

namespace kvora::live {
namespace {

/// 1601-01-01 to 1970-01-01 in file-time units (100 ns).
constexpr platform::FileTime kUnixEpochFileTime = 116444736000000000LL;

// Names go into 16-byte fields, as the file will hold them.
std::string Field(std::string s) {
  // The cut comes before the trim, so a blank that the cut leaves at the end goes too: a 20-byte
  // name with a space as its 16th byte comes out shorter than 16.
  if (s.size() > 16) s.resize(16);
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

}  // namespace

// Goes through calendar and file-time forms and then has the clock time worked out from the GPS
// one. NaN means the calendar step failed; OnEvent stores that as no time.
double SirfUtc(std::int32_t week, std::int32_t towHundredths) {
  platform::SystemTime st{};
  gps::SetGpsTime(st, week * gps::kHundredthsPerWeek + towHundredths);
  platform::FileTime ft = 0;
  if (!platform::SystemTimeToFileTime(st, ft)) return NAN;
  ft = gps::ClockTimeFromGps(ft, gps::EarliestPlausibleTime(), 0);
  // The subtraction is done in whole 100 ns ticks before the change to double, so the large epoch
  // offset costs no precision. A difference of 15,000,000 ticks gives 1.5 s.
  return static_cast<double>(ft - kUnixEpochFileTime) / 1e7;
}

// Only whole days count, rounded down. With days100 = 1050, towHundredths = 250 and leap100 = 1800
// the result is day zero + 864000 + 2.5 - 18 s. The leap seconds come off because GPS time runs
// ahead of UTC by them.
double GarminUtc(std::int32_t days100, std::int32_t towHundredths, std::int32_t leap100) {
  const double garminDayZeroUnixS =
      static_cast<double>(gps::GarminDayZero() - kUnixEpochFileTime) / 1e7;
  return garminDayZeroUnixS + std::floor(days100 / 100.0) * 86400.0 + towHundredths / 100.0 -
         leap100 / 100.0;
}

LiveState::LiveState(std::int32_t coordType, bool echo) : coordType_(coordType) {
  session_.echo = echo;
  context_.coordType = coordType;
}

// The text is written later, perhaps after this object has moved on, so each closure must own its
// data and not refer to members. Queue order is the order TakeUpdate hands out.
void LiveState::Changed(std::string name, std::function<std::string()> write) {
  pending_.push_back(StreamEvent{0, std::move(name), {}, std::move(write)});
}

// Searches from the newest back, so when a counter was used twice the later feature gets the
// attribute. Use the pointer before features_ grows again.
Feature* LiveState::FindFeature(int counter) {
  for (auto it = features_.rbegin(); it != features_.rend(); ++it) {
    if (it->counter == counter) return &*it;
  }
  return nullptr;
}

// A new start closes what is open, so the first hit is enough.
std::optional<int> LiveState::OpenFeature() const {
  for (const Feature& f : features_) {
    if (f.open) return f.counter;
  }
  return std::nullopt;
}

// Latest by place in the list, not by highest counter. It may have ended already, or have been
// added for an attribute alone.
std::optional<int> LiveState::LatestFeature() const {
  if (features_.empty()) return std::nullopt;
  return features_.back().counter;
}

// With a session tracker given, its fix and sky are both taken as new and tracker_ is not fed. A
// satellite report refreshes the sky and stops there; other reports update the status and add one
// sample, unless a gap comes while no time is known.
void LiveState::OnEvent(const host::HostEvent& e, double nowS, const host::FixTracker* session) {
  // Captured as a copy that can be moved (a capture of `e` itself would be const, and copied
  // again into the function).
  Changed("event", [event = e] { return host::EventText(event); });
  // What did not change is copied again: the same values.
  const host::FixTracker::Update u =
      session ? host::FixTracker::Update{true, true} : tracker_.OnEvent(e, context_);
  const host::FixTracker& tracker = session ? *session : tracker_;
  if (u.fix) {
    const host::FixReport& f = tracker.Fix();
    status_.mode = f.mode;
    status_.speedMps = f.speedMps;
    status_.trackDeg = f.trackDeg;
    status_.climbMps = f.climbMps;
    status_.motionFrom = f.speedMps ? std::string(host::SourceName(f.velocitySource)) : "";
  }
  if (u.fix || u.sky) {
    const host::Dops& d = tracker.Sky().dops;
    status_.hdop = d.hdop;
    status_.hdopFrom = d.hdop ? std::string(host::SourceName(d.hdopSource)) : "";
    status_.vdop = d.vdop;
    status_.geometryPdop = d.pdop;
  }
  const host::Report report = e.Classify();
  if (report == host::Report::kSatellites) {
    const std::u16string &ids = e.String("IDs"), &sint = e.String("Sint"), &az = e.String("Azim"),
                         &el = e.String("Elev");
    // The four strings run in parallel, one character per satellite. Taking the shortest length
    // keeps every index in range and drops satellites whose data is incomplete.
    const std::size_t n = std::min({ids.size(), sint.size(), az.size(), el.size()});
    sky_.clear();
    for (std::size_t i = 0; i < n; ++i) {
      Satellite s;
      s.id = ids[i];
      s.used = sint[i] == 1;
      // A 0 is sent as 1 so that no character is 0; below the horizon comes as two's complement.
      s.azimuthDeg = az[i] == 1 ? 0 : static_cast<std::int16_t>(az[i]);
      // For example 45 stays 45, 1 reads as 0, and 0xFFFB reads as -5, below the horizon.
      s.elevationDeg = el[i] == 1 ? 0 : static_cast<std::int16_t>(el[i]);
      // lastSignals_ is indexed by satellite id and holds strength plus one, so 43 means 42 dB-Hz
      // while 0 and 1 mean no signal. It comes from the last fix, as this report carries no
      // strengths of its own.
      if (s.id < static_cast<int>(lastSignals_.size()) && lastSignals_[s.id] > 1) {
        s.snrDbHz = lastSignals_[s.id] - 1;
      }
      sky_.push_back(s);
    }
    status_.inView = e.Int("NumSat");
    skyChanged_ = statusChanged_ = true;
    return;
  }

  const std::int32_t bits = e.StatusBits();
  const auto words = host::StatusWords(bits);
  std::string receiver;
  for (const std::string_view w : words)
    receiver += (receiver.empty() ? "" : ", ") + std::string(w);
  status_.receiver = receiver.empty() ? "receiver ok" : receiver;
  if (session_.echo) {
    status_.depthM = e.Int("Prof") / 100.0;
    // The age goes on growing between events (TakeUpdate); no depth yet is stale as well.
    depthAtS_ = e.depthAgeS ? std::optional<double>(nowS - *e.depthAgeS) : std::nullopt;
    // An event with neither an age nor the stale mark leaves the age unknown and the depth shown.
    // Stale without an age means there is no reading, so the depth just stored is taken back.
    depthAgeKnown_ = e.depthAgeS.has_value() || e.depthStale;
    if (depthAgeKnown_ && !e.depthAgeS) status_.depthM.reset();
  }
  statusChanged_ = true;

  Sample sample;
  sample.t = status_.t.value_or(0);
  if (report != host::Report::kFix) {
    status_.fix = report == host::Report::kNoData ? "no data" : "overdue";
    // A gap in the series: a row with no values, at the last time known plus the wait.
    if (!status_.t) return;
    // If the last fix had t = 1000 and arrived at nowS = 50, an event at 53 gives a row at 1003.
    // status_.t itself stays put, so repeated gaps are all measured from the same fix.
    sample.t = *status_.t + (nowS - fixAtS_.value_or(nowS));
    if (session_.echo) sample.depthM = status_.depthM;
  } else {
    status_.fix = "fix";
    fixAtS_ = nowS;
    const bool sirf = e.kind == host::EventKind::kSirf;
    const double t = sirf ? SirfUtc(e.Int("WN"), e.Int("TOW"))
                          : GarminUtc(e.Int("GrmnDays"), e.Int("GpsTow"), e.Int("LeapSec"));
    // An unusable time is stored as none, which also keeps later gap events from adding rows until
    // a fix brings a valid one.
    status_.t = std::isfinite(t) ? std::optional<double>(t) : std::nullopt;
    // Cleared for each fix because only one of the branches below fills them; otherwise old
    // coordinates would stay beside the new position.
    status_.x = status_.y = status_.z = std::nullopt;
    double lat = NAN, lon = NAN, h = NAN;
    if (!sirf) {
      lat = e.Int("Lat") / 1e6;
      lon = e.Int("Lon") / 1e6;
      h = e.Int("Alt") / 100.0;
    } else if (coordType_ == 0) {
      status_.x = e.Int("X");
      status_.y = e.Int("Y");
      status_.z = e.Int("Z");
      geodesy::EcefToGeodetic(e.Int("X"), e.Int("Y"), e.Int("Z"), lat, lon, h);
    } else {
      lat = e.Int("X") / 1e6;
      lon = e.Int("Y") / 1e6;
      h = e.Int("Z") / 1e6;
    }
    // Here the converted latitude and longitude serve only to find the UTM zone; the status shows
    // X, Y and Z instead.
    if (coordType_ == 0 && sirf) {
      status_.latDeg = status_.lonDeg = status_.heightM = std::nullopt;
    } else {
      status_.latDeg = lat;
      status_.lonDeg = lon;
      status_.heightM = h;
    }
    status_.zone = UtmZone(lat, lon);
    status_.utmNorthingM = e.Int("utm_N") / 10.0;
    status_.utmEastingM = e.Int("utm_E") / 10.0;
    status_.bytes = std::max<std::int64_t>(0, e.Int("TamArq"));
    lastSignals_ = e.String("SN");
    double sum = 0;
    int count = 0;
    for (const char16_t c : lastSignals_) {
      // Characters 1, 41 and 45 give strengths 40 and 44 from two satellites, so the mean below is
      // 42. The 1 is left out and does not pull it down.
      if (c > 1) {
        sum += c - 1;
        ++count;
      }
    }
    if (sirf) {
      status_.used = e.Int("NumSat");
      // Zero or less leaves the earlier value standing; 23 becomes 2.3.
      if (e.Int("PDOP") > 0) status_.pdop = e.Int("PDOP") / 10.0;
    } else {
      // Garmin sends no satellite list: the satellites with a signal stand for it.
      status_.used = count;
      status_.inView = count;
      sky_.clear();
      for (std::size_t k = 0; k < lastSignals_.size(); ++k) {
        if (lastSignals_[k] > 1) {
          sky_.push_back(Satellite{static_cast<int>(k), 0, 0, lastSignals_[k] - 1, true, false});
        }
      }
      skyChanged_ = true;
    }
    // The signals of this fix colour the satellites of the latest list.
    for (Satellite& s : sky_) {
      // The id is checked at both ends before it is used as an index. Satellites without a signal
      // in this fix are left as they were.
      if (s.id >= 0 && s.id < static_cast<int>(lastSignals_.size()) && lastSignals_[s.id] > 1) {
        s.snrDbHz = lastSignals_[s.id] - 1;
        skyChanged_ = true;
      }
    }
    sample.t = status_.t.value_or(nowS);
    sample.hasPosition = true;
    sample.eastingM = *status_.utmEastingM;
    sample.northingM = *status_.utmNorthingM;
    sample.pdop = sirf ? status_.pdop : std::nullopt;
    sample.used = status_.used;
    // Left unset when no satellite has a signal, which also avoids dividing by zero.
    if (count > 0) sample.meanSnrDbHz = sum / count;
    sample.depthM = status_.depthM;
  }
  tail_.push_back(sample);
  Changed("sample", [sample] { return SampleText(sample); });
  // Finished stretches of the tail become shared, unchanging pieces, so a snapshot copies only the
  // rows after them. No piece is cut when the chunk is full, since the whole tail is frozen just
  // below.
  if (tail_.size() % kPieceSamples == 0 && tail_.size() < kChunkSamples) {
    pieces_.push_back(
        std::make_shared<const SampleChunk>(tail_.end() - kPieceSamples, tail_.end()));
  }
  if (tail_.size() >= kChunkSamples) {
    frozen_.push_back(std::make_shared<const SampleChunk>(std::move(tail_)));
    tail_ = SampleChunk();
    // Must go together with the tail: TakeUpdate skips pieces_.size() * kPieceSamples rows, and
    // leftover pieces would put that start past the end of the new tail.
    pieces_.clear();
    if (frozen_.size() > kWholeChunks) {
      // Snapshots handed over keep the whole chunk as long as they live.
      const std::size_t k = frozen_.size() - 1 - kWholeChunks;
      // The last row kept from the chunk before, or null for the first chunk, so that thinning can
      // take account of what precedes the first row.
      const Sample* before = k > 0 && !frozen_[k - 1]->empty() ? &frozen_[k - 1]->back() : nullptr;
      frozen_[k] = std::make_shared<const SampleChunk>(Decimated(*frozen_[k], kDrawnGapS, before));
      thinnedUntil_ = frozen_[k]->back().t;
      // A page that keeps the samples it was sent puts these in place of the chunk's; the text
      // is written only if a client reads it.
      const double until = std::round(*thinnedUntil_ * 1000.0) / 1000.0;
      Changed("thinned", [until, kept = frozen_[k]] {
        std::string text = Json{{"thinnedUntil", until}, {"replaces", kChunkSamples}}.dump();
        // Takes off the closing brace so that the samples array can be added to the same object;
        // the brace returns at the end. This spares building a Json value for every sample.
        text.pop_back();
        text += ",\"samples\":[";
        for (const Sample& s : *kept) {
          if (text.back() != '[') text += ',';
          text += SampleText(s);
        }
        text += "]}";
        return text;
      });
    }
  }
}

// The coordinate context is brought up to date first, since tracker_ reads later events by it.
// Feature times come from the last fix, or are 0 when none has given a time.
void LiveState::OnCall(const host::ControlCall& call, double nowS) {
  host::FollowCoordinates(call, context_);
  (void)nowS;
  using host::CallKind;
  const double t = status_.t.value_or(0);
  switch (call.kind) {
    case CallKind::kInicia:
      session_.receiver = call.sensorType == 2 ? "Garmin" : "SiRF";
      // Starting the receiver puts the coordinates back to X, Y, Z, so a coordinate type set
      // before this call no longer holds.
      coordType_ = 0;
      sessionChanged_ = true;
      break;
    case CallKind::kCoordType:
      if (call.coordType) coordType_ = *call.coordType;
      break;
    case CallKind::kDatum: {
      if (!call.datum) break;
      const host::DatumArguments& d = *call.datum;
      const bool none = d.dx == 0 && d.dy == 0 && d.dz == 0;
      const std::vector<std::string>& a = call.args;
      session_.datum = none ? "WGS 84"
                            : "shifted: " + a[0] + ", " + a[1] + ", " + a[2] + " cm; a " + a[3] +
                                  " m, 1/f " + a[4] + " x 1e-6";
      // The lookup runs for zero shifts too, and a name found replaces either text above.
      if (const host::NamedDatum* named = host::FindDatum(host::BuiltInDatums(), d)) {
        session_.datum = named->name;
      }
      sessionChanged_ = true;
      break;
    }
    case CallKind::kIniciaEcho:
      session_.echo = true;
      sessionChanged_ = true;
      break;
    case CallKind::kIniciaArq:
      if (call.args.empty()) break;
      status_.recording = true;
      status_.file = call.path;
      status_.bytes = 0;
      // An interval of 0 keeps the one in force, and one that is not accepted becomes 1.
      // TakeUpdate derives its limit for a lost fix from this value.
      if (call.interval != 0) {
        session_.recordIntervalS = host::IsAcceptedInterval(call.interval) ? call.interval : 1;
      }
      statusChanged_ = sessionChanged_ = true;
      break;
    case CallKind::kTerminaArq:
    case CallKind::kTermina:
      status_.recording = false;
      for (Feature& f : features_) {
        if (f.open) {
          f.open = false;
          f.end = t;
          featuresChanged_ = true;
        }
      }
      status_.featureCounter = std::nullopt;
      status_.featureName.clear();
      statusChanged_ = true;
      break;
    case CallKind::kGravaFeicao: {
      if (!call.action) break;
      // Only the low 16 bits count: 65537 becomes 1 and -1 becomes 65535. Attributes mask in the
      // same way, or they would not find their feature.
      const int counter = call.counter.value_or(0) & 0xFFFF;
      maxCounter_ = std::max(maxCounter_, counter);
      if (call.FeatureStart()) {
        // Whatever is still open ends where the new feature begins, which keeps at most one open.
        for (Feature& f : features_) {
          if (f.open) {
            f.open = false;
            f.end = t;
          }
        }
        Feature f;
        f.counter = counter;
        f.name = Field(call.name);
        f.start = t;
        f.open = true;
        // Easting and northing are set together by a fix, so testing one is enough. Before the
        // first fix the feature has no position.
        if (status_.utmEastingM) {
          f.eastingM = status_.utmEastingM;
          f.northingM = status_.utmNorthingM;
        }
        features_.push_back(std::move(f));
        status_.featureCounter = counter;
        // Read from the stored feature, because f has been moved from.
        status_.featureName = features_.back().name;
      } else if (call.FeatureEnd()) {
        // Ends whatever is open, whichever counter the call carries.
        for (Feature& f : features_) {
          if (f.open) {
            f.open = false;
            f.end = t;
          }
        }
        status_.featureCounter = std::nullopt;
        status_.featureName.clear();
      }
      featuresChanged_ = statusChanged_ = true;
      break;
    }
    case CallKind::kGravaAtrib: {
      if (call.args.size() != 3) break;
      const int counter = call.counter.value_or(0) & 0xFFFF;
      Feature* f = FindFeature(counter);
      if (f == nullptr) {
        // An attribute of a feature this session did not see start: listed all the same.
        Feature orphan;
        orphan.counter = counter;
        orphan.start = t;
        features_.push_back(std::move(orphan));
        // Taken after the insertion, which may move the elements.
        f = &features_.back();
        maxCounter_ = std::max(maxCounter_, counter);
      }
      // A repeated attribute name is added again, not replaced.
      f->attributes.emplace_back(Field(call.name), Field(call.value));
      featuresChanged_ = true;
      break;
    }
    // Named one by one instead of under a default, so that a compiler can warn when a new kind is
    // not handled.
    case CallKind::kOther:
    case CallKind::kIniciaSerial:
    case CallKind::kIniciaArqEcho:
    case CallKind::kTerminaSerial:
      break;
  }
}

// Each key has at most one sentence. Repeating a key moves it to the end with its new text, and an
// empty sentence withdraws it. The simulated mark on the session stays even when its alert is
// withdrawn.
void LiveState::OnAlert(const std::string& key, const std::string& sentence, double nowS) {
  (void)nowS;
  std::erase_if(alerts_, [&](const auto& a) { return a.first == key; });
  if (!sentence.empty()) alerts_.emplace_back(key, sentence);
  status_.alerts.clear();
  for (const auto& a : alerts_) status_.alerts.push_back(a.second);
  statusChanged_ = true;
  if (key == host::kAlertSimulated && !sentence.empty()) {
    session_.simulated = true;
    sessionChanged_ = true;
  }
}

// Returns false with both outputs untouched when nothing changed and the last status is under a
// second old. Otherwise it hands over the queued events, clears the change marks and fills the
// snapshot.
bool LiveState::TakeUpdate(double nowS, Snapshot& snapshot, std::vector<StreamEvent>& events) {
  const std::optional<double> age = fixAtS_ ? std::optional<double>(nowS - *fixAtS_) : std::nullopt;
  if (age) {
    status_.fixAgeS = *age;
    // An interval of 1 s allows 5 s without a fix, and 10 s allows 32 s. Only "fix" is replaced,
    // so "no data" and "overdue" stand. No change mark is set; the one-second tick sends it at the
    // latest.
    if (status_.fix == "fix" && *age > 3.0 * session_.recordIntervalS + 2.0) status_.fix = "no fix";
  }
  if (depthAgeKnown_) {
    status_.depthAgeS = depthAtS_ ? std::optional<double>(nowS - *depthAtS_) : std::nullopt;
    status_.depthStale = !depthAtS_ || nowS - *depthAtS_ > host::kDepthStaleS;
  }
  const bool ageTick = nowS - lastStatusS_ >= 1.0;
  if (pending_.empty() && !skyChanged_ && !featuresChanged_ && !sessionChanged_ &&
      !statusChanged_ && !ageTick) {
    return false;
  }
  // Copies, written only if a client reads them.
  if (sessionChanged_) Changed("session", [s = session_] { return SessionJson(s).dump(); });
  if (skyChanged_) Changed("sky", [s = sky_] { return SkyText(s); });
  if (featuresChanged_) Changed("features", [f = features_] { return FeaturesJson(f).dump(); });
  // Queued on every update, even when only the ages moved, and after the other parts.
  Changed("status", [s = status_] { return StatusJson(s).dump(); });
  events = std::move(pending_);
  pending_.clear();
  lastStatusS_ = nowS;
  sessionChanged_ = skyChanged_ = featuresChanged_ = statusChanged_ = false;

  snapshot.session = session_;
  snapshot.status = status_;
  snapshot.sky = sky_;
  snapshot.frozen = frozen_;
  snapshot.pieces = pieces_;
  // Rows already in pieces are skipped, or they would appear twice. Were a piece 100 samples, a
  // tail of 250 would give two shared pieces and 50 copied rows.
  snapshot.tail.assign(tail_.begin() + static_cast<std::ptrdiff_t>(pieces_.size() * kPieceSamples),
                       tail_.end());
  snapshot.thinnedUntil = thinnedUntil_;
  snapshot.features = features_;
  return true;
}

}  // namespace kvora::live
