// The host's side of the live view: the control's events and the host's calls as they happen,
// gathered into the session document, and handed over as a snapshot with the stream events
// that led to it. Lives on the host's thread; nothing here is shared.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "document/snapshot.hpp"
#include "host/control_calls.hpp"
#include "host/events.hpp"
#include "host/fix_report.hpp"

namespace kvora::live {

/// Samples per frozen chunk of the series.
inline constexpr std::size_t kChunkSamples = 1024;
/// Samples per shared piece of the chunk being filled.
inline constexpr std::size_t kPieceSamples = 64;
/// Frozen chunks kept whole, the newest: at one sample a second, the last hour and more. Older
/// ones are thinned to what a drawing of them shows (Decimated), so the document of a day's
/// session stays a few hundred kilobytes.
inline constexpr std::size_t kWholeChunks = 4;

class LiveState {
 public:
  /// `coordType`: what the control's Sirf event carries (0 X, Y, Z; else latitude, longitude).
  LiveState(std::int32_t coordType, bool echo);

  /// An event from the control's sink. Called inside a tick: it only notes what it needs.
  /// `session`: the session's reading of the events, already updated with `e`, used in place
  /// of this one's own (the same reading, made once).
  void OnEvent(const host::HostEvent& e, double nowS, const host::FixTracker* session = nullptr);
  /// A call the host made and the control accepted.
  void OnCall(const host::ControlCall& call, double nowS);
  /// An alert of the session began or (empty sentence) ended; the simulated one marks the
  /// session as not real.
  void OnAlert(const std::string& key, const std::string& sentence, double nowS);

  /// Between ticks: whether there is anything new to hand over (or the status should be sent
  /// again because the fix has aged by a second); fills the snapshot and its stream events.
  bool TakeUpdate(double nowS, Snapshot& snapshot, std::vector<StreamEvent>& events);

  /// The open feature's counter, if one is open.
  std::optional<int> OpenFeature() const;
  /// The latest feature's counter, if any.
  std::optional<int> LatestFeature() const;
  bool Recording() const { return status_.recording; }
  /// A counter no feature of this session has used.
  int NextCounter() const { return maxCounter_ + 1; }

 private:
  void Changed(std::string name, std::function<std::string()> write);
  Feature* FindFeature(int counter);

  std::int32_t coordType_;
  host::FormatContext context_;  ///< for the tracker: the coordinates and datum as called
  host::FixTracker tracker_;
  SessionInfo session_;
  Status status_;
  std::optional<double> fixAtS_;  ///< the host's clock when the latest fix arrived
  std::vector<std::pair<std::string, std::string>> alerts_;
  std::optional<double> depthAtS_;  ///< the host's clock when the shown depth was sounded
  bool depthAgeKnown_ = false;      ///< the events carry the depth's age
  std::vector<Satellite> sky_;
  std::vector<std::shared_ptr<const SampleChunk>> frozen_;
  SampleChunk tail_;                                        ///< the chunk being filled
  std::vector<std::shared_ptr<const SampleChunk>> pieces_;  ///< of tail_, kPieceSamples each
  std::optional<double> thinnedUntil_;
  std::vector<Feature> features_;
  std::u16string lastSignals_;
  int maxCounter_ = 0;

  std::vector<StreamEvent> pending_;
  bool skyChanged_ = false, featuresChanged_ = false, sessionChanged_ = true;
  bool statusChanged_ = true;
  double lastStatusS_ = -1e9;
};

/// UTC of a SiRF fix as Unix seconds: the week and time of week (hundredths) sent, its 1024-week
/// period chosen as the clock setting does, less the leap seconds.
double SirfUtc(std::int32_t week, std::int32_t towHundredths);
/// UTC of a Garmin fix: days since 1989-12-31 x 100, time of week in hundredths, leap seconds
/// x 100, as the Garmin event carries them.
double GarminUtc(std::int32_t days100, std::int32_t towHundredths, std::int32_t leap100);

}  // namespace kvora::live
