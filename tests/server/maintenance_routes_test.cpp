// The maintenance routes over real HTTP on 127.0.0.1: the log list and its
// paging, the log view, and the trigger with its refusals and its
// background run.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "reconcile/reconciler.h"
#include "server/maintenance_routes.h"
#include "server/server_harness.h"
#include "store/store_fixture.h"

namespace lorvane::server {
namespace {

using json = nlohmann::ordered_json;
using testing::RunningServer;
using namespace std::chrono_literals;

json Json(const lorvane::testing::TestResult& r) { return json::parse(r->body, nullptr, false); }

class MaintenanceRoutesTest : public ::testing::Test {
 protected:
  MaintenanceRoutesTest()
      : store_(store::testing::OpenStore(dir_.str())),
        reconciler_(store_.get(), nullptr, nullptr, dir_.str()),
        runs_(reconciler_),
        server_(*store_, [this](Server& s) {
          auto api = s.RouteGroup();
          RegisterMaintenanceRoutes(api, store_.get(), &runs_);
        }),
        bare_(*store_, [this](Server& s) {
          auto api = s.RouteGroup();
          RegisterMaintenanceRoutes(api, store_.get(), nullptr);
        }) {}

  lorvane::testing::TestResult Get(const std::string& path) {
    return server_.Client().Get(path, RunningServer::Bearer());
  }
  lorvane::testing::TestResult Trigger(RunningServer& server, const std::string& body) {
    return server.Client().Post("/api/v1/maintenance/trigger", RunningServer::Bearer(), body, "application/json");
  }

  store::testing::TempDir dir_;
  std::unique_ptr<store::Store> store_;
  reconcile::Reconciler reconciler_;
  MaintenanceRuns runs_;
  RunningServer server_;
  RunningServer bare_;
};

TEST_F(MaintenanceRoutesTest, ListPagesNewestFirstAndDetailShowsTheView) {
  std::vector<std::string> ids;
  for (const char* job : {"daily_audit", "daily_graph", "monthly_rebuild"}) {
    auto rec = store_->MaintenanceLogs().CreateMaintenanceLog(job);
    ASSERT_TRUE(rec);
    ids.push_back(rec->Id());
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_OK(store_->MaintenanceLogs().UpdateMaintenanceLog(ids[0], {{"total_span_sec", 7}, {"owui_status", "success"},
                                                  {"detail_json", {{"note", "x"}}}}));

  auto page = Get("/api/v1/maintenance?page=2&perPage=1");
  ASSERT_TRUE(page);
  ASSERT_EQ(page->status, 200) << page->body;
  json data = Json(page)["data"];
  EXPECT_EQ(data["totalItems"], 3);
  EXPECT_EQ(data["totalPages"], 3);
  ASSERT_EQ(data["items"].size(), 1u);
  EXPECT_EQ(data["items"][0]["job_type"], "daily_graph");
  EXPECT_EQ(data["items"][0]["id"], ids[1]);

  auto detail = Get("/api/v1/maintenance/" + ids[0]);
  ASSERT_TRUE(detail);
  ASSERT_EQ(detail->status, 200) << detail->body;
  json view = Json(detail)["data"];
  std::vector<std::string> keys;
  for (auto it = view.begin(); it != view.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "job_type", "total_span_sec", "owui_start_at", "owui_end_at",
                                            "owui_status", "owui_duration", "lr_start_at", "lr_end_at", "lr_status",
                                            "lr_duration", "detail_json", "created", "updated"}));
  EXPECT_EQ(view["total_span_sec"], 7);
  EXPECT_EQ(view["owui_status"], "success");
  EXPECT_EQ(view["detail_json"]["note"], "x");
  EXPECT_EQ(view["owui_end_at"], "");
  EXPECT_TRUE(view["owui_start_at"].get<std::string>().ends_with("Z"));

  for (const char* bad : {"/api/v1/maintenance/nope", "/api/v1/maintenance/a..b"}) {
    auto missing = Get(bad);
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404) << bad;
    EXPECT_EQ(Json(missing)["message"], "log not found") << bad;
  }
}

TEST_F(MaintenanceRoutesTest, TriggerRefusesWhatItCannotRun) {
  struct Case {
    RunningServer* server;
    std::string body;
    int status;
    std::string message_start;
  } cases[] = {
      {&server_, "not json", 400, "invalid request"},
      {&server_, R"({"job_type": 3})", 400, "invalid request"},
      {&server_, R"({"job_type": "weekly"})", 400, "unknown job_type \"weekly\""},
      {&server_, R"({})", 400, "unknown job_type \"\""},
      {&bare_, R"({"job_type": "daily_audit"})", 500, "reconciler not initialized"},
  };
  for (const Case& c : cases) {
    auto res = Trigger(*c.server, c.body);
    ASSERT_TRUE(res) << c.body;
    EXPECT_EQ(res->status, c.status) << c.body;
    EXPECT_TRUE(Json(res)["message"].get<std::string>().starts_with(c.message_start))
        << c.body << " " << res->body;
  }
  auto logs = store_->MaintenanceLogs().GetMaintenanceLogs(1, 0);
  ASSERT_TRUE(logs);
  EXPECT_TRUE(logs->empty());
}

TEST_F(MaintenanceRoutesTest, TriggerAnswersAtOnceAndRunsTheJobInTheBackground) {
  auto res = Trigger(server_, R"({"job_type": "daily_graph"})");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(Json(res)["data"], (json{{"job_type", "daily_graph"}, {"status", "triggered"}}));
  // Without the engines the graph job logs its run as skipped.
  std::string status;
  for (int i = 0; i < 200 && status != "skipped"; ++i) {
    auto logs = store_->MaintenanceLogs().GetMaintenanceLogs(1, 0);
    if (logs && !logs->empty()) status = (*logs)[0].GetString("lr_status");
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(status, "skipped");
  runs_.Stop();
  EXPECT_FALSE(runs_.Trigger("daily_graph"));
}

}  // namespace
}  // namespace lorvane::server
