// kvora-regsvr run as a user runs it: registering and unregistering the real library in a hive
// of the test's own, and its answers to wrong command lines and wrong libraries.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/com/hive.hpp"
#include "tests/com/test_support.hpp"

extern char** environ;

namespace kvora::control::shell {
namespace {

struct ToolRun {
  int status;
  std::string out;
  std::string err;
};

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

class Regsvr : public ::testing::Test {
 protected:
  // Whatever a case does, the user's own hive is never touched.
  Regsvr() { env_.Set("KVORA_REGISTRY", hive_.c_str()); }

  ToolRun Tool(std::vector<std::string> args) {
    args.insert(args.begin(), KVORA_REGSVR);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string out = dir_.File("out.txt");
    const std::string err = dir_.File("err.txt");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(spawned, 0);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, Slurp(out), Slurp(err)};
  }

  com::testing::TempDir dir_;
  std::string hive_ = dir_.File("classes.reg");
  com::testing::ScopedEnv env_;
};

TEST_F(Regsvr, RegistersAndUnregistersTheLibrary) {
  ToolRun r = Tool({"--registry", hive_, KVORA_SHELL_LIBRARY});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("DllRegisterServer"), std::string::npos);
  const std::string clsid = "CLSID\\{4204051D-0231-44E4-91E2-B2C4F5DA8299}";
  com::RegistryHive hive;
  std::string error;
  ASSERT_TRUE(com::LoadHiveFile(hive_, hive, error)) << error;
  EXPECT_TRUE(hive.KeyExists(clsid + "\\InprocServer32"));

  r = Tool({"-u", "-s", "--registry", hive_, KVORA_SHELL_LIBRARY});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");  // silent
  ASSERT_TRUE(com::LoadHiveFile(hive_, hive, error)) << error;
  EXPECT_FALSE(hive.KeyExists(clsid));
  EXPECT_TRUE(hive.KeyExists("CLSID"));
}

TEST_F(Regsvr, ListsTheLibrarysResources) {
  const ToolRun r = Tool({"--info", KVORA_SHELL_LIBRARY});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("string/100: ComKVORAax\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("version/FileVersion: 1.0.0.1\n"), std::string::npos) << r.out;
}

TEST_F(Regsvr, ExitStatusTellsWhatWentWrong) {
  std::ofstream(dir_.File("text.so")) << "not a library";
  std::ofstream(dir_.File("file")) << "in the way of a folder";
  struct Case {
    const char* legend;
    std::vector<std::string> args;
    int status;
    std::string said;  // on standard error, or on standard output for --help
  };
  const Case cases[] = {
      {"help", {"--help"}, 0, "-u,--unregister"},
      {"version", {"--version"}, 0, "kvora-regsvr 1."},
      {"no library", {}, 2, "LIBRARY"},
      {"unknown option", {"--bogus", KVORA_SHELL_LIBRARY}, 2, "--bogus"},
      {"missing file", {dir_.File("missing.so")}, 2, "no such library file"},
      {"not a library", {dir_.File("text.so")}, 1, "cannot load"},
      {"no entry point", {KVORA_NO_EXPORTS_LIBRARY}, 1, "exports no DllRegisterServer"},
      {"hive cannot be written",
       {"--registry", dir_.File("file/classes.reg"), KVORA_SHELL_LIBRARY},
       1,
       "REGDB_E_WRITEREGDB"},
      {"info of a non-library", {"--info", dir_.File("text.so")}, 2, "not an ELF file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.legend);
    const ToolRun r = Tool(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    const std::string& text = c.status == 0 ? r.out : r.err;
    EXPECT_NE(text.find(c.said), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace kvora::control::shell
