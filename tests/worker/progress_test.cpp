/*
 * Checks that the progress board lists a run for as long as a handle to it lives, with the figures
 * last reported through that handle, and that a default-made handle takes calls without a board.
 */
#include "worker/progress.h"

#include <gtest/gtest.h>

namespace lorvane::worker {
namespace {

TEST(ProgressBoardTest, RunsShowTheirFiguresUntilTheirHandleEnds) {
  ProgressBoard board(std::chrono::hours(1));
  {
    auto scan = board.Begin("library_scan", "文件库扫描");
    auto prune = board.Begin("prune_non_md", "后缀整理", 4);
    scan.SetTotal(10);
    scan.Advance(3);
    prune.Advance();
    auto runs = board.Snapshot();
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0].name, "library_scan");
    EXPECT_EQ(runs[0].done, 3);
    EXPECT_EQ(runs[0].total, 10);
    EXPECT_EQ(runs[1].done, 1);
    EXPECT_EQ(runs[1].total, 4);

    // A moved handle keeps the run; the emptied one ends nothing.
    ProgressBoard::Run moved = std::move(scan);
    moved.Advance();
    EXPECT_EQ(board.Snapshot()[0].done, 4);
    // Assigning an empty handle ends the run that moved held; the prune run stays listed because
    // its own handle is still in scope.
    moved = ProgressBoard::Run();
    ASSERT_EQ(board.Snapshot().size(), 1u);
    EXPECT_EQ(board.Snapshot()[0].name, "prune_non_md");
  }
  EXPECT_TRUE(board.Snapshot().empty());
}

TEST(ProgressBoardTest, AHandleWithoutABoardIgnoresEveryCall) {
  ProgressBoard::Run none;
  none.SetTotal(5);
  none.Advance(2);
  none.SetDone(5);
}

}  // namespace
}  // namespace lorvane::worker
