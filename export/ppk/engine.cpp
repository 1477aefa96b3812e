// The engine's options and its solution file. Options are RTKLIB's configuration keys
// (rnx2rtkp -k); the choices for these receivers are explained in docs/ppk.md.
#include "export/ppk/engine.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>

namespace kvora::exporting::ppk {

namespace {

constexpr double kSecondsPerWeek = 604800.0;

std::string Num(double v, int decimals) {
  char b[64];
  std::snprintf(b, sizeof b, "%.*f", decimals, v);
  return b;
}

// Epoch times rnx2rtkp shows as it goes, "2024/05/15 12:00:05"; the last one in `text`.
bool LastTime(std::string_view text, GpsSeconds& out) {
  bool found = false;
  for (std::size_t at = text.find('/'); at != std::string_view::npos; at = text.find('/', at + 1)) {
    if (at < 4) continue;
    const std::size_t start = at - 4;
    if (start + 19 > text.size()) break;
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    const std::string piece(text.substr(start, 19));
    if (std::sscanf(piece.c_str(), "%4d/%2d/%2d %2d:%2d:%2d", &y, &mo, &d, &h, &mi, &s) == 6 &&
        y > 1980) {
      if (!GpsFromCivil(y, mo, d, h, mi, s, out)) continue;
      found = true;
      at = start + 18;
    }
  }
  return found;
}

}  // namespace

const char* ClassName(SolutionClass c) noexcept {
  switch (c) {
    case SolutionClass::kFixed:
      return "fixed";
    case SolutionClass::kFloat:
      return "float";
    case SolutionClass::kDgps:
      return "dgps";
    case SolutionClass::kNone:
      return "autonomous";
  }
  return "";
}

SolutionClass ClassOfQuality(int q) noexcept {
  switch (q) {
    case 1:
      return SolutionClass::kFixed;
    case 2:
      return SolutionClass::kFloat;
    case 4:
      return SolutionClass::kDgps;
    default:
      return SolutionClass::kNone;
  }
}

std::string OptionsFile(const EngineSettings& s) {
  std::string o = "# kvora-export: options for RTKLIB's rnx2rtkp (docs/ppk.md)\n";
  auto put = [&](const char* key, const std::string& value) {
    char b[128];
    std::snprintf(b, sizeof b, "%-18s =%s\n", key, value.c_str());
    o += b;
  };
  const bool carrier = s.posMode != "dgps";
  put("pos1-posmode", s.posMode);
  put("pos1-frequency", "l1");  // the receivers track L1 C/A only
  // Forward then backward: a post-processed epoch is solved with the whole session behind it.
  put("pos1-soltype", carrier ? "combined" : "forward");
  put("pos1-elmask", "10");
  put("pos1-dynamics", "off");
  put("pos1-tidecorr", "off");
  put("pos1-ionoopt", "brdc");
  put("pos1-tropopt", "saas");
  put("pos1-sateph", s.precise ? "precise" : "brdc");
  put("pos1-navsys", "1");  // GPS
  put("pos2-armode", carrier ? "continuous" : "off");
  put("pos2-arthres", "3");
  put("pos2-arlockcnt", "5");
  put("pos2-arminfix", "10");
  // A sparse base is interpolated between its epochs; its data may then be a whole interval old.
  put("pos2-maxage", Num(std::max(30.0, 2.0 * s.baseIntervalS), 0));
  put("misc-timeinterp", s.baseIntervalS > 1.5 ? "on" : "off");
  put("out-solformat", "llh");
  put("out-outhead", "on");
  put("out-outopt", "on");
  put("out-timesys", "gpst");
  put("out-timeform", "tow");
  put("out-timendec", "3");
  put("out-degform", "deg");
  put("out-height", "ellipsoidal");
  put("out-solstatic", "all");
  put("out-outsingle", "off");
  // The rover's solution is its antenna, as the receiver's own fixes are: heights follow the
  // exporter's rule for those.
  put("ant1-antdele", "0");
  put("ant1-antdeln", "0");
  put("ant1-antdelu", "0");
  if (s.baseLlh) {
    put("ant2-postype", "llh");
    put("ant2-pos1", Num((*s.baseLlh)[0], 10));
    put("ant2-pos2", Num((*s.baseLlh)[1], 10));
    put("ant2-pos3", Num((*s.baseLlh)[2], 4));
    put("ant2-antdele", "0");
    put("ant2-antdeln", "0");
    put("ant2-antdelu", Num(s.baseAntennaHeightM, 4));
  } else {
    put("ant2-postype", "rinexhead");  // APPROX POSITION XYZ plus the antenna's delta
  }
  return o;
}

namespace {

// One line of a solution file: a header line (the program's name taken from it) or an epoch.
// False with one sentence when it is neither.
bool PosLine(const std::string& line, std::string& program, std::optional<PosEpoch>& epoch,
             std::string& error) {
  epoch.reset();
  if (line.empty()) return true;
  if (line[0] == '%') {
    const std::size_t p = line.find("program");
    const std::size_t colon = line.find(':');
    if (p != std::string::npos && colon != std::string::npos && program.empty()) {
      program = line.substr(colon + 1);
      while (!program.empty() && (program.front() == ' ')) program.erase(0, 1);
      while (!program.empty() && (program.back() == ' ' || program.back() == '\r')) {
        program.pop_back();
      }
    }
    return true;
  }
  PosEpoch e;
  int week = 0;
  double tow = 0;
  if (std::sscanf(line.c_str(), "%d %lf %lf %lf %lf %d %d %lf %lf %lf", &week, &tow, &e.latDeg,
                  &e.lonDeg, &e.heightM, &e.quality, &e.satellites, &e.sdNorthM, &e.sdEastM,
                  &e.sdUpM) != 10 ||
      week < 0 || !(tow >= 0 && tow < kSecondsPerWeek + 1) || !std::isfinite(e.latDeg) ||
      !std::isfinite(e.lonDeg) || !std::isfinite(e.heightM)) {
    error = "the engine's solution file has a line that is not a solution: " + line.substr(0, 60);
    return false;
  }
  e.t = week * kSecondsPerWeek + tow;
  epoch = e;
  return true;
}

}  // namespace

bool ParsePosFile(const std::string& text, PosFile& out, std::string& error) {
  out = PosFile{};
  std::istringstream in(text);
  std::optional<PosEpoch> e;
  for (std::string line; std::getline(in, line);) {
    if (!PosLine(line, out.program, e, error)) return false;
    if (e) out.epochs.push_back(*e);
  }
  return true;
}

bool ReadPosFile(const std::string& path, std::string& program,
                 const std::function<void(const PosEpoch&)>& each, std::string& error) {
  program.clear();
  std::ifstream in(path, std::ios::binary);
  std::optional<PosEpoch> e;
  for (std::string line; std::getline(in, line);) {
    if (!PosLine(line, program, e, error)) return false;
    if (e) each(*e);
  }
  return true;
}

bool RunEngine(const std::string& program, const std::string& optionsPath,
               const std::string& posPath, const std::string& rover, const std::string& base,
               const std::vector<std::string>& navs,
               const std::function<void(GpsSeconds)>& progress, bool& notFound,
               std::string& error) {
  notFound = false;
  std::vector<std::string> argv = {program, "-k", optionsPath, "-o", posPath, rover, base};
  argv.insert(argv.end(), navs.begin(), navs.end());
  std::string tail;  // the end of what it said, for a failure's sentence
  const ChildResult r = RunChild(argv, "", [&](std::string_view text) {
    tail.append(text);
    GpsSeconds t = 0;
    if (progress && LastTime(tail.size() > 256 ? std::string_view(tail).substr(tail.size() - 256)
                                               : std::string_view(tail),
                             t)) {
      progress(t);
    }
    if (tail.size() > 4096) tail.erase(0, tail.size() - 1024);
  });
  if (!r.started) {
    notFound = r.notFound;
    error = r.error;
    return false;
  }
  if (r.exitStatus != 0) {
    // Its messages overwrite each other with carriage returns: the last one says why.
    std::string last;
    std::size_t end = tail.find_last_not_of(" \r\n");
    if (end != std::string::npos) {
      const std::size_t start = tail.find_last_of("\r\n", end);
      last = tail.substr(start == std::string::npos ? 0 : start + 1,
                         end - (start == std::string::npos ? 0 : start + 1) + 1);
    }
    error = program + " failed" +
            (r.exitStatus < 0 ? std::string(" (ended by a signal)")
                              : " (exit status " + std::to_string(r.exitStatus) + ")") +
            (last.empty() ? std::string() : ": " + last);
    return false;
  }
  return true;
}

}  // namespace kvora::exporting::ppk
