/*
 * Takes one store through a create, an update, a delete and an unrelated settings write, checking
 * the ledger counts as it goes. Read returns the counts and leaves them current; Current turns
 * false once a ledger record has been saved.
 */
#include "server/git_status_counts.h"

#include <gtest/gtest.h>

#include "store/ledger.h"
#include "store/store_fixture.h"

namespace lorvane::server {
namespace {

using store::testing::OpenStore;
using store::testing::TempDir;

// The remembered counts follow every write to the ledger, whoever makes it,
// and writes elsewhere leave them current.
TEST(GitStatusCounts, FollowLedgerWritesAndOnlyThem) {
  TempDir dir;
  auto st = OpenStore(dir.str());
  ASSERT_TRUE(st);
  GitStatusCounts counts;
  // Nothing has been read yet, so even the counts of an empty ledger are not current.
  EXPECT_FALSE(counts.Current(*st));
  GitStatusCounts::Counts c = counts.Read(*st);
  EXPECT_EQ(c.ledger_total, 0);
  EXPECT_TRUE(counts.Current(*st));

  auto record = st->App().NewRecord(store::kFileSyncMap);
  ASSERT_TRUE(record);
  record->Set("rel_path", "a.md");
  record->Set("git_status", "pending");
  record->Set("owui_status", "failed");
  record->Set("lr_status", "synced");
  ASSERT_OK(st->App().Save(*record));
  EXPECT_FALSE(counts.Current(*st));
  c = counts.Read(*st);
  // The record is pending for git, failed for owui and synced for lr. A failed status counts as
  // pending, so the three counts are 1, 1 and 0.
  EXPECT_EQ(c.ledger_total, 1);
  EXPECT_EQ(c.pending_git, 1);
  EXPECT_EQ(c.pending_owui, 1);
  EXPECT_EQ(c.pending_lr, 0);

  ASSERT_OK(st->Settings().SetSettingValue("git_debounce_sec", "9"));
  EXPECT_TRUE(counts.Current(*st)) << "a settings write leaves the ledger counts current";

  record->Set("git_status", "committed");
  record->Set("lr_status", "pending");
  ASSERT_OK(st->App().Save(*record));
  c = counts.Read(*st);
  EXPECT_EQ(c.pending_git, 0);
  EXPECT_EQ(c.pending_lr, 1);

  ASSERT_OK(st->App().Delete(*record));
  EXPECT_EQ(counts.Read(*st).ledger_total, 0);
}

}  // namespace
}  // namespace lorvane::server
