// GET /metrics of the real binary: off while metrics_token is empty, the
// bearer key checked, and an answer that promtool accepts.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "process.h"
#include "service_login.h"

namespace lorvane::testing {
namespace {

namespace fs = std::filesystem;

// Starts the service on free ports from generated env and seed files, then drives it over HTTP:
// metrics are refused while no key is set, an operator stores the key, wrong credentials are
// turned away, and the scraped text is checked. SetUp must write both files before Start hands
// their paths to the child process. The polling loop keeps the last scraped body, and the sample
// checks and promtool work on that one copy.
constexpr char kPassword[] = "metrics-password-1";
// Searched for verbatim in the settings listing and the service output, so it must be a string
// that cannot turn up there by chance.
constexpr char kToken[] = "scrape-key-0123456789";

// Looks in fixed directories in order, not in PATH, and takes the first promtool this user may
// execute. An empty result makes the test skip.
std::string FindPromtool() {
  for (const char* dir : {"/usr/bin", "/usr/local/bin"}) {
    const fs::path p = fs::path(dir) / "promtool";
    if (::access(p.c_str(), X_OK) == 0) return p.string();
  }
  return "";
}

class MetricsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("lv_metrics_" + std::to_string(getpid()) + "_" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A directory left by an earlier process with the same pid could hold a record store with a
    // saved metrics_token, and the first 404 check would then fail.
    fs::remove_all(root_);
    fs::create_directories(root_ / "library");
    internal_port_ = FreePort();
    server_port_ = FreePort();
    std::ofstream(root_ / "lorvane.env") << "RECORDBASE_ADMIN_EMAIL=ops@example.com\n"
                                            "RECORDBASE_ADMIN_PASSWORD=" << kPassword << "\n";
    // The two service addresses set up the states checked later: nothing is started on the owui
    // port, so its probe reports 0, while the empty lightrag address counts as unconfigured.
    std::ofstream(root_ / "settings.seed") << "raw_docs_path=" << (root_ / "library").string() << "\n"
                                           << "server_port=" << server_port_ << "\n"
                                           << "gitea_remote_url=\n"
                                           << "lightrag_api_url=\n"
                                           << "owui_api_url=http://127.0.0.1:" << FreePort() << "\n";
  }
  // The test body's ChildProcess is already destroyed here, so the service no longer writes into
  // the directory.
  void TearDown() override { fs::remove_all(root_); }

  // The caller owns the process. A missed start-up line within 20 seconds marks the test failed
  // but still returns the process, because EXPECT does not leave the function.
  std::unique_ptr<ChildProcess> Start() {
    auto proc = std::make_unique<ChildProcess>(
        std::vector<std::string>{LORVANE_BINARY},
        std::map<std::string, std::string>{
            {"LORVANE_ENV_FILE", (root_ / "lorvane.env").string()},
            {"RECORDBASE_DATA_DIR", (root_ / "data").string()},
            {"RECORDBASE_INTERNAL_ADDR", "127.0.0.1:" + std::to_string(internal_port_)},
            {"LORVANE_SETTINGS_SEED", (root_ / "settings.seed").string()}},
        (root_ / "service.log").string());
    EXPECT_TRUE(proc->WaitForOutput("启动完成", std::chrono::seconds(20))) << proc->Output();
    return proc;
  }

  fs::path root_;
  int internal_port_ = 0;
  int server_port_ = 0;
};

TEST_F(MetricsTest, OffUntilKeyedThenBearerCheckedAndAcceptedByPromtool) {
  auto service = Start();
  TestClient c("127.0.0.1", server_port_);
  EXPECT_EQ(c.Get("/metrics")->status, 404) << "empty metrics_token: no metrics";

  // The key is a secret setting: set through the settings API, masked there.
  const std::string token = OperatorToken(server_port_, "ops@example.com", kPassword);
  ASSERT_FALSE(token.empty());
  Headers admin = {{"Authorization", "Bearer " + token}};
  // The same process is scraped afterwards without a restart, so the saved key has to take effect
  // while the service runs.
  auto saved = c.Put("/api/v1/settings/metrics_token", admin, nlohmann::json({{"config_value", kToken}}).dump(),
                     "application/json");
  ASSERT_TRUE(saved && saved->status == 200) << (saved ? saved->body : "");
  auto listed = c.Get("/api/v1/settings", admin);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->body.find(kToken), std::string::npos);

  // In order: no header, a wrong key, the right key with one extra character (which a prefix
  // comparison would accept), the key without its scheme, and a valid operator token, which opens
  // the settings API but not the metrics.
  for (const Headers& wrong : std::vector<Headers>{{},
                                                   {{"Authorization", "Bearer wrong"}},
                                                   {{"Authorization", std::string("Bearer ") + kToken + "x"}},
                                                   {{"Authorization", kToken}},
                                                   {{"Authorization", "Bearer " + token}}}) {
    auto r = c.Get("/metrics", wrong);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 401);
    EXPECT_TRUE(r->body.empty());
  }

  // Let the prober record its first cycle, then scrape.
  Headers scrape = {{"Authorization", std::string("Bearer ") + kToken}};
  std::string body;
  // Up to 100 tries 100 ms apart, so about 10 seconds plus request time. Running out is not
  // reported here: the list below holds the same owui line and fails with the whole body.
  for (int i = 0; i < 100; i++) {
    auto r = c.Get("/metrics", scrape);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200);
    EXPECT_EQ(r->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    body = r->body;
    if (body.find("lorvane_service_up{service=\"owui\"} 0") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // Plain substring search, so label order and spacing must match exactly. The zeros also require
  // that series without any activity are still written out.
  for (const char* line : {
           "lorvane_ledger_records{engine=\"git\",status=\"pending\"} 0",
           "lorvane_ledger_records{engine=\"lightrag\",status=\"synced\"} 0",
           "lorvane_queue_depth{queue=\"debounce\"} 0",
           "lorvane_queue_depth{queue=\"commit\"} 0",
           "lorvane_watcher_event_gaps_total 0",
           "lorvane_git_push_failures_total 0",
           "lorvane_held_deletions 0",
           "lorvane_engine_operation_duration_seconds_bucket{engine=\"owui\",result=\"ok\",le=\"+Inf\"} 0",
           "lorvane_service_up{service=\"owui\"} 0",
           "lorvane_service_status{service=\"lightrag\",status=\"unconfigured\"} 1",
       }) {
    EXPECT_NE(body.find(line), std::string::npos) << line << "\n" << body;
  }
  // An unconfigured service shows only in the status series; an up value of 0 would read as an
  // outage.
  EXPECT_EQ(body.find("lorvane_service_up{service=\"lightrag\"}"), std::string::npos);
  // The newline before and the space after the name match a sample line, not the HELP or TYPE
  // comment that also contains the name.
  EXPECT_NE(body.find("\nprocess_resident_memory_bytes "), std::string::npos);
  EXPECT_NE(body.find("\nprocess_open_fds "), std::string::npos);
  EXPECT_EQ(service->Output().find(kToken), std::string::npos) << "the key is never logged";

  const std::string promtool = FindPromtool();
  // Placed after the other checks so that they count without promtool. The skip leaves the test
  // here, and the ChildProcess destructor then kills the service.
  if (promtool.empty()) GTEST_SKIP() << "promtool is not installed (scripts/setup.sh --test)";
  const fs::path file = root_ / "metrics.txt";
  std::ofstream(file) << body;
  const std::string cmd = promtool + " check metrics < " + file.string() + " > " + (root_ / "promtool.out").string() +
                          " 2>&1";
  const int status = std::system(cmd.c_str());
  std::ifstream out(root_ / "promtool.out");
  std::string report((std::istreambuf_iterator<char>(out)), std::istreambuf_iterator<char>());
  // std::system returns a wait status, not an exit code: on Linux an exit code of 1 arrives as
  // 256, so it has to be unpacked first.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << report << "\n" << body;
  EXPECT_EQ(service->Stop(SIGTERM, std::chrono::seconds(10)).value_or(-1), 0);
}

}  // namespace
}  // namespace lorvane::testing
