/*
 * Checks the typed form of a ledger record: the stored spellings of its two status enums, and the
 * way a LedgerEntry goes into the store and comes back. SaveLedgerEntry writes an entry under its
 * rel_path, GetSyncMapByPath then shows the raw text that was stored, and GetLedgerEntry turns it
 * back into typed fields. The status queries and counts read the same text, so the spellings are
 * part of the stored format and not a detail of the enums.
 */
#include "store/ledger_entry.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "store/ledger.h"
#include "store_fixture.h"

namespace lorvane::store {
namespace {

using testing::OpenStore;
using testing::TempDir;

// Parsing must undo ToStored for each listed status. kNone is stored as empty text, so parsing an
// empty string succeeds with kNone and is not an error.
TEST(LedgerEntryStatus, StoredSpellingsRoundTrip) {
  const std::pair<GitStatus, std::string_view> git[] = {
      {GitStatus::kNone, ""},
      {GitStatus::kPending, "pending"},
      {GitStatus::kCommitted, "committed"},
      {GitStatus::kFailed, "failed"},
      {GitStatus::kPendingDelete, "pending_delete"},
  };
  for (const auto& [status, text] : git) {
    SCOPED_TRACE(text);
    EXPECT_EQ(ToStored(status), text);
    EXPECT_EQ(ParseGitStatus(text), status);
  }
  const std::pair<SyncStatus, std::string_view> sync[] = {
      {SyncStatus::kNone, ""},
      {SyncStatus::kPending, "pending"},
      {SyncStatus::kUpdating, "updating"},
      {SyncStatus::kSynced, "synced"},
      {SyncStatus::kFailed, "failed"},
      {SyncStatus::kDeleted, "deleted"},
  };
  for (const auto& [status, text] : sync) {
    SCOPED_TRACE(text);
    EXPECT_EQ(ToStored(status), text);
    EXPECT_EQ(ParseSyncStatus(text), status);
  }
  // Parsing is exact: a capital letter or a leading blank is enough to fail. "deleted" is a sync
  // status but no git status, so only the git parser has to refuse it.
  for (std::string_view odd : {"Pending", " pending", "deleted", "done"}) {
    SCOPED_TRACE(odd);
    if (odd != "deleted") EXPECT_FALSE(ParseSyncStatus(odd).has_value());
    EXPECT_FALSE(ParseGitStatus(odd).has_value());
  }
}

class LedgerEntryStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    st_ = OpenStore(dir_.str());
    ASSERT_TRUE(st_);
  }
  TempDir dir_;
  std::unique_ptr<Store> st_;
};

TEST_F(LedgerEntryStoreTest, EveryFieldSurvivesTheStoreWithItsStoredSpelling) {
  // Stored times carry three decimals, so a finer clock value would not compare equal after the
  // round trip.
  const auto t0 = std::chrono::time_point_cast<std::chrono::milliseconds>(util::Now());
  // Strings, numbers and times differ from field to field, so a value stored under another field's
  // name fails one of the comparisons below.
  LedgerEntry in;
  in.rel_path = "docs/a.md";
  in.file_hash = "fh";
  in.sync_hash = "sh";
  in.file_size = 42;
  in.file_type = ".md";
  in.file_mtime = t0 - std::chrono::hours(1);
  in.git_hash = "gh";
  in.git_commit_id = "c0ffee";
  in.last_commit_by = "alice";
  in.syncthing_device_id = "DEV-1";
  // The three statuses are chosen to differ and to matter later: pending_delete puts the record in
  // the git queue and updating puts it in the OWUI queue, which the queries at the end rely on.
  in.git_status = GitStatus::kPendingDelete;
  in.git_at = t0 - std::chrono::minutes(2);
  in.owui_hash = "oh";
  in.owui_kb_name = "kb";
  in.owui_doc_id = "od";
  in.owui_chunks = 3;
  in.owui_sync_at = t0 - std::chrono::minutes(3);
  in.owui_duration = 150;
  in.owui_status = SyncStatus::kUpdating;
  in.lr_hash = "lh";
  in.lr_kb_name = "lkb";
  in.lr_track_id = "tr";
  in.lr_doc_id = "ld";
  in.lr_error = "boom";
  in.lr_chunks = 7;
  in.lr_sync_at = t0 - std::chrono::minutes(4);
  in.lr_duration = 900;
  in.lr_status = SyncStatus::kFailed;
  in.delete_held = true;

  auto saved = st_->Ledger().SaveLedgerEntry(in);
  ASSERT_OK(saved);
  EXPECT_FALSE(saved->id.empty());

  // Reads the raw record, past the enum conversion. A spelling that was wrong in both directions
  // would survive the typed round trip but not this check.
  auto raw = st_->Ledger().GetSyncMapByPath("docs/a.md");
  ASSERT_OK(raw);
  EXPECT_EQ(raw->GetString("git_status"), "pending_delete");
  EXPECT_EQ(raw->GetString("owui_status"), "updating");
  EXPECT_EQ(raw->GetString("lr_status"), "failed");
  EXPECT_TRUE(raw->GetBool("delete_held"));

  auto out = st_->Ledger().GetLedgerEntry("docs/a.md");
  ASSERT_OK(out);
  EXPECT_EQ(out->id, saved->id);
  EXPECT_EQ(out->rel_path, in.rel_path);
  EXPECT_EQ(out->file_hash, in.file_hash);
  EXPECT_EQ(out->sync_hash, in.sync_hash);
  // With both hashes set, SyncHash() must give sync_hash ("sh") and not file_hash ("fh").
  EXPECT_EQ(out->SyncHash(), "sh");
  EXPECT_EQ(out->file_size, in.file_size);
  EXPECT_EQ(out->file_type, in.file_type);
  EXPECT_EQ(out->file_mtime, in.file_mtime);
  EXPECT_EQ(out->git_hash, in.git_hash);
  EXPECT_EQ(out->git_commit_id, in.git_commit_id);
  EXPECT_EQ(out->last_commit_by, in.last_commit_by);
  EXPECT_EQ(out->syncthing_device_id, in.syncthing_device_id);
  EXPECT_EQ(out->git_status, in.git_status);
  EXPECT_EQ(out->git_at, in.git_at);
  EXPECT_EQ(out->owui_hash, in.owui_hash);
  EXPECT_EQ(out->owui_kb_name, in.owui_kb_name);
  EXPECT_EQ(out->owui_doc_id, in.owui_doc_id);
  EXPECT_EQ(out->owui_chunks, in.owui_chunks);
  EXPECT_EQ(out->owui_sync_at, in.owui_sync_at);
  EXPECT_EQ(out->owui_duration, in.owui_duration);
  EXPECT_EQ(out->owui_status, in.owui_status);
  EXPECT_EQ(out->lr_hash, in.lr_hash);
  EXPECT_EQ(out->lr_kb_name, in.lr_kb_name);
  EXPECT_EQ(out->lr_track_id, in.lr_track_id);
  EXPECT_EQ(out->lr_doc_id, in.lr_doc_id);
  EXPECT_EQ(out->lr_error, in.lr_error);
  EXPECT_EQ(out->lr_chunks, in.lr_chunks);
  EXPECT_EQ(out->lr_sync_at, in.lr_sync_at);
  EXPECT_EQ(out->lr_duration, in.lr_duration);
  EXPECT_EQ(out->lr_status, in.lr_status);
  EXPECT_TRUE(out->delete_held);
  // The entry never set these two times, so only their presence can be checked.
  EXPECT_TRUE(out->created.has_value());
  EXPECT_TRUE(out->updated.has_value());

  // The status queries select on the stored spellings.
  auto open_git = st_->Ledger().GetPendingGitRecords();
  ASSERT_OK(open_git);
  ASSERT_EQ(open_git->size(), 1u);
  auto owui_open = st_->Ledger().GetOWUIPendingSyncRecords();
  ASSERT_OK(owui_open);
  EXPECT_EQ(owui_open->size(), 1u);
  // value_or(0) turns a failed count into 0, which then fails against the expected 1.
  EXPECT_EQ(st_->Ledger().CountHeldDeletions().value_or(0), 1);
}

TEST_F(LedgerEntryStoreTest, SavingAnEntryReplacesTheRecordOfItsPath) {
  LedgerEntry e;
  e.rel_path = "b.md";
  e.git_status = GitStatus::kCommitted;
  e.lr_status = SyncStatus::kSynced;
  e.lr_doc_id = "doc-1";
  e.file_mtime = util::Now();
  ASSERT_OK(st_->Ledger().SaveLedgerEntry(e));
  // The second save must carry emptiness through: a cleared status, id or time has to overwrite
  // the stored value, not be skipped as if nothing had been given.
  e.lr_status = SyncStatus::kNone;
  e.lr_doc_id.clear();
  e.file_mtime.reset();
  ASSERT_OK(st_->Ledger().SaveLedgerEntry(e));
  // e was not given the id of the first save, so the second one finds its record by rel_path
  // alone. A count of 2 would mean it had inserted another.
  EXPECT_EQ(st_->Ledger().CountSyncMapRecords().value_or(0), 1);
  auto out = st_->Ledger().GetLedgerEntry("b.md");
  ASSERT_OK(out);
  EXPECT_EQ(out->lr_status, SyncStatus::kNone);
  EXPECT_TRUE(out->lr_doc_id.empty());
  EXPECT_FALSE(out->file_mtime.has_value());
  EXPECT_TRUE(st_->Ledger().GetLedgerEntry("missing.md").error().Is(util::ErrorKind::kNotFound));
}

TEST_F(LedgerEntryStoreTest, AnInternalPathIsNeverSaved) {
  LedgerEntry e;
  e.rel_path = ".git/config";
  // The path is refused with kInvalid, an error of its own that callers can tell from a missing
  // record (kNotFound).
  auto saved = st_->Ledger().SaveLedgerEntry(e);
  ASSERT_FALSE(saved.has_value());
  EXPECT_TRUE(saved.error().Is(util::ErrorKind::kInvalid));
}

}  // namespace
}  // namespace lorvane::store
