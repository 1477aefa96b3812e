// The survey report: the survey model and the echo file fed a record at a time to the report's
// accumulator, which makes the page.
#include "export/report/report.hpp"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <vector>

#include "export/files/input_files.hpp"
#include "export/files/output_files.hpp"
#include "export/report/accumulator.hpp"

namespace kvora::exporting::report {
namespace {

/// Larger echo files are refused: a day of soundings at 10 a second is about 50 MB.
constexpr std::size_t kMaxEchoBytes = std::size_t{256} << 20;
/// An echo file's line is some sixty bytes; one far longer is damage, refused unread.
constexpr std::size_t kMaxEchoLineBytes = 4096;

// The model's records in the order of the file: each fix, each feature's start before its
// first fix and its end after its last (a reader that streams gives them in this order).
void Feed(const survey::Survey& s, const ppk::Result* corrected, ReportAccumulator& out) {
  const auto solution = [&](std::size_t i) -> std::optional<ppk::SolutionClass> {
    if (corrected != nullptr && i < corrected->fixClass.size()) return corrected->fixClass[i];
    return std::nullopt;
  };
  std::vector<std::size_t> byEnd(s.features.size());
  for (std::size_t k = 0; k < byEnd.size(); ++k) byEnd[k] = k;
  const auto endOf = [&](std::size_t k) { return s.features[k].firstFix + s.features[k].fixCount; };
  std::stable_sort(byEnd.begin(), byEnd.end(),
                   [&](std::size_t a, std::size_t b) { return endOf(a) < endOf(b); });
  std::size_t started = 0, ended = 0;
  for (std::size_t i = 0; i <= s.fixes.size(); ++i) {
    // Before fix i: the ends of features whose last fix came before it, then the starts at it.
    while (ended < byEnd.size() && endOf(byEnd[ended]) <= i &&
           (s.features[byEnd[ended]].fixCount > 0 || byEnd[ended] < started)) {
      out.FeatureEnded(s.features[byEnd[ended++]]);
    }
    while (started < s.features.size() && s.features[started].firstFix <= i) {
      out.FeatureStarted(s.features[started++]);
    }
    while (ended < byEnd.size() && endOf(byEnd[ended]) <= i && byEnd[ended] < started) {
      out.FeatureEnded(s.features[byEnd[ended++]]);
    }
    if (i < s.fixes.size()) out.Fix(s.fixes[i], solution(i));
  }
}

// The echo file a line at a time into `out`; false with one sentence when it cannot be read or
// its header is none.
bool ReadEcho(const std::string& path, ReportAccumulator& out, std::string& error) {
  struct Into : survey::EchoLineParser::Sink {
    ReportAccumulator& acc;
    bool started = false;
    explicit Into(ReportAccumulator& a) : acc(a) {}
    void Sounding(const survey::EchoSounding& d) override { acc.Sounding(d); }
    void Refused(survey::RefusedLine line) override { acc.EchoRefused(line); }
  } into(out);
  survey::EchoLineParser parser(into);
  bool header = true;
  std::string why;
  const auto line = [&](std::string_view text, bool cut) {
    if (!header) return;
    header = parser.Line(text, why, cut);
    if (header && !into.started && parser.header().soundSpeed != 0) {
      into.started = true;
      out.Echo(parser.header().week, parser.header().draftM);
    }
  };
  if (!files::ReadInputLines(path, files::EchoFileInputRules(kMaxEchoBytes), kMaxEchoLineBytes,
                             line, error)) {
    return false;
  }
  if (!header || !parser.Finish(why)) {
    error = path + ": not an echo file: " + why;
    return false;
  }
  if (!into.started) out.Echo(parser.header().week, parser.header().draftM);
  return true;
}

// The survey read as a stream into the accumulator, which is made once the header (the first
// record, if there is one) has given the interval: no model is kept.
class Streamed final : public survey::SurveySink {
 public:
  void OnHeader(const survey::Survey& s) override {
    if (!acc_) intervalS_ = s.intervalS;
  }
  void OnFix(const survey::Fix& f, std::size_t) override {
    if (corrected_ != nullptr) {
      Acc().Fix(f, corrected_->Class());
    } else {
      Acc().Fix(f);
    }
  }
  /// Post-processed: the fixes come through `c`, which tells each one's class.
  void Corrected(const ppk::Correction::Sink* c) { corrected_ = c; }
  void OnFeatureStart(const survey::Feature& f, std::size_t) override { Acc().FeatureStarted(f); }
  void OnFeature(const survey::Feature& f, std::size_t) override { Acc().FeatureEnded(f); }
  void OnLateAttribute(const survey::Attribute& a, std::size_t i) override {
    Acc().LateAttribute(i, a);
  }
  void OnEnd(const survey::Totals& t) override {
    Acc();
    totals = t;
  }
  ReportAccumulator& Acc() {
    if (!acc_) acc_.emplace(intervalS_);
    return *acc_;
  }
  survey::Totals totals;

 private:
  int intervalS_ = 0;
  std::optional<ReportAccumulator> acc_;
  const ppk::Correction::Sink* corrected_ = nullptr;
};

}  // namespace

bool ParseEchoFile(std::string_view text, EchoFile& out, std::string& error) {
  out = EchoFile();
  survey::EchoRecording r;
  if (!survey::ParseEchoRecording(text, r, error)) {
    error = "not an echo file: " + error;
    return false;
  }
  out.soundSpeed = r.soundSpeed;
  out.draftM = r.draftM;
  out.week = r.week;
  for (const survey::EchoSounding& d : r.soundings) {
    out.soundings.push_back(
        {d.timeOfWeekS, d.northingM, d.eastingM, d.heightM, d.depthM, d.weeksOn});
  }
  out.unreadable = r.refused.size();
  out.refused = std::move(r.refused);
  return true;
}

std::string BuildReport(const survey::Survey& s, const EchoFile* echo, const std::string& title,
                        const ppk::Result* corrected, bool staticSession) {
  ReportAccumulator acc(s.intervalS);
  Feed(s, corrected != nullptr && corrected->applied ? corrected : nullptr, acc);
  if (echo != nullptr) {
    acc.Echo(echo->week, echo->draftM);
    for (const EchoFile::Sounding& d : echo->soundings) {
      survey::EchoSounding x;
      x.timeOfWeekS = d.timeOfWeekS;
      x.depthM = d.depthM;
      x.weeksOn = d.weeksOn;
      acc.Sounding(x);
    }
    for (const survey::RefusedLine& r : echo->refused) acc.EchoRefused(r);
  }
  return acc.Page(TotalsOf(s), title, corrected, staticSession);
}

Subcommand AddReportCommand(CLI::App& app) {
  struct Options {
    std::string input, echo, output;
    bool overwrite = false;
    ppk::Options ppk;
  };
  auto o = std::make_shared<Options>();
  CLI::App* cmd = app.add_subcommand(
      "report",
      "One self-contained HTML page about a survey: summary, track with features, sky plot, "
      "signal strength, satellites used and dilution of precision over time, features with "
      "their attributes, and the depth profile with --echo.");
  cmd->add_option("FILE", o->input, "Survey data file, raw-stream file or receiver capture")
      ->required();
  cmd->add_option("--echo", o->echo, "The echo file of the same session (the depth profile)");
  cmd->add_option("-o,--output", o->output, "The HTML file to write")->required();
  cmd->add_flag("--overwrite", o->overwrite, "Replace the output file if it exists");
  ppk::AddOptions(*cmd, o->ppk);
  return Subcommand{
      cmd, [o]() -> int {
        std::string error;
        // Written beside its place and named once whole; an existing page is kept unless asked.
        files::OutputFiles output;
        bool usage = false;
        if (!output.Begin(o->output, o->overwrite, error, usage)) {
          std::fprintf(stderr, "kvora-export report: %s\n", error.c_str());
          return usage ? kExitUsage : kExitFailed;
        }
        // Nothing of the survey is kept but what the page shows; with --base post-processing
        // reads it first (its own readings), and the page's reading then takes each fix
        // corrected.
        ppk::Result corrected;
        ppk::Correction correction;
        Streamed streamed;
        InputTotals totals;
        std::size_t fixes = 0, features = 0;
        if (o->ppk.Requested()) {
          if (!correction.Open(o->input, {}, error)) {
            std::fprintf(stderr, "kvora-export report: %s\n", error.c_str());
            return kExitUsage;
          }
          const survey::Totals& t = correction.Totals();
          fixes = t.fixes;
          features = t.features;
          totals = TotalsOf(t.survey);
          totals.problems = t.problems;
          totals.notes = t.notes;
        } else {
          if (!survey::StreamSurveyFile(o->input, {}, streamed, error)) {
            std::fprintf(stderr, "kvora-export report: %s\n", error.c_str());
            return kExitUsage;
          }
          fixes = streamed.totals.fixes;
          features = streamed.totals.features;
          totals = TotalsOf(streamed.totals.survey);
          totals.problems = streamed.totals.problems;
          totals.notes = streamed.totals.notes;
        }
        if (!totals.hasHeader && fixes == 0) {
          std::fprintf(stderr,
                       "kvora-export report: %s holds nothing kvora recorded (no header and no "
                       "fix)\n",
                       o->input.c_str());
          return kExitUsage;
        }
        if (o->ppk.Requested()) {
          bool usage = false;
          if (!correction.Run(o->ppk, corrected, error, usage)) {
            std::fprintf(stderr, "kvora-export report: %s\n", error.c_str());
            return usage ? kExitUsage : kExitFailed;
          }
          ppk::Correction::Sink through(correction, streamed);
          streamed.Corrected(&through);
          if (!survey::StreamSurveyFile(o->input, {}, through, error)) {
            std::fprintf(stderr, "kvora-export report: %s\n", error.c_str());
            return kExitUsage;
          }
          streamed.Corrected(nullptr);
        }
        ReportAccumulator& acc = streamed.Acc();
        if (!o->echo.empty() && !ReadEcho(o->echo, acc, error)) {
          std::fprintf(stderr, "kvora-export report: %s\n", error.c_str());
          return kExitUsage;
        }
        const std::string page = acc.Page(
            totals, std::filesystem::path(o->input).filename().string(),
            corrected.applied ? &corrected : nullptr, ppk::StaticSession(o->ppk, corrected));
        std::vector<files::OutputFiles::Written> written;
        if (!output.Add(std::filesystem::path(o->output).filename().string(), page, error) ||
            !output.Commit(written, error, usage)) {
          std::fprintf(stderr, "kvora-export report: %s\n", error.c_str());
          return usage ? kExitUsage : kExitFailed;
        }
        std::printf("%s: %zu fixes, %zu features\n", o->output.c_str(), fixes, features);
        for (const std::string& l : corrected.lines) std::printf("%s\n", l.c_str());
        return kExitSuccess;
      }};
}

}  // namespace kvora::exporting::report
