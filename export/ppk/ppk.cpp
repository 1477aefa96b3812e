// The correction step: the survey's RINEX and the user's files into the working folder, the
// checks that make a run meaningful, the engine's runs, and the solutions joined to the fixes.
// Positions are WGS 84 throughout; the closed-form geodetic/ECEF conversions are the textbook
// ones (e.g. Hofmann-Wellenhof et al., GNSS, 2008, 5.6.1), in double precision, because
// centimetres are at stake here.
#include "export/ppk/ppk.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <numbers>
#include <span>
#include <sstream>

#include "export/files/mapped_input.hpp"
#include "export/rinex/observations.hpp"
#include "export/rinex/rinex_writer.hpp"

namespace kvora::exporting::ppk {

namespace {

namespace fs = std::filesystem;

constexpr double kA = 6378137.0;            // WGS 84 semi-major axis, metres
constexpr double kF = 1.0 / 298.257223563;  // WGS 84 flattening
// First eccentricity squared, derived from the flattening as f(2 - f), about 0.00669438. The
// conversions and the degree lengths below rest on this one value, so they agree with each other.
constexpr double kE2 = kF * (2.0 - kF);
constexpr double kDeg = std::numbers::pi / 180.0;
// 1980-01-06 in file time (100 ns since 1601-01-01).
constexpr platform::FileTime kGpsEpochFileTime = 119604384000000000LL;
// Carrier-phase ambiguities of single-frequency receivers fix reliably on short baselines only;
// code-differential corrections degrade by about a metre per hundred kilometres.
constexpr double kCarrierLimitM = 20000.0;
// At the metre per hundred kilometres above, this distance leaves some five metres of error, which
// is where a correction stops paying.
constexpr double kCodeLimitM = 500000.0;
// A solution belongs to a fix within this of it (SiRF and Garmin fix on whole seconds).
constexpr double kMatchS = 0.5;
// Fixes and measurements of one session lie within this of each other's span.
constexpr double kDateSlackS = 3600.0;

// Earth-centred, Earth-fixed coordinates in metres. Sums and distances are taken in this form
// because it has no wrap at 180 degrees of longitude.
struct Ecef {
  double x = 0, y = 0, z = 0;
};

// n is the radius of curvature in the prime vertical; z takes n(1 - e2) in its place because the
// ellipsoid is flattened along the axis. At latitude 0, longitude 0 and height h the result is
// (6378137 + h, 0, 0).
Ecef ToEcef(double latDeg, double lonDeg, double h) {
  const double sl = std::sin(latDeg * kDeg), cl = std::cos(latDeg * kDeg);
  const double n = kA / std::sqrt(1 - kE2 * sl * sl);
  return {(n + h) * cl * std::cos(lonDeg * kDeg), (n + h) * cl * std::sin(lonDeg * kDeg),
          (n * (1 - kE2) + h) * sl};
}

// Inverts ToEcef by iteration, since latitude and height depend on each other: each round takes
// the height from the present latitude, then the latitude from that height.
void ToGeodetic(const Ecef& e, double& latDeg, double& lonDeg, double& h) {
  const double p = std::hypot(e.x, e.y);
  // This start is exact for a point on the ellipsoid itself (height 0), so for heights near the
  // ground the rounds below have little left to correct.
  double lat = std::atan2(e.z, p * (1 - kE2));
  for (int i = 0; i < 6; ++i) {
    const double sl = std::sin(lat);
    const double n = kA / std::sqrt(1 - kE2 * sl * sl);
    h = p / std::cos(lat) - n;
    lat = std::atan2(e.z, p * (1 - kE2 * n / (n + h)));
  }
  latDeg = lat / kDeg;
  lonDeg = std::atan2(e.y, e.x) / kDeg;
}

// Metres per degree of latitude and of longitude at a latitude.
void MetresPerDegree(double latDeg, double& north, double& east) {
  // Uses the two radii of curvature: kA(1 - e2)/w^3 along the meridian and kA/w across it, the
  // latter shrunk by the cosine of the latitude. At the equator a degree is about 110574 m north
  // and 111319 m east.
  const double sl = std::sin(latDeg * kDeg);
  const double w = std::sqrt(1 - kE2 * sl * sl);
  north = kA * (1 - kE2) / (w * w * w) * kDeg;
  east = kA / w * std::cos(latDeg * kDeg) * kDeg;
}

// Subtracts the epoch while still in 100 ns ticks, then scales, so the large offset since 1601
// costs no precision. The fix's own GPS-UTC offset carries UTC over to GPS time: 25000000 ticks
// past the epoch with an offset of 18 s gives 20.5.
GpsSeconds FixTime(const survey::Fix& f) {
  return static_cast<double>(f.utc - kGpsEpochFileTime) / 1e7 + f.gpsUtcOffsetS;
}

// The week has to be the full count since 1980 for the result to compare with FixTime: week 1,
// second 10 gives 604810.
GpsSeconds Seconds(const rinex::GpsTime& t) { return t.week * 604800.0 + t.tow; }

// Two decimals below ten kilometres, whole kilometres from there on: 1234 m reads "1.23 km" and
// 20000 m reads "20 km".
std::string Km(double m) {
  char b[32];
  std::snprintf(b, sizeof b, m < 10000 ? "%.2f km" : "%.0f km", m / 1000.0);
  return b;
}

std::string Metres(double m) {
  char b[32];
  std::snprintf(b, sizeof b, "%.3f", m);
  return b;
}

// The trailing %c catches leftovers: "1,2,3" converts three items and passes, "1,2,3x" converts
// four and fails. Longitudes up to 360 are taken, for marks published as 0 to 360 east. A NaN
// fails the range comparisons.
bool ParseLlh(const std::string& text, std::array<double, 3>& out) {
  char rest = 0;
  return std::sscanf(text.c_str(), "%lf,%lf,%lf%c", &out[0], &out[1], &out[2], &rest) == 3 &&
         out[0] >= -90 && out[0] <= 90 && out[1] >= -180 && out[1] <= 360 && out[2] > -1000 &&
         out[2] < 10000;
}

// Whether [from, to] lies inside the union of the intervals.
bool Covered(std::vector<std::pair<double, double>> spans, double from, double to) {
  // Sorted by start, so once a span begins beyond the point reached, the later ones do too and the
  // gap is real. For 1 to 7, the spans 0-4 and 3-8 move the reach from 1 to 4 to 8 and cover it;
  // 0-4 and 5-8 stop at 4.
  std::sort(spans.begin(), spans.end());
  double reach = from;
  for (const auto& [a, b] : spans) {
    if (a > reach) break;
    reach = std::max(reach, b);
    if (reach >= to) return true;
  }
  return reach >= to;
}

std::string Name(const std::string& path) { return fs::path(path).filename().string(); }

// A file of fixed-size records in the working folder, written in order and read back in any
// order a block at a time: what a survey's worth of solutions and fixes costs on disk instead
// of in memory.
template <class R>
class Records {
 public:
  // Until Create succeeds the object holds no file and Ok() is false.
  Records() = default;
  ~Records() {
    if (fd_ >= 0) ::close(fd_);
  }
  // The object owns its descriptor; a copy would close it a second time.
  Records(const Records&) = delete;
  Records& operator=(const Records&) = delete;

  bool Create(const std::string& path) {
    // O_TRUNC starts the file empty, O_CLOEXEC keeps the descriptor out of programs started from
    // here, and 0600 leaves the positions readable by this user alone.
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ok_ = fd_ >= 0;
    return ok_;
  }
  // A failed write is not reported here; it shows in Ok() or in the result of the next Flush.
  void Append(const R& r) {
    out_.push_back(r);
    if (out_.size() == kBlock) Flush();
  }
  // Everything appended can be read from here on.
  bool Flush() {
    // Records go to disk as their raw bytes, so R must be trivially copyable and the file is of
    // use only to the program that wrote it.
    const std::size_t bytes = out_.size() * sizeof(R);
    // Writing at an explicit offset leaves the order of reads and writes free, as no file position
    // is shared with At. A short write counts as a failure.
    if (ok_ && bytes != 0 &&
        ::pwrite(fd_, out_.data(), bytes, static_cast<off_t>(count_ * sizeof(R))) !=
            static_cast<ssize_t>(bytes)) {
      ok_ = false;
    }
    // The count moves on even after a failure, so Size() still matches the number of appends and
    // indexes keep their meaning; ok_ stays false to tell that the contents are lost.
    count_ += out_.size();
    out_.clear();
    return ok_;
  }
  // Counts the records still in memory too, whereas At reaches only flushed ones: call Flush
  // between the last Append and the first At.
  std::size_t Size() const noexcept { return count_ + out_.size(); }
  bool Ok() const noexcept { return ok_; }
  // Record i of those flushed; a zero record (and not Ok) when it cannot be read.
  const R& At(std::size_t i) {
    // The reference returned points into the one cached block, so it holds only until an At that
    // loads another block. Copy what must outlive the next call.
    if (i < start_ || i >= start_ + block_.size()) {
      // Blocks start at multiples of kBlock: record 2500 loads the block from 2048, which serves
      // 2048 to 3071 without another read.
      start_ = i / kBlock * kBlock;
      // The last block may be short: with 2100 records flushed, the block at 2048 holds 52. A
      // later index past those 52 falls outside the cache and loads the block anew.
      block_.resize(std::min(kBlock, count_ > start_ ? count_ - start_ : 0));
      const std::size_t bytes = block_.size() * sizeof(R);
      if (block_.empty() ||
          ::pread(fd_, block_.data(), bytes, static_cast<off_t>(start_ * sizeof(R))) !=
              static_cast<ssize_t>(bytes)) {
        // Callers get a record to refer to even on failure, so loops run on undisturbed; they must
        // ask Ok() after reading, before trusting what they computed.
        ok_ = false;
        block_.assign(1, R{});
        start_ = i;
      }
    }
    return block_[i - start_];
  }

 private:
  static constexpr std::size_t kBlock = 1024;
  int fd_ = -1;
  bool ok_ = false;
  std::size_t count_ = 0;  // flushed
  std::vector<R> out_, block_;
  std::size_t start_ = 0;
};

// A solution of the engine: the best class met at its time over the runs.
struct Solved {
  // A whole number, so that epochs of different runs at the same time compare equal when they are
  // merged.
  long long ms = 0;  // GPS time, milliseconds
  double latDeg = 0, lonDeg = 0, heightM = 0;
  SolutionClass solution = SolutionClass::kNone;
  double Time() const { return static_cast<double>(ms) / 1000.0; }
};

// A fix as joined: its time, its position (corrected, or the receiver's) and class.
struct Joined {
  // Record i of the joined file belongs to fix i of the survey; Apply, ClassOf and the features'
  // ranges all rely on that numbering.
  GpsSeconds t = 0;
  double latDeg = 0, lonDeg = 0, heightM = 0;
  SolutionClass solution = SolutionClass::kNone;
};

// The first solution at or after `v`, in the solutions of `file` (in time order). Fixes come
// in time order but where a recording was appended to another: from the last answer on, else
// by halving.
class SolvedIndex {
 public:
  // Keeps a reference: the file must outlive the index and be flushed before the first search.
  explicit SolvedIndex(Records<Solved>& file) : file_(file) {}
  std::size_t LowerBound(double v) {
    const std::size_t n = file_.Size();
    std::size_t k = 0;
    // For a later time the answer cannot lie before the last one, so the walk resumes there, and a
    // whole pass in time order reads the file once.
    if (v >= lastV_) {
      k = last_;
      while (k < n && file_.At(k).Time() < v) ++k;
    } else {
      // For an earlier time the answer cannot lie past the last one, which bounds the search. With
      // solutions at 0, 1, 2 and 3 s, 1.5 answers 2; then 0.5 searches 0 to 2 and answers 1.
      std::size_t lo = 0, hi = last_;
      while (lo < hi) {
        const std::size_t mid = lo + (hi - lo) / 2;
        if (file_.At(mid).Time() < v) {
          lo = mid + 1;
        } else {
          hi = mid;
        }
      }
      k = lo;
    }
    last_ = k;
    lastV_ = v;
    return k;
  }

 private:
  Records<Solved>& file_;
  std::size_t last_ = 0;
  // Lower than any real time, so the first search takes the forward walk from record 0.
  double lastV_ = -1e300;
};

// The mean and scatter of a range of joined fixes, of the best class among them: the sums
// first, in the fixes' order, then the deviations from their mean in a second reading of the
// range (so that the figures are those of the fixes themselves, not of a running formula).
std::optional<Occupation> BestOf(Records<Joined>& fixes, std::size_t first, std::size_t count) {
  // An empty range has no mean, and the reads of the first and last fix below need at least one.
  if (count == 0) return std::nullopt;
  struct Sum {
    std::size_t n = 0;
    double lat = 0, lon = 0, h = 0;
  };
  // One sum for each solution class, indexed by the class's numeric value; a class added to the
  // enumeration needs a larger array.
  std::array<Sum, 4> sums{};
  for (std::size_t i = first; i < first + count; ++i) {
    const Joined& j = fixes.At(i);
    Sum& s = sums[static_cast<std::size_t>(j.solution)];
    ++s.n;
    s.lat += j.latDeg;
    s.lon += j.lonDeg;
    s.h += j.heightM;
  }
  std::size_t best = 0;
  // A higher class value is a better solution, so the last class with fixes in it wins. With 3
  // fixes of class 0, 5 of class 1 and 2 of class 3, the result is class 3 from 2 epochs; the
  // other 8 do not enter the mean.
  for (std::size_t c = 0; c < sums.size(); ++c) best = sums[c].n != 0 ? c : best;
  Occupation o;
  o.solution = static_cast<SolutionClass>(best);
  o.epochs = sums[best].n;
  const auto n = static_cast<double>(o.epochs);
  o.latDeg = sums[best].lat / n;
  o.lonDeg = sums[best].lon / n;
  o.heightM = sums[best].h / n;
  // The scatter divides by n - 1, so a single fix leaves the deviations unset instead of dividing
  // by zero.
  if (o.epochs > 1) {
    double mn = 0, me = 0;
    MetresPerDegree(o.latDeg, mn, me);
    double se = 0, sn = 0, su = 0;
    for (std::size_t i = first; i < first + count; ++i) {
      const Joined& j = fixes.At(i);
      if (j.solution != o.solution) continue;
      const double dn = (j.latDeg - o.latDeg) * mn, de = (j.lonDeg - o.lonDeg) * me,
                   du = j.heightM - o.heightM;
      se += de * de;
      sn += dn * dn;
      su += du * du;
      // The largest horizontal distance from the mean, height left out; StaticSession judges by it
      // whether the receiver stood still.
      o.farthestM = std::max(o.farthestM, std::hypot(dn, de));
    }
    // Sample standard deviation: two fixes 2 m apart in east deviate by 1 m each, giving sqrt(2 /
    // 1), about 1.414 m.
    o.sdEastM = std::sqrt(se / (n - 1));
    o.sdNorthM = std::sqrt(sn / (n - 1));
    o.sdUpM = std::sqrt(su / (n - 1));
  }
  // Taken as a value, since reading the first fix may replace the block this one came from. The
  // duration spans the whole range, not just the fixes of the best class.
  const GpsSeconds last = fixes.At(first + count - 1).t;
  o.durationS = last - fixes.At(first).t;
  return o;
}

}  // namespace

// The options that depend on --base are tied to it with needs(), so the command line is refused
// when one of them is given alone.
void AddOptions(CLI::App& c, Options& o) {
  auto* base = c.add_option(
      "--base", o.base,
      "Post-process against this base station: its RINEX observation file (2.11 or 3.x, any "
      "receiver, 1 to 30 s, plain, gzip or Unix-compressed), by RTKLIB's rnx2rtkp");
  c.add_option("--nav", o.nav,
               "With --base: a navigation file of the survey's day: broadcast RINEX (brdc), or "
               "precise orbits (SP3) and clocks (CLK); repeatable")
      ->needs(base);
  c.add_option("--base-position", o.basePosition,
               "With --base: the base's mark as LAT,LON,H (degrees, metres above the WGS 84 "
               "ellipsoid); default: the file's APPROX POSITION XYZ")
      ->needs(base);
  // The check lets four words through, so Run can treat whatever is not kinematic, static or dgps
  // as auto. A new mode has to be added in both places.
  c.add_option(
       "--mode", o.mode,
       "With --base: auto (carrier-phase kinematic with ambiguity fixing, code-differential "
       "where that fails), dgps, kinematic or static (the default: auto)")
      ->check(CLI::IsMember({"auto", "dgps", "kinematic", "static"}))
      ->needs(base);
}

// Interpolates the correction (after minus before) at a time between two neighbouring fixes, for
// things recorded between fixes. The same fix may be passed as both neighbours.
std::optional<Shift> ShiftBetween(const survey::Fix& beforeI, const survey::Fix& afterI,
                                  SolutionClass classI, const survey::Fix& beforeJ,
                                  const survey::Fix& afterJ, SolutionClass classJ,
                                  platform::FileTime utc, double gapS) {
  if (utc < beforeI.utc || utc > beforeJ.utc) return std::nullopt;
  const double span = static_cast<double>(beforeJ.utc - beforeI.utc) / 1e7;
  // Across a longer gap the receiver may have moved in ways a straight line does not describe, so
  // no shift is given.
  if (span > gapS) return std::nullopt;
  // With fixes at 0 s and 4 s and a time of 1 s, f is 0.25, and shifts of 1.0 and 2.0 blend to
  // 1.25. A span of zero, one fix as both neighbours, takes f = 0 and avoids the division.
  const double f = span > 0 ? static_cast<double>(utc - beforeI.utc) / 1e7 / span : 0.0;
  auto lerp = [f](double a, double b) { return a + f * (b - a); };
  Shift s;
  // The poorer of the two classes, as a blend is no better than its worse end; if either neighbour
  // was not corrected the class is kNone.
  s.solution = std::min(classI, classJ);
  s.atLatDeg = lerp(beforeI.latDeg, beforeJ.latDeg);
  s.atLonDeg = lerp(beforeI.lonDeg, beforeJ.lonDeg);
  s.atHeightM = lerp(beforeI.heightM, beforeJ.heightM);
  // The shifts are blended, not the corrected positions, so the result can be applied to a
  // position that is not on the line between the two fixes.
  s.dLatDeg = lerp(afterI.latDeg - beforeI.latDeg, afterJ.latDeg - beforeJ.latDeg);
  s.dLonDeg = lerp(afterI.lonDeg - beforeI.lonDeg, afterJ.lonDeg - beforeJ.lonDeg);
  s.dHeightM = lerp(afterI.heightM - beforeI.heightM, afterJ.heightM - beforeJ.heightM);
  return s;
}

std::optional<Shift> ShiftAt(const std::vector<survey::Fix>& before,
                             const std::vector<survey::Fix>& after,
                             const std::vector<SolutionClass>& classes, platform::FileTime utc,
                             double gapS) {
  // The three lists run in parallel, one entry for each fix; with differing lengths no index could
  // be relied on.
  if (before.empty() || before.size() != after.size() || classes.size() != before.size()) {
    return std::nullopt;
  }
  // A binary search, which needs `before` in ascending order of time.
  const auto it =
      std::lower_bound(before.begin(), before.end(), utc,
                       [](const survey::Fix& f, platform::FileTime t) { return f.utc < t; });
  if (it == before.end()) return std::nullopt;
  auto j = static_cast<std::size_t>(it - before.begin());
  std::size_t i = j;
  // A time that hits a fix exactly uses that fix alone, so the gap limit does not matter there.
  // Otherwise the neighbour before is needed, and a time ahead of the first fix has none.
  if (before[j].utc != utc) {
    if (j == 0) return std::nullopt;
    i = j - 1;
  }
  return ShiftBetween(before[i], after[i], classes[i], before[j], after[j], classes[j], utc, gapS);
}

// Still either because the user said so, or because the fixes of the best class all lie within
// half a metre of their mean. Uncorrected fixes do not qualify for the second test, however close
// together they are.
bool StaticSession(const Options& options, const Result& result) noexcept {
  if (!result.applied || !result.session) return false;
  return options.mode == "static" ||
         (result.session->solution != SolutionClass::kNone && result.session->farthestM <= 0.5);
}

// OccupationValues fills these columns by position: change the order or number of one and the
// other must follow.
std::vector<Column> OccupationColumns() {
  return {{"solution", ColumnType::kString},   {"epochs", ColumnType::kInteger},
          {"occupation_s", ColumnType::kReal}, {"sd_e_m", ColumnType::kReal},
          {"sd_n_m", ColumnType::kReal},       {"sd_u_m", ColumnType::kReal}};
}

std::vector<Value> OccupationValues(const std::optional<Occupation>& o) {
  // A feature without an occupation still gets one value for each column, so its row keeps the
  // table's width.
  if (!o) return std::vector<Value>(OccupationColumns().size());
  auto opt = [](const std::optional<double>& v) -> Value {
    if (v) return *v;
    return std::monostate{};
  };
  return {std::string(ClassName(o->solution)),
          static_cast<std::int64_t>(o->epochs),
          o->durationS,
          opt(o->sdEastM),
          opt(o->sdNorthM),
          opt(o->sdUpM)};
}

struct Correction::Impl {
  std::string path;
  survey::ReadOptions read;
  // Stays open beyond Open: the measurements are read twice in Run and the fixes once more for the
  // join, all from this mapping.
  files::MappedInput input;
  const survey::Survey* model = nullptr;  // Correct's: fixes from the model, not read again
  survey::Totals totals;
  // The first reading's sums: the span of the fixes' dates and their mean place.
  std::size_t fixes = 0;
  GpsSeconds fixFirst = 0, fixLast = 0;
  // Sum of the fixes' ECEF coordinates; Run divides it by `fixes` for the mean place. Added up in
  // this form, a survey across the 180th meridian averages correctly.
  Ecef sum;
  // Declared ahead of `joined`, so on destruction the joined file is closed before the folder
  // object goes.
  WorkFolder work;
  Records<Joined> joined;

  // A reading of the survey's fixes and features (the model's, else the file's).
  void Read(survey::SurveySink& sink) {
    // The model's fixes come first, then its features, each with its index. OnEnd is not called on
    // this path, so whoever sets the model must fill in the totals.
    if (model != nullptr) {
      for (std::size_t i = 0; i < model->fixes.size(); ++i) sink.OnFix(model->fixes[i], i);
      for (std::size_t i = 0; i < model->features.size(); ++i) {
        sink.OnFeature(model->features[i], i);
      }
      return;
    }
    survey::StreamSurvey(input.Bytes(), read, sink, &input);
  }
  void Sum(const survey::Fix& f) {
    const GpsSeconds t = FixTime(f);
    // The first fix seeds both ends. Minimum and maximum are kept, not first and last, because an
    // appended recording can step back in time.
    fixFirst = fixes == 0 ? t : std::min(fixFirst, t);
    fixLast = fixes == 0 ? t : std::max(fixLast, t);
    sum.x += f.x;
    sum.y += f.y;
    sum.z += f.z;
    ++fixes;
  }
  bool Run(const Options& o, Result& out, std::string& error, bool& usage);
};

Correction::Correction() : impl_(std::make_unique<Impl>()) {}
Correction::~Correction() = default;

const survey::Totals& Correction::Totals() const { return impl_->totals; }

// Comes before Run: this one reading collects the totals and the sums that Run's checks start
// from.
bool Correction::Open(const std::string& surveyPath, const survey::ReadOptions& read,
                      std::string& error) {
  Impl& m = *impl_;
  m.path = surveyPath;
  m.read = read;
  if (!m.input.Open(surveyPath, files::RecordedInputRules(), error)) return false;
  struct First final : survey::SurveySink {
    Impl& m;
    explicit First(Impl& m) : m(m) {}
    void OnFix(const survey::Fix& f, std::size_t) override { m.Sum(f); }
    void OnEnd(const survey::Totals& t) override { m.totals = t; }
  } first(m);
  m.Read(first);
  // The kind told once holds for the readings to come (no counting readings again).
  m.read.kind = m.totals.survey.kind;
  return true;
}

bool Correction::Run(const Options& o, Result& out, std::string& error, bool& usage) {
  return impl_->Run(o, out, error, usage);
}

// The index is the fix's number in the survey, in the order the join saw it. Until a Run has
// joined the fixes, each index is past the end and the fix stays as it was.
SolutionClass Correction::Apply(survey::Fix& f, std::size_t index) {
  Impl& m = *impl_;
  if (index >= m.joined.Size()) return SolutionClass::kNone;
  const Joined& j = m.joined.At(index);
  // An uncorrected fix is left wholly untouched, ECEF coordinates included, instead of being
  // converted from degrees and back.
  if (j.solution == SolutionClass::kNone) return j.solution;
  f.latDeg = j.latDeg;
  f.lonDeg = j.lonDeg;
  f.heightM = j.heightM;
  // A fix carries its position in both forms; the ECEF one is derived anew so that the two keep
  // agreeing.
  const Ecef x = ToEcef(j.latDeg, j.lonDeg, j.heightM);
  f.x = x.x;
  f.y = x.y;
  f.z = x.z;
  return j.solution;
}

SolutionClass Correction::ClassOf(std::size_t index) {
  Impl& m = *impl_;
  return index < m.joined.Size() ? m.joined.At(index).solution : SolutionClass::kNone;
}

// The incoming fix is const, so the correction goes into a copy held by the sink, which the inner
// sink then receives under the same index.
void Correction::Sink::OnFix(const survey::Fix& f, std::size_t i) {
  fix_ = f;
  class_ = c_.Apply(fix_, i);
  inner_.OnFix(fix_, i);
}

// Checks run from cheap to costly: arguments, then the survey, the base and the navigation files,
// and the engine last. Each failure returns at once with one message in `error`.
bool Correction::Impl::Run(const Options& o, Result& out, std::string& error, bool& usage) {
  out = Result{};
  // True while a failure lies in what the user gave. Failures of the working folder, the engine or
  // its output set it to false before returning.
  usage = true;
  if (o.nav.empty()) {
    error =
        "--base needs the survey day's navigation data: give the broadcast navigation file with "
        "--nav (brdcDDD0.YYn from an IGS data centre, or the base network's own)";
    return false;
  }
  std::optional<std::array<double, 3>> given;
  if (!o.basePosition.empty()) {
    std::array<double, 3> llh{};
    if (!ParseLlh(o.basePosition, llh)) {
      error =
          "--base-position takes LAT,LON,H in degrees and metres, as -22.87,-43.16,3.5, not \"" +
          o.basePosition + "\"";
      return false;
    }
    given = llh;
  }
  const std::string& surveyPath = path;
  // Besides the message, this protects the division by the number of fixes when the mean place is
  // formed.
  if (fixes == 0) {
    error = surveyPath + " holds no fixes to correct";
    return false;
  }

  // The survey's own observations: a reading that counts what the RINEX header lists (and the
  // carrier phases), then, once the checks pass, one that writes each epoch as it is formed.
  const std::span<const std::uint8_t> bytes = input.Bytes();
  rinex::ConvertOptions convert;
  convert.rawStream = totals.survey.kind == survey::InputKind::kRawStreamFile;
  if (totals.survey.family) {
    convert.family = *totals.survey.family == survey::Family::kSirf ? rinex::Family::kSirf
                                                                    : rinex::Family::kGarmin;
  }
  convert.passed = [this](std::size_t offset) { input.Passed(offset); };
  // Kept unchanged as the starting point of both readings; the first works on the copy `rover`.
  const rinex::Conversion decided = rinex::Decide(bytes, convert);
  rinex::Conversion rover = decided;
  // The header precedes the epochs and lists what they contain, so its counts must be known before
  // anything is written. The phases are tallied in the same reading, as they decide which modes
  // are possible.
  struct Counting final : rinex::ObservationSink {
    rinex::HeaderCounts counts;
    std::size_t phases = 0;
    void OnEvent(const rinex::SiteEvent& e, const rinex::GpsTime& at) override {
      counts.OnEvent(e, at);
    }
    void OnEpoch(const rinex::ObsEpoch& e) override {
      counts.OnEpoch(e);
      for (const rinex::Observation& m : e.obs) phases += m.phase ? 1 : 0;
    }
  } counting;
  if (rover.error.empty()) rinex::Form(bytes, convert, rover, counting);
  // First() is empty when no epoch was formed; the dereferences below depend on this test.
  if (!rover.error.empty() || !counting.counts.First()) {
    error = surveyPath + " holds no raw measurements to post-process" +
            (rover.error.empty() ? std::string() : " (" + rover.error + ")");
    return false;
  }
  const std::size_t phases = counting.phases;
  const GpsSeconds roverFirst = Seconds(*counting.counts.First());
  const GpsSeconds roverLast = Seconds(*counting.counts.Last());
  // Solutions are joined to the fixes by time: both must date the session alike. Receivers
  // count weeks modulo 1024, and the fixes are dated by --not-before.
  if (fixLast < roverFirst - kDateSlackS || fixFirst > roverLast + kDateSlackS) {
    // A rollover counted differently moves one span by 1024 weeks, 619315200 s, far beyond the
    // hour of slack, so the two cannot pass as one session by accident.
    error = surveyPath + ": its fixes are dated " + SpanText(fixFirst, fixLast) +
            " and its measurements " + SpanText(roverFirst, roverLast) +
            " (receivers count weeks modulo 1024): give --not-before with a date shortly "
            "before the survey so that they agree";
    return false;
  }

  // The folder is made only now, so a survey that fails the checks above leaves nothing on disk.
  if (!work.Create(error)) {
    usage = false;
    return false;
  }
  const std::string roverPath = work.Track("rover.obs");
  {
    rinex::WriteOptions w;
    w.program = "kvora-export";
    w.runDate = "";
    w.interval = rinex::NominalInterval(rover, convert);
    w.sourceName = Name(surveyPath);
    std::FILE* f = std::fopen(roverPath.c_str(), "wb");
    bool ok = f != nullptr;
    if (ok) {
      struct FileOut final : rinex::TextOut {
        std::FILE* f;
        explicit FileOut(std::FILE* f) : f(f) {}
        bool Write(std::string_view text) override {
          return std::fwrite(text.data(), 1, text.size(), f) == text.size();
        }
      } file(f);
      rinex::ObservationWriter writer(file, rinex::Version::k211);
      writer.Header(rover, counting.counts, w);
      // Begins from the decision again, not from `rover`, which has already been through a
      // reading, so that both form the same epochs.
      rinex::Conversion written = decided;
      rinex::Form(bytes, convert, written, writer);
      ok = writer.Finish();
      // The close stands on the left so that it happens even after a failed write; its result
      // counts because buffered text may reach the disk only then.
      ok = std::fclose(f) == 0 && ok;
    }
    if (!ok) {
      error = "cannot write the survey's observations into " + work.Path();
      usage = false;
      return false;
    }
  }

  // The base.
  const std::string basePath = work.Track("base.obs");
  if (!Expand(o.base, basePath, error)) return false;
  ObservationFile base;
  // The path is the working copy, but the name passed for messages is the one the user typed.
  if (!ReadObservationFile(basePath, o.base, base, error)) return false;
  if (!base.hasGps) {
    error = o.base + " holds no GPS code observations, which these receivers need";
    return false;
  }
  // The time both sides observed: a base from 12:00 to 13:00 and a survey from 12:30 to 14:00
  // share 12:30 to 13:00. Only this span must be covered by navigation data; fixes outside the
  // base's time keep the receiver's position.
  const GpsSeconds from = std::max(base.first, roverFirst);
  const GpsSeconds to = std::min(base.last, roverLast);
  if (from > to) {
    error = "the base " + o.base + " covers " + SpanText(base.first, base.last) +
            " and the survey " + SpanText(roverFirst, roverLast) +
            ": they do not overlap, so nothing can be corrected";
    return false;
  }
  Ecef baseEcef;
  std::string positionFrom;
  if (given) {
    // A position given on the command line wins over the header's. It arrives in degrees and has
    // to be converted, while the header's is ECEF already.
    baseEcef = ToEcef((*given)[0], (*given)[1], (*given)[2]);
    positionFrom = "--base-position";
  } else if (base.approxPosition) {
    baseEcef = {(*base.approxPosition)[0], (*base.approxPosition)[1], (*base.approxPosition)[2]};
    positionFrom = "its header's APPROX POSITION XYZ";
  } else {
    error =
        o.base +
        " gives no position (APPROX POSITION XYZ is zero or missing): give the base's mark with "
        "--base-position LAT,LON,H";
    return false;
  }
  const Ecef mean = sum;
  const auto count = static_cast<double>(fixes);
  // The straight line through space from the base to the mean of the receiver's own fixes. Their
  // few metres of error do not matter against limits of 20 and 500 km.
  const double distance = std::hypot(mean.x / count - baseEcef.x, mean.y / count - baseEcef.y,
                                     mean.z / count - baseEcef.z);

  // What to run.
  std::vector<std::string> runs;
  // Set only where auto settles for less than carrier phase; the summary prints it as a note.
  std::string why;
  const std::string far = o.base + " is " + Km(distance) + " from the survey";
  // A carrier mode asked for by name is refused when it cannot work, not quietly replaced as auto
  // would do.
  if (o.mode == "kinematic" || o.mode == "static") {
    if (phases == 0) {
      error = surveyPath + " holds no carrier phase (the receiver sends none), which --mode " +
              o.mode + " needs: use --mode dgps";
      return false;
    }
    if (distance > kCarrierLimitM) {
      error = far + ": carrier-phase processing (--mode " + o.mode +
              ") of single-frequency receivers needs a base within " + Km(kCarrierLimitM) +
              "; --mode dgps takes one within " + Km(kCodeLimitM);
      return false;
    }
    runs = {o.mode};
  } else {
    if (distance > kCodeLimitM) {
      error = far + ": code-differential corrections from a base farther than " + Km(kCodeLimitM) +
              " are no better than the receiver's own fixes";
      return false;
    }
    if (o.mode == "dgps") {
      runs = {"dgps"};
    } else if (phases == 0) {
      runs = {"dgps"};
      why = "the survey holds no carrier phase: code-differential only";
    } else if (distance > kCarrierLimitM) {
      runs = {"dgps"};
      why = "the base is farther than " + Km(kCarrierLimitM) +
            " for carrier phase: code-differential only";
    } else {
      // Kinematic comes first on purpose: the first run wins ties in the merge, and its options
      // are the ones the summary shows. With phases, a base at 12 km gets both runs, one at 35 km
      // gets dgps with a note, and one at 600 km was refused above.
      runs = {"kinematic", "dgps"};
    }
  }

  // Navigation files, each expanded under a name that tells the engine its kind.
  std::vector<std::string> navPaths;
  std::vector<std::pair<double, double>> broadcast, orbits;
  bool clocks = false;
  std::vector<std::string> navLines;
  for (std::size_t i = 0; i < o.nav.size(); ++i) {
    // The kind is known only after reading the expanded file, hence a neutral name first and the
    // telling one by renaming within the folder.
    const std::string staged = work.Track("nav" + std::to_string(i) + ".tmp");
    if (!Expand(o.nav[i], staged, error)) return false;
    NavFile nav;
    if (!ReadNavFile(staged, o.nav[i], nav, error)) return false;
    const char* ext = nav.kind == NavKind::kSp3     ? ".sp3"
                      : nav.kind == NavKind::kClock ? ".clk"
                                                    : ".nav";
    const std::string named = work.Track("nav" + std::to_string(i) + ext);
    std::error_code ec;
    fs::rename(staged, named, ec);
    if (ec) {
      error = "cannot stage " + o.nav[i] + " in " + work.Path();
      usage = false;
      return false;
    }
    navPaths.push_back(named);
    (nav.kind == NavKind::kBroadcast ? broadcast : orbits).emplace_back(nav.from, nav.to);
    // The line above files whatever is not broadcast under orbits. A clock file's entry is taken
    // out again at once, so its span cannot pass for orbit coverage.
    if (nav.kind == NavKind::kClock) {
      clocks = true;
      orbits.pop_back();
    }
    navLines.push_back("  " + Name(o.nav[i]) + ": " + NavKindName(nav.kind) + ", " +
                       SpanText(nav.from, nav.to));
  }
  // One SP3 file is enough to switch to precise orbits, and the coverage is then judged by the
  // orbits alone, even if broadcast files were given too.
  const bool precise = !orbits.empty();
  if (clocks && !precise) {
    error = "a clock file serves precise orbits: give the SP3 file beside it, or leave it out";
    return false;
  }
  if (!Covered(precise ? orbits : broadcast, from, to)) {
    std::string what;
    for (const std::string& l : navLines) what += (what.empty() ? "" : ";") + l.substr(1);
    error = "the navigation files do not cover the survey's " + SpanText(from, to) + " (" + what +
            "): give the navigation file of the survey's day";
    return false;
  }

  // The runs: each one's solutions into a file of their own, in time order.
  EngineSettings settings;
  settings.precise = precise;
  // When the base's interval could not be determined, one second is assumed.
  settings.baseIntervalS = base.intervalS > 0 ? base.intervalS : 1;
  if (given) {
    settings.baseLlh = given;
    // A position given by the user is that of the mark, so the antenna's height above it has to go
    // along with it.
    settings.baseAntennaHeightM = base.antennaHeightM;
  }
  const bool bar = !o.quiet && ::isatty(STDERR_FILENO) == 1;
  std::string program;
  std::vector<std::unique_ptr<Records<Solved>>> solutions;
  const std::string unreadable = "cannot keep the engine's solutions in " + work.Path();
  for (const std::string& run : runs) {
    settings.posMode = run;
    const std::string options = work.Track(run + ".conf");
    const std::string pos = work.Track(run + ".pos");
    {
      // The inner scope closes the stream, and with it flushes the text, before the engine is
      // started on the file.
      std::ofstream f(options);
      f << OptionsFile(settings);
      if (!f) {
        error = "cannot write the engine's options into " + work.Path();
        usage = false;
        return false;
      }
    }
    // Taken from the first run only; the later run differs in its positioning mode.
    if (out.optionsText.empty()) out.optionsText = OptionsFile(settings);
    bool notFound = false;
    // The engine names every epoch; a terminal gets a few lines a second of it.
    std::chrono::steady_clock::time_point shown{};
    const auto progress = [&](GpsSeconds t) {
      const auto now = std::chrono::steady_clock::now();
      if (!bar || now - shown < std::chrono::milliseconds(200)) return;
      shown = now;
      // Epochs outside the common span are clamped to 0 or 100 per cent, and a span of zero length
      // counts as done, which avoids dividing by zero.
      const double done = to > from ? std::clamp((t - from) / (to - from), 0.0, 1.0) : 1.0;
      std::fprintf(stderr, "\rpost-processing (%s): %s, %3.0f%% of the survey   ", run.c_str(),
                   GpsText(t).c_str(), done * 100);
      std::fflush(stderr);
    };
    const bool ran =
        RunEngine(o.engine, options, pos, roverPath, basePath, navPaths, progress, notFound, error);
    // Blanks out the progress line, so that later messages start on a clean one.
    if (bar) std::fprintf(stderr, "\r%80s\r", "");
    if (!ran) {
      if (notFound) {
        error = o.engine +
                " (RTKLIB's post-processor) is not installed: install Debian's rtklib package "
                "(apt install rtklib)";
      }
      usage = false;
      return false;
    }
    // Held by pointer because Records cannot be copied; the reference `file` also stays good when
    // the vector grows.
    auto& file = *solutions.emplace_back(std::make_unique<Records<Solved>>());
    if (!file.Create(work.Track(run + ".solved"))) {
      error = unreadable;
      usage = false;
      return false;
    }
    // Forward and combined runs write their epochs in time order; any other order (a backward
    // run, an epoch repeated out of place) is put in order here, the run's epochs in memory.
    bool ordered = true;
    // The smallest value there is, so the first epoch counts as in order.
    long long previous = std::numeric_limits<long long>::min();
    std::string named;
    if (!ReadPosFile(
            pos, named,
            [&](const PosEpoch& e) {
              const SolutionClass c = ClassOfQuality(e.quality);
              // Epochs of no usable quality are dropped here, so each stored solution is better
              // than kNone; the merge counts on that.
              if (c == SolutionClass::kNone) return;
              // Rounding to the nearest millisecond absorbs the noise of decimal times: 12.9996 s
              // becomes 13000.
              const Solved x{std::llround(e.t * 1000), e.latDeg, e.lonDeg, e.heightM, c};
              ordered = ordered && x.ms >= previous;
              previous = x.ms;
              file.Append(x);
            },
            error)) {
      usage = false;
      return false;
    }
    if (program.empty()) program = named;
    if (!file.Flush()) {
      error = unreadable;
      usage = false;
      return false;
    }
    if (!ordered) {
      std::vector<Solved> all;
      all.reserve(file.Size());
      for (std::size_t i = 0; i < file.Size(); ++i) all.push_back(file.At(i));
      // Stable: of the epochs of one time the file's first of the best class is kept.
      std::stable_sort(all.begin(), all.end(),
                       [](const Solved& a, const Solved& b) { return a.ms < b.ms; });
      auto& sorted = *solutions.emplace_back(std::make_unique<Records<Solved>>());
      if (!sorted.Create(work.Track(run + ".sorted"))) {
        error = unreadable;
        usage = false;
        return false;
      }
      for (const Solved& x : all) sorted.Append(x);
      // A failed write is not tested here; it stays recorded in the object, and the check of Ok()
      // after the merge finds it.
      sorted.Flush();
      // Puts the sorted file in the unsorted one's place and drops the latter, so there is still
      // one file for each run, in the order of the runs that the tie rule needs.
      std::swap(solutions.back(), solutions[solutions.size() - 2]);
      solutions.pop_back();
    }
  }

  // One solution a time: the best class met at it, the first run's where two runs tie (and
  // in a run its first epoch of that class).
  Records<Solved> solved;
  if (!solved.Create(work.Track("solved"))) {
    error = unreadable;
    usage = false;
    return false;
  }
  {
    // For each run, the next epoch not yet merged. Runs holding 1000, 2000 and 1000, 3000 ms give
    // three solutions, at 1000, 2000 and 3000.
    std::vector<std::size_t> at(solutions.size(), 0);
    for (;;) {
      std::optional<long long> next;
      for (std::size_t r = 0; r < solutions.size(); ++r) {
        if (at[r] < solutions[r]->Size()) {
          const long long ms = solutions[r]->At(at[r]).ms;
          next = next ? std::min(*next, ms) : ms;
        }
      }
      if (!next) break;
      Solved best;
      for (std::size_t r = 0; r < solutions.size(); ++r) {
        // Steps past every epoch of this time in every run, repeated ones included, so each time
        // is written once and the loop moves forward.
        for (; at[r] < solutions[r]->Size() && solutions[r]->At(at[r]).ms == *next; ++at[r]) {
          const Solved& x = solutions[r]->At(at[r]);
          // Strictly better, so an equal class met later does not replace the earlier one.
          if (x.solution > best.solution) best = x;
        }
      }
      solved.Append(best);
    }
    bool ok = solved.Flush();
    // Asked after the merge, because a failed read yields a zero record there instead of stopping
    // it.
    for (const auto& r : solutions) ok = ok && r->Ok();
    if (!ok) {
      error = unreadable;
      usage = false;
      return false;
    }
  }
  // Closes the runs' files; from here on only the merged one is read.
  solutions.clear();

  if (solved.Size() == 0) {
    // Not a survey with some epochs left autonomous: nothing was corrected at all.
    error = o.engine + " solved no epoch of the survey against " + Name(o.base) +
            ": the navigation files may not describe the satellites observed, or the base and "
            "the survey share none";
    usage = false;
    return false;
  }

  // Joined to the fixes by time, in a reading of the survey: each fix's position and class
  // into a file, and the features' ranges of fixes.
  if (!joined.Create(work.Track("joined"))) {
    error = unreadable;
    usage = false;
    return false;
  }
  struct Join final : survey::SurveySink {
    std::function<void(const survey::Fix&)> onFix;
    std::vector<std::pair<std::size_t, std::size_t>> features;  // first fix, fix count
    void OnFix(const survey::Fix& f, std::size_t) override { onFix(f); }
    void OnFeature(const survey::Feature& f, std::size_t i) override {
      // Sized by the feature's index, so the list lines up with the survey's features. An index
      // that is skipped keeps a count of 0 and ends up without an occupation.
      if (features.size() <= i) features.resize(i + 1);
      features[i] = {f.firstFix, f.fixCount};
    }
  } join;
  SolvedIndex index(solved);
  std::size_t outsideBase = 0;
  join.onFix = [&](const survey::Fix& f) {
    const GpsSeconds t = FixTime(f);
    // Starts out as the receiver's own position with class kNone, which is what remains if no
    // solution matches.
    Joined j{t, f.latDeg, f.lonDeg, f.heightM, SolutionClass::kNone};
    // The engine carries a base's last epoch on for pos2-maxage seconds; a fix the base does
    // not cover stays the receiver's, as the summary says.
    if (t < base.first - kMatchS || t > base.last + kMatchS) {
      ++outsideBase;
    } else if (std::size_t k = index.LowerBound(t - kMatchS);
               k < solved.Size() && solved.At(k).Time() <= t + kMatchS) {
      // The search gives the first solution in the window, and the next may be nearer. For a fix
      // at 10.0 with solutions at 9.6 and 10.1, the search from 9.5 finds 9.6, and the step ahead
      // takes 10.1 (0.1 s off against 0.4 s).
      if (k + 1 < solved.Size() &&
          std::fabs(solved.At(k + 1).Time() - t) < std::fabs(solved.At(k).Time() - t)) {
        ++k;
      }
      const Solved& e = solved.At(k);
      j.latDeg = e.latDeg;
      j.lonDeg = e.lonDeg;
      j.heightM = e.heightM;
      j.solution = e.solution;
    }
    ++out.counts[j.solution];
    // Appended for uncorrected fixes too: leaving one out would shift the numbers of all that
    // follow.
    joined.Append(j);
  };
  Read(join);
  // The flush makes the last fixes readable for the means below. The solutions are checked as
  // well, since a failed read during the join would have passed as a zero record.
  if (!joined.Flush() || !solved.Ok()) {
    error = unreadable;
    usage = false;
    return false;
  }
  for (const auto& [first, count] : join.features) {
    // A feature whose range runs past the fixes read gets no occupation instead of a read beyond
    // the file.
    out.occupations.push_back(first + count <= joined.Size() ? BestOf(joined, first, count)
                                                             : std::nullopt);
  }
  out.session = BestOf(joined, 0, joined.Size());
  // Checked once the means are formed, because BestOf reads on through failures.
  if (!joined.Ok()) {
    error = unreadable;
    usage = false;
    return false;
  }
  // Set only after everything above has succeeded; StaticSession accepts no result without it.
  out.applied = true;
  out.engine = program.empty() ? o.engine : program;
  out.mode = runs.size() == 2
                 ? "kinematic with ambiguity fixing, code-differential (dgps) where it "
                   "does not solve"
             : runs[0] == "dgps" ? "code-differential (dgps)"
                                 : runs[0] + " with ambiguity fixing";

  // The summary.
  double baseLat = 0, baseLon = 0, baseH = 0;
  ToGeodetic(baseEcef, baseLat, baseLon, baseH);
  char where[160];
  // Eight decimals of a degree are about a millimetre on the ground, matching the height's three
  // decimals.
  std::snprintf(where, sizeof where, "%.8f, %.8f, %.3f m", baseLat, baseLon, baseH);
  char version[16];
  std::snprintf(version, sizeof version, "%.2f", base.version);
  out.lines.push_back("post-processing: " + out.engine + " (" + o.engine + "), " + out.mode);
  if (!why.empty()) out.lines.push_back("  note: " + why);
  out.lines.push_back("base: " + Name(o.base) + ", RINEX " + version +
                      (base.receiver.empty() ? std::string() : ", " + base.receiver) + ", " +
                      SpanText(base.first, base.last) + ", every " +
                      (base.intervalS > 0 ? std::to_string(std::lround(base.intervalS)) : "?") +
                      " s");
  out.lines.push_back("  position: " + std::string(where) + " (mark) from " + positionFrom +
                      (given ? ", antenna " : "; antenna ") + Metres(base.antennaHeightM) +
                      " m above it; " + Km(distance) + " from the survey");
  // A test for the prefix, so that whatever follows the program's name, such as a version, does
  // not matter. With a given mark the header's position was not used and the note would be
  // pointless.
  if (!given && base.program.rfind("kvora-export", 0) == 0) {
    out.lines.push_back(
        "  note: kvora-export wrote this base file: its header's position is the receiver's own "
        "mean fix, metres off; give the mark with --base-position");
  }
  out.lines.push_back("navigation:");
  for (const std::string& l : navLines) out.lines.push_back(l);
  const auto n = [&](SolutionClass c) {
    const auto it = out.counts.find(c);
    // A class no fix received may have no entry in the map and is shown as 0.
    return std::to_string(it == out.counts.end() ? 0 : it->second);
  };
  std::string classes = "solutions: " + n(SolutionClass::kFixed) + " fixed, " +
                        n(SolutionClass::kFloat) + " float, " + n(SolutionClass::kDgps) +
                        " dgps, " + n(SolutionClass::kNone) + " autonomous of " +
                        std::to_string(fixes) + " fixes";
  if (out.counts[SolutionClass::kNone] != 0) {
    classes += " (autonomous: not corrected, the receiver's own position kept";
    // These fixes are part of the autonomous count, not in addition to it; the rest lay within the
    // base's time but found no solution near enough.
    if (outsideBase != 0)
      classes += "; " + std::to_string(outsideBase) + " outside the base's time";
    classes += ")";
  }
  out.lines.push_back(classes);
  std::string options = "  engine options:";
  std::istringstream lines(out.optionsText);
  for (std::string l; std::getline(lines, l);) {
    // Blank lines and comments are skipped, and the rest is folded into one line: the key ends at
    // the first space and the value follows the equals sign, so "key =7" becomes "key=7".
    if (l.empty() || l[0] == '#') continue;
    std::string key = l.substr(0, l.find(' '));
    const std::string value = l.substr(l.find('=') + 1);
    options += " " + key + "=" + value;
  }
  out.lines.push_back(options);
  return true;
}

// The same correction for a survey already held in memory: the model stands in for the reading
// Open would make, while the measurements still come from the file.
bool Correct(const Options& o, const std::string& surveyPath, survey::Survey& s, Result& out,
             std::string& error, bool& usage) {
  Correction c;
  Correction::Impl& m = *c.impl_;
  m.path = surveyPath;
  // Only pointed to, so Run reads the caller's fixes in place; they must stay unchanged until it
  // returns, which is why they are corrected afterwards.
  m.model = &s;
  // Open fills the totals from its reading; here they are set by hand, as Run needs the kind and
  // family to find the measurements.
  m.totals.survey.kind = s.kind;
  m.totals.survey.family = s.family;
  // Gathers the date span and mean place that Open would have collected, without which Run would
  // report a survey with no fixes.
  for (const survey::Fix& f : s.fixes) m.Sum(f);
  // A file that cannot be read holds no measurements, as the checks then say.
  if (!m.input.Open(surveyPath)) m.input.GiveBack();
  if (!m.Run(o, out, error, usage)) return false;
  // One class for each fix, in the fixes' order: the parallel list ShiftAt expects beside the
  // positions before and after.
  out.fixClass.assign(s.fixes.size(), SolutionClass::kNone);
  for (std::size_t i = 0; i < s.fixes.size(); ++i) out.fixClass[i] = c.Apply(s.fixes[i], i);
  return true;
}

}  // namespace kvora::exporting::ppk
