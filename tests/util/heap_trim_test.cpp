/*
 * Drives HeapTrimmer with a faked resident size and a faked trim, so each Tick's decision follows
 * from numbers the test picks. The first test replays a table of sizes against a 4 MiB limit, the
 * second checks what an explicit Trim does to later Ticks, and the last measures real memory
 * through ResidentBytes.
 */
#include "util/heap_trim.h"

#include <gtest/gtest.h>

#include <vector>

namespace lorvane::util {
namespace {

constexpr size_t kMiB = 1 << 20;

// Each step: the resident size the trimmer reads on Tick, the size a trim
// leaves, and whether that Tick trims.
struct Step {
  size_t resident;
  size_t after_trim;
  bool trims;
};

// With the 4 MiB limit, growth must exceed it: after the trim that leaves 89 MiB, 92 (+3) and 93
// (+4) both pass untouched. In the last case a size of 0 sets no mark, so 10 MiB is a first
// reading and not growth.
TEST(HeapTrimmer, TrimsOnlyWhenGrownPastTheMarkLeftByTheLastTrim) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"first tick sets the mark", {{100 * kMiB, 0, false}, {103 * kMiB, 0, false}}},
      {"growth past the limit trims", {{50 * kMiB, 0, false}, {60 * kMiB, 52 * kMiB, true}, {55 * kMiB, 0, false}}},
      {"a fruitless trim raises the mark",
       {{50 * kMiB, 0, false}, {90 * kMiB, 89 * kMiB, true}, {92 * kMiB, 0, false}, {93 * kMiB, 0, false}}},
      {"the mark follows the size down",
       {{80 * kMiB, 0, false}, {40 * kMiB, 0, false}, {46 * kMiB, 41 * kMiB, true}}},
      {"an unreadable size never trims", {{0, 0, false}, {0, 0, false}, {10 * kMiB, 0, false}}},
  };
  for (const Case& c : cases) {
    size_t resident = 0;
    int trims = 0;
    const Step* current = nullptr;
    HeapTrimmer trimmer(
        4 * kMiB, [&] { return resident; },
        [&] {
          trims++;
          // Lowers the size the other callback reports, so a reading taken after the trim sees
          // this step's result.
          resident = current->after_trim;
        });
    for (size_t i = 0; i < c.steps.size(); i++) {
      current = &c.steps[i];
      resident = current->resident;
      const int before = trims;
      EXPECT_EQ(trimmer.Tick(), current->trims) << c.name << ", step " << i;
      EXPECT_EQ(trims - before, current->trims ? 1 : 0) << c.name << ", step " << i;
    }
  }
}

// The mark becomes 40 MiB, so 43 (+3) stays and 45 (+5) trims. Had Trim set no mark, the Tick at
// 43 would have set it and 45 would be only +2.
TEST(HeapTrimmer, ATrimOnRequestSetsTheMark) {
  size_t resident = 70 * kMiB;
  HeapTrimmer trimmer(4 * kMiB, [&] { return resident; }, [&] { resident = 40 * kMiB; });
  trimmer.Trim();
  resident = 43 * kMiB;
  EXPECT_FALSE(trimmer.Tick());
  resident = 45 * kMiB;
  EXPECT_TRUE(trimmer.Tick());
}

TEST(ResidentBytes, CountsTouchedPagesInBytes) {
  const size_t before = ResidentBytes();
  ASSERT_GT(before, 0u);
  // Filling with 1 writes to every page, which makes the block resident. Expecting 24 of the 32
  // MiB leaves slack for other changes in the process's size.
  std::vector<char> block(32 * kMiB, 1);
  EXPECT_GE(ResidentBytes(), before + 24 * kMiB);
  EXPECT_EQ(block[block.size() / 2], 1);
}

}  // namespace
}  // namespace lorvane::util
