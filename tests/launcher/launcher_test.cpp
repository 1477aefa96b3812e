// The launcher, run as a user runs it: a copy of the built program in a folder of its own, with a
// fake opener that records what it was asked to open. Copies, not symlinks, stand for renamed
// launchers, since /proc/self/exe names the file a symlink points to.
#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "launcher/host_path.hpp"

namespace {

using kvora::launcher::DeriveHostPath;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// ---------------------------------------------------------------------------------------------
// The naming rule on its own.

TEST(HostPath, DerivesTheHostFileBesideTheLauncher) {
  struct Case {
    std::string_view ownPath;
    std::string_view want;  // empty: no host path
  };
  const Case cases[] = {
      {"/opt/kvora/kvora.exe", "/opt/kvora/kvora.vb"},
      {"/opt/kvora/x.exe", "/opt/kvora/x.vb"},
      {"/usr/bin/kvora", "/usr/bin/kvora.vb"},
      {"/srv/site.v2/kvora", "/srv/site.v2/kvora.vb"},  // a dot in a folder is no extension
      {"/srv/site.v2/kvora.bin", "/srv/site.v2/kvora.vb"},
      {"/a/kvora.tar.gz", "/a/kvora.tar.vb"},  // only the last extension goes
      {"/a/kvora.", "/a/kvora.vb"},
      {"/a/.kvora", "/a/.kvora.vb"},  // a hidden file's leading dot stays
      {"kvora.exe", "kvora.vb"},
      {"", ""},
      {"/a/", ""},
      {"/a/..", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ownPath);
    std::array<char, 64> out{};
    const std::size_t length = DeriveHostPath(c.ownPath, out);
    EXPECT_EQ(std::string_view(out.data(), length), c.want);
    if (length != 0) {
      EXPECT_EQ(out[length], '\0');
    }
  }
}

TEST(HostPath, WritesNothingBeyondItsBuffer) {
  const std::string_view ownPath = "/usr/bin/kvora";  // becomes 17 characters and the 0 byte
  std::array<char, 32> storage;
  for (std::size_t room = 0; room <= 20; ++room) {
    SCOPED_TRACE(room);
    storage.fill('#');
    const std::size_t length = DeriveHostPath(ownPath, std::span(storage.data(), room));
    EXPECT_EQ(length, room >= 18 ? 17u : 0u);
    for (std::size_t i = room; i < storage.size(); ++i) ASSERT_EQ(storage[i], '#') << i;
  }
}

// ---------------------------------------------------------------------------------------------
// Folders that may be deeper than PATH_MAX, so everything goes through directory descriptors.

void RemoveTreeAt(int parentFd, const char* name) {
  const int fd = ::openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    DIR* dir = ::fdopendir(fd);
    if (dir != nullptr) {
      std::vector<std::string> entries;
      while (const dirent* entry = ::readdir(dir)) {
        const std::string_view entryName = entry->d_name;
        if (entryName != "." && entryName != "..") entries.emplace_back(entryName);
      }
      for (const std::string& entry : entries) {
        if (::unlinkat(::dirfd(dir), entry.c_str(), 0) != 0)
          RemoveTreeAt(::dirfd(dir), entry.c_str());
      }
      ::closedir(dir);
    } else {
      ::close(fd);
    }
  }
  ::unlinkat(parentFd, name, AT_REMOVEDIR);
}

std::string ReadAllAt(int dirFd, const std::string& name) {
  const int fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string text;
  char chunk[4096];
  ssize_t n;
  while ((n = ::read(fd, chunk, sizeof chunk)) > 0) text.append(chunk, static_cast<std::size_t>(n));
  ::close(fd);
  return text;
}

bool ExistsAt(int dirFd, const std::string& name) {
  struct stat st;
  return ::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

void WriteFileAt(int dirFd, const std::string& name, std::string_view text, mode_t mode = 0644) {
  const int fd = ::openat(dirFd, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  ASSERT_GE(fd, 0) << name << ": " << std::strerror(errno);
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fd);
}

void CopyLauncherTo(int dirFd, const std::string& name) {
  const int in = ::open(KVORA_LAUNCHER_PATH, O_RDONLY | O_CLOEXEC);
  ASSERT_GE(in, 0) << KVORA_LAUNCHER_PATH << ": " << std::strerror(errno);
  const int out = ::openat(dirFd, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
  ASSERT_GE(out, 0) << name << ": " << std::strerror(errno);
  char chunk[65536];
  ssize_t n;
  while ((n = ::read(in, chunk, sizeof chunk)) > 0) {
    ASSERT_EQ(::write(out, chunk, static_cast<std::size_t>(n)), n);
  }
  ::close(in);
  ASSERT_EQ(::close(out), 0);
}

std::vector<std::string> SplitAtNul(const std::string& text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\0') {
      parts.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

struct RunResult {
  int exitCode = -1;  // -1 when the launcher did not exit normally
  std::string out;
  std::string err;
};

class Launcher : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/kvora-launcher-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr) << std::strerror(errno);
    char* real = ::realpath(pattern.c_str(), nullptr);
    ASSERT_NE(real, nullptr);
    root_ = real;
    std::free(real);
    rootFd_ = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(rootFd_, 0);
    recordPath_ = root_ + "/record";
  }

  void TearDown() override {
    for (const int fd : openDirs_) ::close(fd);
    if (rootFd_ >= 0) ::close(rootFd_);
    if (!root_.empty()) RemoveTreeAt(AT_FDCWD, root_.c_str());
  }

  // Makes the folders under the root and returns a descriptor of the last one and its path.
  int MakeDirs(const std::vector<std::string>& components, std::string* path) {
    int fd = rootFd_;
    *path = root_;
    for (const std::string& component : components) {
      if (::mkdirat(fd, component.c_str(), 0755) != 0 && errno != EEXIST) return -1;
      const int next = ::openat(fd, component.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (next < 0) return -1;
      openDirs_.push_back(next);
      fd = next;
      *path += "/" + component;
    }
    return fd;
  }

  // Folders under the root such that `path/name` is exactly `ownLength` characters long.
  int MakeDirsForLength(std::size_t ownLength, const std::string& name, std::string* path) {
    if (root_.size() + 1 + name.size() + 2 > ownLength) return -1;  // TMPDIR too long
    std::size_t need = ownLength - root_.size() - 1 - name.size();  // "/comp" repeated
    std::vector<std::string> components;
    char letter = 'a';
    while (need > 0) {
      std::size_t length = std::min<std::size_t>(200, need - 1);
      if (need - (length + 1) == 1) --length;  // never leave room for an empty component
      components.emplace_back(length, letter);
      letter = letter == 'z' ? 'a' : static_cast<char>(letter + 1);
      need -= length + 1;
    }
    return MakeDirs(components, path);
  }

  // Runs the program `name` in folder `dirFd` as "./name", from that folder, with the fake
  // opener's settings added to this process's environment.
  RunResult Run(int dirFd, const std::string& name, const std::vector<std::string>& settings,
                const std::vector<std::string>& args = {}) {
    // The settings replace inherited values of the same name.
    const auto overridden = [&settings](std::string_view entry) {
      if (entry.starts_with("KVORA_OPENER=") || entry.starts_with("FAKE_OPENER_")) return true;
      for (const std::string& setting : settings) {
        if (entry.substr(0, entry.find('=') + 1) == setting.substr(0, setting.find('=') + 1)) {
          return true;
        }
      }
      return false;
    };
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      if (!overridden(*e)) env.emplace_back(*e);
    }
    env.push_back("FAKE_OPENER_RECORD=" + recordPath_);
    env.insert(env.end(), settings.begin(), settings.end());
    std::vector<char*> envp;
    for (std::string& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);

    std::string program = "./" + name;
    std::vector<std::string> argStrings = args;
    std::vector<char*> argv{program.data()};
    for (std::string& arg : argStrings) argv.push_back(arg.data());
    argv.push_back(nullptr);

    // Output into files, not pipes: a lingering child of the opener would hold a pipe open.
    const int outFd = ::openat(rootFd_, "stdout", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int errFd = ::openat(rootFd_, "stderr", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    RunResult result;
    if (outFd < 0 || errFd < 0) {
      ADD_FAILURE() << "cannot create output files";
      return result;
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
      if (::fchdir(dirFd) != 0 || ::dup2(outFd, 1) < 0 || ::dup2(errFd, 2) < 0) ::_exit(120);
      ::execve(program.c_str(), argv.data(), envp.data());
      ::_exit(121);
    }
    ::close(outFd);
    ::close(errFd);
    if (pid < 0) {
      ADD_FAILURE() << "fork: " << std::strerror(errno);
      return result;
    }
    // Guard against a launcher that hangs: it should end within moments.
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (::waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        ADD_FAILURE() << "the launcher did not end";
        return result;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
    result.out = ReadAllAt(rootFd_, "stdout");
    result.err = ReadAllAt(rootFd_, "stderr");
    return result;
  }

  std::vector<std::string> Recorded() const { return SplitAtNul(ReadAllAt(rootFd_, "record")); }
  bool OpenerRan() const { return ExistsAt(rootFd_, "record"); }

  std::string FakeOpener() const { return std::string("KVORA_OPENER=") + KVORA_FAKE_OPENER_PATH; }

  std::string root_;
  int rootFd_ = -1;
  std::string recordPath_;
  std::vector<int> openDirs_;
};

TEST_F(Launcher, OpensTheFileNamedAfterItselfInItsFolder) {
  struct Case {
    std::string folder;
    std::string launcher;
    std::string link;  // run through this symlink when not empty
    std::string want;
  };
  const Case cases[] = {
      {"plain", "kvora", "", "kvora.vb"},        {"renamed", "x.exe", "", "x.vb"},
      {"original", "kvora.exe", "", "kvora.vb"}, {"site.v2", "kvora", "", "kvora.vb"},
      {"linked", "kvora", "alias", "kvora.vb"},  // the link's target names the host file
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder + "/" + c.launcher);
    std::string dir;
    const int dirFd = MakeDirs({c.folder}, &dir);
    ASSERT_GE(dirFd, 0);
    CopyLauncherTo(dirFd, c.launcher);
    WriteFileAt(dirFd, c.want, "' host program\n");
    if (!c.link.empty()) {
      ASSERT_EQ(::symlinkat(c.launcher.c_str(), dirFd, c.link.c_str()), 0);
    }
    ::unlinkat(rootFd_, "record", 0);

    const RunResult r = Run(dirFd, c.link.empty() ? c.launcher : c.link, {FakeOpener()});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_THAT(Recorded(), ElementsAre(dir + "/" + c.want));
  }
}

TEST_F(Launcher, PassesThePathAsOneArgumentWithoutAShell) {
  const std::string folder = "a b 'c' \"d\" $(touch pwned) `touch pwned` ;x* \\ & |";
  std::string dir;
  const int dirFd = MakeDirs({folder}, &dir);
  ASSERT_GE(dirFd, 0);
  CopyLauncherTo(dirFd, "kvora");
  WriteFileAt(dirFd, "kvora.vb", "");

  const RunResult r = Run(dirFd, "kvora", {FakeOpener()});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_THAT(Recorded(), ElementsAre(dir + "/kvora.vb"));
  EXPECT_FALSE(ExistsAt(dirFd, "pwned"));
  EXPECT_FALSE(ExistsAt(rootFd_, "pwned"));
}

TEST_F(Launcher, MissingHostFileIsReportedAndNothingIsOpened) {
  std::string dir;
  const int dirFd = MakeDirs({"bin"}, &dir);
  ASSERT_GE(dirFd, 0);
  CopyLauncherTo(dirFd, "kvora");

  const RunResult r = Run(dirFd, "kvora", {FakeOpener()});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_THAT(r.err, HasSubstr("host application not found: " + dir + "/kvora.vb"));
  EXPECT_FALSE(OpenerRan());
}

TEST_F(Launcher, OpenerThatCannotBeStartedOrFailsGivesNonZero) {
  struct Case {
    std::string legend;
    std::vector<std::string> settings;
    int wantExit;
    std::string wantMessage;
  };
  const Case cases[] = {
      {"missing path",
       {"KVORA_OPENER=/nonexistent/opener"},
       2,
       "cannot start the opener '/nonexistent/opener': No such file or directory"},
      {"missing name",
       {"KVORA_OPENER=kvora-no-such-opener"},
       2,
       "cannot start the opener 'kvora-no-such-opener': No such file or directory"},
      {"not executable",
       {"KVORA_OPENER=" + root_ + "/bin/kvora.vb"},
       2,
       "cannot start the opener '" + root_ + "/bin/kvora.vb': Permission denied"},
      {"refuses", {FakeOpener(), "FAKE_OPENER_EXIT=4"}, 1, "could not open"},
      {"found in PATH, refuses", {"KVORA_OPENER=false"}, 1, "(exit status 1)"},
      {"dies", {FakeOpener(), "FAKE_OPENER_MODE=abort"}, 1, "ended by signal"},
  };
  std::string dir;
  const int dirFd = MakeDirs({"bin"}, &dir);
  ASSERT_GE(dirFd, 0);
  CopyLauncherTo(dirFd, "kvora");
  WriteFileAt(dirFd, "kvora.vb", "");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.legend);
    const RunResult r = Run(dirFd, "kvora", c.settings);
    EXPECT_EQ(r.exitCode, c.wantExit);
    EXPECT_THAT(r.err, HasSubstr(c.wantMessage));
  }
}

TEST_F(Launcher, DefaultOpenerIsXdgOpenFromPath) {
  std::string dir;
  const int dirFd = MakeDirs({"bin"}, &dir);
  ASSERT_GE(dirFd, 0);
  CopyLauncherTo(dirFd, "kvora");
  WriteFileAt(dirFd, "kvora.vb", "");
  std::string fakePathDir;
  const int fakeFd = MakeDirs({"fake-path"}, &fakePathDir);
  ASSERT_GE(fakeFd, 0);
  ASSERT_EQ(::symlinkat(KVORA_FAKE_OPENER_PATH, fakeFd, "xdg-open"), 0);

  // An empty setting counts as unset.
  for (const char* setting : {"FAKE_OPENER_UNUSED=", "KVORA_OPENER="}) {
    SCOPED_TRACE(setting);
    ::unlinkat(rootFd_, "record", 0);
    const RunResult r = Run(dirFd, "kvora", {"PATH=" + fakePathDir, setting});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_THAT(Recorded(), ElementsAre(dir + "/kvora.vb"));
  }
}

TEST_F(Launcher, DoesNotWaitForTheApplication) {
  std::string dir;
  const int dirFd = MakeDirs({"bin"}, &dir);
  ASSERT_GE(dirFd, 0);
  CopyLauncherTo(dirFd, "kvora");
  WriteFileAt(dirFd, "kvora.vb", "");

  const RunResult r = Run(
      dirFd, "kvora",
      {FakeOpener(), "FAKE_OPENER_MODE=linger", "FAKE_OPENER_PID=" + root_ + "/application.pid"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  const pid_t application = std::atoi(ReadAllAt(rootFd_, "application.pid").c_str());
  ASSERT_GT(application, 0);
  // The application is still running after the launcher ended; stop it now.
  EXPECT_EQ(::kill(application, 0), 0);
  ::kill(application, SIGTERM);
}

TEST_F(Launcher, LongPathsOpenOrFailCleanly) {
  struct Case {
    std::size_t ownLength;
    int wantExit;
    std::string wantMessage;  // for failures
  };
  const Case cases[] = {
      {300, 0, ""},           // beyond the handheld's 255 characters
      {PATH_MAX - 4, 0, ""},  // the host path just fits a system call: 4095 characters
      {PATH_MAX - 1, 2,
       "cannot reach the host application"},  // longest own path; its host path is too long
      {PATH_MAX + 900, 2, "cannot find this program's own path: File name too long"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ownLength);
    std::string dir;
    const int dirFd = MakeDirsForLength(c.ownLength, "kvora", &dir);
    ASSERT_GE(dirFd, 0);
    ASSERT_EQ(dir.size() + 6, c.ownLength);
    CopyLauncherTo(dirFd, "kvora");
    const int hostFd = ::openat(dirFd, "kvora.vb", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(hostFd, 0);
    ::close(hostFd);
    ::unlinkat(rootFd_, "record", 0);

    const RunResult r = Run(dirFd, "kvora", {FakeOpener()});
    EXPECT_EQ(r.exitCode, c.wantExit) << r.err;
    if (c.wantExit == 0) {
      EXPECT_THAT(Recorded(), ElementsAre(dir + "/kvora.vb"));
    } else {
      EXPECT_THAT(r.err, HasSubstr(c.wantMessage));
      EXPECT_FALSE(OpenerRan());
    }
  }
}

TEST_F(Launcher, HelpPrintsUsageAndOtherArgumentsAreIgnored) {
  std::string dir;
  const int dirFd = MakeDirs({"bin"}, &dir);
  ASSERT_GE(dirFd, 0);
  CopyLauncherTo(dirFd, "kvora");
  WriteFileAt(dirFd, "kvora.vb", "");

  const RunResult help = Run(dirFd, "kvora", {FakeOpener()}, {"--help"});
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_THAT(help.out, HasSubstr("Usage: kvora"));
  EXPECT_THAT(help.out, HasSubstr("KVORA_OPENER"));
  EXPECT_FALSE(OpenerRan());

  const RunResult other = Run(dirFd, "kvora", {FakeOpener()}, {"--bogus", "/etc/passwd"});
  EXPECT_EQ(other.exitCode, 0) << other.err;
  EXPECT_THAT(Recorded(), ElementsAre(dir + "/kvora.vb"));
}

}  // namespace
