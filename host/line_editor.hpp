// Line editing and history at the field command line (arrows, Ctrl-A/E, Ctrl-R, the commands
// of earlier sessions), through Debian's libedit: the one adapter the host talks to, so the
// rest of the host reads the same whichever library sits below. The host's loop keeps the
// terminal: the editor reads only what is there when asked, never waiting.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace kvora::host {

/// Lines kept in the history file.
inline constexpr int kHistoryLines = 500;

class LineEditor {
 public:
  /// Takes the terminal on `in` for editing, drawing on `out`, with `prompt`; the history is
  /// read from `historyPath` and written back there at the end (empty: none kept). One editor
  /// at a time: the library keeps one line.
  LineEditor(std::FILE* in, std::FILE* out, std::string prompt, std::string historyPath);
  /// Gives the terminal back as it was, and keeps the history.
  ~LineEditor();
  LineEditor(const LineEditor&) = delete;
  LineEditor& operator=(const LineEditor&) = delete;

  /// Reads what the terminal holds, without waiting; each line finished with Enter is added to
  /// `lines` (and to the history, when not blank). False once the input has ended (Ctrl-D on
  /// an empty line).
  bool Read(std::vector<std::string>& lines);
  /// Draws the prompt and the line being edited again, from the cursor (after the screen under
  /// it was redrawn).
  void Redisplay();

 private:
  std::FILE* in_;
  std::string prompt_;
  std::string historyPath_;
};

}  // namespace kvora::host
