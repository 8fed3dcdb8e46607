/*
 * Exercises the worker's library scan against real files in a temporary folder and checks both the
 * returned counters and the resulting ledger rows. The tests share one pattern: set filters, write
 * files or register ledger rows, alter the disk, scan, then read rows back by relative path. Order
 * matters, because a row becomes an orphan only when it is registered first and its file is
 * removed, blanked or ignored before the scan. Failures are provoked through bad roots, permission
 * bits and a thread that deletes files while the scan runs.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <thread>

#include "filefilter/filecheck.h"
#include "worker/worker_fixture.h"

namespace lorvane::worker {
namespace {

namespace fs = std::filesystem;
using testing::WorkerTest;

class LibraryScanTest : public WorkerTest {
 protected:
  // A failed scan is recorded as a non-fatal failure and yields a default result, so the caller's
  // later expectations still run.
  LibraryScanResult Scan() {
    auto r = worker->RunLibraryScan(docs.Path());
    EXPECT_TRUE(r) << (r ? "" : r.error().text());
    return r ? *r : LibraryScanResult{};
  }
  // Joins the statuses in the order git, Open WebUI, LightRAG, so "committed/deleted/deleted"
  // means that both consumers have dropped the document.
  std::string States(const std::string& rel) {
    return Field(rel, "git_status") + "/" + Field(rel, "owui_status") + "/" + Field(rel, "lr_status");
  }
};

TEST_F(LibraryScanTest, CountsEachKindOfFileAndRegistersOnlyMarkdown) {
  Set("file_filter_regex", "^skip-");
  Set("file_ignore_list", "private/");
  docs.Write("a.md", "# a\n");
  docs.Write("notes/b.md", "# b\n");
  docs.Write("notes/pic.png", "PNG-bytes");
  docs.Write("empty.md", " \n\t\n");
  docs.Write("skip-me.md", "# filtered\n");
  docs.Write("private/secret.md", "# ignored\n");
  docs.Write(".git/HEAD", "ref: refs/heads/main\n");
  docs.Write(".git/objects/x.md", "# inside .git\n");
  lorvane::testing::TempDir outside{"lv-scan-outside"};
  outside.Write("target.md", "# outside the library\n");
  // Links must not lead the scan out of the library: neither the linked file nor the one behind
  // the linked directory may be counted or registered.
  fs::create_symlink(outside.Path("target.md"), docs.Path("link.md"));
  fs::create_directory_symlink(outside.Path(), docs.Path("linked-dir"));

  LibraryScanResult r = Scan();
  EXPECT_EQ(r.scanned, 4);  // a.md, notes/b.md, notes/pic.png, empty.md
  EXPECT_EQ(r.md_files, 3);
  EXPECT_EQ(r.other_files, 1);
  EXPECT_EQ(r.empty_skipped, 1);
  // These two are skip-me.md, matched by the regex, and private/secret.md, matched by the ignore
  // list. The .git content and the links show up in no counter.
  EXPECT_EQ(r.filter_skipped, 2);
  EXPECT_EQ(r.ledger_created, 2);
  EXPECT_EQ(r.hash_changed, 2);
  EXPECT_EQ(r.ledger_updated + r.unchanged + r.ledger_orphan + r.hash_errors, 0);
  // "# a\n" and "# b\n" have 4 bytes each and "PNG-bytes" has 9, giving 17. The 4 whitespace bytes
  // of empty.md are left out although the file counts as scanned.
  EXPECT_EQ(r.total_bytes, 4 + 4 + 9);
  EXPECT_TRUE(r.errors.empty());
  EXPECT_EQ(r.message, "扫描完成：共 4 个文件（.md 3，其它 1），账本新增 2、更新 0，哈希变化 2，未变 0，账本孤儿 0（已排队清理 0）");
  EXPECT_EQ(States("a.md"), "pending/pending/pending");
  EXPECT_EQ(Field("notes/b.md", "file_type"), ".md");
  EXPECT_EQ(Field("notes/b.md", "file_hash"), *filefilter::FileSHA256(docs.Path("notes/b.md")));
  EXPECT_EQ(Field("notes/b.md", "file_size"), "4");
  for (const char* absent : {"notes/pic.png", "empty.md", "skip-me.md", "private/secret.md", "link.md",
                             "linked-dir/target.md", ".git/objects/x.md"}) {
    EXPECT_EQ(Field(absent, "git_status"), "<none>") << absent;
  }
  // The first 60 characters end exactly after the fourth member, so this pins the key order as
  // well as the values.
  EXPECT_EQ(r.ToJson().dump().substr(0, 60), R"({"scanned":4,"md_files":3,"other_files":1,"empty_skipped":1,)");
  EXPECT_FALSE(r.ToJson().contains("errors"));

  // Again without changes, then with one file changed.
  LibraryScanResult again = Scan();
  EXPECT_EQ(again.ledger_created, 0);
  // A row that already exists counts as updated even when its hash is the same, so updated and
  // unchanged overlap here.
  EXPECT_EQ(again.ledger_updated, 2);
  EXPECT_EQ(again.unchanged, 2);
  EXPECT_EQ(again.hash_changed, 0);
  docs.Write("a.md", "# a, edited\n");
  LibraryScanResult changed = Scan();
  EXPECT_EQ(changed.hash_changed, 1);
  EXPECT_EQ(changed.unchanged, 1);
  EXPECT_EQ(Field("a.md", "file_hash"), *filefilter::FileSHA256(docs.Path("a.md")));
}

TEST_F(LibraryScanTest, OrphansAreHandedOnByKind) {
  Set("file_ignore_list", "drafts/");
  docs.Write("kept.md", "# kept\n");
  AddDoc("gone.md", "# gone\n");
  std::string empty_hash = AddDoc("blank.md", "# soon blank\n");
  // Whitespace alone counts as empty, so the scan skips this file and its row has no match,
  // although the file is still on disk.
  docs.Write("blank.md", "   \n");
  AddDoc("drafts/x.md", "# draft\n");
  std::string draft_id = owui.SeedFile("drafts__x.md", "# draft\n", true);
  ASSERT_FALSE(draft_id.empty());
  AddDoc("old.md", "# old\n");
  // A deletion that already reached every consumer: the tombstone stays as it is.
  ASSERT_TRUE(st->Ledger().MarkGitCommitted("old.md", "c1", "", "deleted", std::nullopt));
  ASSERT_TRUE(st->Ledger().UpdateSyncMapStatus("old.md", "owui", "deleted", "", 0, 0));
  ASSERT_TRUE(st->Ledger().UpdateSyncMapStatus("old.md", "lightrag", "deleted", "", 0, 0));
  // A row with no file behind it and an extension other than .md: the scan drops it outright
  // instead of queueing a deletion.
  ASSERT_TRUE(st->Ledger().RegisterFileChange("other.txt", "h", ".txt", 1, "", "", "added", std::nullopt));
  // A deletion lost to a failed commit: Open WebUI already dropped it.
  AddDoc("lost.md", "# lost\n");
  ASSERT_TRUE(st->Ledger().UpdateSyncMapStatus("lost.md", "owui", "deleted", "", 0, 0));
  ASSERT_TRUE(st->Ledger().MarkGitFailed("lost.md", ""));
  fs::remove(docs.Path("lost.md"));
  fs::remove(docs.Path("gone.md"));
  fs::remove_all(docs.Path("drafts"));
  fs::remove(docs.Path("old.md"));

  LibraryScanResult r = Scan();
  EXPECT_EQ(r.ledger_orphan, 6);  // gone, blank, drafts/x, old, other.txt, lost
  EXPECT_EQ(r.orphans_processed, 6);
  // The streamed text is evaluated only if the expectation fails, so front() is not called on an
  // empty list.
  EXPECT_TRUE(r.errors.empty()) << r.errors.front();
  EXPECT_EQ(States("gone.md"), "pending_delete/pending/pending");
  EXPECT_EQ(States("blank.md"), "pending/pending/pending");  // file still there: left alone
  EXPECT_EQ(Field("blank.md", "file_hash"), empty_hash);
  // An ignored path loses its row at once, and the loop over the store names below checks that its
  // uploaded copy went too.
  EXPECT_EQ(Field("drafts/x.md", "git_status"), "<none>");
  EXPECT_EQ(States("old.md"), "committed/deleted/deleted");
  // The earlier "deleted" for Open WebUI is reset to pending, so the deletion runs again for every
  // consumer.
  EXPECT_EQ(States("lost.md"), "pending_delete/pending/pending");
  EXPECT_EQ(Field("other.txt", "git_status"), "<none>");
  for (const std::string& name : owui.StoreNames()) EXPECT_NE(name, "drafts__x.md");
  // The deletion of gone.md waits in the debounce stage for Open WebUI.
  EXPECT_EQ(worker->QueueSnapshot("owui").size(), 2u);  // and that of lost.md
}

TEST_F(LibraryScanTest, UnusableRootFailsBeforeTheLedgerIsTouched) {
  AddDoc("a.md", "# a\n");
  docs.Write("plain-file", "x");
  struct Case {
    std::string root;
    std::string message_start;
  } cases[] = {
      {"", "文件库路径未配置"},
      {"  ", "文件库路径未配置"},
      {docs.Path("missing"), "文件库不可访问: "},
      {docs.Path("plain-file"), "文件库不可访问: "},
  };
  for (const Case& c : cases) {
    auto r = worker->RunLibraryScan(c.root);
    ASSERT_FALSE(r) << c.root;
    EXPECT_TRUE(r.error().text().starts_with(c.message_start)) << r.error().text();
  }
  // Root passes permission checks, so mode 0 would not make the folder unreadable for it.
  if (geteuid() != 0) {
    lorvane::testing::TempDir locked{"lv-scan-locked"};
    locked.Write("x.md", "# x\n");
    ASSERT_EQ(chmod(locked.Path().c_str(), 0), 0);
    auto r = worker->RunLibraryScan(locked.Path());
    // The mode is restored before the assertion, since a failing ASSERT returns at once and would
    // leave the folder locked for its clean-up.
    chmod(locked.Path().c_str(), 0700);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text().starts_with("文件库不可访问: open ")) << r.error().text();
  }
  // Still pending, not pending_delete: an unusable root must not be taken for an empty library
  // whose rows are all orphans.
  EXPECT_EQ(States("a.md"), "pending/pending/pending");
  // The path passed below is valid, so the error can only come from the missing store.
  Worker without_store(nullptr, nullptr);
  auto none = without_store.RunLibraryScan(docs.Path());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "账本未就绪");
}

TEST_F(LibraryScanTest, UnreadableFileAndFolderAreErrorsNotDeletions) {
  if (geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  AddDoc("locked.md", "# locked\n");
  AddDoc("closed/inner.md", "# inner\n");
  docs.Write("ok.md", "# ok\n");
  ASSERT_EQ(chmod(docs.Path("locked.md").c_str(), 0), 0);
  ASSERT_EQ(chmod(docs.Path("closed").c_str(), 0), 0);
  LibraryScanResult r = Scan();
  chmod(docs.Path("closed").c_str(), 0700);
  // Only locked.md counts as a hash error. The folder that could not be opened adds an entry to
  // the error list but not to this counter, hence 1 against 2.
  EXPECT_EQ(r.hash_errors, 1);
  ASSERT_EQ(r.errors.size(), 2u);
  EXPECT_TRUE(r.errors[0].starts_with("open " + docs.Path("closed"))) << r.errors[0];
  EXPECT_TRUE(r.errors[1].starts_with("locked.md: open ")) << r.errors[1];
  // closed/inner.md is not counted, because a folder that could not be listed says nothing about
  // whether its files exist.
  EXPECT_EQ(r.ledger_orphan, 1);  // locked.md, whose file is still there
  EXPECT_EQ(States("locked.md"), "pending/pending/pending");
  EXPECT_EQ(States("closed/inner.md"), "pending/pending/pending");
}

TEST_F(LibraryScanTest, FilesVanishingDuringTheScanConverge) {
  constexpr int kFiles = 1500;
  for (int i = 0; i < kFiles; ++i) docs.Write(fmt::format("d{:02d}/f{:04d}.md", i % 30, i), fmt::format("# {}\n", i));
  std::atomic<bool> done{false};
  // Written only by the remover thread and read only after join(), so it needs no lock.
  std::set<std::string> removed;
  std::thread remover([&] {
    // Goes down from 1499 in steps of 7, at most 215 files, while the pauses spread the removals
    // over the running scan.
    for (int i = kFiles - 1; i >= 0 && !done; i -= 7) {
      std::string rel = fmt::format("d{:02d}/f{:04d}.md", i % 30, i);
      fs::remove(docs.Path(rel));
      removed.insert(rel);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  auto first = worker->RunLibraryScan(docs.Path());
  done = true;
  // Joining comes before the ASSERT: an early return with the thread still joinable would end the
  // whole process through std::terminate.
  remover.join();
  ASSERT_TRUE(first) << first.error().text();
  // Each failure is a file that was removed, named with a clear reason.
  EXPECT_EQ(first->hash_errors, static_cast<int>(first->errors.size()));
  for (const std::string& e : first->errors) {
    std::string rel = e.substr(0, e.find(':'));
    EXPECT_TRUE(removed.count(rel)) << e;
    EXPECT_NE(e.find("No such file"), std::string::npos) << e;
  }

  // The disk is now still, so this scan must settle whatever the race left: no errors, and no new
  // rows because the first scan registered every surviving file.
  LibraryScanResult second = Scan();
  EXPECT_EQ(second.hash_errors, 0);
  EXPECT_EQ(second.ledger_created, 0);
  EXPECT_EQ(second.md_files, kFiles - static_cast<int>(removed.size()));
  for (int i = 0; i < kFiles; ++i) {
    std::string rel = fmt::format("d{:02d}/f{:04d}.md", i % 30, i);
    std::string git = Field(rel, "git_status");
    if (removed.count(rel)) {
      // A file removed before it was registered has no row, while one removed after that is an
      // orphan waiting for deletion. The timing decides which, so both are accepted.
      EXPECT_TRUE(git == "<none>" || git == "pending_delete") << rel << " " << git;
    } else {
      EXPECT_EQ(git, "pending") << rel;
      EXPECT_EQ(Field(rel, "file_hash"), *filefilter::FileSHA256(docs.Path(rel))) << rel;
    }
  }
}

}  // namespace
}  // namespace lorvane::worker
