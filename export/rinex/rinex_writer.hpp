// RINEX observation files, versions 2.11 and 3.04, GPS only, four observations a satellite:
// C1 L1 D1 S1 (3.04: C1C L1C D1C S1C), code before phase.
#pragma once

#include <array>
#include <map>
#include <string>
#include <string_view>

#include "export/rinex/observations.hpp"

namespace kvora::exporting::rinex {

enum class Version : std::uint8_t { k211, k304 };

struct WriteOptions {
  Version version = Version::k211;
  std::string marker;      ///< MARKER NAME; "UNKNOWN" when empty
  std::string program;     ///< PGM field
  std::string runDate;     ///< "yyyymmdd hhmmss UTC" of the file's making
  double interval = 1.0;   ///< INTERVAL, seconds
  std::string sourceName;  ///< named in a comment
};

/// Where the text goes, piece by piece: false when a piece could not be written.
class TextOut {
 public:
  virtual ~TextOut() = default;
  virtual bool Write(std::string_view text) = 0;
};

/// What the header counts of the epochs that follow it: the observations of each satellite
/// that fit their fields (C1 L1 D1 S1). A reading of the file with these as the sink comes
/// before the one that writes.
class HeaderCounts final : public ObservationSink {
 public:
  void OnEvent(const SiteEvent&, const GpsTime&) override {}
  void OnEpoch(const ObsEpoch& epoch) override;
  const std::map<int, std::array<int, 4>>& BySatellite() const { return counts_; }
  const std::optional<GpsTime>& First() const { return first_; }
  const std::optional<GpsTime>& Last() const { return last_; }

 private:
  std::map<int, std::array<int, 4>> counts_;
  std::optional<GpsTime> first_, last_;
};

/// Writes an observation file as it is made: the header, then each event and epoch as Form hands
/// it on, formatted into one reused buffer that goes to `out` whenever it fills.
class ObservationWriter final : public ObservationSink {
 public:
  ObservationWriter(TextOut& out, Version version);
  /// `c` as Decide and a counting Form left it (the first and last epoch in its summary).
  void Header(const Conversion& c, const HeaderCounts& counts, const WriteOptions& options);
  void OnEvent(const SiteEvent& event, const GpsTime& at) override;
  void OnEpoch(const ObsEpoch& epoch) override;
  /// Writes what is left in the buffer; false when any piece could not be written.
  bool Finish();
  /// An event at `at`, or with a blank time when it is null (a file of no epoch).
  void Event(const SiteEvent& event, const GpsTime* at);

 private:
  void Flush();

  TextOut& out_;
  Version version_;
  std::string buffer_;
  bool ok_ = true;
};

/// The whole observation file of a conversion that holds its epochs (Convert).
std::string WriteObservationFile(const Conversion& c, const WriteOptions& options);

/// The REC # / TYPE / VERS fields: type and version as written (for the summary).
std::string ReceiverType(const Conversion& c);
std::string ReceiverVersion(const Conversion& c);

/// Calendar fields of a GPS time rounded to 1e-7 s: year, month, day, hour, minute, and the
/// seconds in units of 1e-7.
struct Calendar {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0;
  std::int64_t secondsE7 = 0;
};
Calendar CalendarOf(const GpsTime& t) noexcept;

}  // namespace kvora::exporting::rinex
