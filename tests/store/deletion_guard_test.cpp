// The deletion guard: the burst arithmetic, its settings, and how the ledger
// holds, releases and restores a burst.
#include "store/deletion_guard.h"

#include <gtest/gtest.h>

#include <string>

#include "store/store.h"
#include "store_fixture.h"

namespace lorvane::store {
namespace {

using testing::OpenStore;
using testing::TempDir;

TEST(DeletionGuard, BurstNeedsBothTheCountAndTheShare) {
  struct Case {
    int64_t deletions, live_before, min_files;
    double ratio;
    bool burst;
  } cases[] = {
      {49, 60, 50, 0.2, false},    // below the count
      {50, 60, 50, 0.2, true},     // the count and 83 % of the library
      {50, 251, 50, 0.2, false},   // the count, but under 20 %
      {50, 250, 50, 0.2, true},    // exactly 20 %
      {60, 60, 50, 0.2, true},     // the whole library
      {1000, 60, 0, 0.2, false},   // guard off
      {50, 0, 50, 0.2, true},      // an empty denominator never hides a burst
      {3, 10, 3, 0.0, true},       // ratio 0: the count alone
      {10, 10, 3, 1.0, true},      // ratio 1: everything
      {9, 10, 3, 1.0, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsDeletionBurst(c.deletions, c.live_before, {c.min_files, c.ratio}), c.burst)
        << c.deletions << "/" << c.live_before << " min " << c.min_files << " ratio " << c.ratio;
  }
}

TEST(DeletionGuard, SettingsFallBackToTheirDefaultsWhenUnusable) {
  struct Case {
    std::string min_files, ratio;
    int64_t want_min;
    double want_ratio;
  } cases[] = {
      {"", "", 50, 0.2},        {"0", "0.5", 0, 0.5},      {" 10 ", " 0.3 ", 10, 0.3},
      {"-1", "1.5", 50, 0.2},   {"abc", "x", 50, 0.2},     {"12x", "0.2.1", 50, 0.2},
      {"100", "1", 100, 1.0},   {"7", "nan", 7, 0.2},      {"99999999999999999999", "0", 50, 0.0},
  };
  for (const Case& c : cases) {
    DeletionGuardSettings s = ParseDeletionGuardSettings(c.min_files, c.ratio);
    EXPECT_EQ(s.min_files, c.want_min) << "'" << c.min_files << "'";
    EXPECT_DOUBLE_EQ(s.ratio, c.want_ratio) << "'" << c.ratio << "'";
  }
}

class HeldDeletions : public ::testing::Test {
 protected:
  void SetUp() override {
    st_ = OpenStore(dir_.str());
    ASSERT_TRUE(st_);
    for (int i = 0; i < 60; ++i) {
      const std::string path = Path(i);
      ASSERT_OK(st_->Ledger().UpsertGitBaseline(path, "h" + std::to_string(i), "md", 10, "c1", "amy", util::Now()));
    }
  }
  static std::string Path(int i) { return "docs/f" + std::to_string(i) + ".md"; }
  bool Delete(int i) {
    auto r = st_->Ledger().RegisterFileChange(Path(i), "", "", 0, "dev", "amy", kActionDeleted, std::nullopt);
    EXPECT_TRUE(r.has_value());
    return r && IsDeletionHeld(r->record);
  }
  int64_t Held() { return st_->Ledger().CountHeldDeletions().value_or(-1); }
  int64_t CriticalAlerts() { return st_->App().CountRecords("audit_alerts", "severity = 'critical'").value_or(-1); }

  TempDir dir_;
  std::unique_ptr<Store> st_;
};

TEST_F(HeldDeletions, TheDeletionThatCrossesTheThresholdHoldsTheWholeBurst) {
  for (int i = 0; i < 49; ++i) EXPECT_FALSE(Delete(i)) << i;
  EXPECT_EQ(Held(), 0);
  EXPECT_TRUE(Delete(49));
  // The 49 before it were not carried out yet: they are held too.
  EXPECT_EQ(Held(), 50);
  EXPECT_EQ(CriticalAlerts(), 1);
  // Every later deletion is held until an operator decides; no new alert.
  EXPECT_TRUE(Delete(50));
  EXPECT_EQ(Held(), 51);
  EXPECT_EQ(CriticalAlerts(), 1);
  // A held file that comes back is a change, no longer a held deletion.
  auto back = st_->Ledger().RegisterFileChange(Path(50), "h50", "md", 10, "dev", "amy", kActionModified, std::nullopt);
  ASSERT_TRUE(back.has_value());
  EXPECT_FALSE(IsDeletionHeld(back->record));
  EXPECT_EQ(back->record.GetString("git_status"), kGitPending);
  EXPECT_EQ(Held(), 50);
}

TEST_F(HeldDeletions, AFolderRenameSeenAsDeletionsThenRenamesIsNoBurst) {
  // Syncthing reports each old path's deletion before its renamed file.
  for (int i = 0; i < 60; ++i) {
    EXPECT_FALSE(Delete(i)) << i;
    const std::string to = "moved/f" + std::to_string(i) + ".md";
    ASSERT_OK(st_->Ledger().ApplyRename(Path(i), to, "h" + std::to_string(i), "md", 10, "dev", "amy"));
  }
  EXPECT_EQ(Held(), 0);
  EXPECT_EQ(CriticalAlerts(), 0);
  // Real deletions afterwards are still counted from zero.
  for (int i = 0; i < 49; ++i) {
    auto r = st_->Ledger().RegisterFileChange("moved/f" + std::to_string(i) + ".md", "", "", 0, "dev", "amy", kActionDeleted,
                                     std::nullopt);
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(IsDeletionHeld(r->record));
  }
}

TEST_F(HeldDeletions, ARenameWhileDeletionsAreHeldIsNotHeld) {
  for (int i = 0; i < 50; ++i) Delete(i);
  ASSERT_EQ(Held(), 50);
  // The old path's deletion arrives first and is held; the renamed file
  // then shows it was a rename.
  EXPECT_TRUE(Delete(55));
  ASSERT_OK(st_->Ledger().ApplyRename(Path(55), "moved/f55.md", "h55", "md", 10, "dev", "amy"));
  EXPECT_EQ(Held(), 50);
  auto old_rec = st_->Ledger().GetSyncMapByPath(Path(55));
  ASSERT_TRUE(old_rec.has_value());
  EXPECT_FALSE(IsDeletionHeld(*old_rec));
}

TEST_F(HeldDeletions, ABatchCountedBeforehandIsHeldWhole) {
  EXPECT_TRUE(st_->Ledger().PrepareDeletionBatch(50));
  EXPECT_EQ(CriticalAlerts(), 1);
  for (int i = 0; i < 50; ++i) EXPECT_TRUE(Delete(i)) << i;
  EXPECT_EQ(Held(), 50);
}

TEST_F(HeldDeletions, FewDeletionsOrAGuardTurnedOffAreNotHeld) {
  EXPECT_FALSE(st_->Ledger().PrepareDeletionBatch(10));
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(Delete(i));
  ASSERT_OK(st_->Settings().SetSettingValue("deletion_guard_min_files", "0"));
  EXPECT_FALSE(st_->Ledger().PrepareDeletionBatch(50));
  for (int i = 10; i < 60; ++i) EXPECT_FALSE(Delete(i));
  EXPECT_EQ(Held(), 0);
  EXPECT_EQ(CriticalAlerts(), 0);
}

TEST_F(HeldDeletions, ReleaseAndRestoreEndTheHoldAndTheGuardCountsAfresh) {
  ASSERT_TRUE(st_->Ledger().PrepareDeletionBatch(50));
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(Delete(i));
  // An engine that still holds the content stays synced after a restore.
  ASSERT_OK(st_->Ledger().UpdateSyncMapStatusWithHash(Path(0), kEngineOWUI, kSyncSynced, "owui-0", "h0", 1, 1));
  auto restored = st_->Ledger().RestoreHeldDeletion(Path(0), "h0", 10, util::Now());
  ASSERT_TRUE(restored.has_value()) << restored.error().text();
  EXPECT_FALSE(IsDeletionHeld(*restored));
  EXPECT_EQ(restored->GetString("git_status"), kGitCommitted);
  EXPECT_EQ(restored->GetString("owui_status"), kSyncSynced);
  EXPECT_EQ(restored->GetString("lr_status"), kSyncPending);
  EXPECT_FALSE(st_->Ledger().RestoreHeldDeletion(Path(55), "h55", 10, util::Now()).has_value());  // not held

  for (int i = 1; i < 50; ++i) ASSERT_OK(st_->Ledger().ReleaseHeldDeletion(Path(i)));
  auto again = st_->Ledger().ReleaseHeldDeletion(Path(1));
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().Is(util::ErrorKind::kNotFound));
  auto released = st_->Ledger().GetSyncMapByPath(Path(1));
  ASSERT_TRUE(released.has_value());
  EXPECT_EQ(released->GetString("git_status"), kGitPendingDelete);
  EXPECT_FALSE(IsDeletionHeld(*released));

  // The released deletions no longer count towards a new burst.
  st_->Ledger().SettleDeletionGuard();
  EXPECT_FALSE(Delete(50));
  EXPECT_EQ(Held(), 0);
}

}  // namespace
}  // namespace lorvane::store
