/*
 * Compares the JSON text for queue items, prune results and manual commit results with exact
 * strings. A renamed key, a changed key order, or a key that shows up although its value is empty
 * therefore fails the test.
 */
#include "server/git_answers.h"

#include <gtest/gtest.h>

namespace lorvane::server {
namespace {

// Keys come in the documented order; empty optional ones are left out.
TEST(GitAnswers, KeysInOrderAndEmptyOptionalsLeftOut) {
  // Here old_path is filled and due_at is empty, so the text has the first key and lacks the
  // second; the next item has them the other way round.
  gitman::QueueItem renamed{"git:b.md", "git", "b.md", "a.md", "renamed", "debouncing", "ops",
                            "2024-01-15T10:00:00Z", "", true};
  EXPECT_EQ(QueueItemJson(renamed).dump(),
            R"({"id":"git:b.md","module":"git","rel_path":"b.md","old_path":"a.md","action":"renamed",)"
            R"("status":"debouncing","submitter":"ops","submitted_at":"2024-01-15T10:00:00Z","cancellable":true})");
  gitman::QueueItem planned{"owui:c.md", "owui", "c.md", "", "modified", "debouncing", "x",
                            "2024-01-15T10:00:00Z", "2024-01-15T10:05:00Z", false};
  EXPECT_EQ(QueueItemJson(planned).dump(),
            R"({"id":"owui:c.md","module":"owui","rel_path":"c.md","action":"modified","status":"debouncing",)"
            R"("submitter":"x","submitted_at":"2024-01-15T10:00:00Z","due_at":"2024-01-15T10:05:00Z","cancellable":false})");

  // An empty commit hash drops its key, while a removed count of 0 is still written.
  EXPECT_EQ(PruneNonMDResultJson({0, "", "Git 仓库中无非 .md 跟踪文件"}).dump(),
            R"({"removed":0,"message":"Git 仓库中无非 .md 跟踪文件"})");
  EXPECT_EQ(PruneNonMDResultJson({2, "abc1234", "ok"}).dump(),
            R"({"removed":2,"commit_hash":"abc1234","message":"ok"})");
  EXPECT_EQ(ManualCommitResultJson({"abc1234", 3, 1, "done"}).dump(),
            R"({"commit_hash":"abc1234","files_touched":3,"skipped":1,"message":"done"})");
}

}  // namespace
}  // namespace lorvane::server
