// Survey data files with known features, attributes and fixes, made with the record builders,
// for the office tool's tests. Positions are given as WGS 84 latitude, longitude and height; a
// SiRF fix stores them as whole ECEF metres (GeographicLib's conversion, rounded), so each fix
// keeps the position the file really holds, which is what an export must give back.
#pragma once

#include <GeographicLib/Geocentric.hpp>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/recording/sample_files.hpp"

namespace kvora::exporting::testing {

using recording::samples::Append;
using recording::samples::Bytes;
using recording::samples::PutBe;
using recording::samples::PutLe;
using recording::samples::PutLeF32;
using recording::samples::PutLeF64;

constexpr double kDegToRad = 3.14159265358979323846 / 180.0;

/// What the file holds for one fix, as an exact oracle would read it.
struct KnownFix {
  double latDeg, lonDeg, heightM;
  double x, y, z;
  int week;
  double towS;
};

inline Bytes SirfMessage2(std::int32_t x, std::int32_t y, std::int32_t z, std::uint16_t week,
                          std::uint32_t tow100, std::uint8_t hdop5,
                          const std::vector<std::uint8_t>& sats) {
  Bytes p{recording::kSirfMessage2};
  PutBe(p, static_cast<std::uint32_t>(x), 4);  // ECEF X, metres
  PutBe(p, static_cast<std::uint32_t>(y), 4);
  PutBe(p, static_cast<std::uint32_t>(z), 4);
  PutBe(p, 0, 6);      // velocities
  p.push_back(0x04);   // mode 1
  p.push_back(hdop5);  // HDOP x 5
  p.push_back(0);      // mode 2
  PutBe(p, week, 2);
  PutBe(p, tow100, 4);  // hundredths of a second
  p.push_back(static_cast<std::uint8_t>(sats.size()));
  Bytes ids(sats.begin(), sats.end());
  ids.resize(12);
  Append(p, ids);
  return p;  // 41 bytes
}

inline Bytes GarminPacket51(double towS, double latRad, double lonRad, float altM,
                            std::int16_t fixType = 3, std::int16_t leap = 18,
                            std::int32_t days = 0) {
  Bytes d;
  PutLeF32(d, altM);
  PutLeF32(d, 3.5F);  // estimated position error
  PutLeF32(d, 2.5F);  // horizontal
  PutLeF32(d, 4.0F);  // vertical
  PutLe(d, static_cast<std::uint16_t>(fixType), 2);
  PutLeF64(d, towS);
  PutLeF64(d, latRad);
  PutLeF64(d, lonRad);
  PutLeF32(d, 0.0F);  // velocities
  PutLeF32(d, 0.0F);
  PutLeF32(d, 0.0F);
  PutLeF32(d, -5.0F);  // ellipsoid above mean sea level
  PutLe(d, static_cast<std::uint16_t>(leap), 2);
  PutLe(d, static_cast<std::uint32_t>(days), 4);
  return d;  // 64 bytes
}

/// Builds a recording record by record, as the control would have written it.
class SurveyBuilder {
 public:
  enum class Family { kSirf, kGarmin };

  SurveyBuilder(Family family, bool plain, int interval = 1, int week = 402)
      : family_(family), plain_(plain), week_(week) {
    bytes = recording::samples::Header(interval, 150, 0);
    if (family == Family::kGarmin) {
      bytes.insert(bytes.end(), recording::kGarminTransferComplete.begin(),
                   recording::kGarminTransferComplete.end());
    }
  }

  void Start(int acao, int counter, int altura, std::u16string_view name) {
    Append(bytes, recording::samples::Feature(acao, counter, altura, name));
  }
  void Other(int acao, int counter) {
    Append(bytes, recording::samples::Feature(acao, counter, 0, u""));
  }
  void Attribute(int counter, std::u16string_view name, std::u16string_view value) {
    Append(bytes, recording::samples::Attribute(counter, name, value));
  }

  /// One epoch's block: measurements, then the fix (SiRF: 28, 28, 2, 7; Garmin: 52, 51).
  KnownFix Fix(double latDeg, double lonDeg, double heightM, double towS) {
    KnownFix k{};
    k.week = week_;
    k.towS = towS;
    const auto& earth = GeographicLib::Geocentric::WGS84();
    if (family_ == Family::kSirf) {
      double x = 0, y = 0, z = 0;
      earth.Forward(latDeg, lonDeg, heightM, x, y, z);
      k.x = std::round(x);
      k.y = std::round(y);
      k.z = std::round(z);
      earth.Reverse(k.x, k.y, k.z, k.latDeg, k.lonDeg, k.heightM);
      Append(bytes,
             recording::samples::SirfRecord(recording::samples::Message28(0, 3, 40), plain_));
      Append(bytes,
             recording::samples::SirfRecord(recording::samples::Message28(1, 16, 44), plain_));
      Append(bytes, recording::samples::SirfRecord(
                        SirfMessage2(
                            static_cast<std::int32_t>(k.x), static_cast<std::int32_t>(k.y),
                            static_cast<std::int32_t>(k.z), static_cast<std::uint16_t>(week_),
                            static_cast<std::uint32_t>(std::lround(towS * 100)), 6, {3, 7, 16, 19}),
                        plain_));
      Append(bytes, recording::samples::SirfRecord(recording::samples::Message7(), plain_));
    } else {
      const auto alt = static_cast<float>(heightM);
      k.latDeg = latDeg;
      k.lonDeg = lonDeg;
      k.heightM = alt;
      earth.Forward(latDeg, lonDeg, alt, k.x, k.y, k.z);
      Append(bytes, recording::samples::GarminRecord(
                        recording::kGarminPacket52,
                        recording::samples::Packet52(static_cast<std::int16_t>(week_),
                                                     {{42, 3}, {38, 16}, {45, 22}}),
                        plain_));
      Append(bytes, recording::samples::GarminRecord(
                        recording::kGarminPacket51,
                        GarminPacket51(towS, latDeg * kDegToRad, lonDeg * kDegToRad, alt), plain_));
    }
    return k;
  }

  Bytes bytes;

 private:
  Family family_;
  bool plain_;
  int week_;
};

}  // namespace kvora::exporting::testing
