// The control's events as the host decodes them, built for the outputs' tests: SiRF and Garmin
// fixes at a GPS time, and SiRF satellite lists, with the control's own scalings.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "host/events.hpp"
#include "platform/kernel/calendar.hpp"

namespace kvora::live::testing {

/// Whole seconds of GPS time now (UTC + 18 s), rounded down.
inline std::int64_t GpsSecondsNow() {
  const auto unix = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
  return unix - 315964800 + 18;  // 1980-01-06
}

struct Place {
  double latDeg = -22.870012, lonDeg = -43.159988, heightM = 12.5;
};

/// A SiRF fix with latitude and longitude (coordinate type 1) at `gpsSeconds` since 1980-01-06.
inline host::HostEvent SirfFix(std::int64_t gpsSeconds, const Place& p, int numSat = 7,
                               int hdop10 = 12, double hostS = 0.0) {
  host::HostEvent e;
  e.kind = host::EventKind::kSirf;
  e.seconds = hostS;
  // Weeks counted from 1999-08-22 (week 1024 of 1980), modulo 1024 as a receiver sends them.
  const std::int64_t week = gpsSeconds / 604800;
  const std::int64_t tow = gpsSeconds % 604800;
  e.ints = {static_cast<std::int32_t>(p.latDeg * 1e6),
            static_cast<std::int32_t>(p.lonDeg * 1e6),
            static_cast<std::int32_t>(p.heightM * 1e6),
            74697113,
            6892642,
            hdop10,
            static_cast<std::int32_t>((week - 1024) % 1024),
            static_cast<std::int32_t>(tow * 100),
            numSat,
            1234,
            0,
            0,
            0};
  std::u16string sn(40, u'\1');
  sn[2] = 1 + 45;
  sn[5] = 1 + 38;
  sn[12] = 1 + 41;
  sn[17] = 1 + 36;
  e.strings = {sn};
  return e;
}

/// A Garmin fix; velocities in m/s east, north, up.
inline host::HostEvent GarminFix(std::int64_t gpsSeconds, const Place& p, double east, double north,
                                 double up, int fixType = 3) {
  host::HostEvent e;
  e.kind = host::EventKind::kGarmin;
  // Days from 1989-12-31 to the start of the week: 1980-01-06 is 3646 days before it.
  const std::int64_t weekStartDays = gpsSeconds / 604800 * 7 - 3647;
  e.ints = {static_cast<std::int32_t>(p.latDeg * 1e6),
            static_cast<std::int32_t>(p.lonDeg * 1e6),
            static_cast<std::int32_t>(p.heightM * 100),
            74697113,
            6892642,
            static_cast<std::int32_t>(east * 100),
            static_cast<std::int32_t>(north * 100),
            static_cast<std::int32_t>(up * 100),
            420,
            310,
            520,
            fixType * 100,
            static_cast<std::int32_t>(gpsSeconds % 604800 * 100),
            560,  // the ellipsoid 5.60 m above mean sea level
            1800,
            static_cast<std::int32_t>(weekStartDays * 100),
            0,
            0,
            0,
            0};
  std::u16string sn(40, u'\1');
  sn[3] = 1 + 44;
  sn[17] = 1 + 39;
  e.strings = {sn};
  return e;
}

struct Sat {
  int prn, az, el;
  bool used;
};

inline host::HostEvent SatelliteList(const std::vector<Sat>& sats) {
  host::HostEvent e;
  e.kind = host::EventKind::kComandoB;
  e.ints = {static_cast<std::int32_t>(sats.size()), 0, 0, 0, 0};
  std::u16string ids, used, az, el;
  for (const Sat& s : sats) {
    ids += static_cast<char16_t>(s.prn);
    used += s.used ? u'\1' : u'\2';
    az += static_cast<char16_t>(static_cast<std::uint16_t>(s.az == 0 ? 1 : s.az));
    el += static_cast<char16_t>(static_cast<std::uint16_t>(s.el == 0 ? 1 : s.el));
  }
  e.strings = {ids, used, az, el};
  return e;
}

/// A sky of six satellites, four of them used.
inline std::vector<Sat> SixSatellites() {
  return {{2, 40, 60, true},   {5, 130, 35, true}, {12, 220, 50, true},
          {17, 310, 20, true}, {25, 10, 5, false}, {29, 180, -3, false}};
}

}  // namespace kvora::live::testing
