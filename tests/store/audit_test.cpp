/*
 * Exercises alerts, devices, maintenance logs and sync events against a store opened afresh for
 * each test. Rows are created through the store's own calls, which stamp them with the current
 * time. Where order or time ranges matter, SetTime then moves those stamps to known instants,
 * since rows made in quick succession could not be told apart reliably. Results are mostly
 * compared as lists of record IDs, so both the selection and the order are checked.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "store/audit.h"
#include "store_fixture.h"

namespace lorvane::store {
namespace {

using std::chrono::minutes;
using testing::OpenStore;
using testing::TempDir;

// Shared base that opens a store per test; SyncEventTest builds on it.
class AuditTest : public ::testing::Test {
 protected:
  void SetUp() override {
    st_ = OpenStore(dir_.str());
    ASSERT_TRUE(st_);
  }

  // The alert type is fixed to api_break, so tests vary just the path, the engine and the
  // severity.
  Record Alert(std::string_view path, std::string_view engine, std::string_view severity = "warning") {
    auto r = st_->Alerts().CreateAlert(path, engine, "api_break", severity, "boom");
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text());
    return *r;
  }

  // Rewrites a date field of a stored record.
  void SetTime(std::string_view collection, const Record& rec, std::string_view field,
               util::TimePoint t) {
    // Loads the stored row anew rather than saving the caller's copy, so changes made since that
    // copy was taken are kept. The ASSERT lines end this helper but not the calling test.
    auto r = st_->App().FindRecordById(collection, rec.Id());
    ASSERT_TRUE(r.has_value());
    r->SetDateTime(field, t);
    ASSERT_TRUE(st_->App().Save(*r).has_value());
  }

  static std::vector<std::string> Ids(const Result<std::vector<Record>>& rows) {
    std::vector<std::string> out;
    // EXPECT rather than ASSERT, because a gtest ASSERT cannot be used in a function that returns
    // a value. After an error the list is empty, and a comparison with expected IDs fails as well.
    EXPECT_TRUE(rows.has_value()) << (rows ? "" : rows.error().text());
    if (rows) {
      for (const auto& r : *rows) out.push_back(r.Id());
    }
    return out;
  }

  // Must stay above st_: members are destroyed in reverse order, so the store goes before its
  // directory object.
  TempDir dir_;
  std::unique_ptr<Store> st_;
};

// ---- Alerts ----

TEST_F(AuditTest, CreateAlertStoresAnUnresolvedAlertAndRejectsUnknownValues) {
  auto r = st_->Alerts().CreateAlert("a.md", "owui", "api_break", "warning", "upload failed");
  ASSERT_TRUE(r.has_value()) << r.error().text();
  auto stored = st_->App().FindRecordById("audit_alerts", r->Id());
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->GetString("rel_path"), "a.md");
  EXPECT_EQ(stored->GetString("error_detail"), "upload failed");
  EXPECT_FALSE(stored->GetBool("is_resolved"));
  EXPECT_EQ(stored->GetInt("retry_count"), 0);
  EXPECT_TRUE(stored->GetDateTime("alert_at").has_value());
  EXPECT_TRUE(stored->GetDateTime("created").has_value());

  // The engine is what gets this refused. An empty path is allowed, as the listing test below
  // stores one.
  auto bad = st_->Alerts().CreateAlert("", "gitea", "api_break", "warning", "x");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().text().starts_with("save audit_alert: ")) << bad.error().text();
}

TEST_F(AuditTest, ServiceAlertsAreStoredForEveryProbedService) {
  // Only owui and lightrag are alert targets of their own; the other six services are filed under
  // system. Storing "gitea" directly as a target would be rejected, as shown above.
  const struct {
    const char* service;
    const char* target;
  } cases[] = {{"owui", "owui"},     {"lightrag", "lightrag"}, {"syncthing", "system"},
               {"gitea", "system"},  {"ollama", "system"},     {"asr_edge", "system"},
               {"reranker", "system"}, {"recordbase", "system"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.service);
    EXPECT_EQ(AlertTargetForService(c.service), c.target);
    // Names the service, which the target alone no longer tells once it has become system.
    const std::string detail = fmt::format("服务 {} 心跳连续失败 3 次: refused", c.service);
    auto r = st_->Alerts().CreateServiceAlert(c.service, detail);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(r->GetString("target_engine"), c.target);
    EXPECT_EQ(r->GetString("error_detail"), detail);
    EXPECT_EQ(r->GetString("rel_path"), "");
    EXPECT_EQ(r->GetString("alert_type"), "api_break");
    EXPECT_EQ(r->GetString("severity"), "warning");
  }
  // One unresolved alert for each of the eight cases.
  EXPECT_EQ(*st_->Alerts().GetUnresolvedAlertsCount(), 8);
}

TEST_F(AuditTest, ListingOrderPagingAndCounts) {
  // The stamps run against the order of creation: a is the newest at t0 + 4 minutes and d the
  // oldest at t0 + 1. A list in creation order would therefore come out reversed.
  const auto t0 = util::Now() - minutes(60);
  Record a = Alert("a.md", "owui");
  Record b = Alert("b.md", "lightrag", "critical");
  Record c = Alert("", "lightrag");
  Record d = Alert("d.md", "system", "critical");
  SetTime("audit_alerts", a, "alert_at", t0 + minutes(4));
  SetTime("audit_alerts", b, "alert_at", t0 + minutes(3));
  SetTime("audit_alerts", c, "alert_at", t0 + minutes(2));
  SetTime("audit_alerts", d, "alert_at", t0 + minutes(1));
  // With b resolved, the lists that leave out resolved alerts differ from the full one, and of the
  // two critical alerts only d still counts.
  ASSERT_TRUE(st_->Alerts().ResolveAlert(b.Id()));

  EXPECT_EQ(Ids(st_->Alerts().GetAlerts(true, 0, 0)),
            (std::vector<std::string>{a.Id(), b.Id(), c.Id(), d.Id()}));
  EXPECT_EQ(Ids(st_->Alerts().GetAlerts(false, 0, 0)), (std::vector<std::string>{a.Id(), c.Id(), d.Id()}));
  // Limit 2 after skipping 1: a is passed over, b and c are returned.
  EXPECT_EQ(Ids(st_->Alerts().GetAlerts(true, 2, 1)), (std::vector<std::string>{b.Id(), c.Id()}));
  // Just a qualifies: b is resolved, c has no path and d targets system.
  EXPECT_EQ(Ids(st_->Alerts().GetUnresolvedSyncFailureAlerts()), (std::vector<std::string>{a.Id()}));
  EXPECT_EQ(*st_->Alerts().GetUnresolvedAlertsCount(), 3);
  EXPECT_EQ(*st_->Alerts().GetCriticalAlertsCount(), 1);

  ASSERT_TRUE(st_->Alerts().IncrementAlertRetry(d.Id()));
  ASSERT_TRUE(st_->Alerts().IncrementAlertRetry(d.Id()));
  auto unresolved = st_->Alerts().GetUnresolvedAlerts();
  ASSERT_TRUE(unresolved.has_value());
  // d has the oldest alert_at and still comes first, so this list does not share the newest-first
  // order of GetAlerts().
  EXPECT_EQ(unresolved->front().Id(), d.Id());
  EXPECT_EQ(unresolved->front().GetInt("retry_count"), 2);
  EXPECT_TRUE(unresolved->front().GetDateTime("last_retry_at").has_value());
}

TEST_F(AuditTest, IgnoreAndResolveLeaveTheSameState) {
  Record a = Alert("a.md", "owui");
  Record b = Alert("b.md", "owui");
  ASSERT_TRUE(st_->Alerts().ResolveAlert(a.Id()));
  ASSERT_TRUE(st_->Alerts().IgnoreAlert(b.Id()));
  auto ra = st_->App().FindRecordById("audit_alerts", a.Id());
  auto rb = st_->App().FindRecordById("audit_alerts", b.Id());
  EXPECT_TRUE(ra->GetBool("is_resolved"));
  EXPECT_TRUE(rb->GetBool("is_resolved"));
  // Neither call may count as a retry, so both alerts keep equal retry counts.
  EXPECT_EQ(ra->GetInt("retry_count"), rb->GetInt("retry_count"));
  EXPECT_TRUE(st_->Alerts().ResolveAlert("nope").error().Is(util::ErrorKind::kNotFound));

  Alert("c.md", "owui");
  Alert("d.md", "lightrag");
  // The result is the number of alerts changed by this call. a and b were closed above, so only
  // the two new ones count, and a second call finds none.
  EXPECT_EQ(*st_->Alerts().IgnoreAllUnresolvedAlerts(), 2);
  EXPECT_EQ(*st_->Alerts().GetUnresolvedAlertsCount(), 0);
  EXPECT_EQ(*st_->Alerts().IgnoreAllUnresolvedAlerts(), 0);
}

// ---- Devices ----

TEST_F(AuditTest, DevicesAreTrimmedUniqueAndFoundByIdOrEmail) {
  auto dev = st_->Devices().CreateDevice("  DEV-B  ", " Bob ", " bob@example.com\n", true);
  ASSERT_TRUE(dev.has_value()) << dev.error().text();
  EXPECT_EQ(dev->GetString("device_id"), "DEV-B");
  EXPECT_EQ(dev->GetString("user_name"), "Bob");

  // Compared after trimming: the first device was given with spaces around its ID and still
  // collides with this one.
  auto dup = st_->Devices().CreateDevice("DEV-B", "Other", "o@example.com", false);
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().text(), "该 Device ID 已登记: DEV-B");

  // The second case has a blank name, not an empty one, so the check has to run after trimming.
  for (auto [id, name, email] : {std::tuple{"", "n", "e"}, {"i", " ", "e"}, {"i", "n", ""}}) {
    auto empty = st_->Devices().CreateDevice(id, name, email, true);
    ASSERT_FALSE(empty.has_value());
    EXPECT_EQ(empty.error().text(), "device_id、user_name、user_email 不能为空");
  }

  ASSERT_TRUE(st_->Devices().CreateDevice("DEV-A", "Ann", "ann@example.com", false).has_value());
  auto all = st_->Devices().GetAllDevices();
  ASSERT_TRUE(all.has_value());
  ASSERT_EQ(all->size(), 2u);
  // Created after DEV-B but listed before it, so the list does not run from oldest to newest.
  EXPECT_EQ((*all)[0].GetString("device_id"), "DEV-A");

  // The lookup trims its argument too. A blank address gets its own error instead of a search that
  // finds nothing.
  EXPECT_EQ(st_->Devices().GetDeviceByUserEmail(" bob@example.com ")->GetString("device_id"), "DEV-B");
  EXPECT_EQ(st_->Devices().GetDeviceByUserEmail("  ").error().text(), "user_email is empty");
  EXPECT_TRUE(st_->Devices().GetDeviceByDeviceID("DEV-Z").error().Is(util::ErrorKind::kNotFound));

  // Takes the record ID, not the device ID. It stores the device as inactive, so the active state
  // checked at the end can only come from ToggleDevice().
  ASSERT_TRUE(st_->Devices().UpdateDevice(dev->Id(), "Robert", "r@example.com", false));
  ASSERT_TRUE(st_->Devices().ToggleDevice(dev->Id(), true));
  auto updated = st_->Devices().GetDeviceByDeviceID("DEV-B");
  ASSERT_TRUE(updated.has_value());
  EXPECT_EQ(updated->GetString("user_name"), "Robert");
  EXPECT_EQ(updated->GetString("user_email"), "r@example.com");
  EXPECT_TRUE(updated->GetBool("is_active"));
}

// ---- Maintenance logs ----

TEST_F(AuditTest, MaintenanceLogsCreateUpdateAndPage) {
  auto log = st_->MaintenanceLogs().CreateMaintenanceLog("daily_audit");
  ASSERT_TRUE(log.has_value()) << log.error().text();
  EXPECT_EQ(log->GetString("owui_status"), "running");
  EXPECT_EQ(log->GetString("lr_status"), "running");
  EXPECT_TRUE(log->GetDateTime("owui_start_at").has_value());
  EXPECT_TRUE(log->GetDateTime("lr_start_at").has_value());

  const auto end = util::ParseStoreTime("2025-03-01 02:10:00.000Z").value();
  // Fields left out of the update keep their values, which is why lr_status is still running
  // afterwards. The end time goes in as text in the store's format and must read back as the same
  // instant.
  ASSERT_TRUE(st_->MaintenanceLogs().UpdateMaintenanceLog(
      log->Id(), {{"owui_status", "success"},
                  {"owui_end_at", util::FormatStoreTime(end)},
                  {"total_span_sec", 600},
                  {"detail_json", {{"files", 3}, {"errors", nlohmann::json::array()}}}}));
  auto got = st_->MaintenanceLogs().GetMaintenanceLogByID(log->Id());
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->GetString("owui_status"), "success");
  EXPECT_EQ(got->GetString("lr_status"), "running");
  EXPECT_EQ(got->GetDateTime("owui_end_at"), end);
  EXPECT_EQ(got->GetInt("total_span_sec"), 600);
  EXPECT_EQ(got->GetRaw("detail_json")["files"], 3);

  // An unknown status and an unknown record ID are both refused.
  EXPECT_FALSE(st_->MaintenanceLogs().UpdateMaintenanceLog(log->Id(), {{"owui_status", "weird"}}).has_value());
  EXPECT_FALSE(st_->MaintenanceLogs().UpdateMaintenanceLog("nope", {{"owui_status", "success"}}).has_value());

  // 25 runs one minute apart; the log above is the oldest.
  const auto t0 = util::Now() - std::chrono::hours(2);
  // Placed at t0, one minute before the first run of the loop, which makes it the last entry of
  // the list.
  SetTime("maintenance_logs", *log, "owui_start_at", t0);
  std::vector<std::string> newest_first;
  for (int i = 1; i < 25; i++) {
    auto l = st_->MaintenanceLogs().CreateMaintenanceLog("daily_graph");
    ASSERT_TRUE(l.has_value());
    SetTime("maintenance_logs", *l, "owui_start_at", t0 + minutes(i));
    // Later runs go to the front, so index 0 ends up as run 24 and index 24 as the first log.
    newest_first.insert(newest_first.begin(), l->Id());
  }
  newest_first.push_back(log->Id());
  auto page2 = Ids(st_->MaintenanceLogs().GetMaintenanceLogs(2, 20));
  // Pages count from 1. Page 2 of 20 holds the remaining five: runs 4, 3, 2 and 1, then the first
  // log.
  EXPECT_EQ(page2, std::vector<std::string>(newest_first.begin() + 20, newest_first.end()));
  // A page size of 0 does not mean an empty page: all 25 runs come back.
  EXPECT_EQ(Ids(st_->MaintenanceLogs().GetMaintenanceLogs(1, 0)).size(), 25u);
  EXPECT_EQ(Ids(st_->MaintenanceLogs().GetMaintenanceLogs(1, 3)),
            std::vector<std::string>(newest_first.begin(), newest_first.begin() + 3));
}

// ---- Sync events ----

class SyncEventTest : public AuditTest {
 protected:
  // Records an event and moves it to t.
  void Event(std::string_view path, std::string_view engine, std::string_view action, bool ok,
             util::TimePoint t) {
    // Takes no time argument, so the event is first stored with the current time and moved
    // afterwards.
    ASSERT_TRUE(st_->Statistics().RecordKBSyncEvent(path, "", engine, action, ok, 10, ok ? "" : "err"));
    // Finds the row just written: the list is sorted newest first, and earlier events with the
    // same path, engine and action have already been moved back to around t0_. Limit 1 therefore
    // returns the new one.
    auto last = st_->Statistics().ListKBSyncEventsByPath(path, engine, action, std::nullopt, std::nullopt, 1);
    ASSERT_TRUE(last.has_value() && !last->empty());
    SetTime("kb_sync_events", last->front(), "occurred_at", t);
  }

  // A fixed instant, so that the edges of the tested ranges are exact.
  const util::TimePoint t0_ = util::ParseStoreTime("2025-03-01 08:00:00.000Z").value();
};

TEST_F(SyncEventTest, RecordKeepsWhatWasGiven) {
  ASSERT_TRUE(st_->Statistics().RecordKBSyncEvent("new.md", "old.md", "owui", "renamed", false, 77, "HTTP 500"));
  ASSERT_TRUE(st_->Statistics().RecordKBSyncEvent("b.md", "", "lightrag", "added", true, 5, ""));
  auto rows = st_->Statistics().ListKBSyncEventsByPath("new.md", "", "", std::nullopt, std::nullopt, 0);
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 1u);
  const Record& e = rows->front();
  EXPECT_EQ(e.GetString("old_path"), "old.md");
  EXPECT_EQ(e.GetString("engine"), "owui");
  EXPECT_FALSE(e.GetBool("success"));
  EXPECT_EQ(e.GetInt("duration_ms"), 77);
  EXPECT_EQ(e.GetString("error_detail"), "HTTP 500");
  EXPECT_TRUE(e.GetDateTime("occurred_at").has_value());

  // The engine name is checked on writing, and git is not an accepted one.
  EXPECT_FALSE(st_->Statistics().RecordKBSyncEvent("x.md", "", "git", "added", true, 1, "").has_value());
}

TEST_F(SyncEventTest, SummaryCountsOutcomesAndSuccessfulActions) {
  // The failed b.md counts in failed and total but not in added, and late.md at 90 minutes lies
  // outside the 60-minute range. For owui that leaves a, b and c: two successes, one failure,
  // three in total.
  Event("a.md", "owui", "added", true, t0_ + minutes(1));
  Event("b.md", "owui", "added", false, t0_ + minutes(2));
  Event("c.md", "owui", "renamed", true, t0_ + minutes(3));
  Event("d.md", "lightrag", "modified", true, t0_ + minutes(4));
  Event("e.md", "lightrag", "deleted", true, t0_ + minutes(5));
  Event("late.md", "owui", "added", true, t0_ + minutes(90));

  const auto to = t0_ + minutes(60);
  auto owui = st_->Statistics().GetOWUISyncEventSummary(t0_, to);
  ASSERT_TRUE(owui.has_value()) << owui.error().text();
  EXPECT_EQ(*owui, (KBSyncEventSummary{.added = 1, .renamed = 1, .success = 2, .failed = 1, .total = 3}));

  // An empty engine name sums over both engines, adding d and e to the three events above.
  auto all = st_->Statistics().GetKBSyncEventSummary("", t0_, to);
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(*all, (KBSyncEventSummary{.added = 1, .modified = 1, .deleted = 1, .renamed = 1,
                                      .success = 4, .failed = 1, .total = 5}));
  // Compared as text, so the key order counts as well. A plain nlohmann::json object would sort
  // its keys and put deleted before modified.
  EXPECT_EQ(ToJson(*all).dump(),
            R"({"added":1,"modified":1,"deleted":1,"renamed":1,"success":4,"failed":1,"total":5})");

  // The range is inclusive at both ends.
  auto edge = st_->Statistics().GetKBSyncEventSummary("owui", t0_ + minutes(1), t0_ + minutes(2));
  // a.md lies exactly on the start and b.md exactly on the end. Leaving out either edge would give
  // 1.
  EXPECT_EQ(edge->total, 2);
}

TEST_F(SyncEventTest, ListsFilterSortAndLimit) {
  // Each event has its own minute, so the newest-first order is unambiguous.
  Event("p.md", "owui", "added", true, t0_ + minutes(1));
  Event("p.md", "lightrag", "added", true, t0_ + minutes(2));
  Event("p.md", "owui", "modified", true, t0_ + minutes(3));
  Event("q.md", "owui", "modified", true, t0_ + minutes(4));

  // Reduces a row to path:engine:action, which tells the four events apart.
  auto paths_actions = [](const Result<std::vector<Record>>& rows) {
    std::vector<std::string> out;
    EXPECT_TRUE(rows.has_value());
    if (rows) {
      for (const auto& r : *rows) out.push_back(r.GetString("rel_path") + ":" + r.GetString("engine") + ":" + r.GetString("action"));
    }
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(paths_actions(st_->Statistics().ListKBSyncEvents("owui", t0_, t0_ + minutes(60), 0)),
            (V{"q.md:owui:modified", "p.md:owui:modified", "p.md:owui:added"}));
  // Without an engine filter all four events match, and the limit keeps the newest two.
  EXPECT_EQ(paths_actions(st_->Statistics().ListKBSyncEvents("", t0_, t0_ + minutes(60), 2)),
            (V{"q.md:owui:modified", "p.md:owui:modified"}));

  // Unset times add no condition at all.
  EXPECT_EQ(paths_actions(st_->Statistics().ListKBSyncEventsByPath("p.md", "", "", std::nullopt, std::nullopt, 0)),
            (V{"p.md:owui:modified", "p.md:lightrag:added", "p.md:owui:added"}));
  EXPECT_EQ(paths_actions(st_->Statistics().ListKBSyncEventsByPath("p.md", "owui", "added", std::nullopt,
                                                       std::nullopt, 0)),
            (V{"p.md:owui:added"}));
  // Start and end are the same instant; since both are inclusive, the one event at minute 2 still
  // matches.
  EXPECT_EQ(paths_actions(st_->Statistics().ListKBSyncEventsByPath("p.md", "", "", t0_ + minutes(2),
                                                       t0_ + minutes(2), 0)),
            (V{"p.md:lightrag:added"}));
  // Each bound works alone: with no end set, the start at minute 3 leaves just the event at that
  // minute for this path.
  EXPECT_EQ(paths_actions(st_->Statistics().ListKBSyncEventsByPath("p.md", "", "", t0_ + minutes(3), std::nullopt, 0)),
            (V{"p.md:owui:modified"}));
}

}  // namespace
}  // namespace lorvane::store
