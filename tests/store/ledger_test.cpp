/*
 * Checks how a path's ledger record moves through registration, commit, deletion, rename, library
 * scan and the two engines, OWUI and LightRAG. The first part runs the hash helpers and predicates
 * on records in memory, without a database. The rest uses LedgerTest on a real store: a test
 * brings a record into a state with Register, which goes through the ledger, or with Put, which
 * writes fields past it, then calls one operation and reads the result with Get or States. States
 * gives the git, OWUI and LR status in that order, so "committed/pending/synced" means that only
 * OWUI is still waiting. Some tests run threads against the store to check that concurrent writes
 * don't undo each other.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "store/ledger.h"
#include "store/ledger_entry.h"
#include "store_fixture.h"

namespace lorvane::store {
namespace {

using recordbase::Collection;
using recordbase::Field;
using recordbase::FieldType;
using std::chrono::hours;
using testing::OpenStore;
using testing::TempDir;

// ---- Predicates (no database) ----

std::shared_ptr<const Collection> PredicateCollection() {
  // Built on the first call and shared afterwards. It holds the hash and status fields that the
  // predicates are tested on, and also backs the empty records that Get and Register return after
  // a failure.
  static const auto c = [] {
    auto col = std::make_shared<Collection>();
    col->name = "file_sync_map";
    for (const char* f : {"file_hash", "sync_hash", "git_hash", "owui_hash", "lr_hash",
                          "git_status", "owui_status", "lr_status"}) {
      col->fields.push_back(Field{f, FieldType::kText, false, {}, false, false});
    }
    return col;
  }();
  return c;
}

// Fields that aren't named stay empty, which the predicates must treat as unknown and not as a
// match.
Record Rec(const std::map<std::string, std::string>& fields) {
  Record r(PredicateCollection());
  for (const auto& [k, v] : fields) r.Set(k, v);
  return r;
}

TEST(LedgerHashes, SyncHashFieldAndEquality) {
  // sync_hash wins, and file_hash stands in only if sync_hash is blank after trimming: " a "
  // beside "b" gives "a", while two spaces beside " b\n" give "b".
  EXPECT_EQ(SyncHashField(Rec({{"sync_hash", " a "}, {"file_hash", "b"}})), "a");
  EXPECT_EQ(SyncHashField(Rec({{"sync_hash", "  "}, {"file_hash", " b\n"}})), "b");
  EXPECT_EQ(SyncHashField(Rec({})), "");
  EXPECT_EQ(SyncHashField(nullptr), "");

  // Surrounding blanks are ignored, case is not. Two empty hashes are unequal on purpose: if they
  // matched, a record with no known hash would look up to date.
  EXPECT_TRUE(hashesEqual(" a", "a\t"));
  EXPECT_FALSE(hashesEqual("a", "b"));
  EXPECT_FALSE(hashesEqual("", ""));
  EXPECT_FALSE(hashesEqual(" ", ""));
  EXPECT_FALSE(hashesEqual("A", "a"));
}

// fields is the record's content. deleted, git, owui and lr are the expected answers of
// IsSyncMapLedgerDeleted, NeedsGitSync, NeedsOWUISync and NeedsLRSync.
struct PredicateCase {
  const char* name;
  std::map<std::string, std::string> fields;
  bool deleted, git, owui, lr;
};

TEST(LedgerPredicates, DecideWhatEachConsumerStillNeeds) {
  // Three rules explain most rows. A synced or committed status counts as done only if that
  // consumer's hash equals the sync hash. LR pending or failed waits until git is committed,
  // whereas OWUI does not wait and LR updating counts at once. A git status of pending_delete
  // makes all three consumers needed, even if the engines are already deleted.
  const PredicateCase cases[] = {
      {"fresh registration",
       {{"git_status", "pending"}, {"owui_status", "pending"}, {"lr_status", "pending"}},
       false, true, true, false},
      {"all done",
       {{"sync_hash", "h"}, {"git_status", "committed"}, {"git_hash", "h"},
        {"owui_status", "synced"}, {"owui_hash", "h"}, {"lr_status", "synced"}, {"lr_hash", "h"}},
       false, false, false, false},
      {"done by file_hash fallback, trimmed",
       {{"file_hash", " h "}, {"git_status", "committed"}, {"git_hash", "h"},
        {"owui_status", "synced"}, {"owui_hash", "h"}, {"lr_status", "synced"}, {"lr_hash", "h"}},
       false, false, false, false},
      {"content moved on from every consumer",
       {{"sync_hash", "new"}, {"git_status", "committed"}, {"git_hash", "old"},
        {"owui_status", "synced"}, {"owui_hash", "old"}, {"lr_status", "synced"}, {"lr_hash", "old"}},
       false, true, true, true},
      {"empty hashes never match",
       {{"git_status", "committed"}, {"owui_status", "synced"}, {"lr_status", "synced"}},
       false, true, true, true},
      {"git failed, lr failed waits for the commit",
       {{"git_status", "failed"}, {"owui_status", "synced"}, {"owui_hash", "h"}, {"sync_hash", "h"},
        {"lr_status", "failed"}},
       false, true, false, false},
      {"git pending, lr failed",
       {{"git_status", "pending"}, {"owui_status", "failed"}, {"lr_status", "failed"}},
       false, true, true, false},
      {"lr updating counts before git",
       {{"git_status", "pending"}, {"owui_status", "updating"}, {"lr_status", "updating"}},
       false, true, true, true},
      {"committed, engines empty status",
       {{"sync_hash", "h"}, {"git_status", "committed"}, {"git_hash", "h"}}, false, false, true, true},
      {"engines deleted",
       {{"git_status", "committed"}, {"owui_status", "deleted"}, {"lr_status", "deleted"}},
       true, true, false, false},
      {"pending_delete overrides deleted engines",
       {{"git_status", "pending_delete"}, {"owui_status", "deleted"}, {"lr_status", "deleted"}},
       true, true, true, true},
      {"only lr deleted",
       {{"sync_hash", "h"}, {"git_status", "committed"}, {"git_hash", "h"},
        {"owui_status", "synced"}, {"owui_hash", "h"}, {"lr_status", "deleted"}},
       true, false, false, false},
      {"unknown git status", {{"git_status", ""}, {"lr_status", "pending"}}, false, true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Record r = Rec(c.fields);
    EXPECT_EQ(IsSyncMapLedgerDeleted(r), c.deleted);
    EXPECT_EQ(NeedsGitSync(r), c.git);
    EXPECT_EQ(NeedsOWUISync(r), c.owui);
    EXPECT_EQ(NeedsLRSync(r), c.lr);
    // The predicates exist for raw records and for typed entries. Running each row through both
    // keeps the two sets of rules from drifting apart.
    const LedgerEntry e = LedgerEntry::FromRecord(r);
    EXPECT_EQ(IsSyncMapLedgerDeleted(e), c.deleted);
    EXPECT_EQ(NeedsGitSync(e), c.git);
    EXPECT_EQ(NeedsOWUISync(e), c.owui);
    EXPECT_EQ(NeedsLRSync(e), c.lr);
  }
  // With no record at all the path counts as not deleted and as needing each consumer, so a file
  // unknown to the ledger gets processed.
  EXPECT_FALSE(IsSyncMapLedgerDeleted(nullptr));
  EXPECT_TRUE(NeedsGitSync(nullptr));
  EXPECT_TRUE(NeedsOWUISync(nullptr));
  EXPECT_TRUE(NeedsLRSync(nullptr));
}

// ---- Operations on a real store ----

class LedgerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    st_ = OpenStore(dir_.str());
    ASSERT_TRUE(st_);
  }

  // On failure the test is marked failed but continues with an empty record, so later comparisons
  // fail by value instead of unwrapping an error.
  Record Get(std::string_view path) {
    auto r = st_->Ledger().GetSyncMapByPath(path);
    EXPECT_TRUE(r.has_value()) << path << ": " << (r ? "" : r.error().text());
    return r ? std::move(*r) : Record(PredicateCollection());
  }

  std::string States(std::string_view path) {
    Record r = Get(path);
    return r.GetString("git_status") + "/" + r.GetString("owui_status") + "/" +
           r.GetString("lr_status");
  }

  // Registers an .md file by alice without a modification time. Tests that look at the size or the
  // device pass their own in place of 10 and "DEV".
  LedgerChange Register(std::string_view path, std::string_view hash, std::string_view action,
                        int64_t size = 10, std::string_view device = "DEV") {
    auto res = st_->Ledger().RegisterFileChange(path, hash, ".md", size, device, "alice", action,
                                       std::nullopt);
    EXPECT_TRUE(res.has_value()) << (res ? "" : res.error().text());
    return res ? std::move(*res) : LedgerChange{Record(PredicateCollection()), false};
  }

  // Writes fields straight into the path's record (created when missing).
  void Put(std::string_view path, const std::map<std::string, std::string>& fields) {
    // Loads the stored record first, so fields that aren't named keep their values. An empty map
    // is still a save and moves updated forward, which the query test uses.
    auto r = st_->Ledger().GetSyncMapByPath(path);
    Record rec = r ? std::move(*r) : *st_->NewRecord("file_sync_map");
    rec.Set("rel_path", path);
    for (const auto& [k, v] : fields) rec.Set(k, v);
    auto saved = st_->App().Save(rec);
    // A fatal check in a helper only leaves the helper; the calling test goes on.
    ASSERT_TRUE(saved.has_value()) << saved.error().text();
  }

  TempDir dir_;
  std::unique_ptr<Store> st_;
};

TEST_F(LedgerTest, RegisterNewPathRecordsEverythingAndQueuesAllConsumers) {
  const auto mtime = util::ParseStoreTime("2025-03-01 08:05:09.123Z").value();
  // The path holds a blank and Chinese characters, and must be found again byte for byte by Get
  // below.
  auto res = st_->Ledger().RegisterFileChange("docs/新 文件.md", "h1", ".md", 42, "DEV-1", "alice",
                                     "added", mtime);
  ASSERT_TRUE(res.has_value()) << res.error().text();
  EXPECT_TRUE(res->changed);
  Record r = Get("docs/新 文件.md");
  EXPECT_EQ(r.GetString("file_hash"), "h1");
  EXPECT_EQ(r.GetString("sync_hash"), "h1");
  EXPECT_EQ(r.GetInt("file_size"), 42);
  EXPECT_EQ(r.GetString("file_type"), ".md");
  EXPECT_EQ(r.GetDateTime("file_mtime"), mtime);
  EXPECT_EQ(r.GetString("syncthing_device_id"), "DEV-1");
  EXPECT_EQ(r.GetString("last_commit_by"), "alice");
  EXPECT_TRUE(r.GetDateTime("git_at").has_value());
  EXPECT_EQ(States("docs/新 文件.md"), "pending/pending/pending");
}

TEST_F(LedgerTest, ChangeLifecycleThroughCommitAndSameContent) {
  Register("a.md", "h1", "added");
  ASSERT_TRUE(st_->Ledger().MarkGitCommitted("a.md", "c1", "alice", "added", std::nullopt));
  EXPECT_EQ(States("a.md"), "committed/pending/pending");
  // The commit copies the registered hash into git_hash. That copy is what later tells whether the
  // content has moved on.
  EXPECT_EQ(Get("a.md").GetString("git_hash"), "h1");

  // Same content again: metadata only, nothing re-queued.
  auto same = Register("a.md", "h1", "modified", /*size=*/99, "DEV-2");
  // Equal content updates the size (99) but keeps the device that brought it: "DEV" stays although
  // "DEV-2" reported it. The commit isn't reopened either.
  EXPECT_FALSE(same.changed);
  EXPECT_EQ(Get("a.md").GetInt("file_size"), 99);
  EXPECT_EQ(Get("a.md").GetString("syncthing_device_id"), "DEV");
  EXPECT_EQ(States("a.md"), "committed/pending/pending");

  auto changed = Register("a.md", "h2", "modified");
  EXPECT_TRUE(changed.changed);
  EXPECT_EQ(States("a.md"), "pending/pending/pending");
  // git_hash still names the last committed content, h1, while the record already carries h2. The
  // gap closes with the next commit.
  EXPECT_EQ(Get("a.md").GetString("git_hash"), "h1");
}

TEST_F(LedgerTest, DeletionTwiceSavesOnceAndDeletedContentComesBack) {
  Register("a.md", "h1", "added");
  ASSERT_TRUE(st_->Ledger().MarkGitCommitted("a.md", "c1", "", "added", std::nullopt));

  EXPECT_TRUE(Register("a.md", "", "deleted").changed);
  EXPECT_EQ(States("a.md"), "pending_delete/pending/pending");
  // Kept to show that the repeated deletion below doesn't save at all: a save would move updated,
  // and the device would become "OTHER".
  const std::string updated = Get("a.md").GetString("updated");

  auto again = Register("a.md", "", "deleted", 10, "OTHER");
  EXPECT_FALSE(again.changed);
  EXPECT_EQ(Get("a.md").GetString("syncthing_device_id"), "DEV");
  EXPECT_EQ(Get("a.md").GetString("updated"), updated);

  // The file returns with the content it had: registered as pending again.
  auto back = Register("a.md", "h1", "modified");
  // Although h1 is the hash git already holds, the return counts as a change. The record was
  // waiting for deletion, and leaving it so would remove a file that exists again.
  EXPECT_TRUE(back.changed);
  EXPECT_EQ(States("a.md"), "pending/pending/pending");

  // Also once the deletion is committed: git no longer holds that content.
  ASSERT_TRUE(st_->Ledger().MarkGitCommitted("a.md", "c2", "", "modified", std::nullopt));
  ASSERT_TRUE(Register("a.md", "", "deleted").changed);
  ASSERT_TRUE(st_->Ledger().MarkGitCommitted("a.md", "c3", "", "deleted", std::nullopt));
  // The committed deletion emptied git_hash, so h1 no longer matches and has to be committed a
  // second time.
  auto restored = Register("a.md", "h1", "added");
  EXPECT_TRUE(restored.changed);
  EXPECT_EQ(Get("a.md").GetString("git_status"), "pending");
}

TEST_F(LedgerTest, RenameOntoExistingPathKeepsItsSyncHashAndTombstonesOld) {
  Register("old.md", "h1", "added");
  ASSERT_TRUE(st_->Ledger().UpdateSyncMapStatusWithHash("old.md", "owui", "synced", "doc-o", "", 3, 5));
  Put("old.md", {{"lr_doc_id", "doc-l"}, {"owui_kb_name", "kb"}, {"lr_kb_name", "lrkb"}});
  // The target already has a record with its own hashes and a committed state, so the rename has
  // to merge into it instead of creating one.
  Put("new.md", {{"sync_hash", "stale"}, {"file_hash", "stale"}, {"git_status", "committed"}});

  auto res = st_->Ledger().ApplyRename("old.md", "new.md", "h1", ".md", 7, "DEV-9", "bob");
  ASSERT_TRUE(res.has_value()) << res.error().text();
  Record n = Get("new.md");
  EXPECT_EQ(n.GetString("file_hash"), "h1");
  // Only file_hash takes the new value h1; a sync_hash already present on the target is left
  // alone.
  EXPECT_EQ(n.GetString("sync_hash"), "stale");
  EXPECT_EQ(n.GetInt("file_size"), 7);
  // The document ids and knowledge base names come over from the old record, so from here on the
  // new path is the one that names those engine documents.
  EXPECT_EQ(n.GetString("owui_doc_id"), "doc-o");
  EXPECT_EQ(n.GetString("lr_doc_id"), "doc-l");
  EXPECT_EQ(n.GetString("owui_kb_name"), "kb");
  EXPECT_EQ(n.GetString("lr_kb_name"), "lrkb");
  EXPECT_EQ(n.GetString("last_commit_by"), "bob");
  EXPECT_EQ(States("new.md"), "pending/pending/pending");

  Record o = Get("old.md");
  EXPECT_EQ(o.GetString("file_hash"), "");
  EXPECT_EQ(o.GetInt("file_size"), 0);
  // Git still has to remove the old path, but both engines are finished with it: they are marked
  // deleted, not queued.
  EXPECT_EQ(States("old.md"), "pending_delete/deleted/deleted");
  // The engine documents moved with the content: the tombstone no longer
  // names them, so finishing the old path's deletion cannot remove them.
  EXPECT_EQ(o.GetString("owui_doc_id"), "");
  EXPECT_EQ(o.GetString("lr_doc_id"), "");
}

TEST_F(LedgerTest, RenameEdgeCases) {
  // Unknown old path: the new path is registered as added.
  auto res = st_->Ledger().ApplyRename("ghost.md", "b.md", "h2", ".md", 5, "", "");
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(States("b.md"), "pending/pending/pending");
  // The unknown old path gets no tombstone, as there is nothing to delete for it.
  EXPECT_FALSE(st_->Ledger().GetSyncMapByPath("ghost.md").has_value());

  // A rename onto its own path leaves the record alive.
  ASSERT_TRUE(st_->Ledger().ApplyRename("b.md", "b.md", "h2", ".md", 5, "", "").has_value());
  EXPECT_EQ(States("b.md"), "pending/pending/pending");

  // A failed save of the new path leaves the old one untouched.
  Register("c.md", "h3", "added");
  // An empty target path can't be saved. The old record must then stay live, or the content would
  // be marked for deletion with no record of where it went.
  auto bad = st_->Ledger().ApplyRename("c.md", "", "h3", ".md", 5, "", "");
  EXPECT_FALSE(bad.has_value());
  EXPECT_EQ(States("c.md"), "pending/pending/pending");
}

TEST_F(LedgerTest, TombstoneCreatesMissingAndIgnoresEmptyPath) {
  // An empty path is accepted and ignored: the call succeeds, and the listing below holds nothing
  // but gone.md.
  ASSERT_TRUE(st_->Ledger().TombstoneDeletedPath(""));
  ASSERT_TRUE(st_->Ledger().TombstoneDeletedPath("gone.md"));
  // A path without a record gets one, so git is still asked to remove the file. The engines have
  // nothing to do for it.
  EXPECT_EQ(States("gone.md"), "pending_delete/deleted/deleted");
  auto all = st_->Ledger().ListAllSyncMapRecords("", {}, 0);
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->size(), 1u);
}

TEST_F(LedgerTest, LibraryScanFlagsAndRequeue) {
  auto first = st_->Ledger().ApplyLibraryScan("s.md", "h1", ".md", 3, std::nullopt);
  ASSERT_TRUE(first.has_value());
  // A first scan sets both flags, a repeated one neither, and new content for a known path sets
  // changed alone.
  EXPECT_TRUE(first->is_new && first->changed);
  EXPECT_EQ(States("s.md"), "pending/pending/pending");

  auto same = st_->Ledger().ApplyLibraryScan("s.md", "h1", ".md", 3, std::nullopt);
  ASSERT_TRUE(same.has_value());
  EXPECT_FALSE(same->is_new || same->changed);

  // Committed and synced everywhere, then the content changes on disk: git
  // must commit first, the engines wait.
  Put("s.md", {{"git_status", "committed"}, {"git_hash", "h1"}, {"owui_status", "synced"},
               {"owui_hash", "h1"}, {"lr_status", "synced"}, {"lr_hash", "h1"}});
  auto changed = st_->Ledger().ApplyLibraryScan("s.md", "h2", ".md", 4, std::nullopt);
  ASSERT_TRUE(changed.has_value());
  EXPECT_TRUE(changed->changed);
  EXPECT_FALSE(changed->is_new);
  // The engines keep their synced status although their hashes are now behind. Queuing them is
  // left to the commit, as MarkGitCommitted does when a hash differs.
  EXPECT_EQ(States("s.md"), "pending/synced/synced");

  // Back to the committed content: git is satisfied, the engines that hold
  // another hash are re-queued.
  Put("s.md", {{"git_status", "committed"}, {"owui_hash", "h2"}});
  // git_hash is still h1, so scanning h1 needs no commit. OWUI holds h2 and is queued again, while
  // LR holds h1 and stays synced.
  ASSERT_TRUE(st_->Ledger().ApplyLibraryScan("s.md", "h1", ".md", 4, std::nullopt).has_value());
  EXPECT_EQ(States("s.md"), "committed/pending/synced");
}

// Results come back in input order, one for each entry. The entry with the blank path fails alone,
// and the entries before and after it are still written.
TEST_F(LedgerTest, LibraryScanBatchWritesEachEntryInOneTransaction) {
  const util::TimePoint mtime = util::Now() - hours(2);
  ASSERT_TRUE(st_->Ledger().ApplyLibraryScan("same.md", "h1", ".md", 3, mtime).has_value());
  Put("same.md", {{"git_status", "committed"}, {"git_hash", "h1"}});
  ASSERT_TRUE(st_->Ledger().ApplyLibraryScan("edit.md", "h1", ".md", 3, mtime).has_value());
  Put("edit.md", {{"git_status", "committed"}, {"git_hash", "h1"}});
  const std::string same_updated = Get("same.md").GetString("updated");
  // Stored times have millisecond precision, so without this pause a needless save could land on
  // the same updated value and go unnoticed.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));

  std::vector<LibraryScanEntry> batch = {
      {"new.md", "h9", ".md", 9, mtime},
      {"same.md", "h1", ".md", 3, mtime},
      {"", "h2", ".md", 1, mtime},  // refused by the store: blank path
      {"edit.md", "h2", ".md", 4, mtime},
  };
  auto out = st_->Ledger().ApplyLibraryScanBatch(batch);
  ASSERT_TRUE(out.has_value()) << out.error().text();
  ASSERT_EQ(out->size(), batch.size());
  ASSERT_TRUE((*out)[0].has_value());
  EXPECT_TRUE((*out)[0]->is_new && (*out)[0]->changed);
  ASSERT_TRUE((*out)[1].has_value());
  EXPECT_FALSE((*out)[1]->is_new || (*out)[1]->changed);
  EXPECT_FALSE((*out)[2].has_value());
  ASSERT_TRUE((*out)[3].has_value());
  EXPECT_TRUE((*out)[3]->changed);

  EXPECT_EQ(States("new.md"), "pending/pending/pending");
  EXPECT_EQ(States("edit.md"), "pending/pending/pending");
  EXPECT_EQ(Get("edit.md").GetString("file_hash"), "h2");
  // Nothing to change: the record is left as it was, not saved again.
  EXPECT_EQ(Get("same.md").GetString("updated"), same_updated);
  // The engines are still pending from the first scan; the batch neither queued nor settled them.
  EXPECT_EQ(States("same.md"), "committed/pending/pending");

  // A new modification time alone is still written.
  auto touched = st_->Ledger().ApplyLibraryScanBatch({{"same.md", "h1", ".md", 3, mtime + hours(1)}});
  ASSERT_TRUE(touched.has_value() && (*touched)[0].has_value());
  // changed speaks of content only, so it stays false although the new time was written.
  EXPECT_FALSE((*touched)[0]->changed);
  // Compared as formatted text, since the time from util::Now() may be finer than what the store
  // keeps.
  EXPECT_EQ(util::FormatStoreTime(*Get("same.md").GetDateTime("file_mtime")),
            util::FormatStoreTime(mtime + hours(1)));
}

TEST_F(LedgerTest, LibraryScanBatchFindsStoredRecordsAcrossItsLookups) {
  // More paths than one lookup query takes, stored and new ones interleaved,
  // one path listed twice.
  const util::TimePoint mtime = util::Now() - hours(2);
  auto path = [](int i) { return fmt::format("many/{:04}.md", i); };
  constexpr int kPaths = 1200;
  // Stores each third path beforehand, 400 of 1200, so known and new paths alternate throughout
  // the batch and its lookups.
  for (int i = 0; i < kPaths; i += 3) {
    ASSERT_TRUE(st_->Ledger().ApplyLibraryScan(path(i), "old", ".md", 3, mtime).has_value());
  }
  std::vector<LibraryScanEntry> batch;
  for (int i = 0; i < kPaths; ++i) batch.push_back({path(i), i % 3 == 0 ? "old" : "new", ".md", 3, mtime});
  // path(1) isn't stored when the batch starts; its first listing creates it. This second one must
  // see that record, so a result looked up once at the start would not be enough.
  batch.push_back({path(1), "newer", ".md", 5, mtime});
  auto out = st_->Ledger().ApplyLibraryScanBatch(batch);
  ASSERT_TRUE(out.has_value()) << out.error().text();
  ASSERT_EQ(out->size(), batch.size());
  for (int i = 0; i < kPaths; ++i) {
    ASSERT_TRUE((*out)[i].has_value()) << path(i);
    EXPECT_EQ((*out)[i]->is_new, i % 3 != 0) << path(i);
    EXPECT_EQ((*out)[i]->changed, i % 3 != 0) << path(i);
  }
  ASSERT_TRUE(out->back().has_value());
  EXPECT_FALSE(out->back()->is_new) << "the second listing finds the record the first one saved";
  EXPECT_TRUE(out->back()->changed);
  EXPECT_EQ(Get(path(1)).GetString("file_hash"), "newer");
  auto count = st_->App().CountRecords("file_sync_map", "");
  ASSERT_TRUE(count.has_value());
  // 1201 entries leave 1200 records: the path listed twice did not get a second one.
  EXPECT_EQ(*count, kPaths);
}

// Gives one batch each kind of entry: new, already in line, outdated, tombstoned, changed since it
// was hashed, unreadable and refused. The results must line up with the entries.
TEST_F(LedgerTest, BaselineBatchWritesLeavesAndReportsEachEntry) {
  const auto at = util::ParseStoreTime("2025-01-02 03:04:05.000Z").value();
  ASSERT_TRUE(st_->Ledger().UpsertGitBaseline("inline.md", "hi", ".md", 2, "c0", "carol", at));
  const std::string inline_updated = Get("inline.md").GetString("updated");
  Register("stale.md", "hs-old", "added");
  // The engine hashes equal the content that comes back. Because the record is a tombstone, the
  // baseline must queue both engines all the same.
  Put("back.md", {{"file_hash", "hb"}, {"owui_hash", "hb"}, {"lr_hash", "hb"}});
  ASSERT_TRUE(st_->Ledger().TombstoneDeletedPath("back.md"));
  std::this_thread::sleep_for(std::chrono::milliseconds(5));

  // current is what the callback answers for the entry: true lets it be written, false leaves it
  // alone, and no value makes the callback fail. outcome is the expected result at the same index.
  struct Case {
    GitBaselineEntry entry;
    std::optional<bool> current;  // nullopt: current fails
    std::optional<GitBaselineWrite> outcome;  // nullopt: an error
  };
  const std::vector<Case> cases = {
      {{"new.md", "hn", "md", 7}, true, GitBaselineWrite::kWritten},
      {{"inline.md", "hi", "md", 2}, true, GitBaselineWrite::kInLine},
      {{"stale.md", "hs", "md", 3}, true, GitBaselineWrite::kWritten},
      {{"back.md", "hb", "md", 4}, true, GitBaselineWrite::kWritten},
      {{"changed.md", "hc", "md", 5}, false, GitBaselineWrite::kLeft},
      {{"gone.md", "hg", "md", 6}, std::nullopt, std::nullopt},
      {{".stfolder/x.md", "hx", "md", 1}, true, std::nullopt},  // never a document
  };
  std::vector<GitBaselineEntry> entries;
  for (const Case& c : cases) entries.push_back(c.entry);
  // The callback receives the entry's index, not its path, so cases and entries must keep the same
  // order. An error from it fails that entry and not the batch.
  auto out = st_->Ledger().UpsertGitBaselineBatch(entries, "c1", "dave", at, true, [&](size_t i) -> Result<bool> {
    if (!cases[i].current) return util::Fail("stat failed");
    return *cases[i].current;
  });
  ASSERT_TRUE(out.has_value()) << out.error().text();
  ASSERT_EQ(out->size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string& p = cases[i].entry.rel_path;
    if (!cases[i].outcome) {
      EXPECT_FALSE((*out)[i].has_value()) << p;
      // An entry that failed must not leave a half-made record behind.
      EXPECT_FALSE(st_->Ledger().GetSyncMapByPath(p).has_value()) << p;
      continue;
    }
    ASSERT_TRUE((*out)[i].has_value()) << p << ": " << (*out)[i].error().text();
    EXPECT_EQ(*(*out)[i], *cases[i].outcome) << p;
  }
  // Written entries end up alike whatever they were before: committed with the batch's commit and
  // author, git_hash equal to the file's hash, and both engines pending.
  for (const char* p : {"new.md", "stale.md", "back.md"}) {
    Record r = Get(p);
    EXPECT_EQ(States(p), "committed/pending/pending") << p;
    EXPECT_EQ(r.GetString("git_commit_id"), "c1") << p;
    EXPECT_EQ(r.GetString("last_commit_by"), "dave") << p;
    EXPECT_EQ(r.GetString("git_hash"), r.GetString("file_hash")) << p;
  }
  EXPECT_EQ(Get("stale.md").GetString("file_hash"), "hs");
  EXPECT_EQ(Get("new.md").GetInt("file_size"), 7);
  EXPECT_EQ(Get("inline.md").GetString("updated"), inline_updated) << "a record in line is not rewritten";
  // An entry that was left creates no record either.
  EXPECT_FALSE(st_->Ledger().GetSyncMapByPath("changed.md").has_value());

  // Without only_stale a record in line is written again.
  auto again = st_->Ledger().UpsertGitBaselineBatch({{"inline.md", "hi", "md", 2}}, "c2", "dave", at, false,
                                                    [](size_t) -> Result<bool> { return true; });
  ASSERT_TRUE(again.has_value() && (*again)[0].has_value());
  EXPECT_EQ(*(*again)[0], GitBaselineWrite::kWritten);
  EXPECT_EQ(Get("inline.md").GetString("git_commit_id"), "c2");
}

TEST_F(LedgerTest, MarkGitCommittedRequeuesEnginesByAction) {
  struct Case {
    const char* action;
    // Also written to lr_hash, so both engines start from the same hash. The record's own content
    // is "h": a value of "h" means up to date, "other" means behind.
    const char* owui_hash;  // engine hash before the commit
    const char* want;
    const char* engines = "synced";  // engine status before the commit
  } cases[] = {
      {"deleted", "h", "committed/pending/pending"},
      // A rename's old path: both engines were done with it at the rename.
      {"deleted", "", "committed/deleted/deleted", "deleted"},
      {"modified", "h", "committed/synced/synced"},
      {"renamed", "other", "committed/pending/pending"},
      {"added", "other", "committed/pending/pending"},
      {"bogus", "other", "committed/synced/synced"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action);
    // The same record serves each case in turn, so Put resets the fields that decide the outcome.
    // git_hash isn't among them, as each commit rewrites or clears it.
    Put("m.md", {{"sync_hash", "h"}, {"git_status", "pending"}, {"owui_status", c.engines},
                 {"owui_hash", c.owui_hash}, {"lr_status", c.engines}, {"lr_hash", c.owui_hash}});
    ASSERT_TRUE(st_->Ledger().MarkGitCommitted("m.md", "c9", "", c.action, std::nullopt));
    EXPECT_EQ(States("m.md"), c.want);
    // After a deletion git holds nothing for the path.
    EXPECT_EQ(Get("m.md").GetString("git_hash"), std::string(c.action) == "deleted" ? "" : "h");
    EXPECT_EQ(Get("m.md").GetString("git_commit_id"), "c9");
  }
  // Committing doesn't create records: an unknown path is an error, unlike registering or setting
  // a baseline.
  EXPECT_TRUE(st_->Ledger().MarkGitCommitted("none.md", "c", "", "added", std::nullopt)
                  .error()
                  .Is(util::ErrorKind::kNotFound));
}

TEST_F(LedgerTest, MarkGitCommittedWithTheCommittedHashMarksOnlyTheVersionGitHolds) {
  struct Case {
    const char* name;
    const char* action;
    const char* git_status;  // before
    // Passed as the last argument. The record itself holds "h", so "old" means that a newer
    // version was registered while the commit ran. For a deletion it is empty.
    const char* committed;   // content hash the commit holds
    const char* want_git;
    const char* want_git_hash;
  } cases[] = {
      {"same content", "modified", "pending", "h", "committed", "h"},
      {"newer version registered", "modified", "pending", "old", "pending", "old"},
      {"newer version after a failure", "added", "failed", "old", "failed", "old"},
      {"committed record that git does not hold", "modified", "committed", "old", "pending", "old"},
      {"deletion still wanted", "deleted", "pending_delete", "", "committed", ""},
      {"file came back after the deletion", "deleted", "pending", "", "pending", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Put("m.md", {{"sync_hash", "h"}, {"git_status", c.git_status}, {"git_hash", ""}, {"git_commit_id", ""},
                 {"owui_status", "pending"}, {"lr_status", "pending"}});
    // The hash decides the status. With "h" the record becomes committed; with "old" git_hash
    // records "old", a pending or failed status stays, and a committed one goes back to pending. A
    // deletion is settled only if the record still waits for it: one that is pending again keeps
    // waiting for its commit.
    ASSERT_TRUE(st_->Ledger().MarkGitCommitted("m.md", "c9", "Alice", c.action, std::nullopt, c.committed));
    Record r = Get("m.md");
    EXPECT_EQ(r.GetString("git_status"), c.want_git);
    EXPECT_EQ(r.GetString("git_hash"), c.want_git_hash);
    // The commit id is recorded in each case, even if the status stays open, since the commit did
    // happen.
    EXPECT_EQ(r.GetString("git_commit_id"), "c9");
    EXPECT_EQ(r.GetString("sync_hash"), "h") << "the registered content is never replaced";
  }
}

// A registration racing a commit's ledger write: whichever lands first, a
// record marked committed always holds the committed content.
TEST_F(LedgerTest, CommitWriteBesideRegistrationsNeverMarksANewerVersion) {
  ASSERT_TRUE(st_->Ledger().RegisterFileChange("r.md", "v0", ".md", 2, "D", "A", "modified", std::nullopt));
  for (int round = 1; round <= 300; ++round) {
    // Read before the writer starts, so it is the previous round's version: in round 1 the commit
    // holds v0 while v1 is being registered.
    const std::string committed = SyncHashField(Get("r.md"));
    std::thread writer([&] {
      ASSERT_TRUE(st_->Ledger().RegisterFileChange("r.md", fmt::format("v{}", round), ".md", 2, "D", "A", "modified",
                                          std::nullopt));
    });
    ASSERT_TRUE(st_->Ledger().MarkGitCommitted("r.md", "c", "A", "modified", std::nullopt, committed));
    // The record may be judged only once both writes are done, and the thread uses round by
    // reference, so it has to end within the round.
    writer.join();
    Record r = Get("r.md");
    // Both orders must end with the new version still open. If the registration lands last it
    // queues the file again; if it lands first the commit sees a hash that isn't its own. A
    // committed status with v1 registered and v0 committed would break one of the two checks.
    if (r.GetString("git_status") == "committed") {
      ASSERT_EQ(r.GetString("git_hash"), SyncHashField(r)) << "round " << round;
      ASSERT_EQ(r.GetString("git_hash"), committed) << "round " << round;
    }
  }
}

TEST_F(LedgerTest, BaselineAndNeverSentFiles) {
  const auto at = util::ParseStoreTime("2025-01-02 03:04:05.000Z").value();
  ASSERT_TRUE(st_->Ledger().UpsertGitBaseline("b.md", "hb", ".md", 8, "c1", "carol", at));
  Record b = Get("b.md");
  EXPECT_EQ(States("b.md"), "committed/pending/pending");
  EXPECT_EQ(b.GetString("git_hash"), "hb");
  // git_at is the commit time passed in, not the moment of the call.
  EXPECT_EQ(b.GetDateTime("git_at"), at);

  // A tombstone whose file is back: the baseline commits it, so both
  // engines need it again, even with the content they last had.
  Put("t.md", {{"file_hash", "ht"}, {"owui_hash", "ht"}, {"lr_hash", "ht"}});
  // Marks both engines deleted but leaves their hashes. A plain comparison of hashes would
  // therefore find them up to date once the file is back.
  ASSERT_TRUE(st_->Ledger().TombstoneDeletedPath("t.md"));
  ASSERT_TRUE(st_->Ledger().UpsertGitBaseline("t.md", "ht", ".md", 8, "c1", "carol", at));
  EXPECT_EQ(States("t.md"), "committed/pending/pending");

  Register("x.png", "hx", "added");
  ASSERT_TRUE(st_->Ledger().MarkNonMDIgnored("x.png"));
  Record x = Get("x.png");
  EXPECT_EQ(States("x.png"), "committed/synced/synced");
  // All three hashes take the registered one. With the statuses alone, the predicates would still
  // ask for work, because an empty hash doesn't match.
  EXPECT_EQ(x.GetString("git_hash") + x.GetString("owui_hash") + x.GetString("lr_hash"), "hxhxhx");
  // Marking needs an existing record; for an unknown path it fails and creates none.
  EXPECT_FALSE(st_->Ledger().MarkEmptyContentSkipped("none.md").has_value());
}

TEST_F(LedgerTest, AnEmptyFileIsHeldByNoEngine) {
  // Empty before its first commit: committed, and no engine claims it. An
  // engine that still names a document of earlier content must remove it.
  struct Case {
    const char* path;
    // Written after registration and before the call, to play the part of an engine that still
    // names a document. Each engine is judged by its own doc id: with lr_doc_id "d1" LR is pending
    // while OWUI is deleted.
    std::map<std::string, std::string> fields;
    const char* states;
  } cases[] = {
      {"new.md", {}, "committed/deleted/deleted"},
      {"was-owui.md", {{"owui_doc_id", "f1"}}, "committed/pending/deleted"},
      {"was-lr.md", {{"lr_doc_id", "d1"}, {"lr_hash", "old"}}, "committed/deleted/pending"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Register(c.path, "he", "added");
    Put(c.path, c.fields);
    ASSERT_TRUE(st_->Ledger().MarkEmptyContentSkipped(c.path));
    EXPECT_EQ(States(c.path), c.states);
    Record r = Get(c.path);
    // Git does hold the empty file, so its hash is stamped and NeedsGitSync is satisfied without a
    // further commit.
    EXPECT_EQ(r.GetString("git_hash"), "he");
    EXPECT_FALSE(NeedsGitSync(r));
    // The same empty content registered again changes nothing.
    EXPECT_FALSE(Register(c.path, "he", "modified").changed);
  }
}

TEST_F(LedgerTest, MarkGitFailedRaisesAlertOnlyWithDetail) {
  Register("f.md", "h", "added");
  // Marks the record failed but raises no alert, as there is nothing to report. The single alert
  // expected below comes from the second call.
  ASSERT_TRUE(st_->Ledger().MarkGitFailed("f.md", ""));
  ASSERT_TRUE(st_->Ledger().MarkGitFailed("f.md", "index locked"));
  EXPECT_EQ(Get("f.md").GetString("git_status"), "failed");
  auto alerts = st_->Alerts().GetUnresolvedAlerts();
  ASSERT_TRUE(alerts.has_value());
  ASSERT_EQ(alerts->size(), 1u);
  // The ledger puts its own prefix before the given detail, and files the alert under "system"
  // since no engine is to blame.
  EXPECT_EQ((*alerts)[0].GetString("error_detail"), "Git 提交失败: index locked");
  EXPECT_EQ((*alerts)[0].GetString("target_engine"), "system");
  EXPECT_EQ((*alerts)[0].GetString("rel_path"), "f.md");
}

TEST_F(LedgerTest, EngineOutcomes) {
  Register("e.md", "h", "added");
  // No remote hash is given, so owui_hash takes the record's own hash, "h".
  ASSERT_TRUE(st_->Ledger().UpdateSyncMapStatusWithHash("e.md", "owui", "synced", "d1", "", 4, 120));
  Record r = Get("e.md");
  EXPECT_EQ(r.GetString("owui_hash"), "h");
  EXPECT_EQ(r.GetString("owui_doc_id"), "d1");
  EXPECT_EQ(r.GetInt("owui_chunks"), 4);
  EXPECT_EQ(r.GetInt("owui_duration"), 120);
  EXPECT_TRUE(r.GetDateTime("owui_sync_at").has_value());

  // Empty doc id and zero chunks keep the stored ones; a remote hash wins.
  ASSERT_TRUE(st_->Ledger().UpdateSyncMapStatusWithHash("e.md", "owui", "synced", "", "remote", 0, 1));
  r = Get("e.md");
  EXPECT_EQ(r.GetString("owui_doc_id"), "d1");
  EXPECT_EQ(r.GetInt("owui_chunks"), 4);
  EXPECT_EQ(r.GetString("owui_hash"), "remote");

  ASSERT_TRUE(st_->Ledger().UpdateSyncMapStatus("e.md", "owui", "deleted", "", 0, 1));
  r = Get("e.md");
  // For a deleted outcome the empty id and zero count are taken at their word. For a synced one,
  // as above, they mean "not known" and keep what is stored.
  EXPECT_EQ(r.GetString("owui_doc_id"), "");
  EXPECT_EQ(r.GetInt("owui_chunks"), 0);

  // LightRAG: processing, failure keeping the track, success stamping the hash.
  Put("e.md", {{"git_status", "committed"}});
  ASSERT_TRUE(st_->Ledger().SetLRProcessing("e.md", "t1"));
  EXPECT_EQ(Get("e.md").GetString("lr_status"), "updating");
  // The empty track id keeps "t1", so the failed job can still be found by it.
  ASSERT_TRUE(st_->Ledger().MarkLRFailed("e.md", "", "timeout", 30));
  r = Get("e.md");
  EXPECT_EQ(r.GetString("lr_status"), "failed");
  EXPECT_EQ(r.GetString("lr_track_id"), "t1");
  EXPECT_EQ(r.GetString("lr_error"), "timeout");
  ASSERT_TRUE(st_->Ledger().MarkLRSynced("e.md", "", "ld", 9, 40));
  r = Get("e.md");
  EXPECT_EQ(r.GetString("lr_status"), "synced");
  // The hash is stamped from the record only on success; the processing and failure calls before
  // don't set it.
  EXPECT_EQ(r.GetString("lr_hash"), "h");
  EXPECT_EQ(r.GetString("lr_error"), "");
  EXPECT_EQ(r.GetString("lr_doc_id"), "ld");

  // The lightrag outcome clears the error but never touches lr_hash.
  Put("e.md", {{"lr_error", "old"}});
  // "lightrag" is the engine name used here, although the record's fields begin with lr_. The
  // remote hash it passes is ignored, unlike for "owui".
  ASSERT_TRUE(st_->Ledger().UpdateSyncMapStatusWithHash("e.md", "lightrag", "deleted", "", "remote", 0, 0));
  r = Get("e.md");
  EXPECT_EQ(r.GetString("lr_error"), "");
  EXPECT_EQ(r.GetString("lr_doc_id"), "");
  EXPECT_EQ(r.GetString("lr_hash"), "h");

  EXPECT_FALSE(st_->Ledger().UpdateSyncMapStatus("missing.md", "owui", "synced", "", 0, 0).has_value());
}

// LR is queued only from an idle state, synced or empty, and only if git is committed and lr_hash
// differs from the content "h". A failed or deleted status is kept, not overwritten.
TEST_F(LedgerTest, MarkLRPendingOnlyForIdleCommittedContent) {
  struct Case {
    const char* git;
    const char* lr;
    const char* lr_hash;
    const char* want_lr;
  } cases[] = {
      {"committed", "synced", "old", "pending"},
      {"committed", "synced", "h", "synced"},
      {"committed", "", "", "pending"},
      {"committed", "failed", "", "failed"},
      {"committed", "deleted", "", "deleted"},
      {"pending", "synced", "old", "synced"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.git) + "/" + c.lr + "/" + c.lr_hash);
    Put("p.md", {{"sync_hash", "h"}, {"git_status", c.git}, {"lr_status", c.lr},
                 {"lr_hash", c.lr_hash}});
    // Succeeds even if nothing is changed; only the stored status tells whether LR was queued.
    ASSERT_TRUE(st_->Ledger().MarkLRPending("p.md"));
    EXPECT_EQ(Get("p.md").GetString("lr_status"), c.want_lr);
  }
}

TEST_F(LedgerTest, DeletionBookkeepingKeepsTheTombstone) {
  Register("d.md", "h", "added");
  // Answers false while something is still open: here git and both engines are pending.
  EXPECT_FALSE(*st_->Ledger().TryFinalizeDiskDeletion("d.md"));
  ASSERT_TRUE(st_->Ledger().DeleteSyncMap("d.md"));
  // DeleteSyncMap settles the engines only. Git keeps its status, so the deletion can't be
  // finalized until that is committed too.
  EXPECT_EQ(States("d.md"), "pending/deleted/deleted");
  EXPECT_FALSE(*st_->Ledger().TryFinalizeDiskDeletion("d.md"));
  Put("d.md", {{"git_status", "committed"}});
  EXPECT_TRUE(*st_->Ledger().TryFinalizeDiskDeletion("d.md"));
  // Finalizing reports that the deletion is complete but leaves the tombstone. DeleteSyncMapRecord
  // is what removes the record.
  EXPECT_TRUE(st_->Ledger().GetSyncMapByPath("d.md").has_value());
  // An unknown path is an error and not a plain false, so callers can tell it from a deletion
  // still in progress.
  EXPECT_FALSE(st_->Ledger().TryFinalizeDiskDeletion("none.md").has_value());

  ASSERT_TRUE(st_->Ledger().DeleteSyncMapRecord("d.md"));
  EXPECT_TRUE(st_->Ledger().GetSyncMapByPath("d.md").error().Is(util::ErrorKind::kNotFound));
  EXPECT_FALSE(st_->Ledger().DeleteSyncMapRecord("d.md").has_value());
}

// The four records stand for the cases: two live ones to be sent again (live.md, failed.md), one
// awaiting its git deletion and one already deleted.
TEST_F(LedgerTest, ResetOWUILedgerAfterClearCountsLivePathsOnly) {
  Put("live.md", {{"owui_status", "synced"}, {"owui_hash", "h"}, {"owui_doc_id", "d"},
                  {"owui_chunks", "3"}, {"git_status", "committed"}});
  Put("failed.md", {{"owui_status", "failed"}, {"git_status", "committed"}});
  Put("gone.md", {{"owui_status", "synced"}, {"owui_hash", "h"}, {"git_status", "pending_delete"}});
  Put("dead.md", {{"owui_status", "deleted"}, {"owui_hash", "h"}, {"git_status", "committed"}});

  auto n = st_->Ledger().ResetOWUILedgerAfterClear();
  ASSERT_TRUE(n.has_value());
  // Counts live.md and failed.md. gone.md is changed as well, but to deleted, so it isn't among
  // the paths to send again.
  EXPECT_EQ(*n, 2);
  Record live = Get("live.md");
  EXPECT_EQ(live.GetString("owui_status"), "pending");
  EXPECT_EQ(live.GetString("owui_hash") + live.GetString("owui_doc_id"), "");
  EXPECT_EQ(live.GetInt("owui_chunks"), 0);
  EXPECT_EQ(Get("gone.md").GetString("owui_status"), "deleted");
  // Its hash is kept, which shows that a record already deleted isn't touched.
  EXPECT_EQ(Get("dead.md").GetString("owui_hash"), "h");
}

TEST_F(LedgerTest, FindSyncMapByHashExceptSkipsDeletionsAndLooksAtFiveNewest) {
  EXPECT_TRUE(st_->Ledger().FindSyncMapByHashExcept("", "x").error().Is(util::ErrorKind::kInvalid));
  auto none = st_->Ledger().FindSyncMapByHashExcept("h", "x.md");
  ASSERT_TRUE(none.has_value());
  // No record with the hash at all is a success without a value; contrast the error "no candidate"
  // further down.
  EXPECT_FALSE(none->has_value());

  // Minutes after a fixed start, so a larger number is a newer git_at.
  auto at = [](int minute) {
    return util::FormatStoreTime(util::ParseStoreTime("2025-03-01 08:00:00.000Z").value() +
                                 std::chrono::minutes(minute));
  };
  Put("self.md", {{"file_hash", "h"}, {"git_at", at(50)}, {"git_status", "pending"}});
  Put("old-live.md", {{"file_hash", "h"}, {"git_at", at(1)}, {"git_status", "committed"}});
  Put("mid-live.md", {{"file_hash", "h"}, {"git_at", at(3)}, {"git_status", "committed"}});
  Put("del-new.md", {{"file_hash", "h"}, {"git_at", at(9)}, {"git_status", "pending_delete"}});
  auto found = st_->Ledger().FindSyncMapByHashExcept("h", "self.md");
  ASSERT_TRUE(found.has_value() && found->has_value());
  // Newest first, del-new.md (minute 9) is passed over because it awaits deletion, and mid-live.md
  // (3) comes before old-live.md (1). self.md is the newest of all but is the path to leave out.
  EXPECT_EQ((*found)->GetString("rel_path"), "mid-live.md");

  // Five newer candidates awaiting deletion hide the live ones.
  for (int i = 0; i < 4; i++) {
    Put("del" + std::to_string(i) + ".md",
        {{"file_hash", "h"}, {"git_at", at(10 + i)}, {"git_status", "pending_delete"}});
  }
  auto hidden = st_->Ledger().FindSyncMapByHashExcept("h", "self.md");
  // Deletions at minutes 9 to 13 fill the five places looked at, so the live records at 3 and 1
  // are not reached. Records with the hash do exist, hence an error and not an empty success.
  ASSERT_FALSE(hidden.has_value());
  EXPECT_EQ(hidden.error().text(), "no candidate");
}

// Only a deletion registered within the window whose content is still
// recorded can be the first half of a move; committed tombstones, older
// deletions, live records and the path itself never are.
TEST_F(LedgerTest, FindRenameSourcesTakesOnlyRecentDeletionsOfTheHash) {
  EXPECT_TRUE(st_->Ledger().FindRenameSources("", "x.md", util::Now()).error().Is(util::ErrorKind::kInvalid));
  const auto now = util::Now();
  auto ago = [&](int seconds) { return util::FormatStoreTime(now - std::chrono::seconds(seconds)); };
  // Each of the other records misses in one respect: self.md is the path itself, too-old.md lies
  // outside the window, tombstone.md is already committed, live.md was not deleted and other.md
  // has another hash.
  Put("self.md", {{"file_hash", "h"}, {"git_at", ago(1)}, {"git_status", "pending_delete"}});
  Put("recent-a.md", {{"file_hash", "h"}, {"git_at", ago(5)}, {"git_status", "pending_delete"}});
  Put("recent-b.md", {{"file_hash", "h"}, {"git_at", ago(2)}, {"git_status", "pending_delete"}});
  Put("too-old.md", {{"file_hash", "h"}, {"git_at", ago(120)}, {"git_status", "pending_delete"}});
  Put("tombstone.md", {{"file_hash", "h"}, {"git_at", ago(3)}, {"git_status", "committed"},
                       {"owui_status", "deleted"}, {"lr_status", "deleted"}});
  Put("live.md", {{"file_hash", "h"}, {"git_at", ago(4)}, {"git_status", "pending"}});
  Put("other.md", {{"file_hash", "other"}, {"git_at", ago(1)}, {"git_status", "pending_delete"}});

  // The last argument is the oldest git_at allowed. With 60 seconds, the deletions from 5 and 2
  // seconds ago qualify and the one from 120 seconds ago doesn't.
  auto found = st_->Ledger().FindRenameSources("h", "self.md", now - std::chrono::seconds(60));
  ASSERT_TRUE(found.has_value()) << found.error().text();
  std::vector<std::string> paths;
  for (const Record& r : *found) paths.push_back(r.GetString("rel_path"));
  // Newest first, although recent-a.md was written before recent-b.md.
  EXPECT_EQ(paths, (std::vector<std::string>{"recent-b.md", "recent-a.md"}));

  // A cutoff in the future rules out everything. The result is an empty list, not an error as with
  // FindSyncMapByHashExcept.
  auto none = st_->Ledger().FindRenameSources("h", "self.md", now + std::chrono::seconds(1));
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

TEST_F(LedgerTest, QueriesSelectAndOrderByTheirFilters) {
  const std::string old_time = "2020-01-01 00:00:00.000Z";
  const std::string new_time = util::FormatStoreTime(util::Now());
  Put("a-git-pending.md", {{"git_status", "pending"}, {"owui_status", "pending"},
                           {"lr_status", "pending"}, {"git_at", old_time}});
  Put("b-git-delete.md", {{"git_status", "pending_delete"}, {"owui_status", "deleted"},
                          {"lr_status", "deleted"}, {"git_at", new_time}});
  Put("c-git-failed.md", {{"git_status", "failed"}, {"owui_status", "synced"},
                          {"lr_status", "synced"}, {"git_at", old_time}});
  Put("d-owui-failed.md", {{"git_status", "committed"}, {"owui_status", "failed"},
                           {"lr_status", "synced"}, {"lr_doc_id", "x"}, {"git_at", old_time}});
  Put("e-lr-pending.md", {{"git_status", "committed"}, {"owui_status", "synced"},
                          {"lr_status", "pending"}, {"git_at", new_time}});
  Put("f-lr-updating.md", {{"git_status", "committed"}, {"owui_status", "updating"},
                           {"lr_status", "updating"}, {"lr_track_id", "t"}, {"lr_doc_id", "y"},
                           {"git_at", "2020-01-02 00:00:00.000Z"}});
  Put("g-done.md", {{"git_status", "committed"}, {"owui_status", "synced"},
                    {"lr_status", "synced"}, {"git_at", old_time}});
  // Keeps the next save's updated apart from the earlier ones, which were written within moments
  // of each other.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  Put("d-owui-failed.md", {});  // most recently updated

  auto paths = [](const Result<std::vector<Record>>& rows) {
    std::vector<std::string> out;
    EXPECT_TRUE(rows.has_value()) << (rows ? "" : rows.error().text());
    if (rows) {
      for (const auto& r : *rows) out.push_back(r.GetString("rel_path"));
    }
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(paths(st_->Ledger().GetPendingGitRecords()),
            (V{"a-git-pending.md", "b-git-delete.md", "c-git-failed.md"}));
  // Sorted by -git_at, so the newer e-lr-pending.md comes first although its name sorts last.
  EXPECT_EQ(paths(st_->Ledger().GetPendingSyncMaps()), (V{"e-lr-pending.md", "a-git-pending.md"}));
  EXPECT_EQ(paths(st_->Ledger().GetKBSyncRetryRecords()), (V{"d-owui-failed.md", "e-lr-pending.md"}));
  EXPECT_EQ(paths(st_->Ledger().GetOWUIPendingSyncRecords()),
            (V{"a-git-pending.md", "d-owui-failed.md", "f-lr-updating.md"}));
  // The cutoff is compared with updated, which is the time of the save and not the old git_at. One
  // hour ahead covers all three records, one hour back covers none.
  EXPECT_EQ(paths(st_->Ledger().GetStaleOWUIPendingSyncRecords(util::Now() + hours(1))),
            (V{"a-git-pending.md", "d-owui-failed.md", "f-lr-updating.md"}));
  EXPECT_EQ(paths(st_->Ledger().GetStaleOWUIPendingSyncRecords(util::Now() - hours(1))), V{});
  // a-git-pending.md is pending for LR too, but waits for its commit first.
  EXPECT_EQ(paths(st_->Ledger().GetLRPendingSyncRecords()), (V{"e-lr-pending.md"}));
  EXPECT_EQ(paths(st_->Ledger().GetLRUpdatingRecords()), (V{"f-lr-updating.md"}));
  // Sorted by -updated: the empty save above put d-owui-failed.md in front. g-done.md is synced as
  // well but has no doc id to verify.
  EXPECT_EQ(paths(st_->Ledger().GetLRDocVerifyRecords(0)), (V{"d-owui-failed.md", "f-lr-updating.md"}));
  EXPECT_EQ(paths(st_->Ledger().GetLRDocVerifyRecords(1)), (V{"d-owui-failed.md"}));
  // Newest git_at first, 2 January before 1 January. e-lr-pending.md is also pending, but its
  // git_at is less than 24 hours old.
  EXPECT_EQ(paths(st_->Ledger().GetZombieTasks(24)), (V{"f-lr-updating.md", "a-git-pending.md"}));
  EXPECT_EQ(paths(st_->Ledger().ListAllSyncMapRecords("git_status = {:s}", {{"s", "failed"}}, 0)),
            (V{"c-git-failed.md"}));
  EXPECT_EQ(paths(st_->Ledger().ListAllSyncMapRecords("", {}, 2)), (V{"a-git-pending.md", "b-git-delete.md"}));
}

// Paths, hashes and parameters must be compared as plain values. plain.md is there to be found if
// quotes, operators or wildcards took effect or if "../" were resolved, so each lookup has to come
// back empty.
TEST_F(LedgerTest, OutsideTextNeverChangesTheQuery) {
  Register("plain.md", "h", "added");
  for (const std::string hostile :
       {"x' || 1=1 || rel_path = '", "\" || 1=1 || \"", "plain.md' --", "%", "*", "../plain.md"}) {
    SCOPED_TRACE(hostile);
    EXPECT_TRUE(st_->Ledger().GetSyncMapByPath(hostile).error().Is(util::ErrorKind::kNotFound));
    // The text goes in through the {:p} parameter and is not joined into the filter.
    auto rows = st_->Ledger().ListAllSyncMapRecords("rel_path = {:p}", {{"p", hostile}}, 0);
    ASSERT_TRUE(rows.has_value());
    EXPECT_TRUE(rows->empty());
    // Here the text serves as a hash and as the path to leave out. It isn't empty, so the call
    // succeeds and finds nothing.
    auto by_hash = st_->Ledger().FindSyncMapByHashExcept(hostile, hostile);
    ASSERT_TRUE(by_hash.has_value());
    EXPECT_FALSE(by_hash->has_value());
  }
  // The same texts work as ordinary paths.
  Register("it's \"quoted\"\nline.md", "q", "added");
  EXPECT_TRUE(st_->Ledger().GetSyncMapByPath("it's \"quoted\"\nline.md").has_value());
}

TEST_F(LedgerTest, ConcurrentRegistrationsOfDistinctPathsAreAllKept) {
  constexpr int kThreads = 8, kPerThread = 40;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    // t is captured by value because the loop changes it while the threads run, and a shared t
    // would make their paths collide.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; i++) {
        auto res = st_->Ledger().RegisterFileChange(fmt::format("t{}/f{}.md", t, i), fmt::format("h{}-{}", t, i),
                                           ".md", 1, "", "", "added", std::nullopt);
        EXPECT_TRUE(res.has_value()) << (res ? "" : res.error().text());
      }
    });
  }
  for (auto& th : threads) th.join();
  auto all = st_->Ledger().ListAllSyncMapRecords("", {}, 0);
  ASSERT_TRUE(all.has_value());
  // 8 threads * 40 files = 320 records. Fewer would mean that a registration was lost although its
  // call reported success.
  EXPECT_EQ(all->size(), static_cast<size_t>(kThreads * kPerThread));
}

TEST_F(LedgerTest, MarkKBResyncNeeded) {
  ASSERT_TRUE(st_->Ledger().MarkKBResyncNeeded("new.md", "h", ".md", 3));
  EXPECT_EQ(States("new.md"), "pending/pending/pending");

  Put("new.md", {{"git_status", "committed"}, {"owui_status", "synced"}, {"lr_status", "synced"}});
  ASSERT_TRUE(st_->Ledger().MarkKBResyncNeeded("new.md", "h", "", 30));
  // The content is the same, so git stays committed and only the engines are queued. The size is
  // still updated to 30.
  EXPECT_EQ(States("new.md"), "committed/pending/pending");
  EXPECT_EQ(Get("new.md").GetInt("file_size"), 30);

  ASSERT_TRUE(st_->Ledger().MarkKBResyncNeeded("new.md", "h2", "", 0));
  // With new content git has to commit first, so all three are open again.
  EXPECT_EQ(States("new.md"), "pending/pending/pending");
  EXPECT_EQ(Get("new.md").GetString("sync_hash"), "h2");
}

}  // namespace
}  // namespace lorvane::store
