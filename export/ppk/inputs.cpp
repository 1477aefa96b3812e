// Reading the base and navigation files. RINEX 2.11 and 3.x after their format descriptions
// (IGS/RTCM RINEX 2.11 and 3.04): header labels in columns 61-80, epoch records of version 2
// followed by their satellites' lines, of version 3 introduced by '>'. SP3 epochs start with '*',
// clock records with "AS" or "AR". Lines are read one at a time: a day of 1 s observations is
// hundreds of megabytes.
#include "export/ppk/inputs.hpp"

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>

#include "export/ppk/process.hpp"
#include "platform/kernel/calendar.hpp"

namespace kvora::exporting::ppk {

namespace {

// 1980-01-06 in file time (100 ns since 1601-01-01).
constexpr platform::FileTime kGpsEpochFileTime = 119604384000000000LL;
// A broadcast ephemeris serves two hours either side of its reference time.
constexpr double kEphemerisReachS = 7200.0;
// Larger expanded files are refused: a day of 1 s multi-system observations is under 2 GB.
constexpr std::uint64_t kMaxExpandedBytes = std::uint64_t{8} << 30;

}  // namespace

// Turns a calendar time already in GPS time into seconds since 1980-01-06, applying no leap
// seconds. Two-digit years are widened first, so 24-05-15 12:00:00 becomes 2024 and gives 16201
// days and 43200 s, or 1399809600. Both readers below pass their scanned epochs through here and
// depend on two things: an impossible date returns false, and `out` is then left as it was.
bool GpsFromCivil(int y, int mo, int d, int h, int mi, double s, GpsSeconds& out) {
  if (y < 80 && y >= 0) y += 2000;  // two-digit years of version 2: 1980-2079
  if (y < 100 && y >= 80) y += 1900;
  // Seconds up to just under 61 pass, which leaves room for a second numbered 60. Writing the test
  // as a negated range also refuses NaN.
  if (!(s >= 0 && s < 61) || y < 1980 || y > 2200) return false;
  // The seconds field stays 0 here because `s` is added as a double at the end, which keeps its
  // fraction.
  platform::SystemTime st{static_cast<std::uint16_t>(y),
                          static_cast<std::uint16_t>(mo),
                          0,
                          static_cast<std::uint16_t>(d),
                          static_cast<std::uint16_t>(h),
                          static_cast<std::uint16_t>(mi),
                          0,
                          0};
  platform::FileTime ft = 0;
  // The casts above wrap a negative value, so the range tests must come before the conversion in
  // this chain: a wrapped field then never reaches SystemTimeToFileTime.
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h < 0 || h > 23 || mi < 0 || mi > 59 ||
      !platform::SystemTimeToFileTime(st, ft)) {
    return false;
  }
  // File time counts 100 ns units, hence the division by 1e7. Days before 1980-01-06 within that
  // year come out negative.
  out = static_cast<double>(ft - kGpsEpochFileTime) / 1e7 + s;
  return true;
}

namespace {

std::string Trim(std::string_view s) {
  const std::size_t a = s.find_first_not_of(' ');
  if (a == std::string_view::npos) return {};
  // The line end goes along with the trailing spaces, since std::getline leaves the carriage
  // return of a CRLF file in the line.
  const std::size_t b = s.find_last_not_of(" \r\n");
  return std::string(s.substr(a, b - a + 1));
}

// Cuts a fixed-width field by zero-based column and trims it. Lines are often shorter than the
// format's full width: a field beyond the end is empty and one across the end is clipped, so
// callers need no length check.
std::string Field(const std::string& line, std::size_t from, std::size_t count) {
  if (from >= line.size()) return {};
  return Trim(std::string_view(line).substr(from, count));
}

// Fortran writers use D for the exponent, so "1.5D+01" is rewritten to "1.5E+01" and gives 15.
// Empty text, overflow and infinities are refused, but text after the number is not. `out` is
// written even when the result is false: text that does not start with a number leaves 0 there.
bool Number(const std::string& text, double& out) {
  std::string t = text;
  std::replace(t.begin(), t.end(), 'D', 'E');
  std::replace(t.begin(), t.end(), 'd', 'e');
  const char* p = t.c_str();
  char* end = nullptr;
  errno = 0;
  out = std::strtod(p, &end);
  return end != p && errno == 0 && std::isfinite(out);
}

// Trimmed, so a label compares equal whether or not the line is padded to 80 columns.
std::string Label(const std::string& line) { return Field(line, 60, 20); }

// The header's first line tells what a RINEX file is; empty when the line is not RINEX's.
bool RinexFirstLine(const std::string& line, double& version, char& type, char& system) {
  if (Label(line) != "RINEX VERSION / TYPE" || !Number(Field(line, 0, 9), version)) return false;
  // Column 21 holds the file type and column 41 the satellite system; a line too short for them
  // yields a blank, which the callers treat as "not stated".
  type = line.size() > 20 ? line[20] : ' ';
  system = line.size() > 40 ? line[40] : ' ';
  return true;
}

// Tells the usual compressions apart from their first bytes.
enum class Packing { kPlain, kGzip, kCompress, kBzip2, kZip };

// Judges by content, not by the file's name. `n` is the number of bytes really read, so a file
// shorter than a signature falls through to kPlain.
Packing PackingOf(const unsigned char* b, std::size_t n) {
  if (n >= 2 && b[0] == 0x1F && b[1] == 0x8B) return Packing::kGzip;
  if (n >= 2 && b[0] == 0x1F && b[1] == 0x9D) return Packing::kCompress;
  if (n >= 3 && b[0] == 'B' && b[1] == 'Z' && b[2] == 'h') return Packing::kBzip2;
  if (n >= 4 && b[0] == 'P' && b[1] == 'K' && b[2] == 3 && b[3] == 4) return Packing::kZip;
  return Packing::kPlain;
}

// Expands in 64 KiB pieces, so memory use does not grow with the file. On failure a partly written
// `to` stays behind.
bool Gunzip(const std::string& from, const std::string& to, std::string& error) {
  gzFile in = gzopen(from.c_str(), "rb");
  if (in == nullptr) {
    error = "cannot read " + from;
    return false;
  }
  std::FILE* out = std::fopen(to.c_str(), "wb");
  if (out == nullptr) {
    gzclose(in);
    error = "cannot write " + to + ": " + std::strerror(errno);
    return false;
  }
  std::vector<char> buffer(1 << 16);
  std::uint64_t total = 0;
  bool ok = true;
  for (;;) {
    const int n = gzread(in, buffer.data(), static_cast<unsigned>(buffer.size()));
    if (n < 0) {
      int code = 0;
      // gzerror needs the open handle, so the message is built before gzclose below.
      error = from + " is damaged (gzip: " + gzerror(in, &code) + ")";
      ok = false;
      break;
    }
    if (n == 0) break;
    total += static_cast<std::uint64_t>(n);
    // The size is tested before the write, so the piece that crosses the limit is not written, and
    // a small archive that expands enormously cannot fill the disk.
    if (total > kMaxExpandedBytes || std::fwrite(buffer.data(), 1, static_cast<std::size_t>(n),
                                                 out) != static_cast<std::size_t>(n)) {
      error = total > kMaxExpandedBytes ? from + " expands to more than 8 GB"
                                        : "cannot write " + to + ": " + std::strerror(errno);
      ok = false;
      break;
    }
  }
  gzclose(in);
  // Buffered data may reach the disk only at fclose, so a full disk can first show here. fclose
  // stands first in the condition so that it runs after a failure too; `ok` then keeps the earlier
  // error from being replaced.
  if (std::fclose(out) != 0 && ok) {
    error = "cannot write " + to + ": " + std::strerror(errno);
    ok = false;
  }
  return ok;
}

}  // namespace

std::string GpsText(GpsSeconds t) {
  // Floor rather than a plain cast, so a time before the epoch also rounds down to its own second.
  const double whole = std::floor(t);
  platform::SystemTime st{};
  const auto ft = kGpsEpochFileTime + static_cast<platform::FileTime>(whole) * 10'000'000;
  if (!platform::FileTimeToSystemTime(ft, st)) return "?";
  char b[48];
  std::snprintf(b, sizeof b, "%04d-%02d-%02d %02d:%02d:%02d GPS", st.year, st.month, st.day,
                st.hour, st.minute, st.second);
  return b;
}

// Relies on GpsText's fixed layout: 10 characters of date, 19 up to the seconds, then " GPS".
// Within one day the second date is dropped, as in "2024-05-15 12:00:05 to 13:00:00 GPS";
// otherwise both dates stay. The unit is written once, at the end.
std::string SpanText(GpsSeconds first, GpsSeconds last) {
  const std::string a = GpsText(first), b = GpsText(last);
  if (a.substr(0, 10) == b.substr(0, 10)) return a.substr(0, 19) + " to " + b.substr(11);
  return a.substr(0, 19) + " to " + b;
}

// Leaves a readable copy of `from` in `to` whichever packing it has; a plain file is copied too,
// so the caller can go on with `to` in either case. Bzip2 and zip are refused with the tool to
// use.
bool Expand(const std::string& from, const std::string& to, std::string& error) {
  std::ifstream probe(from, std::ios::binary);
  std::error_code ec;
  // Opening a directory as a stream can succeed on Linux, so it is asked about separately.
  if (!probe || std::filesystem::is_directory(from, ec)) {
    error = "cannot read " + from;
    return false;
  }
  unsigned char head[4] = {};
  probe.read(reinterpret_cast<char*>(head), sizeof head);
  const auto n = static_cast<std::size_t>(probe.gcount());
  probe.close();
  switch (PackingOf(head, n)) {
    case Packing::kGzip:
      return Gunzip(from, to, error);
    case Packing::kCompress: {
      // zlib does not read the LZW of compress(1); gzip does.
      std::string message;
      const ChildResult r =
          RunChild({"gzip", "-dc", "--", from}, to, [&](std::string_view t) { message.append(t); });
      if (r.notFound) {
        error = from +
                " is Unix-compressed (.Z) and gzip, which expands it, is not installed "
                "(Debian package gzip)";
        return false;
      }
      if (!r.started || r.exitStatus != 0) {
        error = from + " cannot be expanded: " + (r.started ? Trim(message) : r.error);
        return false;
      }
      return true;
    }
    case Packing::kBzip2:
      error = from + " is bzip2-compressed: expand it first with bunzip2 (Debian package bzip2)";
      return false;
    case Packing::kZip:
      error = from + " is a zip archive: take the RINEX file out of it first (unzip)";
      return false;
    case Packing::kPlain:
      break;
  }
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, ec);
  if (ec) {
    error = "cannot copy " + from + ": " + ec.message();
    return false;
  }
  return true;
}

// Reads the header for the station's data, then walks the epoch records for the span, the count
// and the interval, without decoding any observation. Messages name `shown` while the data comes
// from `path`, so the two may differ, as for an expanded copy.
bool ReadObservationFile(const std::string& path, const std::string& shown, ObservationFile& out,
                         std::string& error) {
  out = ObservationFile{};
  std::ifstream in(path, std::ios::binary);
  std::string line;
  if (!in || !std::getline(in, line)) {
    error = shown + " is empty";
    return false;
  }
  // Tested before the RINEX label, because a Compact RINEX file starts with a label of its own and
  // would otherwise be reported as no RINEX file at all.
  if (line.find("CRINEX VERS") != std::string::npos ||
      line.find("COMPACT RINEX") != std::string::npos) {
    error = shown +
            " is Hatanaka-compressed (Compact RINEX): expand it first with crx2rnx (RNXCMP, from "
            "the Geospatial Information Authority of Japan) and give the observation file";
    return false;
  }
  double version = 0;
  char type = ' ', system = ' ';
  if (!RinexFirstLine(line, version, type, system)) {
    error = shown + " is not a RINEX file (its first line has no RINEX VERSION / TYPE)";
    return false;
  }
  if (type != 'O') {
    const char* what = type == 'N' || type == 'G' || type == 'H' ? "a navigation file"
                       : type == 'M'                             ? "a meteorological file"
                       : type == 'C'                             ? "a clock file"
                                                                 : "not an observation file";
    error = shown + " is a RINEX file of type " + std::string(1, type) + ", " + what +
            ": --base takes the base station's observation file";
    return false;
  }
  if (version < 2 || version >= 5) {
    error = shown + " is RINEX version " + Field(line, 0, 9) + ": 2.x and 3.x are read";
    return false;
  }
  out.version = version;
  const bool v3 = version >= 3;
  int types2 = 0;  // version 2: observation types per satellite
  bool ended = false;
  // Negative means that the header gave no usable time; GpsFromCivil leaves it so when it refuses
  // the date.
  double headerFirst = -1;
  std::size_t headerLines = 1;
  while (std::getline(in, line)) {
    // Bounds the search in a file that never ends its header; `ended` stays false and the error
    // below follows.
    if (++headerLines > 10000) break;
    const std::string label = Label(line);
    if (label == "END OF HEADER") {
      ended = true;
      break;
    }
    if (label == "MARKER NAME") out.marker = Field(line, 0, 60);
    if (label == "REC # / TYPE / VERS") out.receiver = Field(line, 20, 20);
    if (label == "PGM / RUN BY / DATE") out.program = Field(line, 0, 20);
    if (label == "APPROX POSITION XYZ") {
      std::array<double, 3> p{};
      bool ok = true;
      for (std::size_t k = 0; k < 3; ++k) ok = ok && Number(Field(line, 14 * k, 14), p[k]);
      // A distance from the Earth's centre in metres. Points on the surface lie near 6.37 million,
      // so the zeros written for an unknown position are dropped.
      if (ok && std::hypot(p[0], p[1], p[2]) > 6.0e6) out.approxPosition = p;
    }
    if (label == "ANTENNA: DELTA H/E/N") Number(Field(line, 0, 14), out.antennaHeightM);
    if (label == "INTERVAL") Number(Field(line, 0, 10), out.intervalS);
    if (label == "TIME OF FIRST OBS") {
      double s = 0;
      // atoi turns a blank field into 0, and GpsFromCivil refuses month or day 0, so an empty
      // record sets nothing.
      const int y = std::atoi(Field(line, 0, 6).c_str()), mo = std::atoi(Field(line, 6, 6).c_str()),
                d = std::atoi(Field(line, 12, 6).c_str()),
                h = std::atoi(Field(line, 18, 6).c_str()),
                mi = std::atoi(Field(line, 24, 6).c_str());
      if (Number(Field(line, 30, 13), s)) GpsFromCivil(y, mo, d, h, mi, s, headerFirst);
    }
    if (!v3 && label == "# / TYPES OF OBSERV") {
      // Only the first of these lines carries the count; continuation lines leave it blank, and
      // the guard keeps them from resetting it.
      if (types2 == 0) types2 = std::atoi(Field(line, 0, 6).c_str());
      for (std::size_t k = 0; k < 9; ++k) {
        const std::string t = Field(line, 6 + 6 * k, 6);
        if (t == "C1" || t == "P1") out.hasGps = true;  // GPS or mixed files in version 2
      }
    }
    if (v3 && label == "SYS / # / OBS TYPES" && !line.empty() && line[0] == 'G') {
      for (std::size_t k = 0; k < 13; ++k) {
        // A prefix test, so C1C, C1W and other tracking codes on this signal all count.
        if (Field(line, 7 + 4 * k, 3).rfind("C1", 0) == 0) out.hasGps = true;
      }
    }
  }
  if (!ended) {
    error = shown + " has no END OF HEADER: not a whole RINEX observation file";
    return false;
  }
  // Version 2 lists its observation types without naming a system, so C1 in a GLONASS-only file
  // has set the flag too. A blank system stands for GPS here.
  if (!v3 && system != ' ' && system != 'G' && system != 'M') out.hasGps = false;

  // The epochs: the first, the last, and the most common step between them.
  std::map<long long, std::size_t> steps;
  double previous = -1;
  // Version 2 puts five observations on a line, rounded up: 7 types give (7 + 4) / 5 = 2 lines.
  const int linesPerSatellite = v3 ? 1 : std::max(1, (types2 + 4) / 5);
  while (std::getline(in, line)) {
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, flag = 0, n = 0;
    double s = 0;
    if (v3) {
      if (line.empty() || line[0] != '>') continue;
      if (std::sscanf(line.c_str() + 1, "%d %d %d %d %d %lf %d %d", &y, &mo, &d, &h, &mi, &s, &flag,
                      &n) < 8) {
        continue;
      }
    } else {
      // The first 32 columns hold the time, the flag (column 29) and the satellite count (columns
      // 30-32); cutting there keeps the satellite list out of the scan.
      if (line.size() < 32 || std::sscanf(line.substr(0, 32).c_str(), "%d %d %d %d %d %lf %d", &y,
                                          &mo, &d, &h, &mi, &s, &flag) < 7) {
        // An event record may leave the time blank: its count says what follows.
        if (line.size() >= 32 && Field(line, 0, 26).empty()) {
          flag = std::atoi(Field(line, 28, 1).c_str());
          n = std::atoi(Field(line, 29, 3).c_str());
          // The loop condition does the reading. The lines are skipped so that their content is
          // not taken for an epoch.
          for (int k = 0; k < n && std::getline(in, line); ++k) {
          }
        }
        continue;
      }
      n = std::atoi(Field(line, 29, 3).c_str());
      // Records to pass over: the satellite list's continuation lines, then each satellite's.
      const int more =
          flag <= 1 || flag == 6 ? (n > 12 ? (n - 1) / 12 : 0) + n * linesPerSatellite : n;
      for (int k = 0; k < more && std::getline(in, line); ++k) {
      }
    }
    if (flag > 1 && flag != 6) continue;  // events carry no observations
    // Cycle-slip records are laid out like observations, which is why their lines were counted
    // that way above, but they are not epochs of their own.
    if (flag == 6) continue;
    GpsSeconds t = 0;
    if (!GpsFromCivil(y, mo, d, h, mi, s, t)) continue;
    if (out.epochs == 0) out.first = t;
    // Repeated or backward times add no step, while the minimum and maximum below still cover
    // epochs that are out of order.
    if (previous >= 0 && t > previous) ++steps[std::llround((t - previous) * 1000)];
    previous = t;
    out.first = std::min(out.first, t);
    out.last = std::max(out.last, t);
    ++out.epochs;
  }
  if (out.epochs == 0) {
    error = shown + " holds no observation epoch";
    return false;
  }
  // The header can only widen the span: a stated first observation later than the first epoch
  // found changes nothing.
  if (headerFirst >= 0) out.first = std::min(out.first, headerFirst);
  // Used when the header states no positive INTERVAL. The most common step is not disturbed by
  // gaps: 3599 steps of 1 s and one of 30 s give 1 s. On a tie the shortest step wins, since the
  // map is in ascending order. A single epoch leaves the interval as it was.
  if (out.intervalS <= 0 && !steps.empty()) {
    const auto most =
        std::max_element(steps.begin(), steps.end(),
                         [](const auto& a, const auto& b) { return a.second < b.second; });
    out.intervalS = static_cast<double>(most->first) / 1000.0;
  }
  return true;
}

const char* NavKindName(NavKind kind) noexcept {
  switch (kind) {
    case NavKind::kBroadcast:
      return "broadcast navigation file";
    case NavKind::kSp3:
      return "SP3 orbit file";
    case NavKind::kClock:
      return "clock file";
  }
  return "";
}

// The first line decides the kind, then the epochs or records usable for GPS are counted and their
// time range kept. The branches share `take` and the closing checks, so a file with no usable
// record ends in the same error whatever its kind.
bool ReadNavFile(const std::string& path, const std::string& shown, NavFile& out,
                 std::string& error) {
  out = NavFile{};
  std::ifstream in(path, std::ios::binary);
  std::string line;
  if (!in || !std::getline(in, line)) {
    error = shown + " is empty";
    return false;
  }
  double version = 0;
  char type = ' ', system = ' ';
  GpsSeconds from = 0, to = 0;
  auto take = [&](GpsSeconds t) {
    // The first record sets both ends; otherwise the initial zeros would count as a time.
    if (out.records == 0) from = to = t;
    from = std::min(from, t);
    to = std::max(to, t);
    ++out.records;
  };
  if (line.size() >= 2 && line[0] == '#' && std::strchr("abcd", line[1]) != nullptr) {
    out.kind = NavKind::kSp3;
    bool gps = false;
    while (std::getline(in, line)) {
      // The satellite list of the header starts at column 10. The "++" accuracy lines do not match
      // "+ " and are left out.
      if (line.rfind("+ ", 0) == 0 && line.find('G', 9) != std::string::npos) gps = true;
      if (line.empty() || line[0] != '*') continue;
      int y = 0, mo = 0, d = 0, h = 0, mi = 0;
      double s = 0;
      GpsSeconds t = 0;
      if (std::sscanf(line.c_str() + 1, "%d %d %d %d %d %lf", &y, &mo, &d, &h, &mi, &s) == 6 &&
          GpsFromCivil(y, mo, d, h, mi, s, t)) {
        take(t);
      }
    }
    // Epochs were counted before it was certain that a GPS satellite is listed; clearing the count
    // leads to the common error below.
    if (!gps) out.records = 0;
  } else if (RinexFirstLine(line, version, type, system)) {
    const bool v3 = version >= 3;
    if (type == 'C') {
      out.kind = NavKind::kClock;
    } else if (type == 'N' && (system == 'G' || system == 'M' || system == ' ' || !v3)) {
      out.kind = NavKind::kBroadcast;
      // Marks a version 2 file that names another system: the record loop takes nothing from it,
      // and it is refused below as holding nothing for GPS.
      if (!v3 && system != ' ' && system != 'G') system = 'X';
    } else {
      error = shown + " is a RINEX file of type " + std::string(1, type) +
              (type == 'O' ? ", observations: --nav takes navigation files (broadcast, SP3, clock)"
                           : ", which holds no GPS ephemerides");
      return false;
    }
    bool ended = false;
    while (std::getline(in, line)) {
      if (Label(line) == "END OF HEADER") {
        ended = true;
        break;
      }
    }
    if (!ended) {
      error = shown + " has no END OF HEADER: not a whole RINEX file";
      return false;
    }
    while (std::getline(in, line)) {
      int y = 0, mo = 0, d = 0, h = 0, mi = 0;
      double s = 0;
      GpsSeconds t = 0;
      if (out.kind == NavKind::kClock) {
        // "AS G01 2024 05 15 00 00  0.000000": satellite clocks (and "AR" receivers').
        if (line.rfind("AS G", 0) != 0 && line.rfind("AS  G", 0) != 0) continue;
        if (std::sscanf(line.c_str() + 8, "%d %d %d %d %d %lf", &y, &mo, &d, &h, &mi, &s) == 6 &&
            GpsFromCivil(y, mo, d, h, mi, s, t)) {
          take(t);
        }
      } else if (v3) {
        // "G01 2024 05 15 12 00 00": a GPS record; other systems are passed over.
        if (line.size() < 23 || line[0] != 'G' || line[1] < '0' || line[1] > '9') continue;
        // Scanning starts after the three characters of the satellite's name, so the first number
        // is the year.
        if (std::sscanf(line.c_str() + 3, "%d %d %d %d %d %lf", &y, &mo, &d, &h, &mi, &s) == 6 &&
            GpsFromCivil(y, mo, d, h, mi, s, t)) {
          take(t);
        }
      } else if (system != 'X') {
        // " 2 24  5 15 12  0  0.0": the first line of a record; its six followers start blank.
        if (line.size() < 22 || line.compare(0, 3, "   ") == 0) continue;
        // "%*d" passes over the satellite number without counting, which leaves six results. The
        // cut at column 22 ends the text with the seconds, ahead of the clock values, and
        // GpsFromCivil widens the two-digit year.
        if (std::sscanf(line.substr(0, 22).c_str(), "%*d %d %d %d %d %d %lf", &y, &mo, &d, &h, &mi,
                        &s) == 6 &&
            GpsFromCivil(y, mo, d, h, mi, s, t)) {
          take(t);
        }
      }
    }
  } else {
    error = shown + " is neither a RINEX navigation file, an SP3 orbit file nor a RINEX clock file";
    return false;
  }
  if (out.records == 0) {
    error = shown + " (" + NavKindName(out.kind) + ") holds nothing for GPS";
    return false;
  }
  // Broadcast records at 12:00 and 14:00 cover 10:00 to 16:00. Orbit and clock files are
  // tabulated, so their range ends at the first and last epoch.
  const double reach = out.kind == NavKind::kBroadcast ? kEphemerisReachS : 0.0;
  out.from = from - reach;
  out.to = to + reach;
  return true;
}

}  // namespace kvora::exporting::ppk
