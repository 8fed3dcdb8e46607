// Hand-off, pending-diff, baseline and prune commits.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "support/captured_log.h"
#include "gitman_fixture.h"

namespace lorvane::gitman::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

// Registers two people by device, so the author in a commit line shows whose change was taken. The
// tests drive the ledger and the working folder themselves and then read the outcome back from
// HEAD, the index and the ledger.
class BatchTest : public GitManTest {
 protected:
  void SetUp() override {
    GitManTest::SetUp();
    Open();
    AddDevice("AAAAAAA-1", "Alice", "alice@example.com");
    AddDevice("BBBBBBB-2", "Bob", "bob@example.com");
  }

  // What the watcher does for one finished change.
  void WatcherChange(const std::string& rel, const std::string& content, const std::string& device) {
    // The record is read first because Register would replace the previous device in it. When the
    // hand-off runs, the disk already holds the new text, so the earlier version must come from
    // what was staged. A path without a record has nobody to hand over from and is just
    // registered.
    auto before = store_->Ledger().GetSyncMapByPath(rel);
    Write(rel, content);
    if (before) git_->HandleFileHandoffBeforeLedger(rel, device, "modified", &*before);
    Register(rel, device);
  }
};

TEST_F(BatchTest, HandOffCommitsThePreviousPersonsStagedVersion) {
  WatcherChange("docs/a.md", "alice v1", "AAAAAAA-1");
  WatcherChange("docs/a.md", "alice v2", "AAAAAAA-1");  // same device: no hand-off
  EXPECT_TRUE(Log().empty());
  // Bob's file is staged at the moment of the hand-off below; that commit must leave it alone,
  // which the check on the touched paths proves.
  WatcherChange("docs/other.md", "staged by bob", "BBBBBBB-2");

  WatcherChange("docs/a.md", "bob v3", "BBBBBBB-2");
  EXPECT_THAT(Log(), ElementsAre("Alice <alice@example.com>|[norrik] handoff added: docs/a.md"));
  EXPECT_THAT(Touched(), ElementsAre("docs/a.md"));
  // Alice's two edits end up in one commit with the later text, since an edit from the same device
  // starts no commit of its own.
  EXPECT_EQ(Show("HEAD:docs/a.md"), "alice v2");
  EXPECT_EQ(GitStatusOf("docs/a.md"), "pending") << "bob's change is registered after the hand-off";

  auto result = git_->CommitPendingDiffs();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->files_touched, 2);
  // The log lists the newest commit first. docs/a.md is now "modified" because the hand-off put it
  // into HEAD, while docs/other.md is still "added".
  EXPECT_THAT(Log(), ElementsAre("Bob <bob@example.com>|[norrik] added: docs/other.md",
                                 "Bob <bob@example.com>|[norrik] modified: docs/a.md",
                                 "Alice <alice@example.com>|[norrik] handoff added: docs/a.md"));
  EXPECT_EQ(Show("HEAD:docs/a.md"), "bob v3");
}

TEST_F(BatchTest, ADeletionRacingAPendingCommitThatListedThePathIsCommitted) {
  Write("a.md", "v1");
  Register("a.md", "AAAAAAA-1");
  ASSERT_EQ(git_->CommitPendingDiffs()->files_touched, 1);
  Write("a.md", "v2");
  Register("a.md", "AAAAAAA-1");
  // The pending commit listed a.md as changed; then the file went and its
  // deletion was registered before the commit reached it.
  fs::remove(lib_ + "/a.md");
  Register("a.md", "BBBBBBB-2", "deleted");
  // Marking the path as failed must not overwrite pending_delete; otherwise the ledger would no
  // longer say that the file is to be removed from HEAD.
  ASSERT_TRUE(store_->Ledger().MarkGitFailed("a.md", ""));  // a failed attempt keeps the deletion
  EXPECT_EQ(GitStatusOf("a.md"), "pending_delete");
  // The task still says "modified", as it did when it was listed. The missing file and the
  // registered deletion turn it into a deletion, but the author stays the one named in the task:
  // Alice, although Bob registered the deletion.
  git_->EnqueueCommit(CommitTask{"a.md", "", "modified", "Alice", "alice@example.com"});
  git_->Flush();
  EXPECT_EQ(Show("HEAD:a.md"), "<missing>");
  EXPECT_EQ(GitStatusOf("a.md"), "committed");
  EXPECT_EQ(Log().front(), "Alice <alice@example.com>|[norrik] deleted: a.md");
}

// A file registered and then removed before the commit run reaches it: HEAD
// never held it, so it is dropped from the commit (and the index); HEAD held
// it, so its deletion is committed once registered. Neither raises an alert.
TEST_F(BatchTest, AFileGoneBeforeItsCommitIsDroppedOrCommittedAsADeletionWithoutAlert) {
  Write("kept.md", "v1");
  Register("kept.md", "AAAAAAA-1");
  // This puts kept.md into HEAD, while fresh.md below gets no further than the index. That
  // difference decides what happens when both vanish.
  ASSERT_EQ(git_->CommitPendingDiffs()->files_touched, 1);
  Write("kept.md", "v2");
  Register("kept.md", "AAAAAAA-1");
  Write("fresh.md", "never committed");
  Register("fresh.md", "AAAAAAA-1");
  fs::remove(lib_ + "/kept.md");
  fs::remove(lib_ + "/fresh.md");

  auto first = git_->CommitPendingDiffs();
  ASSERT_TRUE(first.has_value());
  // A file that is gone counts as dropped and not as skipped, so the run reports no failure.
  EXPECT_EQ(first->skipped, 0) << first->message;
  // The change queued before the removal reaches the worker after it.
  git_->EnqueueCommit(CommitTask{"fresh.md", "", "modified", "Alice", "alice@example.com"});
  git_->Flush();
  EXPECT_EQ(Show("HEAD:fresh.md"), "<missing>");
  EXPECT_THAT(Staged(), ::testing::Not(::testing::Contains("fresh.md"))) << "the vanished file leaves the index";
  EXPECT_EQ(Show("HEAD:kept.md"), "v1") << "a deletion not yet registered waits for its registration";

  // Registration is what releases the deletion of kept.md. For fresh.md there is nothing to remove
  // from HEAD, so it must settle without a commit of its own.
  Register("kept.md", "BBBBBBB-2", "deleted");
  Register("fresh.md", "BBBBBBB-2", "deleted");
  auto second = git_->CommitPendingDiffs();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->skipped, 0) << second->message;
  EXPECT_EQ(Show("HEAD:kept.md"), "<missing>");
  EXPECT_EQ(Log().front(), "Bob <bob@example.com>|[norrik] deleted: kept.md");
  // Either path may end in another state, but "failed" or "pending" would make later runs pick it
  // up again.
  for (const char* rel : {"kept.md", "fresh.md"}) {
    EXPECT_NE(GitStatusOf(rel), "failed") << rel;
    EXPECT_NE(GitStatusOf(rel), "pending") << rel;
  }
  auto alerts = store_->Alerts().GetUnresolvedAlerts();
  ASSERT_TRUE(alerts.has_value());
  // The loop fails once for each alert left open and prints its text, which says more than a
  // comparison of counts.
  for (const auto& a : *alerts) ADD_FAILURE() << a.GetString("error_detail");
}

// A rename whose new path vanished before the commit: the old path still
// leaves HEAD, nothing fails.
TEST_F(BatchTest, ARenameWhoseNewPathVanishedStillRemovesTheOldPath) {
  Write("old.md", "text");
  Register("old.md", "AAAAAAA-1");
  ASSERT_EQ(git_->CommitPendingDiffs()->files_touched, 1);
  fs::rename(lib_ + "/old.md", lib_ + "/new.md");
  // The ledger record moves from the old path to the new one before the file disappears, so
  // afterwards just the task's second path still names old.md.
  ASSERT_TRUE(store_->Ledger().ApplyRename("old.md", "new.md", "h", ".md", 4, "AAAAAAA-1", "Alice").has_value());
  fs::remove(lib_ + "/new.md");
  util::StopSignal stop;
  std::thread worker([&] { git_->StartCommitWorker(stop); });
  git_->EnqueueCommit(CommitTask{"new.md", "old.md", "renamed", "Alice", "alice@example.com"});
  // The worker runs on its own thread, so the test polls HEAD up to 200 times with 10 ms between,
  // about two seconds of waiting. It leaves early on success, and a timeout shows up in the checks
  // below.
  for (int i = 0; i < 200 && Show("HEAD:old.md") != "<missing>"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The stop is raised and the thread joined before any ASSERT can return from the test:
  // destroying a thread that is still joinable would end the whole process, and the worker uses
  // the local stop signal.
  stop.Raise();
  worker.join();
  EXPECT_EQ(Show("HEAD:old.md"), "<missing>");
  EXPECT_EQ(Show("HEAD:new.md"), "<missing>");
  EXPECT_NE(GitStatusOf("new.md"), "failed");
  auto alerts = store_->Alerts().GetUnresolvedAlerts();
  ASSERT_TRUE(alerts.has_value());
  for (const auto& a : *alerts) ADD_FAILURE() << a.GetString("error_detail");
}

TEST_F(BatchTest, AFileEmptiedAfterItsCommitIsCommittedEmptyAndOneEmptyFromTheStartStaysOut) {
  Write("a.md", "text the team removed");
  Register("a.md", "AAAAAAA-1");
  ASSERT_EQ(git_->CommitPendingDiffs()->files_touched, 1);
  // Blanks alone count as empty. HEAD already holds a.md, so leaving it out would keep the removed
  // text as the latest version; the blanks are committed byte for byte. blank.md has no earlier
  // version to replace and stays out.
  Write("a.md", "  \n");
  Register("a.md", "AAAAAAA-1");
  Write("blank.md", "\n");
  Register("blank.md", "AAAAAAA-1");
  ASSERT_TRUE(git_->CommitPendingDiffs().has_value());
  EXPECT_EQ(Show("HEAD:a.md"), "  \n");
  EXPECT_EQ(GitStatusOf("a.md"), "committed");
  EXPECT_EQ(Show("HEAD:blank.md"), "<missing>");
}

TEST_F(BatchTest, APathThatHeadDoesNotHoldIsCommittedAsAdded) {
  std::vector<CommitTask> hooked;
  // The hook receives the task of each commit, with the action as it was corrected against HEAD
  // and not as it was registered.
  git_->SetOnCommitHook([&](CommitTask t) { hooked.push_back(std::move(t)); });
  Write("new.md", "first");
  Register("new.md", "AAAAAAA-1");  // the watcher reports every change as "modified"
  ASSERT_EQ(git_->CommitPendingDiffs()->files_touched, 1);
  Write("new.md", "second");
  Register("new.md", "AAAAAAA-1");
  ASSERT_EQ(git_->CommitPendingDiffs()->files_touched, 1);
  EXPECT_THAT(Log(), ElementsAre("Alice <alice@example.com>|[norrik] modified: new.md",
                                 "Alice <alice@example.com>|[norrik] added: new.md"));
  ASSERT_EQ(hooked.size(), 2u);
  EXPECT_EQ(hooked[0].Action, "added") << "the sync task learns it too";
  EXPECT_EQ(hooked[1].Action, "modified");

  // A hand-off of a file no commit holds yet.
  WatcherChange("fresh.md", "alice's", "AAAAAAA-1");
  // The first change found no record and was merely registered. This one finds Alice's and commits
  // her version, and the hook is told of that commit too.
  WatcherChange("fresh.md", "bob's", "BBBBBBB-2");
  EXPECT_EQ(Log().front(), "Alice <alice@example.com>|[norrik] handoff added: fresh.md");
  EXPECT_EQ(hooked.back().Action, "added");
}

TEST_F(BatchTest, PendingDiffsCommitEachFileAloneAndDeletionsAsRemovals) {
  Write("a.md", "a");
  Write("gone.md", "soon gone");
  Register("a.md", "AAAAAAA-1");
  Register("gone.md", "AAAAAAA-1");
  ASSERT_TRUE(git_->CommitPendingDiffs().has_value());
  // Two files make two commits, even in a single run.
  ASSERT_EQ(Log().size(), 2u);

  fs::remove(lib_ + "/gone.md");
  Register("gone.md", "BBBBBBB-2", "deleted");
  Write("b.md", "b");
  Write("c.md", "c");
  Register("b.md", "BBBBBBB-2");
  Register("c.md", "AAAAAAA-1");
  // A folder under the document's name exists on disk but gives nothing to stage, so this is a
  // true failure and not a vanished file.
  fs::create_directories(lib_ + "/missing.md");  // there, yet no file to stage
  ASSERT_TRUE(store_->Ledger().RegisterFileChange("missing.md", "h", ".md", 1, "AAAAAAA-1", "Alice", "modified",
                                         std::nullopt).has_value());

  auto result = git_->CommitPendingDiffs();
  ASSERT_TRUE(result.has_value());
  // Three paths succeed: the deletion of gone.md and the additions of b.md and c.md. The folder
  // named missing.md is the one skipped, and its failure does not stop the others.
  EXPECT_EQ(result->files_touched, 3);
  EXPECT_EQ(result->skipped, 1);
  EXPECT_EQ(result->message, "差异提交完成：成功 3，失败 1");
  // The result carries the last commit of the run, shortened to seven characters.
  EXPECT_EQ(result->commit_hash, Head().substr(0, 7));
  EXPECT_THAT(Log(), ElementsAre("Bob <bob@example.com>|[norrik] deleted: gone.md",
                                 "Alice <alice@example.com>|[norrik] added: c.md",
                                 "Bob <bob@example.com>|[norrik] added: b.md",
                                 "Alice <alice@example.com>|[norrik] added: gone.md",
                                 "Alice <alice@example.com>|[norrik] added: a.md"));
  EXPECT_THAT(Touched(), ElementsAre("gone.md"));
  EXPECT_EQ(GitStatusOf("gone.md"), "committed");
  EXPECT_EQ(GitStatusOf("missing.md"), "failed");

  // The failed one is retried by the next run; nothing else is pending.
  auto again = git_->CommitPendingDiffs();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->files_touched, 0);
  EXPECT_EQ(again->skipped, 1);
  // The folder is empty, so a plain remove takes it away and a real file can have the name.
  // Registering it again lets the next run commit it, after which nothing is left to do.
  fs::remove(lib_ + "/missing.md");
  Write("missing.md", "here now");
  Register("missing.md", "AAAAAAA-1");
  EXPECT_EQ(git_->CommitPendingDiffs()->files_touched, 1);
  EXPECT_EQ(git_->CommitPendingDiffs()->message, "没有待提交的 Git 差异");
}

TEST_F(BatchTest, BaselineCommitsTheLibraryThenFindsItUnchanged) {
  Write("docs/a.md", "a");
  Write("docs/b.MD", "b");
  Write("docs/pic.png", "png");
  Write("docs/blank.md", "   ");
  Write("docs/x.tmp", "tmp");
  Write("private/p.md", "ignored");
  Write(".stfolder/marker.md", "hidden");
  fs::create_directories(root_ + "/outside");
  std::ofstream(root_ + "/outside/o.md") << "outside";
  fs::create_directory_symlink(root_ + "/outside", lib_ + "/linked");
  fs::create_symlink(root_ + "/outside/o.md", lib_ + "/link.md");

  // Two files are taken, docs/a.md and docs/b.MD. The five skipped are the picture, the blank
  // file, x.tmp by the regex, private/p.md by the ignore list and the hidden marker. The two links
  // are in neither count.
  auto first = git_->CommitFullBaseline("\\.(tmp|bak)$", "private/");
  ASSERT_TRUE(first.has_value()) << first.error().text();
  EXPECT_EQ(first->files_touched, 2);
  EXPECT_EQ(first->skipped, 5);
  EXPECT_EQ(first->message, "全量提交成功，2 个文件纳入版本库");
  EXPECT_EQ(first->commit_hash, Head().substr(0, 7));
  EXPECT_THAT(Log(), ElementsAre(std::string(kFallbackAuthorName) + " <" + std::string(kFallbackAuthorEmail) +
                                 ">|[norrik] baseline: full library snapshot"));
  EXPECT_THAT(Touched(), UnorderedElementsAre("docs/a.md", "docs/b.MD"));
  EXPECT_TRUE(Git(lib_, {"fsck", "--strict", "--no-dangling"}).has_value()) << "objects are sound";
  EXPECT_TRUE(Git(lib_, {"diff", "--quiet", "--", "docs"}).has_value()) << "index matches the files";
  auto rec = Record("docs/a.md");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->GetString("git_status"), "committed");
  EXPECT_EQ(rec->GetString("git_commit_id"), Head());
  EXPECT_EQ(rec->GetString("file_type"), "md");
  EXPECT_EQ(rec->GetInt("file_size"), 1);
  EXPECT_EQ(rec->GetString("owui_status"), "pending");

  // Nothing new: no commit, and the ledger is only brought in line with HEAD.
  ASSERT_TRUE(store_->Ledger().DeleteSyncMapRecord("docs/b.MD").has_value());
  auto second = git_->CommitFullBaseline("\\.(tmp|bak)$", "private/");
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->commit_hash, "");
  EXPECT_EQ(second->files_touched, 1);
  EXPECT_EQ(second->message, "工作区已与 HEAD 一致，共扫描 2 个文件");
  EXPECT_EQ(GitStatusOf("docs/b.MD"), "committed");
  EXPECT_EQ(Log().size(), 1u);
}

TEST_F(BatchTest, BaselineTreeIsTheTreeGitMakesOfTheSameFiles) {
  // The git command line adds the same files to a copy; both trees must be
  // the same object. Beside ordinary files: sizes at the pack entry
  // header's steps, a file stored loose (too large to pack), two files of
  // one content, one that a line-ending attribute converts, and more files
  // than one pack takes.
  const std::string copy = root_ + "/copy";
  // A pack entry's first header byte holds four bits of the size and the following ones seven
  // each. 15 is thus the largest size in one byte, 16 needs a second, and 2048 goes past the 11
  // bits of two bytes and needs a third.
  std::map<std::string, std::string> files = {
      {"docs/tiny.md", "x"},
      {"sizes/s15.md", std::string(15, 'a')},
      {"sizes/s16.md", std::string(16, 'b')},
      {"sizes/s2048.md", std::string(2048, 'c')},
      {"big/large.md", std::string(300 * 1024, 'd')},
      {"dup/a.md", "same content\n"},
      {"dup/b.md", "same content\n"},
      {"crlf/win.md", "line one\r\nline two\r\n"},
  };
  for (int i = 0; i < 8300; ++i) files[fmt::format("many/{:04}.md", i)] = fmt::format("doc {}\n", i);
  // With this rule the blob of win.md has LF endings while the file on disk keeps CRLF, so the two
  // differ in content and in hash.
  const std::string attributes = "crlf/*.md text eol=lf\n";
  fs::create_directories(copy);
  ASSERT_TRUE(Git(copy, {"init", "-q"}).has_value());
  // The rule goes into each repository's info folder, outside the tracked files. Both sides
  // convert alike, and no attributes file enters either tree.
  for (const std::string& repo : {lib_, copy}) {
    fs::create_directories(repo + "/.git/info");
    std::ofstream(repo + "/.git/info/attributes") << attributes;
  }
  auto write_both = [&](const std::string& rel, const std::string& content) {
    Write(rel, content);
    fs::path p = fs::path(copy) / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
  };
  for (const auto& [rel, content] : files) write_both(rel, content);
  // It is written to the library alone, because "git add -A" would take it into the copy and the
  // trees would differ for a reason the test does not mean.
  Write("blank.md", " \n");  // empty: left out of both

  auto cli_tree = [&] {
    EXPECT_TRUE(Git(copy, {"add", "-A"}).has_value());
    // The fallback here is "none" and the one below is "ours". They differ on purpose: if both
    // commands failed, equal fallbacks would pass as equal trees.
    return util::TrimSpaceCopy(Git(copy, {"write-tree"}).value_or("none"));
  };
  auto our_tree = [&] { return util::TrimSpaceCopy(Git(lib_, {"rev-parse", "HEAD^{tree}"}).value_or("ours")); };

  auto first = git_->CommitFullBaseline("", "");
  ASSERT_TRUE(first.has_value()) << first.error().text();
  EXPECT_EQ(first->files_touched, static_cast<int>(files.size()));
  EXPECT_EQ(our_tree(), cli_tree());

  // Again with new content beside content the repository holds already.
  write_both("dup/c.md", "same content\n");
  // The second round mixes three kinds of change: a new path for a blob that is already stored, a
  // changed file in the large folder, and a file in a folder that did not exist.
  write_both("many/0001.md", "doc 1, edited\n");
  write_both("new/one.md", "a new document\n");
  auto second = git_->CommitFullBaseline("", "");
  ASSERT_TRUE(second.has_value()) << second.error().text();
  EXPECT_EQ(Log().size(), 2u);
  EXPECT_EQ(our_tree(), cli_tree());

  EXPECT_TRUE(Git(lib_, {"fsck", "--strict", "--no-dangling"}).has_value()) << "objects are sound";
  EXPECT_TRUE(Git(lib_, {"diff", "--quiet"}).has_value()) << "the index matches the files";
  // The two diffs cover different gaps: the one above compares the files with the index, this one
  // the index with HEAD. Were the index left behind the commit, the next ordinary commit could
  // undo part of the baseline.
  EXPECT_TRUE(Git(lib_, {"diff", "--cached", "--quiet", "HEAD"}).has_value()) << "the index matches HEAD";
  auto rec = Record("crlf/win.md");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->GetString("file_hash"), filefilter::FileSHA256(lib_ + "/crlf/win.md").value())
      << "the ledger holds the hash of the file, not of the converted blob";
  EXPECT_EQ(rec->GetString("git_status"), "committed");
}

TEST_F(BatchTest, BaselineThatMatchesHeadStillReconcilesTheLedgerWithIt) {
  constexpr int kFiles = 600;
  auto name = [](int i) { return fmt::format("many/{:04}.md", i); };
  for (int i = 0; i < kFiles; ++i) Write(name(i), fmt::format("doc {}", i));
  ASSERT_EQ(git_->CommitFullBaseline("", "")->files_touched, kFiles);
  const std::string head = Head();

  // A crash between the commit and its ledger writes: records missing or
  // still holding an older registration.
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(store_->Ledger().DeleteSyncMapRecord(name(i)).has_value());
  for (int i = 300; i < 310; ++i) {
    ASSERT_TRUE(store_->Ledger().RegisterFileChange(name(i), "stale", "md", 1, "", "", "modified", std::nullopt));
  }
  // The last file is among those 290; its time of update shows later whether its record was
  // written again without need.
  const std::string untouched = Record(name(kFiles - 1))->GetString("updated");

  auto second = git_->CommitFullBaseline("", "");
  ASSERT_TRUE(second.has_value()) << second.error().text();
  EXPECT_EQ(second->commit_hash, "");
  EXPECT_EQ(second->message, fmt::format("工作区已与 HEAD 一致，共扫描 {} 个文件", kFiles));
  // The message counts the 600 files scanned, while files_touched counts the 310 records that were
  // put right.
  EXPECT_EQ(second->files_touched, 310);
  EXPECT_EQ(Head(), head) << "no commit";
  for (int i = 0; i < kFiles; ++i) {
    auto rec = Record(name(i));
    ASSERT_TRUE(rec) << name(i);
    const std::string disk = filefilter::FileSHA256(lib_ + "/" + name(i)).value();
    ASSERT_EQ(rec->GetString("git_status"), "committed") << name(i);
    ASSERT_EQ(rec->GetString("file_hash"), disk) << name(i);
    ASSERT_EQ(rec->GetString("git_hash"), disk) << name(i);
  }
  EXPECT_EQ(Record(name(kFiles - 1))->GetString("updated"), untouched) << "records in line are not rewritten";
  // With the ledger repaired, another run finds nothing to write.
  EXPECT_EQ(git_->CommitFullBaseline("", "")->files_touched, 0);
}

TEST_F(BatchTest, BaselineReportsProgressEveryFiveHundredFiles) {
  // 1001 files give two full steps of 500 and a rest of one, so both the regular lines and the
  // closing line appear.
  for (int i = 0; i < 1001; ++i) Write(fmt::format("many/{:04}.md", i), fmt::format("doc {}", i));
  lorvane::testing::StartCapturingLog();
  auto result = git_->CommitFullBaseline("", "");
  const std::string out = lorvane::testing::CapturedLog();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->files_touched, 1001);
  EXPECT_THAT(out, HasSubstr("[gitman] 全量提交扫描完成: 1001 个文件（跳过 0）"));
  EXPECT_THAT(out, HasSubstr("[gitman] 全量账本回写进度: 500/1001"));
  EXPECT_THAT(out, HasSubstr("[gitman] 全量账本回写进度: 1000/1001"));
  EXPECT_THAT(out, HasSubstr("[gitman] 全量账本回写进度: 1001/1001"));
  // A line at 501 would mean that progress is reported off the step or for each file.
  EXPECT_EQ(out.find("进度: 501/"), std::string::npos);
}

TEST_F(BatchTest, EmptyLibraryBaselineMakesNoCommit) {
  // An empty library is an ordinary result with a message, not an error, and makes no empty
  // commit.
  auto result = git_->CommitFullBaseline("", "");
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->message, "文件库为空，无需提交");
  EXPECT_TRUE(Log().empty());
}

TEST_F(BatchTest, PruneNonMarkdownLeavesFilesOnDisk) {
  Write("a.md", "a");
  Write("img/logo.png", "png");
  Write("doc.pdf", "pdf");
  // The pdf is left out of the index on purpose: pruning looks at what Git tracks, not at what
  // lies in the folder.
  ASSERT_TRUE(Git(lib_, {"add", "a.md", "img/logo.png"}).has_value());
  // The author is given on the command line, so the seed commit does not depend on a Git identity
  // being set up on the machine.
  ASSERT_TRUE(Git(lib_, {"-c", "user.name=t", "-c", "user.email=t@t", "commit", "-qm", "seed"}).has_value());

  auto result = git_->PruneNonMDFromRepo();
  ASSERT_TRUE(result.has_value()) << result.error().text();
  EXPECT_EQ(result->removed, 1) << "the untracked pdf is not counted";
  EXPECT_EQ(result->message, "已从 Git 移除 1 个非 .md 文件");
  EXPECT_EQ(result->commit_hash, Head().substr(0, 7));
  EXPECT_EQ(Log().front(), std::string(kFallbackAuthorName) + " <" + std::string(kFallbackAuthorEmail) +
                               ">|[norrik] prune: remove non-.md assets");
  auto tree = Git(lib_, {"ls-tree", "-r", "--name-only", "HEAD"});
  EXPECT_EQ(tree.value_or(""), "a.md\n");
  EXPECT_TRUE(fs::exists(lib_ + "/img/logo.png"));
  EXPECT_TRUE(fs::exists(lib_ + "/doc.pdf"));

  // Nothing unwanted is tracked any more, so the second run makes no commit and returns no hash.
  auto none = git_->PruneNonMDFromRepo();
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->removed, 0);
  EXPECT_EQ(none->message, "Git 仓库中无非 .md 跟踪文件");
  EXPECT_EQ(none->commit_hash, "");
}

TEST_F(BatchTest, PruneAndBaselineCommitOnlyTheirOwnPaths) {
  Write("a.md", "a");
  Write("img/logo.png", "png");
  Write("private/p.md", "p");
  ASSERT_TRUE(Git(lib_, {"add", "."}).has_value());
  ASSERT_TRUE(Git(lib_, {"-c", "user.name=t", "-c", "user.email=t@t", "commit", "-qm", "seed"}).has_value());
  // A member's edits, staged and waiting for their own commits.
  Write("a.md", "alice's edit");
  Register("a.md", "AAAAAAA-1");
  Write("private/p.md", "bob's edit");
  Register("private/p.md", "BBBBBBB-2");
  // Both edits are in the index before the prune. A commit of the whole index would sweep them in
  // under the wrong author and message.
  ASSERT_THAT(Staged(), UnorderedElementsAre("a.md", "private/p.md"));

  ASSERT_EQ(git_->PruneNonMDFromRepo()->removed, 1);
  EXPECT_THAT(Touched(), ElementsAre("img/logo.png"));
  EXPECT_THAT(Staged(), UnorderedElementsAre("a.md", "private/p.md"));

  Write("b.md", "new");
  // a.md belongs to the library and goes into the baseline with its staged edit. private/p.md is
  // ignored here, so the baseline leaves Bob's edit waiting in the index.
  auto baseline = git_->CommitFullBaseline("", "private/");
  ASSERT_TRUE(baseline.has_value()) << baseline.error().text();
  EXPECT_THAT(Touched(), UnorderedElementsAre("a.md", "b.md")) << "the baseline's own files only";
  EXPECT_THAT(Staged(), ElementsAre("private/p.md"));

  // The image left the repository with the first prune and nothing.md was never in it, so neither
  // pattern finds a tracked file.
  EXPECT_EQ(git_->PruneIgnoredFromRepo("img/\nnothing.md").value(), 0);
  Write("drafts/d.md", "d");
  ASSERT_TRUE(Git(lib_, {"add", "drafts/d.md"}).has_value());
  // Naming the path after "--" limits this commit to the draft; otherwise Bob's staged edit would
  // go in with it and spoil the checks below.
  ASSERT_TRUE(Git(lib_, {"-c", "user.name=t", "-c", "user.email=t@t", "commit", "-qm", "d", "--", "drafts/d.md"})
                  .has_value());
  EXPECT_EQ(git_->PruneIgnoredFromRepo("drafts/").value(), 1);
  EXPECT_THAT(Touched(), ElementsAre("drafts/d.md"));
  EXPECT_THAT(Staged(), ElementsAre("private/p.md"));
  // Through a prune, a baseline and a second prune, HEAD still holds the seed text of Bob's file.
  EXPECT_EQ(Show("HEAD:private/p.md"), "p");
}

TEST_F(BatchTest, PruneIgnoredRemovesMatchingIndexEntries) {
  Write("a.md", "a");
  Write("private/p.md", "p");
  Write("drafts/draft.md", "d");
  ASSERT_TRUE(Git(lib_, {"add", "."}).has_value());
  ASSERT_TRUE(Git(lib_, {"-c", "user.name=t", "-c", "user.email=t@t", "commit", "-qm", "seed"}).has_value());

  // An empty list matches nothing; it must not be read as a pattern that fits every path.
  EXPECT_EQ(git_->PruneIgnoredFromRepo("").value(), 0);
  // "private/" takes the folder's content, and "draft.md" without a slash matches the name inside
  // drafts/ as well, which makes two entries.
  auto removed = git_->PruneIgnoredFromRepo("private/\ndraft.md\n");
  ASSERT_TRUE(removed.has_value());
  EXPECT_EQ(*removed, 2);
  EXPECT_THAT(Log().front(), HasSubstr("[norrik] prune ignored files: 2"));
  EXPECT_TRUE(fs::exists(lib_ + "/private/p.md"));
  // The file is still on disk but no longer in the index, so repeating the prune removes nothing.
  EXPECT_EQ(git_->PruneIgnoredFromRepo("private/").value(), 0);
}

}  // namespace
}  // namespace lorvane::gitman::testing
