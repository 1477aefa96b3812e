// RINEX observation files, versions 2.11 and 3.04, GPS only, four observations a satellite:
// C1 L1 D1 S1 (3.04: C1C L1C D1C S1C), code before phase.
#pragma once

#include <string>

#include "export/rinex/observations.hpp"

namespace kvora::exporting::rinex {

enum class Version : std::uint8_t { k211, k304 };

struct WriteOptions {
  Version version = Version::k211;
  std::string marker;         ///< MARKER NAME; "UNKNOWN" when empty
  std::string observer;       ///< OBSERVER; "UNKNOWN" when empty
  std::string agency;         ///< AGENCY; "UNKNOWN" when empty
  std::string antennaNumber;  ///< ANT #; "UNKNOWN" when empty
  std::string antennaType;    ///< ANT TYPE in IGS notation (20 columns); "UNKNOWN" when empty
  std::string program;        ///< PGM field
  std::string runDate;        ///< "yyyymmdd hhmmss UTC" of the file's making
  double interval = 1.0;      ///< INTERVAL, seconds
  std::string sourceName;     ///< named in a comment
};

/// An antenna type in IGS notation: up to 16 characters of type, then the radome in columns
/// 17-20 ("TRM41249.00     NONE"); a type given alone gets the radome NONE. False with one
/// sentence when it is no such name (lower case, too long, characters outside printable ASCII).
bool IgsAntennaType(const std::string& text, std::string& out, std::string& error);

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
