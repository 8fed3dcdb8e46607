// The repository, the single-file commit and its gates, the commit queue
// and worker, and recovery from a broken index.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <utime.h>

#include <atomic>
#include <thread>

#include "gitman_fixture.h"
#include "store/ledger.h"

namespace lorvane::gitman::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

// Commits through the queue and Flush, the path every queued task takes.
void CommitNow(GitMan& g, CommitTask t) {
  g.EnqueueCommit(std::move(t));
  // The tests read the log and the ledger straight after this call, so Flush has to finish the
  // queued task before it returns.
  g.Flush();
}

TEST_F(GitManTest, OpensItsOwnRepositoryInsideAnotherOne) {
  // The library sits inside an unrelated repository: it must get its own.
  ASSERT_TRUE(Git(root_, {"init", "-q"}).has_value());
  Open();
  // A search for a repository that walks up from lib_ would find the one just made in root_. The
  // .git folder inside lib_ shows that a separate one was created instead.
  EXPECT_TRUE(fs::is_directory(lib_ + "/.git"));
  EXPECT_TRUE(git_->RepoReady());

  // Reopening uses the same repository.
  Write("a.md", "x");
  CommitNow(*git_, {"a.md", "", "added", "A", "a@x"});
  // The second GitMan shares the queue and the store but has no collector. If InitOrOpen started a
  // fresh repository here, the commit made above would vanish from the log.
  GitMan again(*queue_, store_.get(), nullptr);
  ASSERT_TRUE(again.InitOrOpen().has_value());
  EXPECT_THAT(Log(), ElementsAre("A <a@x>|[norrik] added: a.md"));
}

TEST_F(GitManTest, WithoutRepositoryEveryOperationSaysSo) {
  EXPECT_FALSE(git_->RepoReady());
  // Open is not called in this test, so the queued task reaches Flush with no repository to commit
  // to.
  queue_->Push(CommitTask{"a.md", "", "added", "", ""});
  git_->Flush();  // only logged
  EXPECT_EQ(git_->CommitPendingDiffs().error().text(), "git 仓库未初始化");
  EXPECT_EQ(git_->CommitFullBaseline("", "").error().text(), "git 仓库未初始化");
  EXPECT_EQ(git_->PruneNonMDFromRepo().error().text(), "git 仓库未初始化");
  // These two calls treat the absent repository as nothing to do: a count of zero and kSkipped,
  // not the error text demanded above.
  EXPECT_EQ(git_->PruneIgnoredFromRepo("x").value(), 0);
  EXPECT_EQ(git_->PushNow(), PushOutcome::kSkipped);
}

TEST_F(GitManTest, CommitTouchesOnlyItsOwnPathAndLeavesOthersStaged) {
  Open();
  AddDevice("DEV-A", "Alice", "alice@example.com");
  AddDevice("DEV-B", "Bob", "bob@example.com");
  Write("docs/a.md", "alice's text");
  Write("docs/b.md", "bob's text");
  Register("docs/a.md", "DEV-A");
  Register("docs/b.md", "DEV-B");
  // Register also stages, so both files are in the index before the commit. Committing the whole
  // index would put Bob's file into Alice's commit.
  ASSERT_THAT(Staged(), UnorderedElementsAre("docs/a.md", "docs/b.md"));

  // Task and ledger both say modified, yet the subject expected below says added, because the path
  // has no earlier commit.
  CommitNow(*git_, {"docs/a.md", "", "modified", "Alice", "alice@example.com"});
  EXPECT_THAT(Log(), ElementsAre("Alice <alice@example.com>|[norrik] added: docs/a.md"));
  EXPECT_THAT(Touched(), ElementsAre("docs/a.md"));
  EXPECT_THAT(Staged(), ElementsAre("docs/b.md"));

  auto rec = Record("docs/a.md");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->GetString("git_status"), "committed");
  EXPECT_EQ(rec->GetString("git_commit_id"), Head());
  EXPECT_EQ(rec->GetString("last_commit_by"), "Alice");
  EXPECT_EQ(GitStatusOf("docs/b.md"), "pending");
  // Two files were registered but one was committed, and only that one may be counted.
  EXPECT_EQ(CountedCommits(), 1);
}

TEST_F(GitManTest, RenameRemovesTheOldPathAndAddsTheNewOne) {
  Open();
  Write("old.md", "text");
  Register("old.md", "D");
  CommitNow(*git_, {"old.md", "", "added", "A", "a@x"});
  // The steps follow a real rename: the file moves on disk, the ledger takes the new path through
  // ApplyRename, and then the task is queued with the new path first and the old one second.
  fs::rename(lib_ + "/old.md", lib_ + "/new.md");
  Write("other.md", "staged elsewhere");
  Register("other.md", "D");
  ASSERT_TRUE(store_->Ledger().ApplyRename("old.md", "new.md", "h", ".md", 4, "D", "A").has_value());

  CommitNow(*git_, {"new.md", "old.md", "renamed", "A", "a@x"});
  // Touched passes --no-renames, so git lists the rename as a removal and an addition, giving two
  // paths.
  EXPECT_THAT(Touched(), UnorderedElementsAre("old.md", "new.md"));
  EXPECT_EQ(Show("HEAD:new.md"), "text");
  EXPECT_THAT(Staged(), ElementsAre("other.md"));
}

TEST_F(GitManTest, GatesSkipWithoutCommitting) {
  Open();
  // The setting changes after Open, so the gate has to work with a value written while GitMan is
  // already in use.
  Set("file_ignore_list", "private/\n");
  Write("private/secret.md", "s");
  Write("img.png", "png");
  // The file is not zero bytes long; blanks, a newline and a tab alone must count as empty
  // content.
  Write("blank.md", " \n\t ");
  Write("same.md", "same");
  Register("img.png", "D");
  Register("blank.md", "D");
  Register("same.md", "D");
  // This commit makes same.md match both HEAD and the ledger. It is the single log entry that each
  // case below must leave as the last one.
  CommitNow(*git_, {"same.md", "", "modified", "A", "a@x"});
  ASSERT_EQ(Log().size(), 1u);

  struct Case {
    const char* path;
    const char* ledger_after;  // git_status afterwards
  } cases[] = {
      {"private/secret.md", "<none>"},  // ignore list
      {"img.png", "committed"},         // not Markdown: marked ignored
      {"blank.md", "committed"},        // empty content: marked skipped
      {"same.md", "committed"},         // ledger says nothing new
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    CommitNow(*git_, {c.path, "", "modified", "A", "a@x"});
    EXPECT_EQ(Log().size(), 1u);
    EXPECT_EQ(GitStatusOf(c.path), c.ledger_after);
  }
  // No engine holds an empty file, so none may claim it synced.
  auto blank = Record("blank.md");
  EXPECT_EQ(blank->GetString("owui_status"), "deleted");
  EXPECT_EQ(blank->GetString("lr_status"), "deleted");
}

TEST_F(GitManTest, DeletionCommitsEvenWhereTheGatesWouldSkip) {
  Open();
  Set("file_ignore_list", "private/\n");
  Write("private/secret.md", "s");
  Write("img.png", "png");
  // The seed goes in through the command line because GitMan's own gates would skip both files.
  ASSERT_TRUE(Git(lib_, {"add", "private/secret.md", "img.png"}).has_value());
  // The fixture hides the system and global git configuration, so the identity is given with -c.
  ASSERT_TRUE(Git(lib_, {"-c", "user.name=t", "-c", "user.email=t@t", "commit", "-qm", "seed"}).has_value());
  fs::remove(lib_ + "/private/secret.md");
  fs::remove(lib_ + "/img.png");

  CommitNow(*git_, {"private/secret.md", "", "deleted", "A", "a@x"});
  CommitNow(*git_, {"img.png", "", "deleted", "A", "a@x"});
  EXPECT_THAT(Log(), ElementsAre("A <a@x>|[norrik] deleted: img.png",
                                 "A <a@x>|[norrik] deleted: private/secret.md", "t <t@t>|seed"));
  auto tree = Git(lib_, {"ls-tree", "-r", "--name-only", "HEAD"});
  // The seed commit held just these two files, so the tree must end up empty. The default "x"
  // stops a failed ls-tree from passing as an empty tree.
  EXPECT_EQ(tree.value_or("x"), "");
}

TEST_F(GitManTest, EmptyCommitStillSettlesTheLedgerCountsAndCallsTheHook) {
  Open();
  std::vector<CommitTask> hooked;
  git_->SetOnCommitHook([&](CommitTask t) { hooked.push_back(std::move(t)); });
  Write("a.md", "one");
  CommitNow(*git_, {"a.md", "", "added", "A", "a@x"});
  const std::string head = Head();

  // The ledger thinks a.md changed, but the file is what HEAD holds.
  Register("a.md", "D");
  // The entry now has a status other than committed while the file still equals HEAD. The task
  // therefore gets past the check for unchanged entries and finds nothing to commit.
  ASSERT_TRUE(store_->Ledger().MarkGitFailed("a.md", "").has_value());
  CommitNow(*git_, {"a.md", "", "modified", "", ""});
  EXPECT_EQ(Log().size(), 1u);
  EXPECT_EQ(GitStatusOf("a.md"), "committed");
  // No commit was created, so the entry points at the existing HEAD.
  EXPECT_EQ(Record("a.md")->GetString("git_commit_id"), head);
  // The count follows settled tasks, not log entries: two tasks ran, one commit exists.
  EXPECT_EQ(CountedCommits(), 2);
  ASSERT_EQ(hooked.size(), 2u);
  // The hook sees the identity filled in.
  EXPECT_EQ(hooked[1].Author, std::string(kFallbackAuthorName));
  EXPECT_EQ(hooked[1].Email, std::string(kFallbackAuthorEmail));
}

TEST_F(GitManTest, EmptyEmailCommitsUnderTheFallbackIdentity) {
  Open();
  git_->ConfigureCommitIdentity(store_.get(), "master@example.com");
  Write("a.md", "x");
  // Without an address the name is dropped too. Somebody must not appear next to the fallback
  // address.
  CommitNow(*git_, {"a.md", "", "added", "Somebody", ""});
  EXPECT_THAT(Log(), ElementsAre("master <master@example.com>|[norrik] added: a.md"));
}

TEST_F(GitManTest, UnsafePathsAreRefusedAndNothingOutsideIsRead) {
  Open();
  const std::string outside = root_ + "/outside";
  fs::create_directories(outside);
  std::ofstream(outside + "/x.md") << "outside";
  // Both links have harmless names inside the library but lead out of it, so checking the path
  // text alone would not catch them.
  fs::create_directory_symlink(outside, lib_ + "/link");
  fs::create_symlink(outside + "/x.md", lib_ + "/file-link.md");

  // Ledger records as a broken or hostile client could have left them.
  const char* paths[] = {"../outside/x.md", "/etc/passwd.md", "a/../../outside/x.md", "./a.md",
                         "a//b.md", "link/x.md", "file-link.md"};
  // The ledger takes no record inside the repository itself.
  for (const char* p : {".git/config.md", ".GIT/x.md"}) {
    EXPECT_FALSE(store_->Ledger().RegisterFileChange(p, "h", ".md", 1, "D", "A", "modified", std::nullopt).has_value()) << p;
  }
  // The records are written directly because Register would also hash and stage the files. The
  // hash "h" and size 1 are arbitrary.
  for (const char* p : paths) {
    ASSERT_TRUE(store_->Ledger().RegisterFileChange(p, "h", ".md", 1, "D", "A", "modified", std::nullopt).has_value()) << p;
  }
  auto result = git_->CommitPendingDiffs();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->files_touched, 0);
  EXPECT_EQ(result->skipped, static_cast<int>(std::size(paths)));
  for (const char* p : paths) EXPECT_EQ(GitStatusOf(p), "failed") << p;
  // Failed entries stay in the set that CommitPendingDiffs works through, so a second run meets
  // the same seven paths and skips them again.
  EXPECT_EQ(git_->CommitPendingDiffs()->skipped, static_cast<int>(std::size(paths))) << "retried";
  EXPECT_TRUE(Log().empty());
  EXPECT_TRUE(Staged().empty());
}

TEST_F(GitManTest, OddFileNamesCommitUnderTheirExactPath) {
  Open();
  // The names cover blanks, quotes, non-ASCII text, a leading dash that could pass for an option,
  // a colon as used in rev:path, and a length of 203 bytes.
  const std::string names[] = {"with blank.md", "quote\"and'apostrophe.md", "中文/笔记 一.md", "-leading.md", "a:b.md",
                               std::string(200, 'n') + ".md"};
  for (const std::string& n : names) {
    SCOPED_TRACE(n);
    Write(n, "content of " + n);
    Register(n, "D");
    CommitNow(*git_, {n, "", "added", "A", "a@x"});
    EXPECT_THAT(Touched(), ElementsAre(n));
    // Git splits rev:path at the first colon, so HEAD:a:b.md still names the file a:b.md.
    EXPECT_EQ(Show("HEAD:" + n), "content of " + n);
    EXPECT_EQ(GitStatusOf(n), "committed");
  }
}

TEST_F(GitManTest, TheTaskAfterAFullQueueWaitsForTheWorker) {
  CommitQueue small(kCommitQueueCapacity);
  // No worker runs on this queue, so it stays full until the test itself pops a task.
  GitMan g(small, nullptr, nullptr);
  for (size_t i = 0; i < kCommitQueueCapacity; ++i) g.EnqueueCommit({"f" + std::to_string(i) + ".md", "", "added", "", ""});
  std::atomic<bool> done{false};
  std::thread producer([&] {
    g.EnqueueCommit({"last.md", "", "added", "", ""});
    done = true;
  });
  // A producer that did not block would normally have set done within this time.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(done);
  // One pop frees one slot, which lets the producer finish. Without it the join below would wait
  // forever.
  ASSERT_TRUE(small.TryPop().has_value());
  producer.join();
  EXPECT_TRUE(done);
  // One task left and one came in, so the queue is exactly full again.
  EXPECT_EQ(small.Size(), kCommitQueueCapacity);
}

TEST_F(GitManTest, WorkerMarksFailuresInTheLedgerAndFlushOnlyLogs) {
  Open();
  // Present but unreadable as a file: staging them fails.
  fs::create_directories(lib_ + "/gone.md");
  fs::create_directories(lib_ + "/gone2.md");
  ASSERT_TRUE(store_->Ledger().RegisterFileChange("gone.md", "h", ".md", 1, "D", "A", "modified", std::nullopt).has_value());
  ASSERT_TRUE(store_->Ledger().RegisterFileChange("gone2.md", "h2", ".md", 1, "D", "A", "modified", std::nullopt).has_value());

  // Flush: the failure is only logged.
  CommitNow(*git_, {"gone2.md", "", "modified", "A", "a@x"});
  // The status set at registration survives, which separates this path from the worker's, where
  // the same kind of failure becomes failed.
  EXPECT_EQ(GitStatusOf("gone2.md"), "pending");

  util::StopSignal stop;
  std::thread worker([&] { git_->StartCommitWorker(stop); });
  git_->EnqueueCommit({"gone.md", "", "modified", "A", "a@x"});
  // Polls for at most 200 times 10 ms, about two seconds, and stops early once the worker has
  // written the status.
  for (int i = 0; i < 200 && GitStatusOf("gone.md") != "failed"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The worker thread uses stop by reference, so it is raised and the thread joined before any
  // assertion below can leave the test.
  stop.Raise();
  worker.join();
  EXPECT_EQ(GitStatusOf("gone.md"), "failed");
  auto alerts = store_->Alerts().GetUnresolvedAlerts();
  ASSERT_TRUE(alerts.has_value());
  ASSERT_FALSE(alerts->empty());
  EXPECT_THAT(alerts->front().GetString("error_detail"), HasSubstr("git add gone.md"));
}

TEST_F(GitManTest, StaleIndexLockIsRemovedButAFreshOneIsHonoured) {
  Open();
  Write("a.md", "a");
  Write("b.md", "b");
  const std::string lock = lib_ + "/.git/index.lock";

  // The lock's modification time is now, so it looks like one held by a running git.
  std::ofstream(lock) << "";
  CommitNow(*git_, {"a.md", "", "added", "A", "a@x"});
  EXPECT_TRUE(Log().empty()) << "a lock that may belong to a running git must not be broken";
  EXPECT_TRUE(fs::exists(lock));

  // An hour old: left by a crash.
  const time_t old = time(nullptr) - 3600;
  // Sets both access and modification time to 3600 seconds ago, so the lock looks old without any
  // waiting.
  utimbuf times{old, old};
  ASSERT_EQ(utime(lock.c_str(), &times), 0);
  CommitNow(*git_, {"b.md", "", "added", "A", "a@x"});
  // Only b.md is in the log: the task for a.md that failed on the fresh lock is not retried by
  // this Flush.
  EXPECT_THAT(Log(), ElementsAre("A <a@x>|[norrik] added: b.md"));
  EXPECT_FALSE(fs::exists(lock));
}

TEST_F(GitManTest, CorruptIndexFailsOnceWithTheReasonThenRecovers) {
  Open();
  Write("a.md", "a");
  Write("b.md", "b");
  Register("a.md", "D");
  Register("b.md", "D");
  CommitNow(*git_, {"a.md", "", "added", "A", "a@x"});
  // The index is overwritten after a.md was committed and while b.md is still pending, so one
  // entry is left to fail.
  std::ofstream(lib_ + "/.git/index", std::ios::trunc) << "this is not an index";

  auto first = git_->CommitPendingDiffs();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->skipped, 1);
  EXPECT_EQ(GitStatusOf("b.md"), "failed");
  auto alerts = store_->Alerts().GetUnresolvedAlerts();
  ASSERT_TRUE(alerts.has_value() && !alerts->empty());
  EXPECT_THAT(alerts->front().GetString("error_detail"), HasSubstr("read index"));

  auto second = git_->CommitPendingDiffs();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->files_touched, 1);
  EXPECT_EQ(GitStatusOf("b.md"), "committed");
  // A commit built from an empty index would drop a.md from the tree. Finding it in HEAD shows
  // that the recovery kept what was committed before.
  EXPECT_EQ(Show("HEAD:a.md"), "a");
  EXPECT_EQ(Show("HEAD:b.md"), "b");
}

}  // namespace
}  // namespace lorvane::gitman::testing
