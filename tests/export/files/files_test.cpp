// The office tools on inputs that never end and outputs on a disk that fills: a refusal with a
// sentence and bounded memory for the one, a whole file or none for the other.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "export/files/input_files.hpp"
#include "export/files/output_files.hpp"
#include "tests/e2e/process.hpp"
#include "tests/export/survey_files.hpp"

namespace kvora::exporting::files {
namespace {

using e2e::TempDir;

struct Ran {
  int status = -1;
  std::string said;  // standard output and standard error
};

// Runs a shell command line, its output and errors gathered.
Ran Shell(const std::string& line) {
  Ran r;
  std::FILE* p = ::popen(("(" + line + ") 2>&1").c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) r.said.append(buf, n);
  const int raw = ::pclose(p);
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return r;
}

std::string Quote(const std::string& s) { return "'" + s + "'"; }

// The address space a child may take: with it, reading /dev/zero whole fails in a fraction of a
// second instead of taking the machine's memory. AddressSanitizer reserves terabytes for its
// shadow, so there the limit is left out and the refusal itself is what is checked.
std::string MemoryBound() {
#if defined(__SANITIZE_ADDRESS__)
  return "";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  return "";
#else
  return "ulimit -v 1048576; ";
#endif
#else
  return "ulimit -v 1048576; ";
#endif
}

TEST(OfficeInputs, EndlessInputIsRefusedWithASentenceInBoundedMemory) {
  TempDir dir;
  const std::string out = dir.File("out");
  const std::string exportTool = Quote(KVORA_EXPORT);
  // Each command with INPUT where its recording goes.
  const std::vector<std::string> commands = {
      Quote(KVORA_DUMP) + " INPUT",
      exportTool + " rinex INPUT -o " + out + ".obs",
      exportTool + " track INPUT -o " + out + ".csv",
      exportTool + " features INPUT -o " + out + ".geojson",
      exportTool + " report INPUT -o " + out + ".html",
      exportTool + " soundings INPUT --utm-zone 23S -o " + out + ".xyz",
  };
  struct Input {
    const char* legend;
    std::string input;   // in place of INPUT
    std::string before;  // before the command
    std::string says;
  };
  const Input inputs[] = {
      {"the zero device", "/dev/zero", "", "it is a device"},
      {"a device such as a serial port", "/dev/null", "", "it is a device"},
      {"zeros on standard input", "- < /dev/zero", "", "standard input is no "},
      {"zeros through a pipe", "-", "cat /dev/zero | ", "standard input is no "},
  };
  for (const std::string& command : commands) {
    for (const Input& in : inputs) {
      std::string line = command;
      line.replace(line.find("INPUT"), 5, in.input);
      const Ran r = Shell(MemoryBound() + in.before + line);
      EXPECT_EQ(r.status, 2) << in.legend << ": " << line << "\n" << r.said;
      EXPECT_NE(r.said.find(in.says), std::string::npos) << in.legend << ": " << line << "\n"
                                                         << r.said;
      EXPECT_EQ(r.said.find("memory"), std::string::npos) << r.said;
    }
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir.Path()));
}

TEST(OfficeInputs, BoundsAndFirstBytesAreJudgedAsTheyCome) {
  TempDir dir;
  const std::string path = dir.File("in.bin");
  e2e::WriteText(path, std::string(3000, 'x'));
  InputRules rules;
  rules.what = "test input";
  rules.maxBytes = 2000;
  std::vector<std::uint8_t> bytes;
  std::string error;
  EXPECT_FALSE(ReadInput(path, rules, bytes, error));
  EXPECT_NE(error.find("too large for a test input (more than 2000 bytes)"), std::string::npos)
      << error;

  rules.maxBytes = 3000;
  rules.firstBytes = 1000;
  int judged = 0;
  rules.looksRight = [&](std::span<const std::uint8_t> first, std::string& why) {
    ++judged;
    EXPECT_EQ(first.size(), 1000u);
    why = "it is all x";
    return first[0] != 'x';
  };
  EXPECT_FALSE(ReadInput(path, rules, bytes, error));
  EXPECT_EQ(error, path + " is no test input: it is all x");
  EXPECT_EQ(judged, 1);
  EXPECT_TRUE(bytes.empty());

  // Shorter than the first bytes: left to the reader, which can say more.
  rules.firstBytes = 4000;
  std::string text;
  EXPECT_TRUE(ReadInputText(path, rules, text, error)) << error;
  EXPECT_EQ(text.size(), 3000u);
  EXPECT_EQ(judged, 1);

  EXPECT_FALSE(ReadInput(dir.Path(), rules, bytes, error));
  EXPECT_NE(error.find("it is a directory"), std::string::npos) << error;
  EXPECT_FALSE(ReadInput(dir.File("missing"), rules, bytes, error));
  EXPECT_NE(error.find("cannot open"), std::string::npos) << error;
}

namespace fs = std::filesystem;

const std::string kCapture = std::string(KVORA_TEST_DATA_DIR) + "/sirf/sirf2.bin";

// A minute of the simulated SiRF receiver, measurements included (for RINEX).
std::string SimulatedCapture(const TempDir& dir) {
  const std::string path = dir.File("sim.bin");
  Shell(Quote(KVORA_SIM) + " --to-file " + Quote(path) + " --duration 60 sirf");
  return path;
}

std::vector<std::string> Entries(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// A tmpfs of its own, filled to the edge on demand. Mounting needs root and the right to mount
// (CI has both); elsewhere the cases are skipped with a word.
class SmallDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(work_.Path().empty());
    mount_ = work_.File("disk");
    fs::create_directory(mount_);
    if (::mount("tmpfs", mount_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=4m") != 0) {
      GTEST_SKIP() << "cannot mount a small tmpfs here (" << std::strerror(errno)
                   << "): the full-disk cases need root and the right to mount";
    }
    mounted_ = true;
  }
  void TearDown() override {
    if (mounted_) ::umount2(mount_.c_str(), MNT_DETACH);
  }

  // Leaves `freeBytes` (whole pages) free on the disk, the rest taken by one file.
  void Fill(std::size_t freeBytes) {
    Unfill();
    const int fd = ::open(Filler().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    const std::string block(65536, 'f');
    std::size_t size = 0;
    for (;;) {
      const ssize_t n = ::write(fd, block.data(), block.size());
      if (n <= 0) break;
      size += static_cast<std::size_t>(n);
    }
    ASSERT_GT(size, freeBytes);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size - freeBytes)), 0);
    ::close(fd);
  }
  void Unfill() { fs::remove(Filler()); }
  std::string Filler() const { return mount_ + "/filler"; }
  std::string On(const std::string& name) const { return mount_ + "/" + name; }

  e2e::TempDir work_;
  std::string mount_;
  bool mounted_ = false;
};

// Every output of every office command, on a disk with no room, then with a page of room
// (the last write cut short), then with room: a failure with the system's reason and no file
// at all, or the whole file.
TEST_F(SmallDisk, OfficeOutputsAreWholeOrAbsentWhenTheDiskFills) {
  // A survey with a few features, and an echo file of a few thousand soundings.
  testing::SurveyBuilder b(testing::SurveyBuilder::Family::kSirf, true);
  double tow = 11880;
  for (int f = 1; f <= 6; ++f) {
    b.Start(9, f, 0, u"Cerca");
    for (int i = 0; i < 20; ++i) b.Fix(-22.87 - f * 1e-3 - i * 1e-5, -43.16, 4, tow++);
    b.Other(10, f);
  }
  const std::string survey = work_.File("s.pgl");
  e2e::WriteText(survey, std::string(b.bytes.begin(), b.bytes.end()));
  std::string echo = "1500\n0.50\n402\n";
  for (int i = 0; i < 3000; ++i) {
    echo += std::to_string(11880 + i) + ".00, 7469000.00, " + std::to_string(688000 + i) +
            ".00, 3.00, 12.34,\n";
  }
  const std::string echoFile = work_.File("e.txt");
  e2e::WriteText(echoFile, echo);

  const std::string tool = Quote(KVORA_EXPORT);
  struct Case {
    std::string args;  // OUT stands for the output on the small disk
    std::string output;
    std::string made = output;  // a file it makes
  };
  const Case cases[] = {
      {"track " + kCapture + " -o OUT", "t.csv"},
      {"track " + kCapture + " -o OUT", "t.gpx"},
      {"track " + kCapture + " -o OUT", "t.geojson"},
      {"track " + kCapture + " -o OUT", "t.kml"},
      {"track " + kCapture + " -o OUT", "t.gpkg"},
      {"track " + kCapture + " -o OUT", "t.shp", "t_fixes.dbf"},
      {"track " + kCapture + " -o OUT", "t.dxf"},
      {"features " + survey + " -o OUT", "f.gpkg"},
      {"features " + survey + " -o OUT", "f.dxf"},
      {"features " + survey + " -o OUT", "f.geojson"},
      {"features " + survey + " -o OUT", "f.kml"},
      {"features " + survey + " -o OUT", "f.gpx"},
      {"soundings " + echoFile + " --utm-zone 23S -o OUT", "s.xyz"},
      {"soundings " + echoFile + " --utm-zone 23S -o OUT", "s.csv"},
      {"soundings " + echoFile + " --utm-zone 23S -o OUT", "s.gpkg"},
      {"soundings " + echoFile + " --utm-zone 23S -o OUT", "s.shp"},
      {"rinex " + SimulatedCapture(work_) + " -o OUT", "r.obs"},
      {"report " + SimulatedCapture(work_) + " -o OUT", "r.html"},
  };
  for (const Case& c : cases) {
    std::string line = tool + " " + c.args;
    line.replace(line.find("OUT"), 3, On(c.output));
    for (const std::size_t room : {std::size_t{0}, std::size_t{4096}}) {
      Fill(room);
      const Ran r = Shell(line);
      EXPECT_EQ(r.status, 1) << line << " with " << room << " bytes free\n" << r.said;
      EXPECT_NE(r.said.find("No space left on device"), std::string::npos)
          << line << " with " << room << " bytes free\n"
          << r.said;
      EXPECT_EQ(Entries(mount_), std::vector<std::string>{"filler"})
          << line << " with " << room << " bytes free";
    }
    Unfill();
    const Ran ok = Shell(line);
    EXPECT_EQ(ok.status, 0) << line << "\n" << ok.said;
    ASSERT_TRUE(fs::exists(On(c.made))) << line << "\n" << ok.said;
    EXPECT_GT(fs::file_size(On(c.made)), 4096u) << line;
    for (const std::string& name : Entries(mount_)) fs::remove(On(name));
  }
}

TEST_F(SmallDisk, AnOutputKeptIsNotReplacedAndStandardOutputIsChecked) {
  const std::string tool = Quote(KVORA_EXPORT);
  const std::string survey = SimulatedCapture(work_);
  // RINEX, the report and the GIS exports replace nothing unless asked, and a failed
  // replacement keeps the old.
  for (const auto& [command, name] : {std::pair{"rinex", "edited.rinex"},
                                      {"report", "edited.report"},
                                      {"track", "edited.gpkg"}}) {
    const std::string out = On(name);
    e2e::WriteText(out, "edited by hand\n");
    const std::string line = tool + " " + command + " " + survey + " -o " + out;
    Ran r = Shell(line);
    EXPECT_EQ(r.status, 2) << r.said;
    EXPECT_NE(r.said.find("exists already: add --overwrite"), std::string::npos) << r.said;
    Fill(0);
    r = Shell(line + " --overwrite");
    EXPECT_EQ(r.status, 1) << r.said;
    EXPECT_EQ(e2e::ReadText(out), "edited by hand\n");
    Unfill();
    r = Shell(line + " --overwrite");
    EXPECT_EQ(r.status, 0) << r.said;
    EXPECT_GT(fs::file_size(out), 4096u);
  }

  // Standard output that runs out of room: RINEX written there, or a summary.
  Fill(4096);
  Ran r = Shell(tool + " rinex " + survey + " -o - > " + On("piped.obs"));
  EXPECT_EQ(r.status, 1) << r.said;
  EXPECT_NE(r.said.find("cannot write standard output: No space left on device"), std::string::npos)
      << r.said;
  fs::remove(On("piped.obs"));
  Fill(0);
  r = Shell(tool + " track " + kCapture + " -o " + work_.File("t.csv") + " > " + On("log"));
  EXPECT_EQ(r.status, 1) << r.said;
  EXPECT_NE(r.said.find("kvora-export: cannot write standard output"), std::string::npos) << r.said;
  r = Shell(tool + " rinex " + survey + " -o - > /dev/full");
  EXPECT_EQ(r.status, 1) << r.said;
  r = Shell(Quote(KVORA_DUMP) + " " + survey + " > /dev/full");
  EXPECT_EQ(r.status, 1) << r.said;
  EXPECT_NE(r.said.find("kvora-dump: cannot write standard output"), std::string::npos) << r.said;
}

// A killed export leaves nothing beside its output: not a temporary folder, not a hidden file.
TEST(OfficeOutputs, AKilledExportLeavesNoTemporaryFile) {
  TempDir dir;
  const std::string out = dir.File("t.gpkg");
  for (int delayMs = 0; delayMs < 400; delayMs += 40) {
    e2e::Process p;
    ASSERT_TRUE(p.Start({KVORA_EXPORT, "track", kCapture, "-o", out, "--overwrite"}, {},
                        dir.File("log"), dir.File("log")));
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    p.Kill(SIGKILL);
    p.Wait(30);
    for (const std::string& name : Entries(dir.Path())) {
      EXPECT_TRUE(name == "t.gpkg" || name == "log") << name << " left after " << delayMs << " ms";
    }
  }
}

// Where a file system has no unnamed files, a hidden stand-in is used: removed on failure and
// when the program is stopped by a signal.
TEST(OfficeOutputs, HiddenStandInsAreRemovedOnFailureAndOnSignals) {
  TempDir dir;
  {
    OutputFiles files;
    files.UseNamedFilesForTesting();
    std::string error;
    bool usage = false;
    ASSERT_TRUE(files.Begin(dir.File("a.txt"), false, error, usage)) << error;
    ASSERT_TRUE(files.Add("a.txt", std::string_view("whole\n"), error)) << error;
    EXPECT_EQ(Entries(dir.Path()).size(), 1u);  // the stand-in
  }
  EXPECT_TRUE(Entries(dir.Path()).empty()) << "dropped without a commit";

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    OutputFiles files;
    files.UseNamedFilesForTesting();
    std::string error;
    bool usage = false;
    if (!files.Begin(dir.File("b.txt"), false, error, usage) ||
        !files.Add("b.txt", std::string_view("whole\n"), error)) {
      ::_exit(3);
    }
    ::raise(SIGTERM);
    ::_exit(4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  EXPECT_TRUE(Entries(dir.Path()).empty());

  OutputFiles files;
  files.UseNamedFilesForTesting();
  std::string error;
  bool usage = false;
  std::vector<OutputFiles::Written> written;
  ASSERT_TRUE(files.Begin(dir.File("c.txt"), false, error, usage));
  ASSERT_TRUE(files.Add("c.txt", std::string_view("whole\n"), error));
  ASSERT_TRUE(files.Commit(written, error, usage)) << error;
  EXPECT_EQ(Entries(dir.Path()), std::vector<std::string>{"c.txt"});
  EXPECT_EQ(e2e::ReadText(dir.File("c.txt")), "whole\n");
}

}  // namespace
}  // namespace kvora::exporting::files
