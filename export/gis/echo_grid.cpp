// The grid check: each sounding is set beside the survey's track at its own second (between the
// two fixes around it, or the one just before), on every grid the control could have written;
// the medians found exactly over as many readings of the soundings as they need.
#include "export/gis/echo_grid.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

namespace kvora::exporting::gis {

namespace {

constexpr double kSecondsPerWeek = 604800.0;
// Fixes further than this from a sounding do not place it.
constexpr double kNearS = 2.0;
// Fixes may carry the whole week (SiRF message 7), echo files the receiver's 10 bits.
constexpr int kRolloverWeeks = 1024;

// Values under one prefix kept whole once they are no more than this (128 KiB a median).
constexpr std::uint64_t kKeep = 16384;
// Bits of the key a reading counts by: 20 (1/256 of an octave, so that soundings a few
// centimetres apart are told apart in two readings), or 16 where the values spread over more
// than kMaxBins such bins.
constexpr int kFineBits = 20, kNarrowBits = 16;
constexpr std::size_t kMaxBins = std::size_t{1} << 16;

// Keys in the order of the values: negative numbers below positive ones.
std::uint64_t KeyOf(double v) {
  const auto bits = std::bit_cast<std::uint64_t>(v);
  return (bits >> 63) != 0 ? ~bits : bits | (std::uint64_t{1} << 63);
}

// The survey's track in memory.
class VectorTrack final : public TrackSource {
 public:
  explicit VectorTrack(const std::vector<TrackPoint>& t) : t_(t) {}
  std::size_t Size() const override { return t_.size(); }
  TrackPoint At(std::size_t i) override { return t_[i]; }

 private:
  const std::vector<TrackPoint>& t_;
};

}  // namespace

void StreamMedian::Add(double v) {
  if (known_) return;
  const std::uint64_t key = KeyOf(v);
  if (!counted_ && ++total_ <= kKeep) {
    kept_.push_back(v);  // a short session needs one reading
  } else if (!counted_ && !kept_.empty()) {
    kept_ = {};
  }
  if (bits_ > 0 && key >> (64 - bits_) != prefix_) return;
  if (collecting_) {
    kept_.push_back(v);
  } else {
    const int width = std::min(width_, 64 - bits_);
    Bin& bin = counts_[static_cast<std::uint32_t>((key >> (64 - bits_ - width)) &
                                                  ((std::uint64_t{1} << width) - 1))];
    bin.low = bin.count == 0 ? v : std::min(bin.low, v);
    bin.high = bin.count == 0 ? v : std::max(bin.high, v);
    ++bin.count;
    if (counts_.size() > kMaxBins && width > kNarrowBits) {
      // Spread too wide to count so finely: the same counts, coarser.
      std::unordered_map<std::uint32_t, Bin> coarse;
      for (const auto& [at, b] : counts_) {
        Bin& c = coarse[at >> (width - kNarrowBits)];
        c.low = c.count == 0 ? b.low : std::min(c.low, b.low);
        c.high = c.count == 0 ? b.high : std::max(c.high, b.high);
        c.count += b.count;
      }
      counts_ = std::move(coarse);
      width_ = kNarrowBits;
    }
  }
}

// The next bits of the middle value's key, from the counts of this reading.
void StreamMedian::Narrow() {
  const int width = std::min(width_, 64 - bits_);
  width_ = kFineBits;
  std::vector<std::pair<std::uint32_t, Bin>> bins(counts_.begin(), counts_.end());
  counts_.clear();
  std::sort(bins.begin(), bins.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::uint64_t below = 0;
  for (const auto& [at, bin] : bins) {
    if (below + bin.count > rank_) {
      prefix_ = prefix_ << width | at;
      bits_ += width;
      rank_ -= below;
      inPrefix_ = bin.count;
      // All of one value (or the whole key known, which only a NaN leaves unequal): no need
      // to look further.
      if (bin.low == bin.high || bits_ == 64) {
        known_ = true;
        value_ = bin.low;
      }
      break;
    }
    below += bin.count;
  }
  collecting_ = inPrefix_ <= kKeep;
}

void StreamMedian::EndReading() {
  if (known_) return;
  if (!counted_) {
    counted_ = true;
    if (total_ == 0) {
      known_ = true;
      value_ = 0;
      return;
    }
    rank_ = total_ / 2;
    collecting_ = total_ <= kKeep;  // all of them kept
  }
  if (!collecting_) {
    Narrow();
    return;
  }
  const auto at = kept_.begin() + static_cast<std::ptrdiff_t>(rank_);
  std::nth_element(kept_.begin(), at, kept_.end());
  value_ = *at;
  known_ = true;
  kept_ = {};
}

EchoGridCheck::EchoGridCheck(const FieldDatum* given) {
  grids_.emplace_back(std::nullopt);
  if (given != nullptr) grids_.emplace_back(*given);
  for (FieldDatum& d : ShiftingNamedDatums()) grids_.emplace_back(std::move(d));
  distances_.resize(grids_.size());
  placed_.resize(grids_.size());
}

bool EchoGridCheck::NeedsReading() const {
  if (!east_.Known() || !north_.Known()) return true;
  return std::any_of(distances_.begin(), distances_.end(),
                     [](const StreamMedian& m) { return !m.Known(); });
}

double EchoGridCheck::FixTime(TrackSource& track, std::size_t i) {
  const TrackPoint f = track.At(i);
  return f.week % kRolloverWeeks * kSecondsPerWeek + f.timeOfWeekS;
}

const ControlPosition& EchoGridCheck::At(std::size_t grid, std::size_t index, const TrackPoint& f) {
  std::optional<Placed>& slot = placed_[grid][index & 1];
  if (!slot || slot->index != index) {
    const FieldDatum* d = grids_[grid] ? &*grids_[grid] : nullptr;
    slot = Placed{index, ControlPositionOf(d, f.latDeg, f.lonDeg, f.heightM)};
  }
  return slot->p;
}

void EchoGridCheck::Add(const GridSample& s, TrackSource& track) {
  const double t = s.week % kRolloverWeeks * kSecondsPerWeek + s.timeOfWeekS;
  // The fixes around t (the survey's are in time order within a session).
  const std::size_t after =
      FirstNotBefore(track.Size(), [&](std::size_t i) { return FixTime(track, i) < t; });
  std::optional<std::size_t> a, b;
  if (after != track.Size() && FixTime(track, after) - t <= kNearS) b = after;
  if (after != 0 && t - FixTime(track, after - 1) <= kNearS) a = after - 1;
  if (!a && !b) return;
  if (reading_ == 0) ++compared_;
  const bool offsets = !east_.Known() || !north_.Known();
  std::optional<TrackPoint> fa, fb;
  if (a) fa = track.At(*a);
  if (b) fb = track.At(*b);
  for (std::size_t g = 0; g < grids_.size(); ++g) {
    if (distances_[g].Known() && (g != 0 || !offsets)) continue;
    double n = 0, e = 0;
    if (a && b && *b != *a) {
      const ControlPosition pa = At(g, *a, *fa);
      const ControlPosition& pb = At(g, *b, *fb);
      const double ta = fa->week % kRolloverWeeks * kSecondsPerWeek + fa->timeOfWeekS;
      const double tb = fb->week % kRolloverWeeks * kSecondsPerWeek + fb->timeOfWeekS;
      const double span = tb - ta;
      const double share = span > 0 ? (t - ta) / span : 0;
      n = pa.northingM + (pb.northingM - pa.northingM) * share;
      e = pa.eastingM + (pb.eastingM - pa.eastingM) * share;
    } else {
      const ControlPosition& p = a ? At(g, *a, *fa) : At(g, *b, *fb);
      n = p.northingM;
      e = p.eastingM;
    }
    distances_[g].Add(std::hypot(s.eastingM - e, s.northingM - n));
    if (g == 0) {
      east_.Add(s.eastingM - e);
      north_.Add(s.northingM - n);
    }
  }
}

void EchoGridCheck::EndReading() {
  for (StreamMedian& m : distances_) m.EndReading();
  east_.EndReading();
  north_.EndReading();
  ++reading_;
}

GridCheck EchoGridCheck::Result() const {
  GridCheck check;
  check.compared = compared_;
  if (compared_ == 0) return check;
  check.eastM = east_.Value();
  check.northM = north_.Value();
  std::size_t best = 0;
  for (std::size_t g = 1; g < distances_.size(); ++g) {
    if (distances_[g].Value() < distances_[best].Value()) best = g;
  }
  check.residualM = distances_[best].Value();
  if (check.residualM < kGridMatchM) {
    check.wgs84 = !grids_[best].has_value();
    check.datum = grids_[best];
  }
  return check;
}

GridCheck CheckEchoGrid(const std::vector<GridSample>& samples,
                        const std::vector<TrackPoint>& track, const FieldDatum* given) {
  VectorTrack source(track);
  EchoGridCheck check(given);
  while (check.NeedsReading()) {
    for (const GridSample& s : samples) check.Add(s, source);
    check.EndReading();
  }
  return check.Result();
}

}  // namespace kvora::exporting::gis
