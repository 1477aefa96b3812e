// What the survey report needs of a session, gathered a record at a time in a state bounded
// whatever the session's length: each chart kept in time buckets a page can show (each bucket's
// least and greatest values, its first and last fix and its gaps), the track's turns under a
// budget, the sky trails thinned, one summary per feature, and the summary's totals. Short
// sessions are kept whole, so their page draws every fix.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "export/ppk/ppk.hpp"
#include "export/survey/echo_file.hpp"
#include "export/survey/survey.hpp"

namespace kvora::exporting::report {

/// Charts are drawn from every fix up to this many; longer ones from their buckets.
inline constexpr std::size_t kWholeRows = 4096;
/// Most time buckets of a chart (there are at least half as many): a chart's plot on a page is
/// some 400 pixels wide, and a bucket keeps its least and greatest values.
inline constexpr std::size_t kChartBuckets = 512;
/// Most points of one satellite's path across the sky.
inline constexpr std::size_t kMaxTrailPoints = 720;
/// Most fixes kept for the track's turns, whatever the session's length.
inline constexpr std::size_t kMaxTurnRows = 2048;

/// One fix or sounding as the charts draw it; a value that is not there is NaN.
struct ChartRow {
  std::uint64_t index = 0;  ///< in the order fed
  double t = 0;             ///< Unix seconds
  bool hasPosition = false;
  double eastingM = 0, northingM = 0;
  static constexpr std::size_t kValues = 5;
  std::array<double, kValues> v{};
};

/// A series of rows, kept whole up to kWholeRows, and always in at most kChartBuckets buckets
/// of time whose width doubles as the series grows.
class Chart {
 public:
  /// `values`: how many of ChartRow::v are drawn; `gapS`: rows further apart break the lines.
  Chart(std::size_t values, double gapS) : values_(values), gapS_(gapS) {}
  void Add(const ChartRow& row);
  std::size_t size() const { return count_; }
  bool thinned() const { return count_ > kWholeRows; }
  /// The rows drawn, in order: every row while not thinned; else each bucket's first, last,
  /// least and greatest of every value, both sides of its first and last break, and `extra`
  /// (rows kept for another reason, in order), with a row of no value (NaN time: the middle
  /// of the gap is `t`) between two neighbours further apart than the gap.
  /// `drawn`: the values whose extremes are kept (bit i for ChartRow::v[i]).
  std::vector<ChartRow> Drawn(const std::vector<ChartRow>& extra = {}, unsigned drawn = ~0u) const;
  std::size_t bucketsForTest() const { return buckets_.size(); }

 private:
  struct Break {
    ChartRow before, after;
  };
  struct Bucket {
    std::int64_t key = 0;
    ChartRow first, last;
    std::array<std::optional<ChartRow>, ChartRow::kValues> low, high;
    std::vector<Break> breaks;  ///< the first and the last
  };
  void Take(Bucket& b, const ChartRow& row) const;
  void Merge(Bucket& into, Bucket&& later) const;

  std::size_t values_;
  double gapS_;
  std::size_t count_ = 0;
  std::vector<ChartRow> whole_;
  std::vector<Bucket> buckets_;
  double origin_ = 0, widthS_ = 1;
  std::optional<ChartRow> previous_;
};

/// What the report says of the input as a whole, known when it has been read.
struct InputTotals {
  survey::InputKind kind = survey::InputKind::kSurveyDataFile;
  std::optional<survey::Family> family;
  bool hasHeader = false;
  int intervalS = 0;
  double headerAntennaHeightM = 0;
  bool continuous = false;
  std::size_t fileBytes = 0;
  std::size_t problems = 0, skippedBytes = 0, notes = 0;
};

/// The totals of a whole survey model.
InputTotals TotalsOf(const survey::Survey& s);

class ReportAccumulator {
 public:
  /// `intervalS`: the recording interval of the header (0: none), which sets the gaps.
  explicit ReportAccumulator(int intervalS);

  /// Each fix in the order of the file, with its post-processed class when corrected.
  void Fix(const survey::Fix& f, std::optional<ppk::SolutionClass> solution = std::nullopt);
  /// A feature's start record, before the fixes recorded in it (its counter, name and start
  /// offset are read): the fixes fed after it are the feature's until it ends.
  void FeatureStarted(const survey::Feature& f);
  /// The feature when ended (or at the end of the input), after its fixes: matched to its start
  /// by the start offset; its end code, name and attributes are taken from here.
  void FeatureEnded(const survey::Feature& f);
  /// An attribute typed in after its feature was ended and fed: `order` counts the features
  /// from 0 in the order they started.
  void LateAttribute(std::size_t order, const survey::Attribute& a);
  /// The echo file's header, then its soundings and refused lines; after the survey's fixes,
  /// whose dates place the file's week.
  void Echo(int week, double draftM);
  void Sounding(const survey::EchoSounding& d);
  void EchoRefused(const survey::RefusedLine& line);

  /// The whole page. With `corrected` (ppk::Correct on the same fixes) the page adds the
  /// corrected features and, for a static session, its mean position.
  std::string Page(const InputTotals& totals, const std::string& title,
                   const ppk::Result* corrected = nullptr, bool staticSession = false) const;

  const Chart& samplesForTest() const { return samples_; }

 private:
  struct FeatureSummary {
    std::size_t order = 0;  ///< of its start
    std::uint16_t counter = 0;
    std::string name;
    bool ended = false, open = true;
    std::vector<std::pair<std::string, std::string>> attributes;
    std::optional<double> start, end;             ///< its first and last fix
    std::optional<std::pair<double, double>> at;  ///< where it started, easting and northing
    bool placeWanted = false;                     ///< no fix so far: the next one places it
    std::size_t fixes = 0, positioned = 0;
    double meanE = 0, meanN = 0, squares = 0;  ///< running mean and sum of squares (Welford)
  };
  void TakeTurns();
  double TurnToleranceM() const;

  double gapS_;
  Chart samples_, depth_;
  // The track's turns: the fixes of the chunk being read, and those kept of the earlier ones.
  std::vector<ChartRow> chunk_, turns_;
  std::optional<std::array<double, 4>> extent_;  ///< least easting, northing; greatest

  std::size_t fixes_ = 0, withPosition_ = 0;
  std::optional<survey::Fix> firstFix_;
  platform::FileTime lastUtc_ = 0;
  std::optional<ChartRow> lastRow_;
  std::size_t gapCount_ = 0;
  std::vector<std::pair<double, double>> gaps_;  ///< the first of them, as listed
  bool anyPdop_ = false, anyHdop_ = false, anyUsed_ = false, anyEpe_ = false;
  std::string zone_;
  std::optional<std::pair<double, double>> origin_;  ///< the first position: its zone is drawn

  struct Satellite {
    int az = 0, el = 0;
    bool used = false;
    double cn0Sum = 0;
    int cn0Count = 0;
    bool placed = false;
    std::vector<std::array<int, 2>> trail;  ///< every `stride`-th point it passed through
    std::size_t points = 0, stride = 1;
    std::array<int, 2> lastPoint{};
  };
  std::map<int, Satellite> sky_;

  std::vector<FeatureSummary> features_;
  std::map<std::size_t, std::size_t> open_;  ///< start offset to the feature being recorded
  struct Dot {
    double eastingM, northingM;
    ppk::SolutionClass solution;
    bool edge = false;  ///< on either side of a change of class: kept through every thinning
  };
  void Solution(const Dot& d);
  /// The post-processed fixes' dots: every one up to kWholeRows, then every `solutionStride_`-th
  /// and both sides of each change of class, thinned again whenever there are more.
  std::vector<Dot> solutions_;
  std::size_t solutionStride_ = 1, solutionsSeen_ = 0;
  std::optional<Dot> lastSolution_;  ///< the latest dot, kept or not
  bool lastKept_ = false;
  std::array<std::size_t, 4> solutionCounts_{};  ///< by class, of every dot

  bool echo_ = false;
  int echoWeek_ = 0;
  double draftM_ = 0;
  std::size_t soundings_ = 0, refusedCount_ = 0;
  double shallowest_ = 0, deepest_ = 0;
  std::vector<survey::RefusedLine> refused_;  ///< the first lines refused, in order
};

}  // namespace kvora::exporting::report
