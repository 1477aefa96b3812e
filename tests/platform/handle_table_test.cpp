/*
 * Drives a two-entry HandleTable with probes that count their closes. One test holds a single
 * probe at a time to check that a handle goes dead on close; the other fills the table to check
 * refusals and a close that fails.
 */
#include "platform/kernel/handle_table.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <set>

namespace kvora::platform {
namespace {

// The counter belongs to the test, so it can still be read after the table has let go of the
// probe.
struct Probe {
  int* closes;
  int closeResult = 0;
  int Close() {
    ++*closes;
    return closeResult;
  }
};

TEST(HandleTable, HandlesNameTheirObjectUntilClosedAndAreNeverReused) {
  HandleTable<Probe, 2> table;
  int closes = 0;
  std::set<Handle> seen;
  // Five rounds in two entries make the table use entries again, so a repeated value would fail
  // the insert.
  for (int k = 0; k < 5; ++k) {
    const Handle h = table.Add(std::make_unique<Probe>(Probe{&closes}));
    ASSERT_TRUE(IsOpenHandle(h));
    EXPECT_TRUE(seen.insert(h).second) << "value reused";
    ASSERT_NE(table.Find(h), nullptr);
    EXPECT_EQ(table.Close(h), 0);
    EXPECT_EQ(table.Find(h), nullptr);
    EXPECT_EQ(table.Close(h), EBADF);
  }
  EXPECT_EQ(closes, 5);
  EXPECT_EQ(table.Find(0), nullptr);
  EXPECT_EQ(table.Find(kInvalidHandleValue), nullptr);
  EXPECT_EQ(table.Close(0), EBADF);
  EXPECT_EQ(table.Close(kInvalidHandleValue), EBADF);
}

TEST(HandleTable, FullTableRefusesAndFailedCloseStillForgets) {
  HandleTable<Probe, 2> table;
  int closes = 0;
  const Handle a = table.Add(std::make_unique<Probe>(Probe{&closes}));
  const Handle b = table.Add(std::make_unique<Probe>(Probe{&closes, EIO}));
  EXPECT_EQ(table.Add(std::make_unique<Probe>(Probe{&closes})), 0u);
  EXPECT_EQ(table.Add(nullptr), 0u);
  EXPECT_EQ(table.OpenCount(), 2u);
  // The system releases a descriptor whose close failed, so the handle names nothing after it.
  EXPECT_EQ(table.Close(b), EIO);
  EXPECT_EQ(table.Find(b), nullptr);
  EXPECT_NE(table.Find(a), nullptr);
  // Closing b freed its entry despite EIO, leaving room beside a.
  EXPECT_TRUE(IsOpenHandle(table.Add(std::make_unique<Probe>(Probe{&closes}))));
}

}  // namespace
}  // namespace kvora::platform
