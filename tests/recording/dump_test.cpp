// kvora-dump as a user runs it: the golden file's listings, and the exit statuses.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "sample_files.hpp"

namespace kvora::recording {
namespace {

const std::filesystem::path kGoldenDir = std::filesystem::path(KVORA_TEST_DATA_DIR) / "recording";

struct DumpRun {
  int status;
  std::string out;
};

DumpRun Dump(const std::string& arguments) {
  const std::string command = std::string(KVORA_DUMP_PATH) + " " + arguments + " 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return {-1, ""};
  std::string out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  const int raw = pclose(pipe);
  return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, out};
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

std::string Quote(const std::filesystem::path& p) { return "'" + p.string() + "'"; }

std::filesystem::path WriteTemp(const std::string& name, const samples::Bytes& bytes) {
  const std::filesystem::path path = std::filesystem::path(::testing::TempDir()) / name;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  return path;
}

TEST(GoldenFile, BuildersStillMakeItByteForByte) {
  const std::string golden = ReadFile(kGoldenDir / "garmin-scrambled.pgl");
  const samples::Bytes built = samples::GarminSurvey(false);
  EXPECT_EQ(golden, std::string(built.begin(), built.end()));
}

TEST(GoldenFile, DumpPrintsTheKeptListings) {
  const std::filesystem::path file = kGoldenDir / "garmin-scrambled.pgl";
  const DumpRun text = Dump(Quote(file));
  EXPECT_EQ(text.status, 0);
  EXPECT_EQ(text.out, ReadFile(kGoldenDir / "garmin-scrambled.dump.txt"));
  const DumpRun json = Dump("--json " + Quote(file));
  EXPECT_EQ(json.status, 0);
  EXPECT_EQ(json.out, ReadFile(kGoldenDir / "garmin-scrambled.dump.jsonl"));
}

TEST(KvoraDump, ExitStatusTellsCleanDamagedAndUnreadable) {
  samples::Bytes damaged = samples::SirfSurvey(false);
  damaged[300] ^= 0x01;
  const auto clean = WriteTemp("clean.pgl", samples::SirfSurvey(true));
  const auto broken = WriteTemp("damaged.pgl", damaged);
  const auto stream = WriteTemp("stream.pgl", samples::GarminRawStream());
  const struct {
    std::string arguments;
    int status;
  } cases[] = {
      {Quote(clean), 0},
      {"--summary " + Quote(clean), 0},
      {"--json --summary " + Quote(broken), 1},
      {Quote(broken), 1},
      {"--raw-stream " + Quote(stream), 0},
      {"--raw-stream --garmin " + Quote(stream), 0},
      {"--raw-stream --sirf " + Quote(stream), 1},  // Garmin bytes read as SiRF: no frame
      {Quote(std::filesystem::path(::testing::TempDir()) / "no-such-file.pgl"), 2},
      {Quote(::testing::TempDir()), 2},
      {"", 2},
      {"--no-such-option " + Quote(clean), 2},
      {"--garmin " + Quote(clean), 2},
      {"--sirf --garmin --raw-stream " + Quote(stream), 2},
      {"--help", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Dump(c.arguments).status, c.status) << "kvora-dump " << c.arguments;
  }
}

TEST(KvoraDump, SummaryCountsRecordsTimesAndProblems) {
  samples::Bytes file = samples::SirfSurvey(false);
  file.resize(file.size() - 10);
  const DumpRun run = Dump("--summary " + Quote(WriteTemp("cut.pgl", file)));
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out,
            "records: header 1, feature 2, attribute 1, sirf 11, garmin 0, transfer 0, "
            "transfer-complete 0\n"
            "raw data: 0 plain, 11 scrambled\n"
            "bytes: 836 (818 in records, 18 skipped)\n"
            "GPS time: first week 1234 TOW 345600.00 s, last week 1234 TOW 345602.00 s\n"
            "problems: 2\n");
}

TEST(KvoraDump, HelpNamesEveryOption) {
  const DumpRun run = Dump("--help");
  for (const char* option :
       {"--json", "--summary", "--raw-stream", "--garmin", "--sirf", "Exit status"}) {
    EXPECT_NE(run.out.find(option), std::string::npos) << option;
  }
}

}  // namespace
}  // namespace kvora::recording
