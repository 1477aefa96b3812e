// Post-processing a survey against a base station, as the office subcommands offer it: the
// options (--base, --nav, --base-position, --mode) added to a subcommand by one call, and one
// call that turns the survey's fixes into corrected ones. It writes the survey's RINEX into a
// working folder, checks the base and navigation files against the survey, runs RTKLIB's
// rnx2rtkp, and joins its solutions to the fixes by time.
#pragma once

#include <CLI/CLI.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

#include "export/ppk/engine.hpp"
#include "export/survey/survey.hpp"

namespace kvora::exporting::ppk {

struct Options {
  std::string base;              ///< the base station's observation file; empty: no correction
  std::vector<std::string> nav;  ///< broadcast navigation, SP3, clock files
  std::string basePosition;      ///< "LAT,LON,H" of the base's mark; empty: the file's header
  std::string mode = "auto";     ///< auto, dgps, kinematic, static
  std::string engine = "rnx2rtkp";
  bool quiet = false;  ///< no progress on a terminal
  bool Requested() const noexcept { return !base.empty(); }
};

/// Adds --base, --nav, --base-position and --mode to `command`.
void AddOptions(CLI::App& command, Options& options);

/// The corrected position of a feature's occupation: the mean of its epochs of the best class.
struct Occupation {
  SolutionClass solution = SolutionClass::kNone;
  std::size_t epochs = 0;                          ///< epochs of that class, averaged
  double durationS = 0;                            ///< from the occupation's first fix to its last
  double latDeg = 0, lonDeg = 0, heightM = 0;      ///< the antenna, WGS 84
  std::optional<double> sdEastM, sdNorthM, sdUpM;  ///< scatter of the epochs averaged
  double farthestM = 0;  ///< horizontal distance of the farthest epoch averaged from the mean
};

struct Result {
  bool applied = false;
  /// One per survey fix, in order: the class of its corrected position (kNone: not corrected).
  std::vector<SolutionClass> fixClass;
  /// One per survey feature, in order; none for a feature without fixes.
  std::vector<std::optional<Occupation>> occupations;
  /// All corrected epochs of the best class present, for a static session.
  std::optional<Occupation> session;
  std::map<SolutionClass, std::size_t> counts;  ///< fixes by class
  std::string engine;                           ///< "RTKLIB ver.2.4.3 b34"
  std::string mode;                             ///< what was run: "kinematic and dgps", ...
  std::string optionsText;                      ///< the options file as given to the engine
  std::vector<std::string> lines;               ///< the summary, one line each
};

/// Corrects `s`, read from `surveyPath`, in place: each fix the engine solves gets the
/// corrected position (latitude, longitude, height, ECEF), the others keep the receiver's.
/// False with one sentence and nothing changed when the inputs do not fit together; `usage`
/// then tells a bad command line or input (exit 2) from a failed run (exit 1).
bool Correct(const Options& options, const std::string& surveyPath, survey::Survey& s, Result& out,
             std::string& error, bool& usage);

/// Post-processing in memory that does not grow with the survey, for exports that read the
/// survey as a stream. The survey is read a few times and none of it kept: to sum it up, to
/// write its RINEX, and once the engine has run, to join its solutions to the fixes. The
/// solutions (in time order) and each fix's position and class wait in files of the working
/// folder, which goes with the object. Every later reading of the survey goes through Sink (or
/// Apply), which hands each fix on corrected. The Result is Correct's but for fixClass, left
/// empty: each fix's class comes with the fix.
class Correction {
 public:
  Correction();
  ~Correction();
  Correction(const Correction&) = delete;
  Correction& operator=(const Correction&) = delete;

  /// The first reading of the survey at `surveyPath`; false with one sentence when it cannot
  /// be read. Its totals are a streamed reading's.
  bool Open(const std::string& surveyPath, const survey::ReadOptions& read, std::string& error);
  const survey::Totals& Totals() const;
  /// As Correct: false with one sentence and `usage` when the inputs do not fit together.
  bool Run(const Options& options, Result& out, std::string& error, bool& usage);
  /// Fix `index` of a reading of the same survey (with the same options), corrected when the
  /// engine solved it; its class.
  SolutionClass Apply(survey::Fix& fix, std::size_t index);
  /// The class of fix `index`; kNone before Run or beyond the fixes.
  SolutionClass ClassOf(std::size_t index);

  /// Hands `inner` a reading with each fix as Apply leaves it.
  class Sink final : public survey::ForwardingSink {
   public:
    Sink(Correction& c, survey::SurveySink& inner) : ForwardingSink(inner), c_(c) {}
    void OnFix(const survey::Fix& f, std::size_t i) override;
    /// The class of the fix being handed on.
    SolutionClass Class() const noexcept { return class_; }

   private:
    Correction& c_;
    survey::Fix fix_;  // reused: its lists keep their room from fix to fix
    SolutionClass class_ = SolutionClass::kNone;
  };

 private:
  friend bool Correct(const Options&, const std::string&, survey::Survey&, Result&, std::string&,
                      bool&);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

/// How far the corrected position lies from the receiver's at a time between two fixes,
/// interpolated, with the poorer class of the two; `at` is the receiver's own position there.
struct Shift {
  double atLatDeg = 0, atLonDeg = 0, atHeightM = 0;
  double dLatDeg = 0, dLonDeg = 0, dHeightM = 0;
  SolutionClass solution = SolutionClass::kNone;
};
/// `before`: the fixes as read; `after`: the same corrected; `utc` a time between two fixes no
/// more than `gapS` apart (or on one). None outside the fixes or across a longer gap.
std::optional<Shift> ShiftAt(const std::vector<survey::Fix>& before,
                             const std::vector<survey::Fix>& after,
                             const std::vector<SolutionClass>& classes, platform::FileTime utc,
                             double gapS);

/// The same between two fixes in hand, each as read, as corrected (Correction::Apply on a copy)
/// and its class, `utc` from the first's time to the second's (the same fix twice: at it): what
/// a reading that walks the fixes alongside other records needs of them, two at a time. None
/// outside them or across a gap longer than `gapS`.
std::optional<Shift> ShiftBetween(const survey::Fix& beforeI, const survey::Fix& afterI,
                                  SolutionClass classI, const survey::Fix& beforeJ,
                                  const survey::Fix& afterJ, SolutionClass classJ,
                                  platform::FileTime utc, double gapS);

/// Whether the corrected session stood still: --mode static, or every epoch of its best class
/// within half a metre of their mean.
bool StaticSession(const Options& options, const Result& result) noexcept;

/// Columns a point layer gains from the correction, and their values for one feature.
using Value = std::variant<std::monostate, std::string, std::int64_t, double>;
enum class ColumnType { kString, kInteger, kReal };
struct Column {
  const char* name;
  ColumnType type;
};
/// solution, epochs, occupation_s, sd_e_m, sd_n_m, sd_u_m.
std::vector<Column> OccupationColumns();
std::vector<Value> OccupationValues(const std::optional<Occupation>& o);

}  // namespace kvora::exporting::ppk
