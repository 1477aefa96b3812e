// The survey model of the office tools: what a survey data file, a raw-stream file or a receiver
// capture says about a survey, once. Fixes with their UTC time, WGS 84 position and quality, the
// satellites in view at each fix, features from start to end with their attributes, the other
// actions, and every problem met with its offset. Fields are read by the recording reader; the
// model adds the meaning (time, geodetic position, feature matching).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/kernel/calendar.hpp"

namespace kvora::exporting::files {
class MappedInput;
}

namespace kvora::exporting::survey {

enum class InputKind : std::uint8_t {
  kSurveyDataFile,  ///< header, raw-data records, features and attributes
  kRawStreamFile,   ///< header, then the GPS bytes as they came from the port
  kCapture,         ///< GPS bytes only, as a logger took them from the receiver
};
enum class Family : std::uint8_t { kSirf, kGarmin };

/// "survey data file", "raw-stream file", "receiver capture".
const char* InputKindName(InputKind kind) noexcept;
/// "SiRF", "Garmin".
const char* FamilyName(Family family) noexcept;

/// Where a fix's calendar date comes from.
enum class WeekSource : std::uint8_t {
  kMessage,   ///< the week in the fix's own message (SiRF message 2)
  kMessage7,  ///< SiRF message 2's week made whole by message 7's extended week
  kPacket52,  ///< a Garmin packet 51 whose day count names no week: the latest packet 52's
  kDays,      ///< the Garmin packet 51's own day count (the whole date, no rollover rule)
};

struct SatelliteInView {
  int id = 0;                       ///< PRN (SiRF) or satellite number (Garmin)
  std::optional<int> azimuthDeg;    ///< where the stream has a visible list
  std::optional<int> elevationDeg;  ///< likewise
  std::optional<double> cn0DbHz;    ///< signal: C/N0 mean of a message 28, or Garmin SNR
  bool used = false;                ///< listed among the satellites of the fix
  friend bool operator==(const SatelliteInView&, const SatelliteInView&) = default;
};

struct Fix {
  std::size_t offset = 0;  ///< of the record or frame in the file
  Family family = Family::kSirf;
  int week = 0;  ///< as the receiver counts it (weeks since 1999-08-22, 10 bits)
  WeekSource weekSource = WeekSource::kMessage;
  double timeOfWeekS = 0;         ///< GPS time of week, seconds
  platform::FileTime utc = 0;     ///< UTC: rollover resolved, leap seconds taken off
  int gpsUtcOffsetS = 0;          ///< the leap seconds taken off
  double latDeg = 0, lonDeg = 0;  ///< WGS 84
  double heightM = 0;             ///< above the WGS 84 ellipsoid
  double x = 0, y = 0, z = 0;     ///< WGS 84 ECEF, metres
  int satellitesUsed = -1;        ///< -1: the stream does not say (Garmin)
  std::vector<int> usedIds;
  std::optional<double> hdop;                              ///< SiRF message 2
  std::optional<double> pdop;                              ///< where a stream carries it
  std::optional<double> horizontalErrorM, verticalErrorM;  ///< Garmin estimates
  int fixType = -1;                                        ///< Garmin: 0 none ... 5; -1 for SiRF
  std::vector<SatelliteInView> inView;
};

struct Attribute {
  std::string name;   ///< UTF-8, fill spaces dropped
  std::string value;  ///< UTF-8, fill spaces dropped
  std::size_t offset = 0;
};

/// A feature start (`Acao` 5, 9 or 17) up to the end with the same `Contador`.
struct Feature {
  std::uint16_t counter = 0;
  std::string name;  ///< UTF-8, fill spaces dropped
  int startCode = 0;
  int endCode = 0;            ///< 0: the feature was never ended
  double antennaHeightM = 0;  ///< `Altura`, kept in centimetres as the host gives it
  std::size_t startOffset = 0, endOffset = 0;  ///< endOffset: the file's end when not ended
  std::size_t firstFix = 0, fixCount = 0;      ///< fixes recorded between start and end
  std::vector<Attribute> attributes;
};

/// A feature record of any action other than a start or an end.
struct Action {
  int code = 0;
  std::uint16_t counter = 0;
  std::size_t offset = 0;
  /// The latest fix before the record, else the first after it; none in a file without fixes.
  std::optional<std::size_t> fix;
};

struct Problem {
  std::size_t offset = 0;
  std::size_t skipped = 0;  ///< bytes passed over
  std::string text;         ///< one sentence
};

struct Survey {
  InputKind kind = InputKind::kSurveyDataFile;
  std::optional<Family> family;  ///< of the fixes; none when the file holds none
  bool hasHeader = false;
  int intervalS = 0;                ///< header: recording interval
  double headerAntennaHeightM = 0;  ///< header: `AltAnt`, centimetres as the host gives it
  bool continuous = false;          ///< header: `GravCont`
  std::size_t fileBytes = 0;
  std::size_t records = 0;  ///< records or frames that checked out
  std::vector<Fix> fixes;
  std::vector<Feature> features;
  std::vector<Action> actions;
  /// Problems of the bytes: damage, and in streams the bytes between frames.
  std::vector<Problem> problems;
  std::size_t skippedBytes = 0;
  /// What the records mean that does not add up: an end or an attribute of a feature that was
  /// not started, a feature started twice or never ended.
  std::vector<Problem> notes;
  std::size_t skippedRecords = 0;        ///< ends and attributes with no feature
  std::size_t fixesWithoutPosition = 0;  ///< the receiver had no fix (all zero, fix type 0 or 1)
  std::size_t unusedRecords = 0;  ///< records that checked out but carry nothing for the model
};

inline constexpr std::size_t kMessage7LookAheadFixes = 1024;

struct ReadOptions {
  /// None: told from the bytes (a header, then records or GPS bytes; no header: a capture).
  std::optional<InputKind> kind;
  /// For raw-stream files and captures; none: told from the bytes.
  std::optional<Family> family;
  /// Receivers count weeks modulo 1024: a fix's time is the earliest one not before this.
  /// Default: the control's own rule, one year before the build date.
  std::optional<platform::FileTime> notBefore;
  /// Problems and notes kept, of each; the rest are only counted. ReadSurvey keeps them all.
  std::size_t keptProblems = 1000;
  /// SiRF fixes held at most for the message 7 that dates them (see StreamSurvey). ReadSurvey
  /// holds them all.
  std::size_t lookAheadFixes = kMessage7LookAheadFixes;
};

/// What a whole reading adds up to: the survey without its records (`survey.fixes`, `features`
/// and `actions` stay empty; `problems` and `notes` hold the first ReadOptions::keptProblems),
/// and how many there were.
struct Totals {
  Survey survey;
  std::size_t fixes = 0, features = 0, actions = 0, problems = 0, notes = 0;
};

/// Receives a reading as it goes, in memory that does not grow with the fixes. Every call is in
/// file order but for features, which come in the order they start.
class SurveySink {
 public:
  virtual ~SurveySink() = default;
  /// The fix numbered `index` (from 0), fully dated and with its satellites.
  virtual void OnFix(const Fix& fix, std::size_t index) = 0;
  /// The file's header record as it is read (it comes before any fix): the header's fields of
  /// `survey` are set, the rest not yet.
  virtual void OnHeader(const Survey& /*survey*/) {}
  /// A feature starts (in file order): the fields of its start record (counter, name, codes,
  /// height, offset); its fixes from `started.firstFix` on are the next to come.
  virtual void OnFeatureStart(const Feature& /*started*/, std::size_t /*index*/) {}
  /// A feature once it is ended (or at the file's end, unended), after every fix of its range
  /// (Feature::firstFix, fixCount); `index` counts the features from 0.
  virtual void OnFeature(const Feature&, std::size_t /*index*/) {}
  /// An attribute typed in after its feature was handed on.
  virtual void OnLateAttribute(const Attribute&, std::size_t /*featureIndex*/) {}
  /// An action, with its fix as Action::fix says.
  virtual void OnAction(const Action&) {}
  /// The end of the reading.
  virtual void OnEnd(const Totals&) {}
};

/// Hands every call on to `inner`: a sink that changes one thing overrides only that.
class ForwardingSink : public SurveySink {
 public:
  explicit ForwardingSink(SurveySink& inner) : inner_(inner) {}
  void OnFix(const Fix& fix, std::size_t index) override { inner_.OnFix(fix, index); }
  void OnHeader(const Survey& survey) override { inner_.OnHeader(survey); }
  void OnFeatureStart(const Feature& started, std::size_t index) override {
    inner_.OnFeatureStart(started, index);
  }
  void OnFeature(const Feature& f, std::size_t index) override { inner_.OnFeature(f, index); }
  void OnLateAttribute(const Attribute& a, std::size_t featureIndex) override {
    inner_.OnLateAttribute(a, featureIndex);
  }
  void OnAction(const Action& a) override { inner_.OnAction(a); }
  void OnEnd(const Totals& t) override { inner_.OnEnd(t); }

 protected:
  SurveySink& inner_;
};

/// Reads the bytes of a file into `sink`, as ReadSurvey reads them. `input`, when it holds the
/// bytes, gets its pages back behind the reading. A file that may be a survey data file or a
/// raw-stream file is first read twice only to count (see ReadSurvey), then once into `sink`.
/// A SiRF block's fixes come before the message 7 that dates them: fixes wait for it while no
/// message 7 has come, at most ReadOptions::lookAheadFixes of them, the older ones then dated by
/// the rollover rule (which differs from ReadSurvey's only for a receiver that starts sending
/// message 7 late in a long file).
void StreamSurvey(std::span<const std::uint8_t> file, const ReadOptions& options, SurveySink& sink,
                  files::MappedInput* input = nullptr);

/// Opens `path` by RecordedInputRules (a regular file mapped, anything else read whole under the
/// rules' bound) and streams it. False with one sentence when it cannot be read or is refused.
bool StreamSurveyFile(const std::string& path, const ReadOptions& options, SurveySink& sink,
                      std::string& error);

/// What an output must know before its first fix is written: a first reading keeping only this.
struct Summary {
  Totals totals;
  std::size_t fixes = 0;
  platform::FileTime firstUtc = 0, lastUtc = 0;  ///< of the first and last fix in file order
  double meanLatDeg = 0, meanLonDeg = 0;         ///< the fixes' mean (sum, then divided)
  double latSum = 0, lonSum = 0, heightSum = 0;
};

/// A sink that sums up; consumers add what else they must know by deriving from it.
class SummarySink : public SurveySink {
 public:
  void OnFix(const Fix& fix, std::size_t index) override;
  void OnEnd(const Totals& totals) override;
  Summary summary;
};

/// The control's rule for the earliest date of a fix: one year before the build date.
platform::FileTime DefaultNotBefore() noexcept;

/// Reads the bytes of a file. Never fails: whatever does not check out becomes a problem.
Survey ReadSurvey(std::span<const std::uint8_t> file, const ReadOptions& options = {});

/// Reads a file from disk by RecordedInputRules. False with one sentence in `error` when it
/// cannot be read or is refused.
bool ReadSurveyFile(const std::string& path, const ReadOptions& options, Survey& out,
                    std::string& error);

/// "2026-12-20T19:03:43.250Z" (milliseconds when not zero: "2026-12-20T19:03:43Z").
std::string IsoUtc(platform::FileTime t);

/// Parses "YYYY-MM-DD" or an ISO 8601 UTC time as IsoUtc writes it. False when it is neither.
bool ParseIsoUtc(std::string_view text, platform::FileTime& out);

/// The GPS week as receivers count it (10 bits, since 1999-08-22) and a time of week to UTC,
/// with the control's rollover rule against `notBefore` and its leap-second table unless
/// `receiverOffsetS` is a plausible count sent by the receiver.
platform::FileTime GpsToUtc(int week, double timeOfWeekS, platform::FileTime notBefore,
                            int receiverOffsetS, int* offsetUsedS = nullptr) noexcept;

}  // namespace kvora::exporting::survey
