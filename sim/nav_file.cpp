// RINEX 2.11 navigation records: the epoch line, then seven lines of four D19.12 numbers.
#include "sim/nav_file.hpp"

#include <cmath>
#include <cstdio>

#include "sim/session_errors.hpp"
#include "sim/sky.hpp"
#include "sim/trajectory.hpp"

namespace kvora::sim {

namespace {

// A number as the format writes it: 19 characters, 12 decimals, exponent letter D.
std::string D19(double v) {
  char b[32];
  std::snprintf(b, sizeof b, "%19.12E", v);
  std::string s(b);
  for (char& c : s) {
    if (c == 'E') c = 'D';
  }
  return s;
}

// 12 characters, 4 decimals, exponent letter D, as the ionosphere records take them.
std::string D12(double v) {
  char b[32];
  std::snprintf(b, sizeof b, "%12.4E", v);
  std::string s(b);
  for (char& c : s) {
    if (c == 'E') c = 'D';
  }
  return s;
}

std::string Line(const char* text, const char* label) {
  char b[96];
  std::snprintf(b, sizeof b, "%-60.60s%-20.20s\n", text, label);
  return b;
}

}  // namespace

std::string NavigationFile(std::int64_t startGpsMs, double durationS, bool ionosphere) {
  std::string out;
  out += Line("     2.11           N: GPS NAV DATA", "RINEX VERSION / TYPE");
  const CivilTime now = UtcFromGpsMs(startGpsMs);
  char text[64];
  std::snprintf(text, sizeof text, "%-20s%-20s%04d%02d%02d %02d%02d%02d UTC", "kvora-sim", "kvora",
                now.year, now.month, now.day, now.hour, now.minute, now.second);
  out += Line(text, "PGM / RUN BY / DATE");
  out += Line("Simulated constellation: circular orbits, zero clocks", "COMMENT");
  if (ionosphere) {
    // 2X, 4D12.4: the values are written with the digits the model uses.
    auto four = [](const std::array<double, 4>& v) {
      std::string t = "  ";
      for (const double x : v) t += D12(x);
      return t;
    };
    out += Line(four(kIonAlpha).c_str(), "ION ALPHA");
    out += Line(four(kIonBeta).c_str(), "ION BETA");
  }
  out += Line("", "END OF HEADER");

  const std::int64_t spacingMs = std::int64_t{kEphemerisSpacingS} * 1000;
  const double span = durationS > 0 ? durationS : 86400.0;
  const std::int64_t first = startGpsMs / spacingMs * spacingMs;
  const std::int64_t last = startGpsMs + static_cast<std::int64_t>(span * 1000.0) + spacingMs;
  for (std::int64_t toeMs = first; toeMs <= last; toeMs += spacingMs) {
    const int week = static_cast<int>(toeMs / kMsPerWeek);
    const double toe = static_cast<double>(toeMs % kMsPerWeek) / 1000.0;
    const CivilTime t = UtcFromGpsMs(toeMs + kGpsLeapSeconds * 1000);  // the GPS calendar
    const int iode = static_cast<int>((toeMs / spacingMs) % 256);
    for (int slot = 0; slot < kConstellationSize; ++slot) {
      const Orbit o = SatelliteOrbit(slot, week, toe);
      char head[96];
      std::snprintf(head, sizeof head, "%2d %02d %2d %2d %2d %2d%5.1f", SatellitePrn(slot),
                    t.year % 100, t.month, t.day, t.hour, t.minute, static_cast<double>(t.second));
      out += head + D19(0.0) + D19(0.0) + D19(0.0) + "\n";
      auto row = [&](double a, double b, double c, double d) {
        out += "   " + D19(a) + D19(b) + D19(c) + D19(d) + "\n";
      };
      row(iode, 0.0, 0.0, o.m0);                              // IODE, Crs, delta n, M0
      row(0.0, 0.0, 0.0, o.sqrtA);                            // Cuc, e, Cus, sqrt(A)
      row(toe, 0.0, o.omega0, 0.0);                           // Toe, Cic, OMEGA0, Cis
      row(o.inclination, 0.0, 0.0, 0.0);                      // i0, Crc, omega, OMEGA DOT
      row(0.0, 1.0, week, 0.0);                               // IDOT, L2 codes, week, L2 P
      row(2.0, 0.0, 0.0, iode);                               // accuracy, health, TGD, IODC
      row(toe - 30.0 < 0 ? 0.0 : toe - 30.0, 4.0, 0.0, 0.0);  // transmission time, fit
    }
  }
  return out;
}

}  // namespace kvora::sim
