// Commands a surveyor types while the session runs (on standard input, or from any other source
// that feeds the host's command queue): the session script's own statements, and short forms
// for the field: start [line|area] NAME, end, attr NAME VALUE, help, quit. They become the
// control's calls GravaFeicao and GravaAtrib, numbered by the host, and run between two ticks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/script.hpp"
#include "recording/records.hpp"

namespace kvora::host {

struct ControlCall;

/// The GravaFeicao actions the field commands start a feature with: `start NAME` (or
/// `start point NAME`) a point, `start line NAME` a line, `start area NAME` an area; and the
/// end of a point.
inline constexpr std::int32_t kFeatureStart = recording::kFeatureStartCodes[0];
inline constexpr std::int32_t kFeatureStartLine = recording::kFeatureStartCodes[1];
inline constexpr std::int32_t kFeatureStartArea = recording::kFeatureStartCodes[2];
inline constexpr std::int32_t kFeatureEnd = recording::FeatureEndCode(kFeatureStart);

/// The feature the surveyor is in, as the host has seen the calls go by.
struct FeatureState {
  bool open = false;
  std::int32_t counter = 0;  ///< of the open feature, or of the last one
  std::int32_t action = 0;   ///< the start action of the open feature
  std::string name;
};

struct FieldCommand {
  enum class Kind { kNothing, kCalls, kHelp, kQuit, kError };
  Kind kind = Kind::kNothing;
  std::vector<ScriptStatement> calls;  ///< kCalls
  std::string error;                   ///< kError: one sentence
};

/// One line typed. `heightCm` is GravaFeicao's Altura for `start` (the antenna height).
FieldCommand ParseFieldCommand(std::string_view line, const FeatureState& feature,
                               std::int32_t heightCm);

/// What the command line accepts, a few lines.
std::string FieldCommandHelp();

/// The feature after a call has run (GravaFeicao opens or closes one; others change nothing).
void NoteFeatureCall(const ControlCall& call, FeatureState& feature);
void NoteFeatureCall(const ScriptStatement& call, FeatureState& feature);

/// Why a text cannot go into a name field of the file as it stands: more than 16 characters,
/// a character beyond printable Latin-1, or bytes that are not UTF-8. `what` names it ("the
/// feature's name"). Nothing when the file keeps it exactly.
std::optional<std::string> FieldTextProblem(std::string_view what, std::string_view text);

/// Why a typed call is not run, the answers the live view's forms give: GravaFeicao and
/// GravaAtrib without a recording (nothing would be kept), a feature started while one is open,
/// ended while none is or ended with another start's end code, a name or value the file would not
/// keep as typed. `call` holds the arguments as they would run; `recording`: a survey data file is
/// open. Nothing when it may run.
std::optional<std::string> TypedCallProblem(const ControlCall& call, const FeatureState& feature,
                                            bool recording);

/// Sentences for the text arguments of GravaFeicao and GravaAtrib that the file cannot keep
/// whole: more than 16 characters, or characters beyond Latin-1, with what is stored instead.
std::vector<std::string> CutNames(const ScriptStatement& call);

/// Lines from every command source, taken between ticks. Safe to push from any thread.
class CommandQueue {
 public:
  void Push(std::string line) {
    const std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(std::move(line));
  }
  /// Everything pushed so far, oldest first.
  std::vector<std::string> Take() {
    const std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> out(lines_.begin(), lines_.end());
    lines_.clear();
    return out;
  }

 private:
  std::mutex mutex_;
  std::deque<std::string> lines_;
};

/// Splits bytes read from a stream into lines (LF or CR LF); a line longer than `maxLine` is
/// cut there and its rest dropped, so a stream without line feeds cannot grow it.
class LineSplitter {
 public:
  explicit LineSplitter(std::size_t maxLine = 4096) : maxLine_(maxLine) {}
  void Feed(std::string_view bytes, std::vector<std::string>& lines);
  /// What is left at the end of the stream, as a last line.
  void Finish(std::vector<std::string>& lines);

 private:
  std::size_t maxLine_;
  std::string partial_;
  bool dropping_ = false;
};

}  // namespace kvora::host
