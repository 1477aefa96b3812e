// From a recording to GPS L1 C/A observations: reads a survey data file (plain or scrambled), a
// raw-stream file or a plain receiver capture, takes SiRF message 28 with the message 7 that
// closes its block, or Garmin packet 52, and gives epochs of code, phase, Doppler and signal
// strength in the units and sign conventions of the RINEX observation format, with the
// surveyor's features and attributes as site events.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "gps/gps_time.hpp"

namespace kvora::exporting::rinex {

using gps::kL1Hz;
using gps::kL1Wavelength;
using gps::kSecondsPerWeek;
using gps::kSpeedOfLight;

enum class Family : std::uint8_t { kSirf, kGarmin };
enum class ClockMode : std::uint8_t {
  kRaw,        ///< epochs on the receiver's clock, ranges with c times its bias
  kCorrected,  ///< the bias taken off epochs, ranges and phases; the drift off Doppler
};
enum class InputKind : std::uint8_t { kSurvey, kRawStream, kCapture };

/// GPS time: a full week count and seconds of that week.
struct GpsTime {
  std::int32_t week = 0;
  double tow = 0.0;
};
/// a - b in seconds.
double Difference(const GpsTime& a, const GpsTime& b) noexcept;
/// `t` moved by `seconds`, the seconds of week kept within [0, 604800).
GpsTime Shifted(const GpsTime& t, double seconds) noexcept;

struct Observation {
  int prn = 0;
  double code = 0.0;              ///< C1, metres
  std::optional<double> phase;    ///< L1, cycles, the sign of the range
  std::optional<double> doppler;  ///< D1, Hz, positive when the satellite approaches
  std::optional<double> snr;      ///< S1, dB-Hz
  bool lossOfLock = false;        ///< the phase may hold a cycle slip since the previous epoch
};

struct ObsEpoch {
  GpsTime time;                        ///< the epoch as written (receiver or corrected time)
  std::optional<double> clockOffsetS;  ///< receiver clock offset, written with raw epochs
  double biasS = 0.0;                  ///< receiver clock bias found at this epoch
  std::vector<Observation> obs;        ///< by increasing PRN
};

enum class EventKind : std::uint8_t {
  kOccupation,  ///< a feature starts: a new site occupation
  kMoving,      ///< a feature ends: the antenna starts moving
  kComment,     ///< an attribute, or another action
};

struct SiteEvent {
  EventKind kind = EventKind::kComment;
  std::size_t beforeEpoch = 0;  ///< index of the first epoch after the event
  std::string name;             ///< occupation: the feature's name (marker name)
  double antennaHeightM = 0.0;  ///< occupation: the feature's antenna height
  std::vector<std::string> comments;
};

struct ConvertOptions {
  ClockMode clock = ClockMode::kCorrected;
  std::optional<Family> family;  ///< raw streams and captures: detected when absent
  bool rawStream = false;        ///< read a file with a header record as a raw-stream file
  int interval = 0;              ///< keep only epochs on multiples of this many seconds
  /// Called now and then while the records are read: bytes done, bytes in all.
  std::function<void(std::size_t, std::size_t)> progress;
  /// Called now and then with an offset of the file before which the reading under way looks
  /// no more (a mapped input gives those pages back).
  std::function<void(std::size_t)> passed;
};

struct Summary {
  std::size_t epochs = 0;
  std::size_t satellites = 0;
  std::size_t gaps = 0;                ///< steps between epochs longer than 1.5 intervals
  std::size_t clockJumps = 0;          ///< receiver clock steps found
  std::size_t problems = 0;            ///< damaged spans the reader passed over
  std::size_t events = 0;              ///< site events formed
  std::optional<GpsTime> first, last;  ///< the first and last epoch
  std::map<std::string, std::size_t> droppedEpochs;        ///< by reason
  std::map<std::string, std::size_t> droppedMeasurements;  ///< by reason
};

struct Conversion {
  Family family = Family::kSirf;
  InputKind input = InputKind::kSurvey;
  ClockMode clock = ClockMode::kCorrected;
  int recordInterval = 0;       ///< seconds, from the header record (0: none)
  double antennaHeightM = 0.0;  ///< from the header record
  std::optional<std::array<double, 3>> approxPosition;  ///< ECEF, from the file's fixes
  bool halvesExchanged = false;                         ///< SiRF: the doubles' word order found
  int phaseSign = 0;              ///< Garmin: +1 or -1 as found; 0 when it could not be told
  std::vector<ObsEpoch> epochs;   ///< Convert only: Form hands them to its sink instead
  std::vector<SiteEvent> events;  ///< Convert only
  Summary summary;
  std::string error;  ///< not empty: nothing could be converted, and why
};

/// Receives what Form makes, in the order of the file: each event just before the first epoch
/// after it, the events after the last epoch at the end.
class ObservationSink {
 public:
  virtual ~ObservationSink() = default;
  /// `at`: the time of the epoch that follows, or of the last epoch for the events after it.
  virtual void OnEvent(const SiteEvent& event, const GpsTime& at) = 0;
  virtual void OnEpoch(const ObsEpoch& epoch) = 0;
};

/// The first reading of a file: what it is and what it shows as a whole (the family, the SiRF
/// word order, the Garmin phase sign, the header record, the approximate position, what the
/// reader passed over). `error` is set when nothing can be converted. Never reads outside `file`.
Conversion Decide(std::span<const std::uint8_t> file, const ConvertOptions& options);

/// Forms the epochs and events of a file that Decide read into `c` and hands them to `sink` as
/// they are made, keeping none: memory does not grow with the file. Adds to `c.summary`; sets
/// `c.error` when no epoch could be formed. `c` without an error from Decide only.
void Form(std::span<const std::uint8_t> file, const ConvertOptions& options, Conversion& c,
          ObservationSink& sink);

/// Decide and Form, the epochs and events kept in the conversion.
Conversion Convert(std::span<const std::uint8_t> file, const ConvertOptions& options);

/// The nominal step between epochs, seconds: the larger of the recording interval and the
/// decimation interval, 1 when neither is known.
double NominalInterval(const Conversion& c, const ConvertOptions& options) noexcept;

}  // namespace kvora::exporting::rinex
