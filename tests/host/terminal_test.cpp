// The field command line on a real terminal (tmux): lines edited with the keys a shell user
// knows and recalled from the history, each run as typed, the history kept for the next session
// and the terminal given back as it was.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "tests/e2e/process.hpp"

namespace kvora::host {
namespace {

using e2e::Process;
using e2e::ReadText;
using e2e::TempDir;
using e2e::WaitUntil;

class FieldTerminal : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::system("tmux -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "no tmux";
    ASSERT_FALSE(dir_.Path().empty());
    env_ = "KVORA_REGISTRY=" + dir_.File("classes.reg") + " KVORA_DATA_DIR=" + dir_.File("data");
    Process regsvr;
    ASSERT_TRUE(regsvr.Start({KVORA_REGSVR, "--silent", KVORA_LIBRARY},
                             {{"KVORA_REGISTRY", dir_.File("classes.reg")}},
                             dir_.File("regsvr.out"), dir_.File("regsvr.err")));
    ASSERT_EQ(regsvr.Wait(30), 0) << ReadText(dir_.File("regsvr.err"));
    tmux_ = "tmux -S " + dir_.File("tmux.sock") + " ";
  }
  void TearDown() override {
    if (!tmux_.empty()) Tmux("kill-server 2>/dev/null");
  }
  int Tmux(const std::string& args) { return std::system((tmux_ + args).c_str()); }
  // Text typed as it stands (-l: no key names), or keys by name.
  void Type(const std::string& text) { Tmux("send-keys -t kv -l '" + text + "'"); }
  void Keys(const std::string& names) { Tmux("send-keys -t kv " + names); }
  std::string Screen() {
    Tmux("capture-pane -t kv -p > " + dir_.File("pane.txt"));
    return ReadText(dir_.File("pane.txt"));
  }
  // A session on the terminal, recording, its every line in the log.
  void StartHost() {
    const std::string command = "env " + env_ + " " + KVORA_HOST + " --record " +
                                dir_.File("s.pgl") + " --overwrite --log " + dir_.File("log") +
                                " --duration 60; echo exit=$?; stty -a; sleep 30";
    ASSERT_EQ(Tmux("new-session -d -s kv -x 100 -y 30 '" + command + "'"), 0);
    ASSERT_TRUE(WaitUntil(20, [&] {
      return Screen().find("command (help)>") != std::string::npos;
    })) << Screen();
  }
  // Waits for the log to hold `n` acknowledged commands.
  bool Acknowledged(std::size_t n) {
    return WaitUntil(10, [&] {
      const std::string log = ReadText(dir_.File("log"));
      std::size_t count = 0;
      for (std::size_t at = 0; (at = log.find(" command    ", at)) != std::string::npos; ++at) {
        ++count;
      }
      return count >= n;
    });
  }

  TempDir dir_;
  std::string env_, tmux_;
};

TEST_F(FieldTerminal, EditsRecallsAndKeepsTheCommands) {
  StartHost();
  Type("start poste");
  Keys("Enter");
  ASSERT_TRUE(Acknowledged(1)) << ReadText(dir_.File("log"));
  Type("end");
  Keys("Enter");
  ASSERT_TRUE(Acknowledged(2));
  // Up twice: the start again, as a new feature.
  Keys("Up Up");
  ASSERT_TRUE(WaitUntil(5, [&] {
    return Screen().find("command (help)> start poste") != std::string::npos;
  })) << Screen();
  Keys("Enter");
  ASSERT_TRUE(Acknowledged(3));
  // Ctrl-A to the start, Ctrl-K cuts the line: only what follows is run.
  Type("attr cor verde");
  Keys("C-a C-k");
  Type("attr cor azul");
  Keys("Enter");
  ASSERT_TRUE(Acknowledged(4));
  Type("quit");
  Keys("Enter");
  ASSERT_TRUE(WaitUntil(20, [&] { return Screen().find("exit=0") != std::string::npos; }))
      << Screen();
  const std::string log = ReadText(dir_.File("log"));
  EXPECT_NE(log.find("command    start poste -> ok"), std::string::npos) << log;
  EXPECT_NE(log.find("command    end -> ok"), std::string::npos) << log;
  EXPECT_NE(log.find("call       GravaFeicao 5, 2, 0, \"poste\""), std::string::npos) << log;
  EXPECT_NE(log.find("command    attr cor azul -> ok"), std::string::npos) << log;
  EXPECT_EQ(log.find("verde"), std::string::npos) << log;
  // The terminal is given back in its ordinary mode.
  const std::string screen = Screen();
  EXPECT_NE(screen.find(" icanon"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("-icanon"), std::string::npos) << screen;
  // The history is kept for the next session.
  const std::string history = ReadText(dir_.File("data/command-history"));
  EXPECT_NE(history.find("attr\\040cor\\040azul"), std::string::npos) << history;
}

}  // namespace
}  // namespace kvora::host
