// Which grid an echo file was written in: its soundings against the survey of the same session
// at the same seconds, projected the control's way on WGS 84 and on each datum the host knows.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "export/gis/field_datum.hpp"
#include "export/survey/survey.hpp"

namespace kvora::exporting::gis {

/// A sounding's place and GPS time: the receiver's week count and seconds of that week.
struct GridSample {
  int week = 0;
  double timeOfWeekS = 0;
  double northingM = 0, eastingM = 0;
};

/// What the check and the soundings need of a fix: 48 bytes, not the whole fix.
struct TrackPoint {
  int week = 0;  ///< as the receiver counts it
  double timeOfWeekS = 0;
  platform::FileTime utc = 0;
  double latDeg = 0, lonDeg = 0, heightM = 0;
};

/// The first of `n` fixes for which `before(i)` is false, found by the halving of
/// std::lower_bound: fixes spooled to a file are searched with the probes a vector's search
/// makes, so a track out of time order gives what it gave when it was held whole.
template <class Before>
std::size_t FirstNotBefore(std::size_t n, Before before) {
  std::size_t first = 0;
  while (n > 0) {
    const std::size_t half = n >> 1;
    if (before(first + half)) {
      first += half + 1;
      n -= half + 1;
    } else {
      n = half;
    }
  }
  return first;
}

struct GridCheck {
  std::size_t compared = 0;  ///< soundings with fixes of the survey around them
  /// Median offset of the soundings from the survey's WGS 84 track at the same seconds, metres.
  double eastM = 0, northM = 0;
  /// The datum whose grid the soundings lie on (median distance under kMatchM); none with
  /// `wgs84` false: no grid the host knows explains them.
  bool wgs84 = false;
  std::optional<FieldDatum> datum;
  double residualM = 0;  ///< median distance on the grid that matched
};

/// Soundings lie on a grid when their median distance from the track on it is below this: a
/// launch moves a few metres in the tenths of a second between a fix and a sounding, datums
/// move the grid by tens of metres.
inline constexpr double kGridMatchM = 10.0;

/// The fixes of a survey in file order, by index: held in memory or spooled to disk.
class TrackSource {
 public:
  virtual ~TrackSource() = default;
  virtual std::size_t Size() const = 0;
  virtual TrackPoint At(std::size_t i) = 0;
};

/// The exact median of a stream of values (the element at the middle that std::nth_element
/// gives), in bounded memory: each reading of the values narrows their order-preserving keys by
/// 16 to 20 bits through a sparse count, until the values left in the middle are few enough to
/// keep.
class StreamMedian {
 public:
  bool Known() const { return known_; }
  double Value() const { return value_; }
  void Add(double v);
  /// After each reading of every value, in the same order.
  void EndReading();

 private:
  void Narrow();

  bool counted_ = false;     ///< the first reading has counted them all
  bool collecting_ = false;  ///< this reading keeps the values under the prefix
  bool known_ = false;
  int bits_ = 0;    ///< of the key known
  int width_ = 20;  ///< bits this reading counts by
  std::uint64_t prefix_ = 0, rank_ = 0, inPrefix_ = 0, total_ = 0;
  struct Bin {
    std::uint64_t count = 0;
    double low = 0, high = 0;
  };
  std::unordered_map<std::uint32_t, Bin> counts_;
  std::vector<double> kept_;
  double value_ = 0;
};

/// CheckEchoGrid fed a sounding at a time, read as often as its medians need: Add every sounding
/// in file order, EndReading, and again while NeedsReading.
class EchoGridCheck {
 public:
  explicit EchoGridCheck(const FieldDatum* given);
  bool NeedsReading() const;
  void Add(const GridSample& s, TrackSource& track);
  void EndReading();
  GridCheck Result() const;

 private:
  struct Placed {
    std::size_t index = 0;
    ControlPosition p;
  };
  const ControlPosition& At(std::size_t grid, std::size_t index, const TrackPoint& f);
  double FixTime(TrackSource& track, std::size_t i);

  std::vector<std::optional<FieldDatum>> grids_;
  std::vector<StreamMedian> distances_;
  StreamMedian east_, north_;
  std::size_t compared_ = 0, reading_ = 0;
  // The positions of the last fixes placed on each grid: neighbouring soundings share fixes.
  std::vector<std::array<std::optional<Placed>, 2>> placed_;
};

/// Compares `samples` with the fixes of a survey, in file order; `given` (the datum the user
/// named) is tried with the host's named datums.
GridCheck CheckEchoGrid(const std::vector<GridSample>& samples,
                        const std::vector<TrackPoint>& track, const FieldDatum* given);

}  // namespace kvora::exporting::gis
