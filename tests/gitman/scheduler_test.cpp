// The debounce and urgent windows, their flushes, cancels and snapshot.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "support/captured_log.h"
#include "util/cron_scheduler.h"

#include "gitman_fixture.h"

namespace lorvane::gitman::testing {
namespace {

using ::testing::ElementsAre;
using std::chrono::milliseconds;

// The initialiser follows CommitTask's member order, which has the old path second, while the
// parameters here have it last. A rename therefore passes an empty author first, as in
// Task("b.md", "renamed", "", "a.md").
CommitTask Task(std::string path, std::string action = "modified", std::string author = "",
                std::string old_path = "") {
  return CommitTask{std::move(path), std::move(old_path), std::move(action), std::move(author), ""};
}

// The window is 1000 ms. The first task comes at 0 ms and the second at 600 ms, which moves the
// end from 1000 to 1600 ms. The entry keeps the submission time of the first task but takes its
// action and author from the second.
TEST_F(GitManTest, DebounceRestartsAndTheLastTaskWins) {
  Set("git_debounce_sec", "1");
  git_->ScheduleCommit(Task("docs/a.md", "added", "first"));
  // Read before the second call, because that call replaces the entry's other details and only
  // this copy can show that the time survived.
  const std::string first_seen = git_->QueueSnapshot().at(0).submitted_at;
  AdvanceTimers(milliseconds(600));
  git_->ScheduleCommit(Task("docs/a.md", "modified", "second"));

  // The first window would have ended by now; the restarted one has not.
  AdvanceTimers(milliseconds(600));
  EXPECT_EQ(queue_->Size(), 0u);
  auto snap = git_->QueueSnapshot();
  ASSERT_EQ(snap.size(), 1u);
  EXPECT_EQ(snap[0].submitted_at, first_seen);
  EXPECT_EQ(snap[0].submitter, "second");

  // 1200 + 400 = 1600 ms, exactly one full window after the second task.
  AdvanceTimers(milliseconds(400));
  auto queued = queue_->TryPop();
  ASSERT_TRUE(queued.has_value());
  EXPECT_EQ(queued->Action, "modified");
  EXPECT_EQ(queued->Author, "second");
  // Two schedules of one path must give one commit task, not two.
  EXPECT_FALSE(queue_->TryPop().has_value());
  EXPECT_TRUE(git_->QueueSnapshot().empty());
}

TEST_F(GitManTest, SnapshotShowsDebouncedEntriesOnly) {
  // The task below has no author, so the submitter falls back to this identity. With no name
  // given, "ops" is the part of the address before the @.
  git_->ConfigureCommitIdentity(nullptr, "ops@example.com");
  git_->ScheduleCommit(Task("b.md", "renamed", "", "a.md"));
  // An hour cannot pass here, so this entry is still waiting when the snapshot is taken. It is
  // missing there because it is urgent, not because it has fired.
  git_->ScheduleUrgentCommit(Task("c.md", "deleted"), std::chrono::hours(1));
  auto snap = git_->QueueSnapshot();
  ASSERT_EQ(snap.size(), 1u);
  const QueueItem& q = snap[0];
  EXPECT_EQ(q.id, "git:b.md");
  EXPECT_EQ(q.module, "git");
  EXPECT_EQ(q.rel_path, "b.md");
  EXPECT_EQ(q.old_path, "a.md");
  EXPECT_EQ(q.action, "renamed");
  EXPECT_EQ(q.status, "debouncing");
  EXPECT_EQ(q.submitter, "ops");
  EXPECT_EQ(q.due_at, "");
  EXPECT_TRUE(q.cancellable);
  EXPECT_THAT(snap[0].submitted_at, ::testing::MatchesRegex("[0-9-]+T[0-9:]+Z"));
}

// The cases run in order against one waiting entry. The full id "git:docs/a.md" works once and
// then fails, since the first cancel removed the entry; moving that pair forward would leave the
// rows after it with nothing to cancel by mistake.
TEST_F(GitManTest, CancelQueuedOnlyCancelsWaitingGitEntries) {
  git_->ScheduleCommit(Task("docs/a.md"));
  struct Case {
    const char* id;
    bool cancelled;
  } cases[] = {
      {"git:", false}, {"git", false}, {"owui:docs/a.md", false}, {"git:docs/b.md", false},
      {"git:ledger:abc123", false}, {"git:docs/a.md", true}, {"git:docs/a.md", false},
  };
  for (const Case& c : cases) EXPECT_EQ(git_->CancelQueued(c.id), c.cancelled) << c.id;
  EXPECT_TRUE(git_->QueueSnapshot().empty());
}

// The flushes commit on the spot, so the hook's calls give the order of the commits. The plain
// change of new.md is scheduled as modified but reaches the hook as added, and before the rename,
// although the rename was scheduled first. plain.md must not show up at all.
TEST_F(GitManTest, FlushesCommitWaitingTasksAndCancelLeavesUrgentOnes) {
  Open();
  std::vector<std::string> hooked;
  git_->SetOnCommitHook([&](CommitTask t) { hooked.push_back(t.Action + " " + t.RelPath); });
  Write("old.md", "v1");
  git_->EnqueueCommit(Task("old.md", "added"));
  // old.md has to be in a commit before it is moved, or the later rename would have no old file to
  // start from.
  git_->Flush();
  fs::rename(lib_ + "/old.md", lib_ + "/new.md");
  Write("plain.md", "p");

  // A rename and a plain change of the same new path wait apart.
  git_->ScheduleUrgentCommit(Task("new.md", "renamed", "", "old.md"), std::chrono::hours(1));
  git_->ScheduleUrgentCommit(Task("new.md", "modified"), std::chrono::hours(1));
  git_->ScheduleCommit(Task("plain.md", "added"));
  git_->CancelScheduledCommit("new.md");  // only debounced entries
  git_->CancelScheduledCommit("plain.md");
  // The cancel above took the only debounced entry, so this must commit nothing.
  git_->FlushDebounced();
  git_->FlushUrgent();
  EXPECT_THAT(hooked, ElementsAre("added old.md", "added new.md", "renamed new.md"));
  EXPECT_EQ(queue_->Size(), 0u);
  hooked.clear();
  // A flush takes its entries out of the waiting set, so a second one finds no work and the hook
  // stays silent.
  git_->FlushUrgent();
  EXPECT_TRUE(hooked.empty());
}

// old.md occurs in three entries: as the path of the urgent delete, as the old path of the urgent
// rename and as the path of a debounced change. Only the first may go. The empty path must match
// nothing.
TEST_F(GitManTest, CancelUrgentCommitDropsOnlyThatPathsUrgentEntry) {
  git_->ScheduleUrgentCommit(Task("old.md", "deleted"), milliseconds(50));
  git_->ScheduleUrgentCommit(Task("new.md", "renamed", "", "old.md"), milliseconds(50));
  git_->ScheduleCommit(Task("old.md", "modified"));
  git_->CancelUrgentCommit("old.md");
  git_->CancelUrgentCommit("");
  // The old path's entry was due first, so once the rename's entry fired it
  // would have fired too.
  AdvanceTimers(milliseconds(50));
  std::optional<CommitTask> fired = queue_->TryPop();
  ASSERT_TRUE(fired.has_value());
  EXPECT_EQ(fired->RelPath, "new.md");  // the rename entry is keyed old.md->new.md
  EXPECT_FALSE(queue_->TryPop().has_value());
  EXPECT_EQ(git_->QueueSnapshot().size(), 1u);  // the debounced entry stays
}

TEST_F(GitManTest, UrgentWindowEndsAfterItsDelay) {
  git_->ScheduleUrgentCommit(Task("gone.md", "deleted"), milliseconds(200));
  // The second call sets a new end at 400 ms instead of keeping the one at 200 ms, so nothing is
  // queued at 399 ms and the task is there at 400 ms, with the later author.
  git_->ScheduleUrgentCommit(Task("gone.md", "deleted", "later"), milliseconds(400));  // restarts
  AdvanceTimers(milliseconds(399));
  EXPECT_EQ(queue_->Size(), 0u);
  AdvanceTimers(milliseconds(1));
  auto t = queue_->TryPop();
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->Author, "later");

  // A delay of zero waits the default minute.
  git_->ScheduleUrgentCommit(Task("zero.md", "deleted"), std::chrono::nanoseconds(0));
  AdvanceTimers(std::chrono::seconds(59));
  EXPECT_EQ(queue_->Size(), 0u);
  AdvanceTimers(std::chrono::seconds(1));
  EXPECT_EQ(queue_->Size(), 1u);
}

TEST_F(GitManTest, ScheduledCommitFallsBackToMidnightOnABadCron) {
  // Minutes run from 0 to 59, so 61 makes the expression invalid.
  Set("git_commit_cron", "61 * * * *");
  util::CronScheduler cron;  // not started: registration only
  lorvane::testing::StartCapturingLog();
  auto id = git_->RegisterScheduledGitCommit(store_.get(), cron);
  const std::string out = lorvane::testing::CapturedLog();
  ASSERT_TRUE(id.has_value());
  EXPECT_THAT(out, ::testing::HasSubstr("[gitman] Git 定时提交 cron 无效: \"61 * * * *\" ("));
  EXPECT_THAT(out, ::testing::HasSubstr("，回退到每天 00:00"));
  EXPECT_THAT(out, ::testing::HasSubstr("[gitman] Git 定时批量提交已启动: 0 0 * * *"));
  // The log could claim a fallback that was never registered, so the job's own expression is
  // checked as well.
  auto jobs = cron.Jobs();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].expr, "0 0 * * *");
}

// The registered job is the pending-diff commit: at its activation on the
// shared scheduler, a pending file reaches HEAD.
TEST_F(GitManTest, ScheduledCommitCommitsPendingFilesAtItsActivation) {
  Open();
  Set("git_commit_cron", "30 * * * *");
  Write("docs/a.md", "nightly");
  Register("docs/a.md", "DEV-A", "added");

  // Guards now, which the scheduler reads through the lambda while the test thread moves it
  // forward.
  std::mutex mu;
  auto now = std::chrono::system_clock::now();
  util::CronScheduler cron({.now =
                                [&] {
                                  std::lock_guard<std::mutex> lock(mu);
                                  return now;
                                },
                            .max_sleep = milliseconds(1)});
  ASSERT_TRUE(git_->RegisterScheduledGitCommit(store_.get(), cron).has_value());
  // Taken before Start, so that the clock can be set to exactly the activation time. If the test
  // runs at 10:10, this is 10:30. The short max_sleep lets the scheduler notice the jump without
  // waiting out the real twenty minutes.
  const auto next = cron.Jobs().at(0).next;
  ASSERT_TRUE(next.has_value());
  cron.Start();
  {
    std::lock_guard<std::mutex> lock(mu);
    now = *next;
  }
  bool committed = false;
  // The job runs on another thread, so the ledger is polled, up to 5000 times with a pause of 1
  // ms.
  for (int i = 0; i < 5000 && !committed; i++) {
    std::this_thread::sleep_for(milliseconds(1));
    auto record = store_->Ledger().GetSyncMapByPath("docs/a.md");
    committed = record && record->GetString("git_status") == "committed";
  }
  // The ledger can read committed while the job is still finishing. Stopping and then waiting
  // keeps the job from overlapping the checks below and the end of the locals it uses.
  cron.Stop();
  EXPECT_TRUE(cron.WaitForRunningJobs(std::chrono::seconds(10)));
  EXPECT_TRUE(committed);
  EXPECT_THAT(Git(lib_, {"log", "--format=%s"}).value_or(""), ::testing::HasSubstr("docs/a.md"));
}

TEST_F(GitManTest, PendingFlusherIsOffByDefault) {
  util::StopSignal stop;  // never raised: the loop must return on its own
  lorvane::testing::StartCapturingLog();
  // Called on the test's own thread, so a flusher that did not return at once would hang the test
  // here.
  git_->StartPendingGitFlusher(store_.get(), stop);
  EXPECT_THAT(lorvane::testing::CapturedLog(),
              ::testing::HasSubstr("[gitman] Git pending 定时冲刷已关闭（依赖文件级消抖提交）"));
}

// A push period of zero or less becomes 10 minutes and a positive one is kept. A flush period of
// zero or less means no flushing at all, and a positive one is raised to at least 60 seconds, so
// 30 gives 60 and 600 stays.
TEST(GitManPeriods, PushAndFlushPeriods) {
  struct PushCase {
    int minutes;
    int want;
  } push[] = {{10, 10}, {1, 1}, {0, 10}, {-5, 10}, {45, 45}};
  for (const auto& c : push) EXPECT_EQ(PushPeriod(c.minutes).count(), c.want) << c.minutes;

  struct FlushCase {
    int sec;
    std::optional<int> want;
  } flush[] = {{0, std::nullopt}, {-1, std::nullopt}, {30, 60}, {60, 60}, {600, 600}};
  for (const auto& c : flush) {
    auto got = PendingFlushPeriod(c.sec);
    EXPECT_EQ(got.has_value(), c.want.has_value()) << c.sec;
    if (got && c.want) {
      EXPECT_EQ(got->count(), *c.want) << c.sec;
    }
  }
}

}  // namespace
}  // namespace lorvane::gitman::testing
