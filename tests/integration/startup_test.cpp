// Starts the real binary on an empty data directory and talks to it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "process.h"
#include "support/http_test_client.h"

namespace lorvane::testing {
namespace {

// Runs the LORVANE_BINARY executable as a child process and checks it from outside, through its
// HTTP answers, log text, exit status and the files it leaves. SetUp gives each test a fresh
// folder with an env file and a settings seed, plus one port for the internal API and one for the
// operations server. Start passes the folder and the internal port through environment variables,
// while the operations port travels in the seed file. Tests of a working service wait for the
// "启动完成" log line before sending requests; tests of a refused start wait for the process to exit
// instead.
class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process ID and test name keep concurrent runs apart, for example
    // lv_startup_4242_UncreatableDataDirectoryIsFatal. A killed run never reaches TearDown, so a
    // folder left under a reused process ID is cleared before use.
    root_ = std::filesystem::temp_directory_path() / ("lv_startup_" + std::to_string(getpid()) + "_" +
                                                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
    internal_port_ = FreePort();
    server_port_ = FreePort();
    // The stream is a temporary, closed at the end of the statement, so the contents are on disk
    // before a test launches the process.
    std::ofstream(root_ / "lorvane.env") << "RECORDBASE_ADMIN_EMAIL=ops@example.com\n"
                                            "RECORDBASE_ADMIN_PASSWORD=" << kPassword << "\n";
    // The administrator e-mail has a catalog default, so the env file cannot
    // move it; the first-run seed can.
    std::ofstream(root_ / "settings.seed") << "recordbase_admin_email=ops@example.com\n"
                                           << "raw_docs_path=" << (root_ / "library").string() << "\n"
                                           << "server_port=" << server_port_ << "\n";
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  // Does not wait for readiness: callers follow with WaitForOutput, or with Stop when they expect
  // an exit. A later call in the same test reuses the data directory and ports, so state carries
  // over; log_name keeps the outputs apart.
  std::unique_ptr<ChildProcess> Start(const std::string& log_name) {
    return std::make_unique<ChildProcess>(
        std::vector<std::string>{LORVANE_BINARY},
        std::map<std::string, std::string>{
            {"LORVANE_ENV_FILE", (root_ / "lorvane.env").string()},
            {"RECORDBASE_DATA_DIR", (root_ / "data").string()},
            {"RECORDBASE_INTERNAL_ADDR", "127.0.0.1:" + std::to_string(internal_port_)},
            {"LORVANE_SETTINGS_SEED", (root_ / "settings.seed").string()}},
        (root_ / log_name).string());
  }

  // Signs in through the internal REST API; empty on failure.
  std::string SignIn(const std::string& identity, const std::string& password) {
    lorvane::testing::TestClient c("127.0.0.1", internal_port_);
    nlohmann::json body = {{"identity", identity}, {"password", password}};
    auto res = c.Post("/api/collections/_superusers/auth-with-password", body.dump(), "application/json");
    if (!res || res->status != 200) return "";
    // A 200 answer without a token also yields "", so callers need to test just for emptiness.
    return nlohmann::json::parse(res->body).value("token", "");
  }

  static constexpr char kPassword[] = "correct-horse-battery";
  std::filesystem::path root_;
  int internal_port_ = 0;
  int server_port_ = 0;
};

TEST_F(StartupTest, StartsLogsInReadsSettingsAndStopsOnSigterm) {
  auto proc = Start("run1.log");
  ASSERT_TRUE(proc->WaitForOutput("启动完成", std::chrono::seconds(20))) << proc->Output();

  std::string token = SignIn("ops@example.com", kPassword);
  ASSERT_FALSE(token.empty()) << proc->Output();
  // The same call succeeded just above with the right password, so an empty result here points to
  // the password and not to an unreachable server.
  EXPECT_TRUE(SignIn("ops@example.com", "wrong").empty());

  lorvane::testing::TestClient c("127.0.0.1", internal_port_);
  EXPECT_EQ(c.Get("/api/collections/system_settings/records")->status, 401);
  lorvane::testing::Headers auth = {{"Authorization", "Bearer " + token}};
  // Only this one page is read, so perPage has to stay above the number of stored settings or the
  // count below falls short.
  auto res = c.Get("/api/collections/system_settings/records?perPage=200", auth);
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  auto page = nlohmann::json::parse(res->body);
  int catalog = 0;
  std::string stored_password, docs;
  for (const auto& item : page["items"]) {
    std::string key = item["config_key"];
    // Keys with a leading underscore are left out of the count; adding or removing any other
    // stored setting changes the expected 52.
    if (!key.starts_with("_")) catalog++;
    if (key == "recordbase_admin_password") stored_password = item["config_value"];
    if (key == "raw_docs_path") docs = item["config_value"];
  }
  EXPECT_EQ(catalog, 52);
  EXPECT_EQ(docs, (root_ / "library").string());
  // The first start on an empty data folder creates the library and its repository.
  EXPECT_TRUE(std::filesystem::is_directory(root_ / "library" / ".git"));
  // The clear-text password does not stay in the settings or the log.
  EXPECT_TRUE(stored_password.starts_with("{bcrypt}")) << stored_password;
  EXPECT_EQ(proc->Output().find(kPassword), std::string::npos);

  // The operations server answers with the components wired in.
  lorvane::testing::TestClient ops("127.0.0.1", server_port_);
  // Same account as above, but this server takes "email" where the internal API takes "identity",
  // and nests its token under "data".
  nlohmann::json login = {{"email", "ops@example.com"}, {"password", kPassword}};
  auto signed_in = ops.Post("/api/v1/auth/login", login.dump(), "application/json");
  ASSERT_TRUE(signed_in);
  ASSERT_EQ(signed_in->status, 200) << signed_in->body;
  std::string ops_token = nlohmann::json::parse(signed_in->body)["data"]["token"];
  lorvane::testing::Headers ops_auth = {{"Authorization", "Bearer " + ops_token}};
  for (const char* route : {"/api/v1/ops/git/status", "/api/v1/devices", "/api/v1/ops/git/queue"}) {
    auto r = ops.Get(route, ops_auth);
    ASSERT_TRUE(r) << route;
    EXPECT_EQ(r->status, 200) << route << " " << r->body;
  }
  // A route that just answered 200 with the token must refuse the same request without it.
  EXPECT_EQ(ops.Get("/api/v1/ops/git/status")->status, 401);

  auto code = proc->Stop(SIGTERM, std::chrono::seconds(10));
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0);
  EXPECT_NE(proc->Output().find("[main] 优雅停机完成"), std::string::npos);

  // A second start keeps the same password working.
  auto again = Start("run2.log");
  ASSERT_TRUE(again->WaitForOutput("启动完成", std::chrono::seconds(20))) << again->Output();
  EXPECT_FALSE(SignIn("ops@example.com", kPassword).empty());
  // This run ends with SIGINT where the first used SIGTERM, so both signals must give exit status
  // 0. A missing status becomes -1 and fails the comparison.
  EXPECT_EQ(again->Stop(SIGINT, std::chrono::seconds(10)).value_or(-1), 0);

  // The data directory is private to the service.
  EXPECT_EQ(std::filesystem::status(root_ / "data").permissions() & std::filesystem::perms::others_all,
            std::filesystem::perms::none);
}

TEST_F(StartupTest, UncreatableDataDirectoryIsFatal) {
  // A regular file in the parent's place makes creating the directory fail even for root, which a
  // permission bit would not.
  std::ofstream(root_ / "blocker") << "x";
  // Built directly because Start would pass the usable data directory. none.env is never written,
  // so this run has no env file.
  ChildProcess proc({LORVANE_BINARY},
                    {{"RECORDBASE_DATA_DIR", (root_ / "blocker" / "data").string()},
                     {"LORVANE_ENV_FILE", (root_ / "none.env").string()}},
                    (root_ / "fatal.log").string());
  auto code = proc.Stop(0, std::chrono::seconds(10));
  // Signal 0 only probes; the process ends by itself.
  ASSERT_TRUE(code.has_value()) << proc.Output();
  EXPECT_EQ(*code, 1);
  EXPECT_NE(proc.Output().find("[main] 创建 RecordBase 数据目录失败"), std::string::npos);
}

TEST_F(StartupTest, DataFileThatIsNotADatabaseRefusesToStart) {
  std::filesystem::create_directories(root_ / "data");
  { std::ofstream(root_ / "data" / "data.db"); }  // zero bytes
  auto proc = Start("notadb.log");
  auto code = proc->Stop(0, std::chrono::seconds(10));
  ASSERT_TRUE(code.has_value()) << proc->Output();
  EXPECT_EQ(*code, 1);
  EXPECT_NE(proc->Output().find("[main] RecordBase 初始化失败: open record store: " +
                                (root_ / "data" / "data.db").string() + " exists but is not a SQLite database"),
            std::string::npos)
      << proc->Output();
  // Start-up has to stop before the administrator account is synchronised.
  EXPECT_EQ(proc->Output().find("超管已同步"), std::string::npos);
  // SQLite itself accepts a zero-byte file as a new database and would fill it, so the unchanged
  // size shows that nothing was written.
  EXPECT_EQ(std::filesystem::file_size(root_ / "data" / "data.db"), 0u);
}

// A port held by another process (as by a second instance) ends start-up
// at once with the serving error line and exit status 1.
TEST_F(StartupTest, PortInUseEndsStartUpWithTheErrorLine) {
  // internal selects which of the two ports is occupied; line is the log text expected for that
  // port.
  struct Case {
    const char* name;
    bool internal;
    std::string line;
  };
  const Case cases[] = {
      {"internal", true,
       "[main] RecordBase 服务退出: listen tcp 127.0.0.1:" + std::to_string(internal_port_) +
           ": bind: address already in use"},
      {"operations", false,
       "[main] HTTP 服务退出: listen tcp :" + std::to_string(server_port_) + ": bind: address already in use"},
  };
  for (const Case& c : cases) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(c.internal ? internal_port_ : server_port_));
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << c.name;
    ASSERT_EQ(listen(fd, 16), 0) << c.name;
    auto started = std::chrono::steady_clock::now();
    auto proc = Start(std::string("taken_") + c.name + ".log");
    // The 20 second wait is longer than the 8 second limit below, so an exit after 12 seconds
    // still delivers its status and log but fails as too slow.
    auto code = proc->Stop(0, std::chrono::seconds(20));
    // The port stays held until the process has ended, or the bind could succeed. It is released
    // before the next case, which needs the internal port free to fail on the operations port
    // alone.
    close(fd);
    ASSERT_TRUE(code.has_value()) << proc->Output();
    EXPECT_EQ(*code, 1) << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(8)) << c.name;
    EXPECT_NE(proc->Output().find(c.line), std::string::npos) << proc->Output();
    EXPECT_EQ(proc->Output().find("启动完成"), std::string::npos) << c.name;
  }
}

}  // namespace
}  // namespace lorvane::testing
