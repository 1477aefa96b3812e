// The echo file's positions with the real decoders: a receiver moving at a constant velocity,
// soundings every tick, and each line compared with where the receiver truly was at its time.
// Both receivers and intervals of 1 to 10 s; the height is that above the WGS 84 ellipsoid; no
// line is written before a fix has given a position.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "echo/echo_stream.hpp"
#include "geodesy/geodesy.hpp"
#include "gps/sirf_stream.hpp"
#include "tests/gps/garmin_packets.hpp"

namespace kvora::testing {
namespace {

struct Line {
  double time, northing, easting, height, depth;
};

std::vector<Line> Lines(const std::string& text) {
  std::vector<Line> lines;
  std::istringstream in(text);
  std::string l;
  while (std::getline(in, l)) {
    Line v{};
    if (std::sscanf(l.c_str(), "%lf, %lf, %lf, %lf, %lf,", &v.time, &v.northing, &v.easting,
                    &v.height, &v.depth) == 5) {
      lines.push_back(v);
    }
  }
  return lines;
}

struct Position {
  double northing, easting, height;  // metres
};

// SiRF message 2: ECEF metres, week 1200, time of week in hundredths, four satellites.
Bytes SirfFix(std::int32_t x, std::int32_t y, std::int32_t z, std::uint32_t tow100) {
  Bytes p(41, 0);
  p[0] = 0x02;
  auto put = [&p](std::size_t at, std::uint32_t v, int n) {
    for (int i = 0; i < n; ++i)
      p[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * (n - 1 - i)));
  };
  put(1, static_cast<std::uint32_t>(x), 4);
  put(5, static_cast<std::uint32_t>(y), 4);
  put(9, static_cast<std::uint32_t>(z), 4);
  put(22, 1200, 2);
  put(24, tow100, 4);
  p[28] = 4;
  std::uint32_t sum = 0;
  for (const std::uint8_t b : p) sum += b;
  Bytes f;
  for (const std::uint8_t b : {0xA0, 0xA2, 0x00, 41}) f.push_back(b);
  for (const std::uint8_t b : p) f.push_back(b);
  for (const std::uint32_t b : {(sum >> 8) & 0x7F, sum & 0xFF, 0xB0u, 0xB3u}) {
    f.push_back(static_cast<std::uint8_t>(b));
  }
  return f;
}

// Rio de Janeiro, moving about 6 m/s.
constexpr double kX0 = 4280000.0, kY0 = -4030000.0, kZ0 = -2463000.0;
constexpr double kVx = -3.0, kVy = 2.0, kVz = 5.0;  // m/s
const double kLat0 = geodesy::DegToRad(-22.87);
const double kLon0 = geodesy::DegToRad(-43.16);
const double kLatRate = 5.5 / 6378137.0;                     // rad/s, 5.5 m/s north
const double kLonRate = -2.5 / 6378137.0 / std::cos(kLat0);  // 2.5 m/s west
constexpr float kAltitude = 12.5F;

Position SirfTruth(double t) {
  double lat = 0, lon = 0, h = 0;
  geodesy::EcefToGeodetic(kX0 + kVx * t, kY0 + kVy * t, kZ0 + kVz * t, lat, lon, h);
  Position p{0, 0, h};
  geodesy::GeodeticToUtm(geodesy::DegToRad(lat), geodesy::DegToRad(lon), h, geodesy::kWgs84A,
                         geodesy::wgs84Flattening, p.northing, p.easting);
  return p;
}

Position GarminTruth(double t) {
  Position p{0, 0, kAltitude};
  geodesy::GeodeticToUtm(kLat0 + kLatRate * t, kLon0 + kLonRate * t, kAltitude, geodesy::kWgs84A,
                         geodesy::wgs84Flattening, p.northing, p.easting);
  return p;
}

constexpr std::uint32_t kFirstSecond = 345601;  // not a multiple of 2 to 10

// Plays fixes every second from kFirstSecond and a sounding at every tick in between; returns
// the echo file's lines.
std::string Survey(bool garmin, std::int32_t interval, int seconds) {
  GarminReceiver rx;
  state::ControlState& s = *rx.state;
  s.sensorType = garmin ? 2 : 1;
  s.recordInterval = interval;
  s.echoFileOpen = 1;
  s.echoInterval = 0;  // every sounding
  char sentence[] = ",16.4,f,5.00,M,2.7,F";
  std::string before;
  for (int k = 0; k < seconds; ++k) {
    const std::uint32_t second = kFirstSecond + static_cast<std::uint32_t>(k);
    const double t = k;  // seconds since the first fix
    if (garmin) {
      Pvt p;
      p.alt = kAltitude;
      p.tow = second;
      p.lat = kLatRate * t + kLat0;
      p.lon = kLonRate * t + kLon0;
      // The velocity the receiver sends with it, in metres per second along the ground.
      const double f = geodesy::wgs84Flattening;
      p.north = static_cast<float>(
          kLatRate * (geodesy::MeridianRadius(geodesy::kWgs84A, f, p.lat) + kAltitude));
      p.east = static_cast<float>(
          kLonRate * (geodesy::PrimeVerticalRadius(geodesy::kWgs84A, f, p.lat) + kAltitude) *
          std::cos(p.lat));
      rx.Feed(PvtPacket(p));
    } else {
      const Bytes f = SirfFix(static_cast<std::int32_t>(kX0 + kVx * t),
                              static_cast<std::int32_t>(kY0 + kVy * t),
                              static_cast<std::int32_t>(kZ0 + kVz * t), second * 100);
      std::copy(f.begin(), f.end(), s.gpsRxBuffer.begin());
      s.bytesRead = static_cast<std::uint32_t>(f.size());
      gps::SirfStream(s, rx.out);
    }
    for (int tick = 0; tick < 10; ++tick) {
      s.ticksSinceFix = tick;
      echo::ParseDepthSentence(s, rx.out, sentence);
    }
  }
  return rx.out.echoFile;
}

TEST(EchoPositions, FollowTheReceiverBetweenFixesForEveryInterval) {
  for (const bool garmin : {false, true}) {
    for (const std::int32_t interval : {1, 2, 5, 10}) {
      SCOPED_TRACE(std::string(garmin ? "Garmin" : "SiRF") + " interval " +
                   std::to_string(interval));
      const std::vector<Line> lines = Lines(Survey(garmin, interval, 4 * interval + 3));
      ASSERT_FALSE(lines.empty());
      // The first reported fix is the first second that is a multiple of the interval. A Garmin
      // receiver's velocity gives its step; a SiRF one's step is 0, so the comparison starts at
      // the second fix.
      const std::uint32_t firstReport = (kFirstSecond + static_cast<std::uint32_t>(interval) - 1) /
                                        static_cast<std::uint32_t>(interval) *
                                        static_cast<std::uint32_t>(interval);
      EXPECT_NEAR(lines.front().time, firstReport, 1e-9) << "no line before the first position";
      int compared = 0;
      for (const Line& l : lines) {
        if (!garmin && l.time < firstReport + interval) continue;
        const double t = l.time - kFirstSecond;
        const Position want = garmin ? GarminTruth(t) : SirfTruth(t);
        ASSERT_NEAR(l.northing, want.northing, 0.02) << "time " << l.time;
        ASSERT_NEAR(l.easting, want.easting, 0.02) << "time " << l.time;
        // The height is the reported fix's, above the ellipsoid.
        const double reported = std::floor(l.time / interval) * interval - kFirstSecond;
        const double height = garmin ? kAltitude : SirfTruth(reported).height;
        ASSERT_NEAR(l.height, height, 0.006) << "time " << l.time;
        ++compared;
      }
      EXPECT_GE(compared, 20);
    }
  }
}

}  // namespace
}  // namespace kvora::testing
