// Every survey data file the writers can produce reads clean: random sessions (method calls and
// receiver bytes of both families) are played and each file they leave is read back; the reader
// must report no problem and place every byte in a record.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "tests/writers/writer_session.hpp"

namespace kvora::writers {
namespace {

std::vector<std::uint8_t> RandomScript(std::uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<std::uint8_t> script(std::uniform_int_distribution<std::size_t>(0, 6000)(random));
  for (std::uint8_t& b : script) b = static_cast<std::uint8_t>(random());
  return script;
}

TEST(Writers, EveryFileTheyProduceReadsClean) {
  Totals all;
  for (std::uint32_t seed = 1; seed <= 400; ++seed) {
    const std::vector<std::uint8_t> script = RandomScript(seed);
    Session session(script);
    const std::vector<Finding> findings = session.Play();
    all.files += session.Read().files;
    for (std::size_t k = 0; k < all.records.size(); ++k)
      all.records[k] += session.Read().records[k];
    std::string described;
    for (const Finding& f : findings) {
      described += f.file + " at " + std::to_string(f.offset) + ": " + f.text + "\n";
    }
    EXPECT_TRUE(findings.empty()) << "seed " << seed << "\n" << described;
  }
  // The sessions reached every kind of record, so the property was put to the test.
  for (std::size_t k = 0; k < all.records.size(); ++k) {
    EXPECT_GT(all.records[k], 0U) << recording::KindName(static_cast<recording::RecordKind>(k));
  }
}

// Whatever the disk does and wherever it fails (full, a write cut short, an error, a cut that
// cannot be undone at once), every file holds whole records: the survey data files read clean,
// the echo files hold whole lines behind their header, the raw-stream file starts with its
// header.
TEST(Writers, AFailingDiskLeavesOnlyWholeRecords) {
  Totals all;
  int failed = 0;
  for (std::uint32_t seed = 1; seed <= 300; ++seed) {
    const std::vector<std::uint8_t> script = RandomScript(seed * 7919);
    Session session(script, Faults::kDisk);
    const std::vector<Finding> findings = session.Play();
    all.files += session.Read().files;
    failed += session.FailedAppends();
    std::string described;
    for (const Finding& f : findings) {
      described += f.file + " at " + std::to_string(f.offset) + ": " + f.text + "\n";
    }
    EXPECT_TRUE(findings.empty()) << "seed " << seed << "\n" << described;
  }
  // The disk did fail, and files were written all the same.
  EXPECT_GT(failed, 100);
  EXPECT_GT(all.files, 100U);
}

}  // namespace
}  // namespace kvora::writers
