// The real binary with both engine doubles, the real git remote and a
// library of 150 documents: the maintenance jobs triggered through their
// route and run by their cron, checked in the maintenance logs, the ledger,
// git and both engines; a member's change made while a job pauses the
// watcher reaches Open WebUI once the job is over.
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "git_index.h"
#include "git_server.h"
#include "process.h"
#include "service_login.h"
#include "support/free_port.h"
#include "support/http_test_client.h"
#include "support/lightrag_double.h"
#include "support/owui_double.h"
#include "syncthing_pair.h"

namespace lorvane::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr char kPassword[] = "maintenance-e2e-password";
constexpr char kOWUIKey[] = "sk-maint-owui-key";
constexpr char kLRKey[] = "maint-lr-key";
constexpr char kGitUser[] = "lorvane-bot";
constexpr char kGitPassword[] = "git-pass-for-tests";
constexpr int kDocuments = 150;

void Write(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

// The library documents: a third in a subfolder.
std::string DocPath(int i) { return i % 3 == 0 ? fmt::format("team/n{:03}.md", i) : fmt::format("n{:03}.md", i); }

class MaintenanceEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    ::setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
    std::string err = pair.Start();
    if (err.find("not installed") != std::string::npos) GTEST_SKIP() << err;
    ASSERT_EQ(err, "");
    ASSERT_TRUE(owui.Ready());
    ASSERT_GT(lr.port(), 0);
    ASSERT_TRUE(lr.Control({{"community_rebuild_status", 200}}));
    root = pair.root();
    repos = root / "repos";
    ASSERT_TRUE(RunGit({"init", "-q", "--bare", "-b", "master", (repos / "team/lib.git").string()}));
    git = std::make_unique<GitServer>(repos.string(), (root / "git.log").string(), kGitUser, kGitPassword);
    ASSERT_GT(git->port(), 0);
    for (int i = 0; i < kDocuments; ++i) Write(Library() / DocPath(i), fmt::format("# doc {}\nbody {}\n", i, i));
    Write(Library() / "_drafts/private.md", "# not for the engines\n");
  }
  void TearDown() override {
    if (proc) {
      EXPECT_EQ(proc->Stop(SIGTERM, 60s), std::optional<int>(0)) << proc->Output();
    }
  }

  fs::path Library() { return pair.library().folder(); }

  // Starts the binary with extra first-run settings.
  void Start(const std::map<std::string, std::string>& extra = {}) {
    internal_port = FreePort();
    server_port = FreePort();
    std::ofstream(root / "lorvane.env") << "RECORDBASE_ADMIN_EMAIL=ops@example.com\n"
                                        << "RECORDBASE_ADMIN_PASSWORD=" << kPassword << "\n";
    std::map<std::string, std::string> seed = {
        {"recordbase_admin_email", "ops@example.com"},
        {"raw_docs_path", Library().string()},
        {"server_port", std::to_string(server_port)},
        {"syncthing_api_url", pair.library().url()},
        {"syncthing_api_key", pair.library().api_key()},
        {"gitea_remote_url", git->URL("team/lib.git")},
        {"gitea_username", kGitUser},
        {"gitea_password", kGitPassword},
        {"owui_api_url", owui.URL()},
        {"owui_api_key", kOWUIKey},
        {"owui_debounce_sec", "1"},
        {"sync_urgent_stable_sec", "1"},
        {"lightrag_api_url", lr.URL()},
        {"lightrag_api_key", kLRKey},
        {"lr_poll_interval_sec", "1"},
        {"lr_max_inflight", "10"},
    };
    for (const auto& [k, v] : extra) seed[k] = v;
    std::ofstream out(root / "settings.seed");
    for (const auto& [k, v] : seed) out << k << "=" << v << "\n";
    out.close();
    proc = std::make_unique<ChildProcess>(
        std::vector<std::string>{LORVANE_BINARY},
        std::map<std::string, std::string>{
            {"LORVANE_ENV_FILE", (root / "lorvane.env").string()},
            {"RECORDBASE_DATA_DIR", (root / "data").string()},
            {"RECORDBASE_INTERNAL_ADDR", "127.0.0.1:" + std::to_string(internal_port)},
            {"LORVANE_SETTINGS_SEED", (root / "settings.seed").string()},
            {"OWUI_API_URL", ""}, {"OWUI_API_KEY", ""}, {"LIGHTRAG_API_URL", ""}, {"LIGHTRAG_API_KEY", ""}},
        (root / "lorvane.log").string());
    ASSERT_TRUE(proc->WaitForOutput("启动完成", 60s)) << proc->Output();
    admin_token = SuperuserToken(internal_port, "ops@example.com", kPassword);
    ASSERT_FALSE(admin_token.empty()) << proc->Output();
    ops_token = OperatorToken(server_port, "ops@example.com", kPassword);
    ASSERT_FALSE(ops_token.empty()) << proc->Output();
  }

  json Api(const std::string& method, const std::string& path, const std::string& body = "") {
    TestClient c("127.0.0.1", server_port);
    c.set_read_timeout(60);
    Headers auth = {{"Authorization", "Bearer " + ops_token}};
    auto res = method == "GET" ? c.Get("/api/v1" + path, auth) : c.Post("/api/v1" + path, auth, body, "application/json");
    return res ? json::parse(res->body, nullptr, false) : json();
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
  json Ledger(const std::string& filter) {
    TestClient c("127.0.0.1", internal_port);
    auto res = c.Get("/api/collections/file_sync_map/records", {{"perPage", "500"}, {"filter", filter}},
                     {{"Authorization", "Bearer " + admin_token}});
    if (!res || res->status != 200) return json::array();
    return json::parse(res->body)["items"];
  }
  size_t RemoteFiles() {
    auto out = RunGit({"--git-dir", (repos / "team/lib.git").string(), "ls-tree", "-r", "--name-only", "master"});
    if (!out) return 0;
    return static_cast<size_t>(std::count(out->begin(), out->end(), '\n'));
  }
  size_t LightRAGProcessed() {
    size_t n = 0;
    const json state = lr.State();
    for (const json& d : state["documents"]) n += d.value("status", "") == "processed";
    return n;
  }
  std::set<std::string> Knowledge() {
    auto names = owui.KnowledgeNames();
    return {names.begin(), names.end()};
  }

  SyncthingPair pair{"maint"};
  OWUIDouble owui{kOWUIKey, pair.root()};
  LightRAGDouble lr{(pair.root() / "lightrag.log").string(), kLRKey};
  std::unique_ptr<GitServer> git;
  fs::path root, repos;
  int internal_port = 0;
  int server_port = 0;
  std::string admin_token, ops_token;
  std::unique_ptr<ChildProcess> proc;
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
  EXPECT_NE(proc->Output().find("[reconcile] Cron 定时任务注册完成"), std::string::npos);

  // The directory sync's first upload is held up, so a member's change can
  // land while the audit runs (and after its scan of the library).
  owui.Fault("upload", {{"delay_ms", 4000}, {"count", 1}});
  json t = Api("POST", "/maintenance/trigger", R"({"job_type": "daily_audit"})");
  ASSERT_EQ(t["code"], 200) << t.dump();
  EXPECT_EQ(t["data"], (json{{"job_type", "daily_audit"}, {"status", "triggered"}}));
  // A graph rebuild triggered meanwhile waits for the audit.
  ASSERT_EQ(Api("POST", "/maintenance/trigger", R"({"job_type": "daily_graph"})")["code"], 200);

  ASSERT_TRUE(WaitUntil([&] { return owui.State()["by_route"].value("upload", 0) > 0; }, 30s)) << proc->Output();
  Write(pair.member().folder() / "during.md", "# written during the audit\n");
  ASSERT_TRUE(pair.member().Scan());
  ASSERT_TRUE(WaitUntil([&] { return !Ledger("rel_path='during.md'").empty(); }, 30s)) << proc->Output();
  EXPECT_EQ(Logs()[0].value("owui_status", ""), "running");

  json audit = FinishedLog("daily_audit", 90s);
  ASSERT_FALSE(audit.is_null()) << proc->Output();
  EXPECT_EQ(audit["owui_status"], "success");
  EXPECT_EQ(audit["lr_status"], "success");
  EXPECT_NE(audit.value("owui_end_at", ""), "");
  EXPECT_TRUE(audit.contains("total_span_sec"));
  json graph = FinishedLog("daily_graph", 30s);
  ASSERT_FALSE(graph.is_null());
  EXPECT_EQ(graph["lr_status"], "success");
  EXPECT_GE(graph.value("created", ""), audit.value("owui_end_at", "~"));
  EXPECT_EQ(lr.Requests("POST /graph/community-rebuild"), 1);

  // Every document is in the ledger, "_" folders left out; the member's
  // change was kept through the watcher pause and reaches Open WebUI.
  EXPECT_EQ(Ledger("git_status='pending'").size(), static_cast<size_t>(kDocuments) + 1);
  EXPECT_TRUE(Ledger("rel_path='_drafts/private.md'").empty());
  EXPECT_NE(proc->Output().find("补入暂停期间的"), std::string::npos);
  ASSERT_TRUE(WaitUntil([&] { return Knowledge().count("during.md") == 1; }, 30s)) << proc->Output();
  EXPECT_EQ(Knowledge().size(), static_cast<size_t>(kDocuments) + 1);
  EXPECT_EQ(Knowledge().count("team__n000.md"), 1u);

  // Committed and pushed; the monthly rebuild then empties the knowledge
  // base and queues every document again.
  json committed = Api("POST", "/ops/git/commit-pending");
  ASSERT_EQ(committed["code"], 200) << committed.dump();
  ASSERT_TRUE(WaitUntil([&] { return RemoteFiles() == static_cast<size_t>(kDocuments) + 1; }, 60s))
      << RemoteFiles() << "\n" << proc->Output();
  ASSERT_TRUE(WaitUntil([&] { return Ledger("git_status='committed'").size() == kDocuments + 1u; }, 30s));
  ASSERT_EQ(Api("POST", "/maintenance/trigger", R"({"job_type": "monthly_rebuild"})")["code"], 200);
  json monthly = FinishedLog("monthly_rebuild", 90s);
  ASSERT_FALSE(monthly.is_null()) << proc->Output();
  EXPECT_EQ(monthly["owui_status"], "success");
  EXPECT_EQ(monthly["lr_status"], "success");
  EXPECT_NE(proc->Output().find(fmt::format("总计={} 同步={} 失败=0", kDocuments + 1, kDocuments + 1)),
            std::string::npos);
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
  }, 240s)) << Logs().dump() << "\n" << proc->Output();
  for (const json& l : Logs()) {
    EXPECT_EQ(l["lr_status"], "success") << l.dump();
    EXPECT_NE(l["owui_status"], "failed") << l.dump();
  }
  EXPECT_NE(proc->Output().find("[reconcile] LightRAG 夜间文档更新启动"), std::string::npos);
  EXPECT_TRUE(WaitUntil([&] { return LightRAGProcessed() == kDocuments + 1u; }, 120s))
      << LightRAGProcessed() << "\n" << proc->Output();
  EXPECT_TRUE(WaitUntil([&] { return Ledger("lr_status='synced'").size() == kDocuments + 1u; }, 30s));
  EXPECT_TRUE(WaitUntil([&] { return Knowledge().size() == kDocuments + 1u; }, 90s)) << Knowledge().size();
  EXPECT_EQ(RemoteFiles(), static_cast<size_t>(kDocuments) + 1);
}

}  // namespace
}  // namespace lorvane::testing
