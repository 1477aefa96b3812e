// RINEX observation files, versions 2.11 and 3.04, GPS only, four observations a satellite:
// C1 L1 D1 S1 (3.04: C1C L1C D1C S1C), code before phase.
#pragma once

#include <string>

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

/// The whole observation file.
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
