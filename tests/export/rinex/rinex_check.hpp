// A strict reader of the observation files kvora-export writes (GPS only, C1 L1 D1 S1): every
// column where the format puts it, every mandatory header record, the counts the header
// declares equal to what the records hold. Returns the problems found, one sentence each, and
// the epochs it read, so tests compare values too.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace kvora::rinexcheck {

struct Obs {
  int prn = 0;
  std::array<std::optional<double>, 4> value;  // C1 L1 D1 S1
  std::array<char, 4> lli{' ', ' ', ' ', ' '};
};

struct Epoch {
  int flag = 0;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0;
  double second = 0;
  std::optional<double> clockOffset;
  std::vector<Obs> obs;
  std::vector<std::string> records;  // event flags 2 to 5: the header lines that follow
};

struct Checked {
  std::vector<std::string> problems;
  std::map<std::string, std::vector<std::string>> header;  // label -> contents (60 columns)
  std::vector<Epoch> epochs;                               // event records included
  std::size_t observationEpochs = 0;                       // flag 0 only
};

inline bool Blank(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c == ' '; });
}

// A fixed-width number; nullopt when the field is blank, a problem when it is not a number.
inline std::optional<double> Number(const std::string& field, std::vector<std::string>& problems,
                                    const std::string& where) {
  if (Blank(field)) return std::nullopt;
  const char* begin = field.c_str();
  char* end = nullptr;
  const double v = std::strtod(begin, &end);
  while (end && *end == ' ') ++end;
  if (end == begin || (end && *end != '\0')) {
    problems.push_back(where + ": \"" + field + "\" is not a number");
    return std::nullopt;
  }
  return v;
}

inline std::string Cols(const std::string& line, std::size_t from, std::size_t n) {
  std::string s = from < line.size() ? line.substr(from, n) : std::string();
  s.resize(n, ' ');
  return s;
}

inline Checked Check(const std::string& text, bool version3) {
  Checked c;
  auto& P = c.problems;
  std::istringstream in(text);
  std::string line;
  std::vector<std::string> labels;
  int lineNo = 0;
  bool ended = false;
  while (std::getline(in, line)) {
    ++lineNo;
    const std::string where = "line " + std::to_string(lineNo);
    if (line.size() > 80) P.push_back(where + " is longer than 80 characters");
    const std::string label = Cols(line, 60, 20);
    std::string trimmed = label;
    while (!trimmed.empty() && trimmed.back() == ' ') trimmed.pop_back();
    labels.push_back(trimmed);
    c.header[trimmed].push_back(Cols(line, 0, 60));
    if (trimmed == "END OF HEADER") {
      ended = true;
      break;
    }
  }
  if (!ended) P.push_back("no END OF HEADER");
  if (labels.empty() || labels.front() != "RINEX VERSION / TYPE") {
    P.push_back("the first header line is not RINEX VERSION / TYPE");
  }
  std::vector<std::string> mandatory = {
      "RINEX VERSION / TYPE", "PGM / RUN BY / DATE", "MARKER NAME",         "OBSERVER / AGENCY",
      "REC # / TYPE / VERS",  "ANT # / TYPE",        "APPROX POSITION XYZ", "ANTENNA: DELTA H/E/N",
      "TIME OF FIRST OBS",    "END OF HEADER"};
  if (version3) {
    for (const char* l : {"SYS / # / OBS TYPES", "SYS / PHASE SHIFT", "GLONASS SLOT / FRQ #",
                          "GLONASS COD/PHS/BIS"}) {
      mandatory.push_back(l);
    }
  } else {
    mandatory.push_back("WAVELENGTH FACT L1/2");
    mandatory.push_back("# / TYPES OF OBSERV");
  }
  for (const std::string& m : mandatory) {
    if (!c.header.count(m)) P.push_back("mandatory header record missing: " + m);
  }
  const std::set<std::string> known = {
      "RINEX VERSION / TYPE", "PGM / RUN BY / DATE",  "COMMENT",
      "MARKER NAME",          "MARKER TYPE",          "OBSERVER / AGENCY",
      "REC # / TYPE / VERS",  "ANT # / TYPE",         "APPROX POSITION XYZ",
      "ANTENNA: DELTA H/E/N", "WAVELENGTH FACT L1/2", "# / TYPES OF OBSERV",
      "SYS / # / OBS TYPES",  "SIGNAL STRENGTH UNIT", "INTERVAL",
      "TIME OF FIRST OBS",    "TIME OF LAST OBS",     "RCV CLOCK OFFS APPL",
      "SYS / PHASE SHIFT",    "GLONASS SLOT / FRQ #", "GLONASS COD/PHS/BIS",
      "# OF SATELLITES",      "PRN / # OF OBS",       "END OF HEADER"};
  for (const std::string& l : labels) {
    if (!known.count(l)) P.push_back("unknown header label \"" + l + "\"");
  }
  auto first = [&](const char* label) {
    auto it = c.header.find(label);
    return it == c.header.end() ? std::string(60, ' ') : it->second.front();
  };
  const std::string version = first("RINEX VERSION / TYPE");
  if (Cols(version, 0, 9) != (version3 ? "     3.04" : "     2.11") || version[20] != 'O' ||
      version[40] != 'G') {
    P.push_back("RINEX VERSION / TYPE: \"" + version + "\"");
  }
  if (version3) {
    if (Cols(first("SYS / # / OBS TYPES"), 0, 22) != "G    4 C1C L1C D1C S1C") {
      P.push_back("SYS / # / OBS TYPES is not G 4 C1C L1C D1C S1C");
    }
  } else if (Cols(first("# / TYPES OF OBSERV"), 0, 30) != "     4    C1    L1    D1    S1") {
    P.push_back("# / TYPES OF OBSERV is not 4 C1 L1 D1 S1");
  }
  const std::string tfo = first("TIME OF FIRST OBS");
  if (!(tfo[35] == '.' && tfo[34] >= '0' && tfo[34] <= '9' && Cols(tfo, 48, 3) == "GPS")) {
    P.push_back("TIME OF FIRST OBS: \"" + tfo + "\" (F13.7 seconds with its leading digit, GPS)");
  }
  for (const char* l : {"APPROX POSITION XYZ", "ANTENNA: DELTA H/E/N"}) {
    const std::string v = first(l);
    for (int i = 0; i < 3; ++i) {
      const std::string f = Cols(v, static_cast<std::size_t>(14 * i), 14);
      if (f[9] != '.' || !Number(f, P, l))
        P.push_back(std::string(l) + ": \"" + f + "\" not F14.4");
    }
  }

  // The records.
  std::map<int, std::array<int, 4>> counted;
  while (std::getline(in, line)) {
    ++lineNo;
    const std::string where = "line " + std::to_string(lineNo);
    if (line.size() > 80) P.push_back(where + " is longer than 80 characters");
    Epoch e;
    int n = 0;
    if (version3) {
      if (line.empty() || line[0] != '>') {
        P.push_back(where + ": an epoch record must begin with >");
        continue;
      }
      e.flag = line.size() > 31 ? line[31] - '0' : -1;
      n = std::atoi(Cols(line, 32, 3).c_str());
      e.year = std::atoi(Cols(line, 2, 4).c_str());
      e.month = std::atoi(Cols(line, 7, 2).c_str());
      e.day = std::atoi(Cols(line, 10, 2).c_str());
      e.hour = std::atoi(Cols(line, 13, 2).c_str());
      e.minute = std::atoi(Cols(line, 16, 2).c_str());
      e.second = std::atof(Cols(line, 18, 11).c_str());
      if (Cols(line, 29, 2) != "  " || Cols(line, 28, 1) == " ") {
        P.push_back(where + ": epoch seconds not F11.7 at columns 19-29");
      }
      if (e.flag == 0) {
        if (Cols(line, 35, 6) != "      ") P.push_back(where + ": columns 36-41 not blank");
        e.clockOffset = Number(Cols(line, 41, 15), P, where);
      }
    } else {
      e.flag = line.size() > 28 ? line[28] - '0' : -1;
      n = std::atoi(Cols(line, 29, 3).c_str());
      e.year = std::atoi(Cols(line, 1, 2).c_str());
      e.month = std::atoi(Cols(line, 4, 2).c_str());
      e.day = std::atoi(Cols(line, 7, 2).c_str());
      e.hour = std::atoi(Cols(line, 10, 2).c_str());
      e.minute = std::atoi(Cols(line, 13, 2).c_str());
      e.second = std::atof(Cols(line, 15, 11).c_str());
      if (e.flag == 0) e.clockOffset = Number(Cols(line, 68, 12), P, where);
    }
    if (e.flag < 0 || e.flag > 6) {
      P.push_back(where + ": epoch flag \"" + Cols(line, version3 ? 31 : 28, 1) + "\"");
      break;
    }
    if (e.flag >= 2 && e.flag <= 5) {
      for (int i = 0; i < n && std::getline(in, line); ++i) {
        ++lineNo;
        e.records.push_back(line);
        if (line.size() != 80 && Cols(line, 60, 20).find_first_not_of(' ') == std::string::npos) {
          P.push_back("line " + std::to_string(lineNo) + ": event record without a label");
        }
      }
      c.epochs.push_back(std::move(e));
      continue;
    }
    std::vector<int> sats;
    if (!version3) {
      std::string list = line;
      for (int i = 0; i < n; ++i) {
        if (i > 0 && i % 12 == 0) {
          if (!std::getline(in, list)) break;
          ++lineNo;
          if (Cols(list, 0, 32) != std::string(32, ' ')) {
            P.push_back("line " + std::to_string(lineNo) + ": satellite continuation not at 33");
          }
        }
        const std::string id = Cols(list, static_cast<std::size_t>(32 + 3 * (i % 12)), 3);
        if (id[0] != 'G') P.push_back(where + ": satellite \"" + id + "\" is not G");
        sats.push_back(std::atoi(id.c_str() + 1));
      }
    }
    for (int i = 0; i < n; ++i) {
      if (!std::getline(in, line)) {
        P.push_back("the file ends inside an epoch");
        break;
      }
      ++lineNo;
      const std::string w = "line " + std::to_string(lineNo);
      Obs o;
      std::size_t at = 0;
      if (version3) {
        const std::string id = Cols(line, 0, 3);
        if (id[0] != 'G') P.push_back(w + ": satellite \"" + id + "\" is not G");
        o.prn = std::atoi(id.c_str() + 1);
        at = 3;
      } else {
        o.prn = i < static_cast<int>(sats.size()) ? sats[static_cast<std::size_t>(i)] : 0;
      }
      if (line.size() > at + 64) P.push_back(w + ": more than four observations");
      for (std::size_t k = 0; k < 4; ++k) {
        const std::string f = Cols(line, at + 16 * k, 14);
        if (!Blank(f) && f[10] != '.') P.push_back(w + ": \"" + f + "\" not F14.3");
        o.value[k] = Number(f, P, w);
        o.lli[k] = Cols(line, at + 16 * k + 14, 1)[0];
        const char ssi = Cols(line, at + 16 * k + 15, 1)[0];
        if (!(o.lli[k] == ' ' || (o.lli[k] >= '0' && o.lli[k] <= '7'))) P.push_back(w + ": LLI");
        if (!(ssi == ' ' || (ssi >= '1' && ssi <= '9'))) P.push_back(w + ": signal strength");
        if (o.value[k]) ++counted[o.prn][k];
      }
      if (!o.value[0]) P.push_back(w + ": no C1");
      e.obs.push_back(o);
    }
    ++c.observationEpochs;
    c.epochs.push_back(std::move(e));
  }

  // The counts the header declares.
  const auto& prns = c.header["PRN / # OF OBS"];
  if (std::atoi(first("# OF SATELLITES").c_str()) != static_cast<int>(counted.size())) {
    P.push_back("# OF SATELLITES differs from the satellites observed");
  }
  if (prns.size() != counted.size()) P.push_back("PRN / # OF OBS lines differ from satellites");
  for (const std::string& l : prns) {
    const int prn = std::atoi(Cols(l, 4, 2).c_str());
    if (Cols(l, 3, 1) != "G") P.push_back("PRN / # OF OBS: \"" + l + "\"");
    for (std::size_t k = 0; k < 4; ++k) {
      if (std::atoi(Cols(l, 6 + 6 * k, 6).c_str()) != counted[prn][k]) {
        P.push_back("PRN / # OF OBS of G" + std::to_string(prn) + " differs from the records");
      }
    }
  }
  return c;
}

}  // namespace kvora::rinexcheck
