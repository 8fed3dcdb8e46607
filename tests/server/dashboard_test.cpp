// The dashboard routes over real HTTP on 127.0.0.1 and the statistics
// computation: which ledger records count where, the cache before and after
// an audit tick, the trend hours and the time range of the event statistics.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/api/response.h"
#include "server/dashboard.h"
#include "server/server_harness.h"
#include "store/hourly_stats.h"
#include "store/ledger.h"
#include "store/store_fixture.h"

namespace lorvane::server {
namespace {

using json = nlohmann::ordered_json;
using testing::RunningServer;
using namespace std::chrono_literals;

json Json(const lorvane::testing::TestResult& r) { return json::parse(r->body, nullptr, false); }

std::vector<std::string> Keys(const json& object) {
  std::vector<std::string> keys;
  for (const auto& [k, _] : object.items()) keys.push_back(k);
  return keys;
}

class DashboardTest : public ::testing::Test {
 protected:
  DashboardTest() : store_(store::testing::OpenStore(dir_.str())), server_(*store_) {}

  lorvane::testing::TestResult Get(const std::string& path) {
    return server_.Client().Get(path, RunningServer::Bearer());
  }

  void Add(const std::string& rel_path, const std::string& git_status,
           std::optional<util::TimePoint> git_at, const std::string& by = "alice",
           const std::string& owui = "pending") {
    auto rec = store_->NewRecord(store::kFileSyncMap);
    ASSERT_TRUE(rec);
    rec->Set("rel_path", rel_path);
    rec->Set("file_hash", "h-" + rel_path);
    rec->SetInt("file_size", 10);
    rec->Set("git_status", git_status);
    rec->Set("owui_status", owui);
    rec->Set("lr_status", "pending");
    if (owui == "synced") rec->Set("owui_hash", "h-" + rel_path);
    if (git_at) rec->SetDateTime("git_at", *git_at);
    rec->Set("last_commit_by", by);
    ASSERT_TRUE(store_->SaveRecord(*rec));
  }

  store::testing::TempDir dir_;
  std::unique_ptr<store::Store> store_;
  RunningServer server_;
};

TEST_F(DashboardTest, StatisticsCountOnlyLiveMarkdownRecords) {
  const util::TimePoint now = util::Now();
  const util::TimePoint t0 = now - 2h;
  Add("today.md", "committed", now - 1h, "alice", "synced");
  Add("today2.md", "committed", now - 30min, " alice ");
  Add("yesterday.md", "committed", t0 - 20h, "bob");
  Add("failed.md", "failed", now - 10min);
  Add("waiting.md", "pending", std::nullopt);
  Add("image.png", "committed", now - 1h, "carol");   // not Markdown
  Add("gone.md", "pending_delete", now - 1h, "dave");  // deleted
  store::HourlyStat in_day{util::TruncateToHour(now), 3, 4};
  in_day.owui_success = 5;
  store::HourlyStat before{util::TruncateToHour(t0 - 3h), 100, 100};
  ASSERT_TRUE(store_->Statistics().UpsertHourlyStats(in_day));
  ASSERT_TRUE(store_->Statistics().UpsertHourlyStats(before));
  ASSERT_TRUE(store_->Alerts().CreateAlert("x.md", "owui", "dead_letter", "critical", "boom"));

  DashboardQueues queues;
  queues.git_pending = [] { return size_t{2}; };
  queues.worker_paths = [](std::string_view module) {
    return module == "owui" ? std::vector<std::string>{"a.md", " "} : std::vector<std::string>{"a.md", "b.md", "c.md"};
  };
  auto stats = ComputeDashboardStats(*store_, queues, AutoAuditState{}, t0, now);
  ASSERT_TRUE(stats) << stats.error().text();
  const json& m = *stats;
  EXPECT_EQ(Keys(m), (std::vector<std::string>{"last_auto_audit_at", "last_auto_audit_cost",
                                               "last_auto_audit_error", "critical_alerts", "doc",
                                               "gitea", "owui", "lightrag", "health_index"}));
  EXPECT_EQ(m["last_auto_audit_at"], "");
  EXPECT_EQ(m["critical_alerts"], 1);
  EXPECT_EQ(m["doc"], json::parse(R"({"total":5,"modified_today":0,"healthy":5,"active":3})"));
  EXPECT_EQ(Keys(m["gitea"]),
            (std::vector<std::string>{"repo_docs_total", "today_changed_docs", "today_commit_people",
                                      "today_commit_count", "changed_not_committed",
                                      "today_failed_docs", "debouncing_pending", "today_hash_blocks",
                                      "today_owui_success", "today_lightrag_success",
                                      "today_owui_failed", "today_lightrag_failed"}));
  EXPECT_EQ(m["gitea"]["repo_docs_total"], 3);
  EXPECT_EQ(m["gitea"]["today_changed_docs"], 2);
  EXPECT_EQ(m["gitea"]["today_commit_people"], 1);
  EXPECT_EQ(m["gitea"]["today_commit_count"], 3);
  EXPECT_EQ(m["gitea"]["today_hash_blocks"], 4);
  EXPECT_EQ(m["gitea"]["today_owui_success"], 5);
  EXPECT_EQ(m["gitea"]["changed_not_committed"], 2);
  EXPECT_EQ(m["gitea"]["today_failed_docs"], 1);
  EXPECT_EQ(m["gitea"]["debouncing_pending"], 2);
  EXPECT_EQ(Keys(m["owui"]), (std::vector<std::string>{"raw_docs", "today_added", "today_deleted",
                                                        "today_updated", "match_with_doc", "total",
                                                        "debouncing_pending"}));
  EXPECT_EQ(m["owui"]["match_with_doc"], 1);
  EXPECT_EQ(m["owui"]["debouncing_pending"], 2);
  EXPECT_EQ(m["lightrag"]["debouncing_pending"], 3);
  EXPECT_EQ(m["health_index"], json::parse(R"({"gitea":{"success":2,"total":3},
      "owui":{"compliant":1,"total":5},"lightrag":{"compliant":0,"total":5}})"));
}

TEST_F(DashboardTest, StatsRouteComputesUntilTheFirstTickThenServesTheCache) {
  auto before = Get("/api/v1/dashboard/stats");
  ASSERT_TRUE(before);
  ASSERT_EQ(before->status, 200) << before->body;
  EXPECT_FALSE(Json(before)["data"].contains("stats_refreshed_at"));
  EXPECT_TRUE(Json(before)["data"].contains("health_index"));

  // One tick of the loop: stop raised after the first period.
  util::StopSignal stop;
  std::thread loop([&] { server_.server().RunAutoAudit(stop); });
  for (int i = 0; i < 150 && server_.server().LastAutoAudit().at == util::TimePoint{}; i++) {
    std::this_thread::sleep_for(100ms);
  }
  stop.Raise();
  loop.join();
  ASSERT_NE(server_.server().LastAutoAudit().at, util::TimePoint{});

  auto after = Get("/api/v1/dashboard/stats");
  ASSERT_TRUE(after);
  json data = Json(after)["data"];
  EXPECT_TRUE(data.contains("stats_refreshed_at"));
  EXPECT_TRUE(data.contains("stats_refresh_cost"));
  EXPECT_FALSE(data.contains("stats_refresh_error"));
  EXPECT_EQ(Keys(data).back(), "stats_refresh_cost");
}

TEST_F(DashboardTest, TrendHoursFallBackAndAreCapped) {
  const util::TimePoint hour = util::TruncateToHour(util::Now());
  for (int h : {0, 30, 200}) {
    store::HourlyStat s{hour - std::chrono::hours(h)};
    s.owui_success = h + 1;
    s.owui_added = 2;
    s.owui_modified = 3;
    s.owui_failed = 1;
    s.lr_failed = h;
    s.git_commits = 4;
    ASSERT_TRUE(store_->Statistics().UpsertHourlyStats(s));
  }
  const std::pair<std::string, size_t> cases[] = {
      {"", 1}, {"hours=0", 1}, {"hours=-5", 1}, {"hours=abc", 1}, {"hours=31", 2}, {"hours=500", 2}};
  for (const auto& [query, n] : cases) {
    auto r = Get("/api/v1/dashboard/trends?" + query);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    json data = Json(r)["data"];
    EXPECT_EQ(Keys(data), (std::vector<std::string>{"time_buckets", "owui_success", "lr_success", "owui_avg_ms",
                                                    "lr_avg_ms", "changes", "failures", "git_commits"}));
    EXPECT_EQ(data["time_buckets"].size(), n) << query;
    EXPECT_EQ(data["owui_success"].back(), 1) << query;  // oldest first, the current hour last
    // The chart series: changes seen, failed uploads of both engines, commits.
    EXPECT_EQ(data["changes"].back(), 5) << query;
    EXPECT_EQ(data["failures"].back(), 1) << query;
    EXPECT_EQ(data["git_commits"].back(), 4) << query;
    if (n == 2) EXPECT_EQ(data["failures"].front(), 31) << query;
  }
}

TEST_F(DashboardTest, EventStatisticsReadTheirTimeRange) {
  ASSERT_TRUE(store_->Statistics().RecordKBSyncEvent("a.md", "", "owui", "added", true, 3, ""));
  std::this_thread::sleep_for(20ms);  // distinct times, so "newest first" is defined
  ASSERT_TRUE(store_->Statistics().RecordKBSyncEvent("b.md", "", "owui", "deleted", false, 4, "x \"quoted\"\n中文"));
  ASSERT_TRUE(store_->Statistics().RecordKBSyncEvent("c.md", "", "lightrag", "added", true, 4, ""));
  struct Case {
    std::string query;
    int status;
    std::string message_prefix;
    int64_t total;
  } cases[] = {
      {"", 200, "success", 2},
      {"hours=6&from=garbage", 200, "success", 2},
      {"hours=0", 400, "invalid hours", 0},
      {"hours=-1", 400, "invalid hours", 0},
      {"hours=x", 400, "invalid hours", 0},
      {"to=yesterday", 400, "invalid to: ", 0},
      {"from=2026-13-01T00:00:00Z", 400, "invalid from: ", 0},
      {"from=2000-01-01T00:00:00Z&to=2000-01-02T00:00:00%2B02:00", 200, "success", 0},
  };
  for (const Case& c : cases) {
    for (const std::string route : {"/api/v1/stats/owui/sync?", "/api/v1/stats/owui/events?"}) {
      auto r = Get(route + c.query);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, c.status) << route << c.query << " " << r->body;
      EXPECT_EQ(Json(r)["message"].get<std::string>().rfind(c.message_prefix, 0), 0u) << r->body;
      if (c.status != 200) continue;
      json data = Json(r)["data"];
      if (route.find("sync") != std::string::npos) {
        EXPECT_EQ(Keys(data), (std::vector<std::string>{"from", "to", "summary"}));
        EXPECT_EQ(data["summary"]["total"], c.total) << c.query;
      } else {
        EXPECT_EQ(Keys(data), (std::vector<std::string>{"from", "to", "items", "total"}));
        EXPECT_EQ(data["total"], c.total) << c.query;
      }
    }
  }
  auto dated = Get("/api/v1/stats/owui/sync?from=2000-01-01T00:00:00Z&to=2000-01-02T00:00:00%2B02:00");
  EXPECT_EQ(Json(dated)["data"]["to"], "2000-01-01T22:00:00Z");
  auto events = Get("/api/v1/stats/owui/events?limit=1");
  ASSERT_TRUE(events);
  json items = Json(events)["data"]["items"];
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["rel_path"], "b.md");  // newest first
  EXPECT_EQ(items[0]["error_detail"], "x \"quoted\"\n中文");
  // Written straight into the answer: the bytes of the same JSON tree.
  EXPECT_EQ(events->body, api::Dump(json::parse(events->body)));
  EXPECT_EQ(Keys(items[0]), (std::vector<std::string>{"id", "rel_path", "old_path", "action", "success",
                                                      "duration_ms", "error_detail", "occurred_at"}));
}

}  // namespace
}  // namespace lorvane::server
