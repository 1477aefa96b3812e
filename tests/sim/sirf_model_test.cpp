// The SiRF receiver model against the control's set-up dialogue and the SiRF binary protocol,
// driven in simulated time.
#include "sim/sirf_model.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>
#include <numbers>
#include <set>

#include "sim/sky.hpp"
#include "tests/sim/wire.hpp"

namespace kvora::sim {
namespace {

using test::Bytes;

constexpr std::string_view kSwitchSentence = "$PSRF100,0,38400,8,1,0*3C\r\n";
const Bytes kVersionPoll = {0xA0, 0xA2, 0x00, 0x02, 0x84, 0x00, 0x00, 0x84, 0xB0, 0xB3};
constexpr double kDeg = std::numbers::pi / 180.0;

// The configuration the control writes after an accepted version, as payloads.
std::vector<Bytes> ControlConfiguration(int elevationMaskTenths) {
  auto rate = [](std::uint8_t id, std::uint8_t seconds) {
    return Bytes{0xA6, 0x00, id, seconds, 0, 0, 0, 0};
  };
  return {rate(0x07, 1),
          rate(0x0D, 1),
          rate(0x02, 1),
          rate(0x1C, 1),
          {0x85, 0, 0, 0, 0, 0, 0},
          {0x88, 0x01, 0x00, 0x01, 0x01, 0, 0, 0, 0, 0, 0, 0x05, 0x01, 0x00},
          {0x8A, 0x02, 0x0E},
          {0x8B, 0x00, 0x64, static_cast<std::uint8_t>(elevationMaskTenths >> 8),
           static_cast<std::uint8_t>(elevationMaskTenths)},
          rate(0x29, 0),
          rate(0x0C, 0),
          rate(0x32, 0),
          rate(0x04, 0),
          rate(0x05, 0),
          rate(0x08, 0),
          rate(0x09, 0),
          rate(0x0A, 0),
          rate(0x11, 0),
          rate(0x13, 0),
          rate(0x1B, 0),
          rate(0x1E, 0),
          {0x89, 0x01, 0x08, 0x08, 0x08}};
}

// A receiver switched to binary at 500 ms and configured as the control does at 2000 ms.
std::unique_ptr<SirfReceiverModel> ConfiguredReceiver(SirfSettings settings = {},
                                                      int maskTenths = 100) {
  auto r = std::make_unique<SirfReceiverModel>(settings);
  test::Drain(*r, 0, 500);
  test::Send(*r, kSwitchSentence, 500);
  test::Drain(*r, 600, 2000);
  for (const Bytes& p : ControlConfiguration(maskTenths)) test::Send(*r, test::SirfFrame(p), 2000);
  test::Drain(*r, 2000, 2000);
  return r;
}

// Messages grouped by the whole second of their epoch (the time of the Produce call).
std::map<std::int64_t, std::vector<Bytes>> MessagesBySecond(SirfReceiverModel& r,
                                                            std::int64_t fromMs,
                                                            std::int64_t toMs) {
  std::map<std::int64_t, std::vector<Bytes>> bySecond;
  for (std::int64_t t = fromMs; t <= toMs; t += 100) {
    const test::SirfScan scan = test::ScanSirf(test::Drain(r, t, t));
    EXPECT_EQ(scan.strayBytes, 0u);
    for (const auto& m : scan.messages) {
      EXPECT_TRUE(m.checksumOk);
      bySecond[t / 1000].push_back(m.payload);
    }
  }
  return bySecond;
}

int CountId(const std::vector<Bytes>& messages, std::uint8_t id) {
  int n = 0;
  for (const Bytes& m : messages) n += m.at(0) == id ? 1 : 0;
  return n;
}

// ECEF to geodetic by fixed-point iteration on the latitude (converges to micrometres).
void EcefToLatLon(double x, double y, double z, double& latDeg, double& lonDeg, double& h) {
  const double a = 6378137.0, f = 1 / 298.257223563, e2 = f * (2 - f);
  const double p = std::hypot(x, y);
  double lat = std::atan2(z, p * (1 - e2));
  for (int i = 0; i < 10; ++i) {
    const double n = a / std::sqrt(1 - e2 * std::sin(lat) * std::sin(lat));
    h = p / std::cos(lat) - n;
    lat = std::atan2(z, p * (1 - e2 * n / (n + h)));
  }
  latDeg = lat / kDeg;
  lonDeg = std::atan2(y, x) / kDeg;
}

TEST(SirfReceiverModel, TalksNmeaUntilTheSwitchSentenceThenSirfBinary) {
  SirfReceiverModel r(SirfSettings{});
  EXPECT_EQ(r.BaudRate(), 4800);
  std::size_t stray = 0;
  const auto lines = test::ScanNmea(test::Drain(r, 0, 3000), &stray);
  EXPECT_EQ(stray, 0u);
  int gga = 0, rmc = 0;
  for (const auto& line : lines) {
    EXPECT_TRUE(line.checksumOk) << line.text;
    const auto f = test::NmeaFields(line.text);
    if (f[0] == "$GPGGA") {
      ++gga;
      EXPECT_EQ(f[2].substr(0, 4), "2252");  // 22 deg 52.2 min
      EXPECT_EQ(f[3], "S");
      EXPECT_EQ(f[4].substr(0, 5), "04309");
      EXPECT_EQ(f[5], "W");
    }
    rmc += f[0] == "$GPRMC" ? 1 : 0;
  }
  EXPECT_EQ(gga, 4);  // seconds 0 to 3
  EXPECT_EQ(rmc, 4);

  // The control's 29 bytes, split where a serial read might split them.
  test::Send(r, kSwitchSentence.substr(0, 11), 3050);
  test::Send(r, std::string(kSwitchSentence.substr(11)) + std::string(2, '\0'), 3060);
  EXPECT_TRUE(r.Binary());
  EXPECT_EQ(r.BaudRate(), 38400);
  const Bytes after = test::Drain(r, 3100, 6000);
  const test::SirfScan scan = test::ScanSirf(after);
  EXPECT_EQ(scan.strayBytes, 0u);
  std::vector<Bytes> payloads;
  for (const auto& m : scan.messages) {
    EXPECT_TRUE(m.checksumOk);
    payloads.push_back(m.payload);
  }
  // Power-up messages of a GSW2 receiver, once a second.
  for (const std::uint8_t id : {0x02, 0x04, 0x09, 0x0D, 0x29}) {
    EXPECT_EQ(CountId(payloads, id), 3) << "message " << int(id);
  }
  EXPECT_EQ(CountId(payloads, 0x1C), 0);
}

TEST(SirfReceiverModel, IgnoresSentencesItCannotTake) {
  const std::string_view cases[] = {
      "$PSRF100,0,38400,8,1,0*3D\r\n",  // wrong checksum
      "$PSRF100,0,38400,8,1,0\r\n",     // no checksum
      "$PSRF100,2,38400,8,1,0*3E\r\n",  // no such protocol
      "$PSRF100,0,12345,8,1,0*3A\r\n",  // no such speed
      "$PSRF101,0,38400,8,1,0*3D\r\n",  // another message
  };
  for (const std::string_view sentence : cases) {
    SirfReceiverModel r(SirfSettings{});
    test::Send(r, sentence, 100);
    EXPECT_FALSE(r.Binary()) << sentence;
    EXPECT_EQ(r.BaudRate(), 4800) << sentence;
  }
}

TEST(SirfReceiverModel, AnswersTheVersionPollWithMessage6) {
  for (const std::string version : {"231.000.000", "220.006.000", "GSW2.2.0-ext"}) {
    SirfSettings settings;
    settings.version = version;
    SirfReceiverModel r(settings);
    test::Send(r, test::Bytes(kVersionPoll), 200);  // still NMEA: not understood
    EXPECT_EQ(r.PollsAnswered(), 0);
    test::Send(r, kSwitchSentence, 300);
    test::Drain(r, 300, 1500);
    test::Send(r, kVersionPoll, 1550);
    Bytes payload = {0x06};
    payload.insert(payload.end(), version.begin(), version.end());
    payload.resize(21, 0);
    EXPECT_EQ(test::Drain(r, 1550, 1550), test::SirfFrame(payload)) << version;
    EXPECT_EQ(r.PollsAnswered(), 1);
  }
  // What the control scans for.
  SirfReceiverModel r(SirfSettings{});
  test::Send(r, kSwitchSentence, 0);
  test::Drain(r, 0, 0);
  test::Send(r, kVersionPoll, 10);
  const Bytes reply = test::Drain(r, 10, 10);
  EXPECT_EQ(Bytes(reply.begin(), reply.begin() + 17),
            (Bytes{0xA0, 0xA2, 0x00, 0x15, 0x06, '2', '3', '1', '.', '0', '0', '0', '.', '0', '0',
                   '0', 0x00}));
}

TEST(SirfReceiverModel, HonoursTheControlsConfiguration) {
  SirfReceiverModel r(SirfSettings{});
  test::Send(r, kSwitchSentence, 0);
  const auto config = ControlConfiguration(150);
  Bytes stream;
  for (const Bytes& p : config) {
    const Bytes f = test::SirfFrame(p);
    stream.insert(stream.end(), f.begin(), f.end());
  }
  test::Send(r, stream, 100);  // back to back, as the control writes them
  const test::SirfScan acks = test::ScanSirf(test::Drain(r, 100, 100));
  ASSERT_EQ(acks.messages.size(), config.size());
  for (std::size_t i = 0; i < config.size(); ++i) {
    EXPECT_EQ(acks.messages[i].payload, (Bytes{0x0B, config[i][0]}));
  }
  EXPECT_EQ(r.NavigationMaskTenths(), 150);

  auto bySecond = MessagesBySecond(r, 1000, 9000);
  ASSERT_EQ(bySecond.size(), 9u);
  for (const auto& [second, messages] : bySecond) {
    EXPECT_EQ(CountId(messages, 0x02), 1) << second;
    EXPECT_EQ(CountId(messages, 0x07), 1) << second;
    EXPECT_EQ(CountId(messages, 0x0D), 1) << second;
    for (const std::uint8_t off : {0x04, 0x09, 0x29}) EXPECT_EQ(CountId(messages, off), 0);
    // One message 28 per satellite of the visible list, and the satellites used in the fix
    // are those of the list above the 15-degree navigation mask.
    const Bytes* visible = nullptr;
    const Bytes* fix = nullptr;
    for (const Bytes& m : messages) {
      if (m[0] == 0x0D) visible = &m;
      if (m[0] == 0x02) fix = &m;
    }
    ASSERT_TRUE(visible && fix);
    EXPECT_EQ(CountId(messages, 0x1C), (*visible)[1]);
    // (The list rounds elevations to whole degrees: 15 may lie on either side.)
    const std::set<int> used((*fix).begin() + 29, (*fix).begin() + 29 + (*fix)[28]);
    for (int i = 0; i < (*visible)[1]; ++i) {
      const int prn = (*visible)[2 + 5 * i];
      const int elevation = test::BeS16(*visible, 2 + 5 * i + 3);
      if (elevation >= 16) {
        EXPECT_TRUE(used.count(prn)) << prn;
      } else if (elevation <= 14) {
        EXPECT_FALSE(used.count(prn)) << prn;
      }
    }
    EXPECT_GE(used.size(), 4u);
  }

  // A message turned off stops; a rate of 2 halves it.
  test::Send(r, test::SirfFrame({0xA6, 0x00, 0x0D, 0x00, 0, 0, 0, 0}), 9050);
  test::Send(r, test::SirfFrame({0xA6, 0x00, 0x07, 0x02, 0, 0, 0, 0}), 9050);
  test::Drain(r, 9050, 9050);
  bySecond = MessagesBySecond(r, 10000, 17000);
  int clock = 0;
  for (const auto& [second, messages] : bySecond) {
    EXPECT_EQ(CountId(messages, 0x0D), 0);
    EXPECT_EQ(CountId(messages, 0x07), second % 2 == 0 ? 1 : 0);
    clock += CountId(messages, 0x07);
  }
  EXPECT_EQ(clock, 4);
}

TEST(SirfReceiverModel, MessagesNackedOrDroppedWhenNotUnderstood) {
  SirfReceiverModel r(SirfSettings{});
  test::Send(r, kSwitchSentence, 0);
  Bytes bad = test::SirfFrame({0xA6, 0x00, 0x02, 0x00, 0, 0, 0, 0});
  bad[bad.size() - 3] ^= 1;  // checksum
  test::Send(r, bad, 10);
  test::Send(r, test::SirfFrame({0x99, 0x01}), 20);  // not a message the receiver knows
  const auto replies = test::ScanSirf(test::Drain(r, 20, 20)).messages;
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].payload, (Bytes{0x0C, 0x99}));
  EXPECT_EQ(r.MessageRate(0x02), 1);
  // Message 129 returns the receiver to NMEA at the speed it names.
  Bytes toNmea(24, 0);
  toNmea[0] = 0x81;
  toNmea[22] = 0x12;  // 4800 baud
  toNmea[23] = 0xC0;
  test::Send(r, test::SirfFrame(toNmea), 30);
  EXPECT_FALSE(r.Binary());
  EXPECT_EQ(r.BaudRate(), 4800);
  test::Drain(r, 30, 30);
  const auto lines = test::ScanNmea(test::Drain(r, 100, 2000));
  EXPECT_GE(lines.size(), 3u);
}

TEST(SirfReceiverModel, NavigationFollowsTheTrajectoryUnderAPlausibleSky) {
  SirfSettings settings;
  settings.trajectory.headingDeg = 30.0;
  settings.trajectory.speedMps = 4.0;
  auto r = ConfiguredReceiver(settings);
  const auto bySecond = MessagesBySecond(*r, 2100, 62000);
  const int fullWeek = static_cast<int>(settings.startGpsMs / kMsPerWeek);
  const std::int64_t startSecond = settings.startGpsMs / 1000;

  bool havePrevious = false;
  double previous[3] = {0, 0, 0};
  std::map<int, std::pair<int, int>> lastAzEl;
  for (const auto& [second, messages] : bySecond) {
    for (const Bytes& m : messages) {
      if (m[0] == 0x02) {
        EXPECT_EQ(test::Be16(m, 22), static_cast<unsigned>(fullWeek % 1024));
        const std::int64_t gpsSecond = startSecond + second;
        EXPECT_EQ(test::Be32(m, 24),
                  static_cast<std::uint32_t>(gpsSecond * 1000 % kMsPerWeek / 10));
        const double x = test::BeS32(m, 1), y = test::BeS32(m, 5), z = test::BeS32(m, 9);
        double lat, lon, h;
        EcefToLatLon(x, y, z, lat, lon, h);
        // Where the run puts the receiver: 4 m/s at 30 degrees from the start.
        const double t = static_cast<double>(gpsSecond * 1000 - settings.startGpsMs) / 1000.0;
        const double northM = 4.0 * t * std::cos(30 * kDeg), eastM = 4.0 * t * std::sin(30 * kDeg);
        const double dNorth = (lat - settings.trajectory.startLatDeg) * kDeg * 6378137.0 - northM;
        const double dEast = (lon - settings.trajectory.startLonDeg) * kDeg * 6378137.0 *
                                 std::cos(settings.trajectory.startLatDeg * kDeg) -
                             eastM;
        EXPECT_LT(std::hypot(dNorth, dEast), 2.0 + 0.01 * 4.0 * t);  // metres, radii aside
        EXPECT_NEAR(h, settings.trajectory.startHeightM, 1.5);
        if (havePrevious) {
          EXPECT_NEAR(std::hypot(x - previous[0], y - previous[1], z - previous[2]), 4.0, 1.8);
        }
        previous[0] = x, previous[1] = y, previous[2] = z;
        havePrevious = true;
        EXPECT_GE(m[20], 3);   // HDOP x 5: 0.6 ..
        EXPECT_LE(m[20], 20);  // .. 4
        EXPECT_GE(m[28], 4);
      }
      if (m[0] == 0x0D) {
        EXPECT_GE(m[1], 8);
        EXPECT_LE(m[1], 12);
        for (int i = 0; i < m[1]; ++i) {
          const int prn = m[2 + 5 * i];
          const int az = test::BeS16(m, 3 + 5 * i), el = test::BeS16(m, 5 + 5 * i);
          EXPECT_GE(el, 5);
          EXPECT_LE(el, 90);
          if (lastAzEl.count(prn)) {
            const int dAz = std::abs(az - lastAzEl[prn].first);
            EXPECT_LE(std::min(dAz, 360 - dAz), 2) << prn;
            EXPECT_LE(std::abs(el - lastAzEl[prn].second), 1) << prn;
          }
          lastAzEl[prn] = {az, el};
        }
      }
    }
    // Signal strength follows elevation: the highest satellite is heard best.
    int lowCn0 = 0, highCn0 = 0;
    for (const Bytes& m : messages) {
      if (m[0] != 0x1C) continue;
      int sum = 0;
      for (int k = 0; k < 10; ++k) sum += m[38 + k];
      if (m[1] == 0) highCn0 = sum / 10;  // channel 0 tracks the highest satellite
      lowCn0 = sum / 10;                  // the last channel the lowest
    }
    EXPECT_GT(highCn0, lowCn0 + 3);
    EXPECT_GE(lowCn0, 25);
    EXPECT_LE(highCn0, 50);
  }
}

// Least squares for receiver position and clock from the pseudoranges of one epoch (by
// constellation slot), each satellite taken where it was when it sent the signal and turned with
// the Earth during the signal's flight.
void SolvePosition(const std::vector<std::pair<int, double>>& ranges, int week, double tow,
                   double& x, double& y, double& z, double& biasM) {
  x = y = z = biasM = 0.0;
  for (int iteration = 0; iteration < 10; ++iteration) {
    double n[4][5] = {};
    for (const auto& [slot, pr] : ranges) {
      const double flight = (pr - biasM) / kSpeedOfLightMps;
      const Ecef sent = SatellitePosition(slot, week, tow - flight);
      const double turn = 7.2921151467e-5 * flight;
      const Ecef s{std::cos(turn) * sent.xM + std::sin(turn) * sent.yM,
                   -std::sin(turn) * sent.xM + std::cos(turn) * sent.yM, sent.zM};
      const double dx = x - s.xM, dy = y - s.yM, dz = z - s.zM;
      const double rho = std::sqrt(dx * dx + dy * dy + dz * dz);
      const double g[4] = {dx / rho, dy / rho, dz / rho, 1.0};
      const double residual = pr - (rho + biasM);
      for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 4; ++j) n[i][j] += g[i] * g[j];
        n[i][4] += g[i] * residual;
      }
    }
    for (int c = 0; c < 4; ++c) {  // Gauss elimination, the normal matrix is well conditioned
      for (int r = c + 1; r < 4; ++r) {
        const double f = n[r][c] / n[c][c];
        for (int k = c; k < 5; ++k) n[r][k] -= f * n[c][k];
      }
    }
    double d[4];
    for (int r = 3; r >= 0; --r) {
      d[r] = n[r][4];
      for (int k = r + 1; k < 4; ++k) d[r] -= n[r][k] * d[k];
      d[r] /= n[r][r];
    }
    x += d[0], y += d[1], z += d[2], biasM += d[3];
  }
}

TEST(SirfReceiverModel, PseudorangesAgreeWithTheGeometryAndTheClock) {
  struct Case {
    std::string version;
    bool halvesExchanged;
  };
  for (const Case& c : {Case{"231.000.000", true}, Case{"220.006.000", false}}) {
    SirfSettings settings;
    settings.version = c.version;
    auto r = ConfiguredReceiver(settings);
    EXPECT_EQ(r->HalvesExchanged(), c.halvesExchanged);
    test::Drain(*r, 2100, 6900);
    const auto bySecond = MessagesBySecond(*r, 7000, 7000);
    ASSERT_EQ(bySecond.size(), 1u);
    const auto& messages = bySecond.begin()->second;
    const std::int64_t gpsMs = settings.startGpsMs / 1000 * 1000 + 7000;

    std::vector<std::pair<int, double>> ranges;
    double clockBiasM = 0.0;
    for (const Bytes& m : messages) {
      if (m[0] == 0x07) clockBiasM = test::Be32(m, 12) * 1e-9 * kSpeedOfLightMps;
      if (m[0] != 0x1C) continue;
      ASSERT_EQ(m.size(), 56u);
      const double pr = test::BeF64(m, 15, c.halvesExchanged);
      const double wrongOrder = test::BeF64(m, 15, !c.halvesExchanged);
      const double biasS =
          SirfClock().BiasAt(static_cast<double>(gpsMs - settings.startGpsMs) / 1000.0);
      EXPECT_GT(pr - biasS * kSpeedOfLightMps, 19.0e6);
      EXPECT_LT(pr - biasS * kSpeedOfLightMps, 27.0e6);
      EXPECT_FALSE(wrongOrder > 19.0e6 && wrongOrder < 7.0e7);
      const double softwareTime = test::BeF64(m, 7, c.halvesExchanged);
      EXPECT_NEAR(softwareTime - biasS, static_cast<double>(gpsMs % kMsPerWeek) / 1000.0, 1e-6);
      for (int slot = 0; slot < kConstellationSize; ++slot) {
        if (SatellitePrn(slot) == m[6]) ranges.emplace_back(slot, pr);
      }
    }
    ASSERT_GE(ranges.size(), 8u);
    double x, y, z, biasM;
    SolvePosition(ranges, static_cast<int>(gpsMs / kMsPerWeek),
                  static_cast<double>(gpsMs % kMsPerWeek) / 1000.0, x, y, z, biasM);
    const TrajectoryPoint truth =
        PositionAt(settings.trajectory, static_cast<double>(gpsMs - settings.startGpsMs) / 1000.0);
    EXPECT_LT(std::hypot(x - truth.position.xM, y - truth.position.yM, z - truth.position.zM),
              0.01);
    EXPECT_NEAR(biasM, clockBiasM, 1.0);  // message 7 has the bias to the nanosecond
  }
}

TEST(SirfReceiverModel, FaultsSpoilSomeFramesAndLeaveTheRestIntact) {
  SirfSettings clean;
  SirfSettings faulty;
  faulty.faults.kinds = static_cast<std::uint32_t>(FaultKind::kGarbage) |
                        static_cast<std::uint32_t>(FaultKind::kBadChecksum);
  auto a = ConfiguredReceiver(clean);
  auto b = ConfiguredReceiver(faulty);
  const test::SirfScan good = test::ScanSirf(test::Drain(*a, 2100, 30000));
  const test::SirfScan bad = test::ScanSirf(test::Drain(*b, 2100, 30000));
  EXPECT_EQ(good.strayBytes, 0u);
  EXPECT_GT(bad.strayBytes, 100u);
  std::set<Bytes> cleanNavigation;
  for (const auto& m : good.messages) {
    if (m.payload[0] == 0x02 || m.payload[0] == 0x1C) cleanNavigation.insert(m.payload);
  }
  int spoilt = 0, intact = 0;
  for (const auto& m : bad.messages) {
    if (!m.checksumOk) {
      ++spoilt;
    } else if (m.payload[0] == 0x02 || m.payload[0] == 0x1C) {
      ++intact;
      EXPECT_TRUE(cleanNavigation.count(m.payload));
    }
  }
  EXPECT_GT(spoilt, 10);
  EXPECT_GT(intact, static_cast<int>(cleanNavigation.size()) / 2);

  // Same seed, same bytes.
  auto c = ConfiguredReceiver(faulty);
  auto d = ConfiguredReceiver(faulty);
  EXPECT_EQ(test::Drain(*c, 2100, 10000), test::Drain(*d, 2100, 10000));
}

TEST(SirfReceiverModel, SilenceFaultMutesEverythingForAWhile) {
  SirfSettings settings;
  settings.faults.kinds = static_cast<std::uint32_t>(FaultKind::kSilence);
  settings.faults.silenceAtMs = 4000;
  settings.faults.silenceForMs = 3000;
  auto r = ConfiguredReceiver(settings);
  EXPECT_FALSE(test::Drain(*r, 3000, 3900).empty());
  EXPECT_TRUE(test::Drain(*r, 4000, 5000).empty());
  test::Send(*r, kVersionPoll, 5000);  // unanswered too
  EXPECT_TRUE(test::Drain(*r, 5000, 6900).empty());
  EXPECT_FALSE(test::Drain(*r, 7000, 7000).empty());
}

}  // namespace
}  // namespace kvora::sim

namespace kvora::sim {
namespace {

// The receiver clocks run away by their drift and are stepped back at their limit, as the real
// ones: SiRF by 100 ms at 150 ms, Garmin by 1 ms at 1 ms.
TEST(ReceiverClock, StepsBackAtItsLimit) {
  struct Case {
    ClockModel clock;
    double elapsedS;
    double biasS;
  };
  const Case cases[] = {
      {SirfClock(), 0.0, 0.095},
      {SirfClock(), 964.9, 0.095 + 5.7e-5 * 964.9},          // just below 150 ms
      {SirfClock(), 965.0, 0.095 + 5.7e-5 * 965.0 - 0.1},    // stepped back
      {SirfClock(), 2719.0, 0.095 + 5.7e-5 * 2719.0 - 0.1},  // just below again
      {SirfClock(), 2720.0, 0.095 + 5.7e-5 * 2720.0 - 0.2},
      {GarminClock(), 9999.0, 2.0e-4 + 8.0e-8 * 9999.0},
      {GarminClock(), 10001.0, 2.0e-4 + 8.0e-8 * 10001.0 - 1.0e-3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.elapsedS);
    EXPECT_NEAR(c.clock.BiasAt(c.elapsedS), c.biasS, 1e-12);
    EXPECT_LT(c.clock.BiasAt(c.elapsedS), c.clock.limitS);
  }
}

}  // namespace
}  // namespace kvora::sim
