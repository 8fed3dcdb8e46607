/*
 * Writes a record to each of four audit collections through the store's own calls and turns it
 * into a typed entry with FromRecord. Comparing the entry with the values given shows that each
 * field is mapped to the right column and type.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "store/audit.h"
#include "store_fixture.h"

namespace lorvane::store {
namespace {

using testing::OpenStore;
using testing::TempDir;

// Gives the test a store of its own in a temporary directory.
class AuditEntriesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    st_ = OpenStore(dir_.str());
    ASSERT_TRUE(st_);
  }
  // Declared before st_, so the store is destroyed first, while its directory object still exists.
  TempDir dir_;
  std::unique_ptr<Store> st_;
};

TEST_F(AuditEntriesTest, EachCollectionReadsBackTyped) {
  auto alert = st_->Alerts().CreateAlert("a.md", "lightrag", "dead_letter", "critical", "boom");
  ASSERT_OK(alert);
  // One retry is recorded so that retry_count and last_retry_at have values to read back.
  ASSERT_OK(st_->Alerts().IncrementAlertRetry(alert->Id()));
  auto alerts = st_->Alerts().GetAlerts(true, 0, 0);
  ASSERT_OK(alerts);
  ASSERT_EQ(alerts->size(), 1u);
  const AlertEntry a = AlertEntry::FromRecord(alerts->front());
  EXPECT_EQ(a.id, alert->Id());
  EXPECT_EQ(a.rel_path, "a.md");
  EXPECT_EQ(a.target_engine, "lightrag");
  EXPECT_EQ(a.alert_type, "dead_letter");
  EXPECT_EQ(a.severity, "critical");
  EXPECT_EQ(a.error_detail, "boom");
  EXPECT_FALSE(a.is_resolved);
  EXPECT_EQ(a.retry_count, 1);
  ASSERT_TRUE(a.alert_at.has_value());
  EXPECT_EQ(a.OccurredAt(), a.alert_at);
  EXPECT_TRUE(a.last_retry_at.has_value());

  // OccurredAt() falls back from alert_at to created and then to updated. Clearing them one by one
  // walks that chain.
  AlertEntry undated = a;
  undated.alert_at.reset();
  EXPECT_EQ(undated.OccurredAt(), a.created);
  undated.created.reset();
  EXPECT_EQ(undated.OccurredAt(), a.updated);

  auto device = st_->Devices().CreateDevice(" DEV-1 ", "alice", "a@example.org", true);
  ASSERT_OK(device);
  const DeviceEntry d = DeviceEntry::FromRecord(*device);
  EXPECT_EQ(d.device_id, "DEV-1");
  EXPECT_EQ(d.user_name, "alice");
  EXPECT_EQ(d.user_email, "a@example.org");
  EXPECT_TRUE(d.is_active);

  auto log = st_->MaintenanceLogs().CreateMaintenanceLog("daily_audit");
  ASSERT_OK(log);
  // A partial update: owui_status and owui_start_at are left out and must keep what creation set.
  ASSERT_OK(st_->MaintenanceLogs().UpdateMaintenanceLog(
      log->Id(), nlohmann::json{{"lr_status", "success"}, {"lr_duration", 12}, {"detail_json", {{"n", 3}}}}));
  auto stored_log = st_->MaintenanceLogs().GetMaintenanceLogByID(log->Id());
  ASSERT_OK(stored_log);
  const MaintenanceLogEntry m = MaintenanceLogEntry::FromRecord(*stored_log);
  EXPECT_EQ(m.job_type, "daily_audit");
  EXPECT_EQ(m.owui_status, "running");
  EXPECT_EQ(m.lr_status, "success");
  EXPECT_EQ(m.lr_duration, 12);
  EXPECT_EQ(m.detail_json.value("n", 0), 3);
  EXPECT_TRUE(m.owui_start_at.has_value());

  ASSERT_OK(st_->Statistics().RecordKBSyncEvent("b.md", "old.md", "owui", "renamed", false, 42, "nope"));
  // Empty strings and unset times add no filter, and limit 0 does not cut the list.
  auto events = st_->Statistics().ListKBSyncEventsByPath("b.md", "", "", std::nullopt, std::nullopt, 0);
  ASSERT_OK(events);
  ASSERT_EQ(events->size(), 1u);
  const SyncEventEntry e = SyncEventEntry::FromRecord(events->front());
  EXPECT_EQ(e.rel_path, "b.md");
  EXPECT_EQ(e.old_path, "old.md");
  EXPECT_EQ(e.engine, "owui");
  EXPECT_EQ(e.action, "renamed");
  EXPECT_FALSE(e.success);
  EXPECT_EQ(e.duration_ms, 42);
  EXPECT_EQ(e.error_detail, "nope");
  EXPECT_TRUE(e.occurred_at.has_value());
}

}  // namespace
}  // namespace lorvane::store
