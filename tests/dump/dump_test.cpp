// The dumper: the golden file's listings, the exit statuses, the totals and the word order of
// message 28, in-process; the command line as a user types it, through kvora-dump itself.
#include "dump/dump.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "tests/recording/sample_files.hpp"

namespace kvora::dump {
namespace {

namespace samples = recording::samples;
namespace fs = std::filesystem;

const fs::path kGoldenDir = fs::path(KVORA_TEST_DATA_DIR) / "recording";

// Status is the dumper's exit status, or -1 when Program could not start the shell or it did not
// exit normally; err stays empty for runs through Program.
struct DumpRun {
  int status;
  std::string out;
  std::string err;
};

// What a memory stream collected, once it is closed.
class Capture {
 public:
  Capture() : file_(open_memstream(&data_, &size_)) {}
  // Closing must come before the free, because the stream still writes into the buffer until it is
  // closed. A Capture that was never taken is cleaned up here too; free accepts a null pointer.
  ~Capture() {
    if (file_ != nullptr) std::fclose(file_);
    std::free(data_);
  }
  // The open stream holds the addresses of this object's data_ and size_, and the destructor frees
  // the buffer, so a copy would share both.
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  std::FILE* File() const { return file_; }
  // data_ and size_ are only final after the close, so it comes first. Call it once: file_ is null
  // afterwards. Building the string from the size keeps zero bytes.
  std::string Take() {
    std::fclose(file_);
    file_ = nullptr;
    return std::string(data_, size_);
  }

 private:
  // data_ and size_ stand before file_ because members are initialized in this order: their
  // initial values must be in place before open_memstream is given their addresses.
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::FILE* file_;
};

DumpRun Dump(const Options& o, const std::string& standardInput = "") {
  Capture out, err;
  std::istringstream in(standardInput);
  // The full name reaches the library's Dump; this helper sits in the unnamed namespace, which a
  // qualified lookup passes over once it finds a match.
  const int status = kvora::dump::Dump(o, in, out.File(), err.File());
  return {status, out.Take(), err.Take()};
}

Options For(const fs::path& file) {
  Options o;
  o.path = file.string();
  return o;
}

// kvora-dump run as a program, for what only its command line does.
DumpRun Program(const std::string& arguments) {
  // The shell splits this line, so paths among the arguments must go through Quote. Standard error
  // is dropped, which means tests of its text have to use the in-process Dump.
  const std::string command = std::string(KVORA_DUMP_PATH) + " " + arguments + " 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return {-1, "", ""};
  std::string out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  const int raw = pclose(pipe);
  return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, out, ""};
}

// A file that cannot be opened gives an empty string, so a missing golden file shows up as a
// mismatch and not as an error of its own.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Single quotes keep spaces and other special characters from the shell; the path itself must not
// contain a single quote.
std::string Quote(const fs::path& p) { return "'" + p.string() + "'"; }

// An earlier file of the same name is replaced. The stream closes on return, so the bytes are
// written out before the caller opens the path.
fs::path WriteTemp(const std::string& name, const samples::Bytes& bytes) {
  const fs::path path = fs::path(::testing::TempDir()) / name;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  return path;
}

// Ties the builder to the stored file: a change to either one alone fails here, before anyone puts
// a listing mismatch down to the dumper.
TEST(GoldenFile, BuildersStillMakeItByteForByte) {
  const std::string golden = ReadFile(kGoldenDir / "garmin-scrambled.pgl");
  const samples::Bytes built = samples::GarminSurvey(false);
  EXPECT_EQ(golden, std::string(built.begin(), built.end()));
}

TEST(GoldenFile, DumpPrintsTheKeptListings) {
  Options o = For(kGoldenDir / "garmin-scrambled.pgl");
  const DumpRun text = Dump(o);
  EXPECT_EQ(text.status, 0);
  EXPECT_EQ(text.out, ReadFile(kGoldenDir / "garmin-scrambled.dump.txt"));
  o.json = true;
  const DumpRun json = Dump(o);
  EXPECT_EQ(json.status, 0);
  EXPECT_EQ(json.out, ReadFile(kGoldenDir / "garmin-scrambled.dump.jsonl"));
  // The same bytes on standard input.
  o.path = "-";
  // json is still set, so the expected text is the JSON listing of the named file; the listing
  // therefore cannot depend on where the bytes came from.
  EXPECT_EQ(Dump(o, ReadFile(kGoldenDir / "garmin-scrambled.pgl")).out, json.out);
}

// Made when the listing went through a JSON tree: what the direct writer has to keep.
TEST(GoldenFile, AwkwardValuesListedAsTheyWere) {
  Options o = For(kGoldenDir / "sirf-awkward.pgl");
  o.json = true;
  const DumpRun json = Dump(o);
  // The listing is complete and still the status is 1, the same as for a damaged file.
  EXPECT_EQ(json.status, 1);
  EXPECT_EQ(json.out, ReadFile(kGoldenDir / "sirf-awkward.dump.jsonl"));
}

TEST(KvoraDump, ExitStatusTellsCleanDamagedAndUnreadable) {
  samples::Bytes damaged = samples::SirfSurvey(false);
  // XOR with 1 changes the byte whatever its value, so one wrong bit must be enough for status 1.
  damaged[300] ^= 0x01;
  const auto clean = WriteTemp("clean.pgl", samples::SirfSurvey(true));
  const auto broken = WriteTemp("damaged.pgl", damaged);
  const auto stream = WriteTemp("stream.pgl", samples::GarminRawStream());
  const auto garmin = recording::StreamFamily::kGarmin;
  const auto sirf = recording::StreamFamily::kSirf;
  const fs::path none = fs::path(::testing::TempDir()) / "no-such-file.pgl";
  // The initializers go by position: path, json, summary, rawStream, family. Reordering the flags
  // in Options would still compile and quietly change what each row tests.
  const struct {
    const char* what;
    Options o;
    int status;
  } cases[] = {
      {"clean", {clean, false, false, false, {}}, 0},
      {"--summary clean", {clean, false, true, false, {}}, 0},
      {"--json --summary damaged", {broken, true, true, false, {}}, 1},
      {"damaged", {broken, false, false, false, {}}, 1},
      {"--raw-stream", {stream, false, false, true, {}}, 0},
      {"--raw-stream --garmin", {stream, false, false, true, garmin}, 0},
      {"--raw-stream --sirf", {stream, false, false, true, sirf}, 1},  // Garmin bytes: no frame
      {"no such file", {none, false, false, false, {}}, 2},
      {"a directory", {::testing::TempDir(), false, false, false, {}}, 2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Dump(c.o).status, c.status) << c.what;
  }
  // What the command line alone decides.
  const struct {
    // Status 2 covers a missing file name, an unknown option, a family without --raw-stream, and
    // two families at once.
    std::string arguments;
    int status;
  } commandLines[] = {
      {Quote(clean), 0},
      {"", 2},
      {"--no-such-option " + Quote(clean), 2},
      {"--garmin " + Quote(clean), 2},
      {"--sirf --garmin --raw-stream " + Quote(stream), 2},
      {"--help", 0},
  };
  for (const auto& c : commandLines) {
    EXPECT_EQ(Program(c.arguments).status, c.status) << "kvora-dump " << c.arguments;
  }
}

TEST(KvoraDump, OptionsThatDoNotGoTogether) {
  Options o = For("x.pgl");
  EXPECT_FALSE(CheckOptions(o).has_value());
  o.family = recording::StreamFamily::kGarmin;
  // ASSERT and not EXPECT, because the next line dereferences the optional.
  ASSERT_TRUE(CheckOptions(o).has_value());
  EXPECT_NE(CheckOptions(o)->find("add --raw-stream"), std::string::npos);
  o.rawStream = true;
  EXPECT_FALSE(CheckOptions(o).has_value());
}

TEST(KvoraDump, UnreadableInputIsASentenceAndWithJsonAnObject) {
  Options o = For(fs::path(::testing::TempDir()) / "no-such-file.pgl");
  DumpRun run = Dump(o);
  EXPECT_EQ(run.out, "");
  // rfind with position 0 can only match at the start, so this is a prefix test.
  EXPECT_EQ(run.err.rfind("kvora-dump: cannot open ", 0), 0u) << run.err;
  o.json = true;
  run = Dump(o);
  // With json set the error goes to standard output, where a reader of the listing will meet it,
  // and carries the exit status in the object.
  EXPECT_EQ(run.out.rfind("{\"error\":\"cannot open ", 0), 0u) << run.out;
  EXPECT_NE(run.out.find("\"exitStatus\":2}"), std::string::npos) << run.out;
}

TEST(KvoraDump, SummaryCountsRecordsTimesAndProblems) {
  samples::Bytes file = samples::SirfSurvey(false);
  // The whole survey is 846 bytes; without its last 10 it has 836, which the summary must split
  // into 818 read as records and 18 skipped.
  file.resize(file.size() - 10);
  Options o = For(WriteTemp("cut.pgl", file));
  o.summary = true;
  const DumpRun run = Dump(o);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out,
            "records: header 1, feature 2, attribute 1, sirf 11, garmin 0, transfer 0, "
            "transfer-complete 0\n"
            "raw data: 0 plain, 11 scrambled\n"
            "bytes: 836 (818 in records, 18 skipped)\n"
            "GPS time: first week 1234 TOW 345600.00 s, last week 1234 TOW 345602.00 s\n"
            "problems: 2\n");
}

// The doubles of message 28 read in the order the file's messages show, which the dumper
// learns from the file alone.
TEST(KvoraDump, MessageTwentyEightInTheFilesWordOrder) {
  samples::Bytes clock{recording::kSirfMessage7};
  samples::PutBe(clock, 1234, 2);
  samples::PutBe(clock, 34560006, 4);  // 345600.06 s, as the measurements' time
  // The identifier, week and time fill 1 + 2 + 4 = 7 bytes; the other 13 are zero.
  clock.resize(20, 0);
  for (const bool exchanged : {false, true}) {
    SCOPED_TRACE(exchanged ? "halves exchanged" : "big-endian");
    samples::Bytes m = samples::Message28(0, 3, 40);
    if (exchanged) {
      // Each offset starts an 8-byte double. Rotating by 4 swaps its halves and keeps the order
      // inside each: bytes 7 to 10 trade places with 11 to 14. Bytes 23 to 26 belong to none of
      // the three and stay put.
      for (const std::size_t at : {7, 15, 27}) {
        std::rotate(m.begin() + at, m.begin() + at + 4, m.begin() + at + 8);
      }
    }
    samples::Bytes file = samples::Header(1, 150, 0);
    samples::Append(file, samples::SirfRecord(m, false));
    // The clock message follows the measurement, so a dumper that looked only at earlier records
    // would not have met it when listing the message 28.
    samples::Append(file, samples::SirfRecord(clock, false));
    Options o = For(WriteTemp("order.pgl", file));
    o.json = true;
    const DumpRun run = Dump(o);
    EXPECT_EQ(run.status, 0);
    EXPECT_NE(run.out.find(std::string("\"wordOrder\":\"") +
                           (exchanged ? "halves exchanged" : "big-endian") + "\""),
              std::string::npos)
        << run.out;
    // Both passes must print the same numbers. The fractions .0625 and .25 are exact in binary, so
    // the text can be compared digit for digit.
    EXPECT_NE(run.out.find("\"gpsSoftwareTime\":345600.0625,\"pseudorange\":21345678.25"),
              std::string::npos)
        << run.out;
  }
}

// A message 28 cut before its phase error count (the reader accepts it from 48 bytes) is
// listed without one, and nothing past its end is read.
TEST(KvoraDump, AShortMessageTwentyEightHasNoPhaseErrorCount) {
  samples::Bytes m = samples::Message28(0, 3, 40);
  m.resize(50);
  samples::Bytes file = samples::Header(1, 150, 0);
  samples::Append(file, samples::SirfRecord(m, false));
  samples::Append(file, samples::SirfRecord(samples::Message7(), false));
  Options o = For(WriteTemp("short28.pgl", file));
  DumpRun run = Dump(o);
  // A short message 28 is not damage: the status stays 0.
  EXPECT_EQ(run.status, 0);
  EXPECT_NE(run.out.find("50 payload bytes"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("phase errors unknown"), std::string::npos) << run.out;
  o.json = true;
  run = Dump(o);
  // null keeps an unknown count apart from a count of zero.
  EXPECT_NE(run.out.find("\"phaseErrorCount\":null"), std::string::npos) << run.out;
}

TEST(KvoraDump, HelpNamesEveryOption) {
  // Program captures standard output only, so the help text has to be printed there to be found.
  const DumpRun run = Program("--help");
  for (const char* option :
       {"--json", "--summary", "--raw-stream", "--garmin", "--sirf", "Exit status"}) {
    EXPECT_NE(run.out.find(option), std::string::npos) << option;
  }
}

}  // namespace
}  // namespace kvora::dump
