// The office tools on inputs that never end and outputs on a disk that fills: a refusal with a
// sentence and bounded memory for the one, a whole file or none for the other.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>
#include <vector>

#include "export/files/input_files.hpp"
#include "tests/e2e/process.hpp"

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

}  // namespace
}  // namespace kvora::exporting::files
