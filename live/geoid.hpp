// The EGM96 geoid through PROJ (the vertical grid egm96_15.gtx of Debian's proj-data): the
// separation between the WGS 84 ellipsoid and mean sea level where the receiver does not send
// one. The one file that knows PROJ's vertical grids.
#pragma once

#include <memory>
#include <optional>

namespace kvora::live {

class Egm96Geoid {
 public:
  Egm96Geoid();
  ~Egm96Geoid();
  Egm96Geoid(const Egm96Geoid&) = delete;
  Egm96Geoid& operator=(const Egm96Geoid&) = delete;

  /// False when PROJ or its grid cannot be had; every answer is then nothing.
  bool Available() const noexcept;
  /// The geoid's height above the ellipsoid, metres, at latitude and longitude in degrees.
  std::optional<double> SeparationM(double latDeg, double lonDeg) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kvora::live
