// libedit through its readline interface, in the callback form: the library reads one key at a
// time when the loop says the terminal has something, and hands back each finished line.
#include "host/line_editor.hpp"

#include <poll.h>

// clang-format off
#include <editline/readline.h>
// clang-format on

#include <cstdlib>
#include <filesystem>
#include <string_view>

namespace kvora::host {
namespace {

// The library calls back a plain function: the editor that is reading collects there.
std::vector<std::string>* g_finished = nullptr;
bool g_ended = false;

void OnLine(char* line) {
  if (line == nullptr) {
    g_ended = true;
    return;
  }
  const std::string_view text(line);
  if (text.find_first_not_of(" \t") != std::string_view::npos) add_history(line);
  if (g_finished != nullptr) g_finished->emplace_back(text);
  std::free(line);
}

}  // namespace

LineEditor::LineEditor(std::FILE* in, std::FILE* out, std::string prompt, std::string historyPath)
    : in_(in), prompt_(std::move(prompt)), historyPath_(std::move(historyPath)) {
  rl_instream = in;
  rl_outstream = out;
  // Signals stay the host's: they reach it through its signalfd.
  rl_catch_signals = 0;
  rl_catch_sigwinch = 0;
  g_ended = false;
  stifle_history(kHistoryLines);
  if (!historyPath_.empty()) read_history(historyPath_.c_str());
  rl_callback_handler_install(prompt_.c_str(), OnLine);
}

LineEditor::~LineEditor() {
  rl_callback_handler_remove();
  if (!historyPath_.empty()) {
    std::error_code ignored;
    std::filesystem::create_directories(std::filesystem::path(historyPath_).parent_path(), ignored);
    if (write_history(historyPath_.c_str()) == 0) {
      history_truncate_file(historyPath_.c_str(), kHistoryLines);
    }
  }
}

bool LineEditor::Read(std::vector<std::string>& lines) {
  g_finished = &lines;
  // A key at a time while keys wait: a pasted line is read whole, and nothing blocks.
  for (int keys = 0; keys < 4096 && !g_ended; ++keys) {
    pollfd p{::fileno(in_), POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0 || (p.revents & (POLLIN | POLLHUP | POLLERR)) == 0) break;
    if ((p.revents & POLLIN) == 0) {
      g_ended = true;  // the terminal hung up
      break;
    }
    const std::size_t before = lines.size();
    rl_callback_read_char();
    // libedit leaves its callback mode after a finished line (the next would be read whole,
    // and lost): it is set up again for the next one.
    if (lines.size() != before && !g_ended) {
      rl_callback_handler_remove();
      rl_callback_handler_install(prompt_.c_str(), OnLine);
    }
  }
  g_finished = nullptr;
  return !g_ended;
}

void LineEditor::Redisplay() { rl_forced_update_display(); }

}  // namespace kvora::host
