// The real binary with both engine doubles, the real git remote and a
// library of 150 documents: the maintenance jobs triggered through their
// route and run by their cron, checked in the maintenance logs, the ledger,
// git and both engines; a member's change made while a job pauses the
// watcher reaches Open WebUI once the job is over.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/deployment.h"

namespace lorvane::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr int kDocuments = 150;

// The library documents: a third in a subfolder.
std::string DocPath(int i) { return i % 3 == 0 ? fmt::format("team/n{:03}.md", i) : fmt::format("n{:03}.md", i); }

DeploymentOptions MaintenanceOptions() {
  DeploymentOptions o;
  o.tag = "maint";
  o.settings = {{"lr_max_inflight", "10"}};
  o.api_timeout_s = 60;
  o.stop_timeout = 60s;
  return o;
}

class MaintenanceEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string err = d.StartPeers();
    if (err.find("not installed") != std::string::npos) GTEST_SKIP() << err;
    ASSERT_EQ(err, "");
    ASSERT_TRUE(d.lr().Control({{"community_rebuild_status", 200}}));
    for (int i = 0; i < kDocuments; ++i) WriteFile(Library() / DocPath(i), fmt::format("# doc {}\nbody {}\n", i, i));
    WriteFile(Library() / "_drafts/private.md", "# not for the engines\n");
  }
  void TearDown() override {
    if (d.runs() > 0) {
      EXPECT_EQ(d.Stop(), std::optional<int>(0)) << d.Output();
    }
  }

  fs::path Library() { return d.library(); }

  // Starts the binary with extra first-run settings.
  void Start(const std::map<std::string, std::string>& extra = {}) { ASSERT_EQ(d.StartService(extra), ""); }

  json Api(const std::string& method, const std::string& path, const std::string& body = "") {
    return d.Api(method, path, body);
  }
  // Every maintenance log, newest first.
  json Logs() { return Api("GET", "/maintenance?perPage=100")["data"]["items"]; }
  // The newest log of job_type once it has left "running" on both sides.
  json FinishedLog(const std::string& job_type, std::chrono::seconds timeout) {
    json found;
    WaitUntil([&] {
      for (const json& l : Logs()) {
        if (l.value("job_type", "") != job_type) continue;
        if (l.value("owui_status", "") == "running" || l.value("lr_status", "") == "running") return false;
        found = l;
        return true;
      }
      return false;
    }, timeout);
    return found;
  }
  // Ledger records matching filter, through the record store's API.
  json Ledger(const std::string& filter) { return d.Ledger(filter); }
  size_t RemoteFiles() { return d.RemoteFiles(); }
  size_t LightRAGProcessed() {
    size_t n = 0;
    const json state = d.lr().State();
    for (const json& doc : state["documents"]) n += doc.value("status", "") == "processed";
    return n;
  }
  std::set<std::string> Knowledge() {
    auto names = d.owui().KnowledgeNames();
    return {names.begin(), names.end()};
  }

  Deployment d{MaintenanceOptions()};
};

TEST_F(MaintenanceEndToEnd, JobsRunThroughTheRouteAndOnTheirCron) {
  // All four crons at one coming minute (local time), after the route part
  // below; the job lock runs them one after another.
  std::time_t at = std::time(nullptr) + 100;
  std::tm local{};
  localtime_r(&at, &local);
  const std::string expr = fmt::format("{} {} * * *", local.tm_min, local.tm_hour);
  Start({{"daily_audit_cron", expr},
         {"lightrag_daily_sync_cron", expr},
         {"daily_graph_cron", expr},
         {"monthly_rebuild_cron", expr}});
  EXPECT_TRUE(d.WaitForLog("[reconcile] Cron 定时任务注册完成", 5s));

  // The directory sync's first upload is held up, so a member's change can
  // land while the audit runs (and after its scan of the library).
  d.owui().Fault("upload", {{"delay_ms", 4000}, {"count", 1}});
  json t = Api("POST", "/maintenance/trigger", R"({"job_type": "daily_audit"})");
  ASSERT_EQ(t["code"], 200) << t.dump();
  EXPECT_EQ(t["data"], (json{{"job_type", "daily_audit"}, {"status", "triggered"}}));
  // A graph rebuild triggered meanwhile waits for the audit.
  ASSERT_EQ(Api("POST", "/maintenance/trigger", R"({"job_type": "daily_graph"})")["code"], 200);

  ASSERT_TRUE(WaitUntil([&] { return d.owui().State()["by_route"].value("upload", 0) > 0; }, 30s)) << d.Output();
  WriteFile(d.member() / "during.md", "# written during the audit\n");
  ASSERT_TRUE(d.pair().member().Scan());
  ASSERT_TRUE(WaitUntil([&] { return !Ledger("rel_path='during.md'").empty(); }, 30s)) << d.Output();
  EXPECT_EQ(Logs()[0].value("owui_status", ""), "running");

  json audit = FinishedLog("daily_audit", 90s);
  ASSERT_FALSE(audit.is_null()) << d.Output();
  EXPECT_EQ(audit["owui_status"], "success");
  EXPECT_EQ(audit["lr_status"], "success");
  EXPECT_NE(audit.value("owui_end_at", ""), "");
  EXPECT_TRUE(audit.contains("total_span_sec"));
  json graph = FinishedLog("daily_graph", 30s);
  ASSERT_FALSE(graph.is_null());
  EXPECT_EQ(graph["lr_status"], "success");
  EXPECT_GE(graph.value("created", ""), audit.value("owui_end_at", "~"));
  EXPECT_EQ(d.lr().Requests("POST /graph/community-rebuild"), 1);

  // Every document is in the ledger, "_" folders left out; the member's
  // change was kept through the watcher pause and reaches Open WebUI.
  EXPECT_EQ(Ledger("git_status='pending'").size(), static_cast<size_t>(kDocuments) + 1);
  EXPECT_TRUE(Ledger("rel_path='_drafts/private.md'").empty());
  EXPECT_TRUE(d.WaitForLog("补入暂停期间的", 5s));
  ASSERT_TRUE(WaitUntil([&] { return Knowledge().count("during.md") == 1; }, 30s)) << d.Output();
  EXPECT_EQ(Knowledge().size(), static_cast<size_t>(kDocuments) + 1);
  EXPECT_EQ(Knowledge().count("team__n000.md"), 1u);

  // Committed and pushed; the monthly rebuild then empties the knowledge
  // base and queues every document again.
  json committed = Api("POST", "/ops/git/commit-pending");
  ASSERT_EQ(committed["code"], 200) << committed.dump();
  ASSERT_TRUE(WaitUntil([&] { return RemoteFiles() == static_cast<size_t>(kDocuments) + 1; }, 60s))
      << RemoteFiles() << "\n" << d.Output();
  ASSERT_TRUE(WaitUntil([&] { return Ledger("git_status='committed'").size() == kDocuments + 1u; }, 30s));
  ASSERT_EQ(Api("POST", "/maintenance/trigger", R"({"job_type": "monthly_rebuild"})")["code"], 200);
  json monthly = FinishedLog("monthly_rebuild", 90s);
  ASSERT_FALSE(monthly.is_null()) << d.Output();
  EXPECT_EQ(monthly["owui_status"], "success");
  EXPECT_EQ(monthly["lr_status"], "success");
  EXPECT_TRUE(d.WaitForLog(fmt::format("总计={} 同步={} 失败=0", kDocuments + 1, kDocuments + 1), 5s));
  EXPECT_TRUE(WaitUntil([&] { return Knowledge().size() == kDocuments + 1u; }, 90s)) << Knowledge().size();

  // At the cron minute all four jobs run: one more log of each kind, and
  // the nightly sync sends the committed documents to LightRAG.
  auto finished = [&](const std::string& job) {
    int n = 0;
    for (const json& l : Logs()) {
      n += l.value("job_type", "") == job && l.value("owui_status", "") != "running" &&
           l.value("lr_status", "") != "running";
    }
    return n;
  };
  ASSERT_TRUE(WaitUntil([&] {
    return finished("daily_audit") == 2 && finished("daily_graph") == 2 && finished("monthly_rebuild") == 2;
  }, 240s)) << Logs().dump() << "\n" << d.Output();
  for (const json& l : Logs()) {
    EXPECT_EQ(l["lr_status"], "success") << l.dump();
    EXPECT_NE(l["owui_status"], "failed") << l.dump();
  }
  EXPECT_TRUE(d.WaitForLog("[reconcile] LightRAG 夜间文档更新启动", 5s));
  EXPECT_TRUE(WaitUntil([&] { return LightRAGProcessed() == kDocuments + 1u; }, 120s))
      << LightRAGProcessed() << "\n" << d.Output();
  EXPECT_TRUE(WaitUntil([&] { return Ledger("lr_status='synced'").size() == kDocuments + 1u; }, 30s));
  EXPECT_TRUE(WaitUntil([&] { return Knowledge().size() == kDocuments + 1u; }, 90s)) << Knowledge().size();
  EXPECT_EQ(RemoteFiles(), static_cast<size_t>(kDocuments) + 1);
}

}  // namespace
}  // namespace lorvane::testing
