// The files a user brings to post-processing: a base station's RINEX observation file (2.11 or
// 3.x, as CORS networks publish them, perhaps gzip- or Unix-compressed) and navigation files
// (broadcast RINEX, SP3 orbits, RINEX clocks). Each is expanded into the working folder and read
// for what the checks need: its kind, its header, and the span of time it covers.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace kvora::exporting::ppk {

/// Seconds since the GPS epoch (1980-01-06 00:00:00 GPS time).
using GpsSeconds = double;

/// A GPS-time calendar date (two-digit years of RINEX 2 taken as 1980-2079); false when a field
/// is out of range.
bool GpsFromCivil(int year, int month, int day, int hour, int minute, double second,
                  GpsSeconds& out);

/// "2024-05-15 12:00:00 GPS".
std::string GpsText(GpsSeconds t);
/// "2024-05-15 12:00:00 to 12:30:00 GPS" (the second date only when it differs).
std::string SpanText(GpsSeconds first, GpsSeconds last);

/// Copies `from` to `to`, expanding gzip (zlib) and Unix compress (`gzip -dc`). False with one
/// sentence when the file cannot be read or expanded, or is compressed in a way not taken here
/// (Hatanaka, bzip2, zip: the sentence names the tool that expands it).
bool Expand(const std::string& from, const std::string& to, std::string& error);

struct ObservationFile {
  double version = 0;  ///< 2.11, 3.04, ...
  std::string marker;
  std::string receiver;  ///< REC # / TYPE / VERS, the type
  std::string program;   ///< PGM / RUN BY / DATE, the program that wrote it
  std::optional<std::array<double, 3>> approxPosition;  ///< ECEF, metres; none when zeros
  double antennaHeightM = 0;                            ///< ANTENNA: DELTA H/E/N, H
  double intervalS = 0;  ///< INTERVAL, else the most common step between epochs
  bool hasGps = false;   ///< GPS code among the observation types
  GpsSeconds first = 0, last = 0;
  std::size_t epochs = 0;
};

/// Reads an expanded observation file. False with one sentence when it is not one (named as
/// `shownName`), or holds no epoch.
bool ReadObservationFile(const std::string& path, const std::string& shownName,
                         ObservationFile& out, std::string& error);

enum class NavKind { kBroadcast, kSp3, kClock };
/// "broadcast navigation file", "SP3 orbit file", "clock file".
const char* NavKindName(NavKind kind) noexcept;

struct NavFile {
  NavKind kind = NavKind::kBroadcast;
  /// What the file lets a post-processor compute: broadcast ephemerides two hours either side
  /// of their reference times, precise products between their first and last epochs.
  GpsSeconds from = 0, to = 0;
  std::size_t records = 0;  ///< GPS ephemerides, SP3 epochs or clock records
};

/// Reads an expanded navigation file. False with one sentence when it is none of the three
/// kinds or holds nothing for GPS.
bool ReadNavFile(const std::string& path, const std::string& shownName, NavFile& out,
                 std::string& error);

}  // namespace kvora::exporting::ppk
