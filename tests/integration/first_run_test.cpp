// The first run as a new user tries it: scripts/run.sh with an already built
// binary starts its private Syncthing pair and the service; a file saved into
// the library reaches the ledger and, once committed, the local remote; the
// engines show as unconfigured, not failing; stopping run.sh stops all.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "gitman/gitman_fixture.h"
#include "process.h"
#include "service_login.h"
#include "support/tests_dir.h"

namespace lorvane::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The value of key in a file of key=value lines.
std::string ValueIn(const fs::path& file, const std::string& key) {
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(key + "=")) return line.substr(key.size() + 1);
  }
  return "";
}

template <class Pred>
bool WaitFor(Pred pred, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return pred();
}

TEST(FirstRunTest, SavedFileReachesTheLedgerAndTheLocalRemote) {
  const fs::path local = fs::temp_directory_path() / ("lv_first_run_" + std::to_string(getpid()));
  fs::remove_all(local);
  fs::create_directories(local);
  const int port = FreePort();
  auto run = std::make_unique<ChildProcess>(
      std::vector<std::string>{"/bin/bash", (lorvane::testing::TestsDir().parent_path() / "scripts" / "run.sh").string()},
      std::map<std::string, std::string>{{"LORVANE_BIN", LORVANE_BINARY},
                                         {"LORVANE_LOCAL", local.string()},
                                         {"LORVANE_PORT", std::to_string(port)}},
      (local / "run.log").string());
  ASSERT_TRUE(run->WaitForOutput("启动完成", 60s)) << run->Output();
  const std::string banner = run->Output();
  for (const std::string& where : {"http://127.0.0.1:" + std::to_string(port) + "/", (local / "lorvane.env").string(),
                                   (local / "library").string(), (local / "remote.git").string(),
                                   std::string("two minutes")}) {
    EXPECT_NE(banner.find(where), std::string::npos) << where;
  }
  EXPECT_EQ(ValueIn(local / "settings.seed", "git_commit_cron"), "*/2 * * * *");

  const std::string password = ValueIn(local / "lorvane.env", "RECORDBASE_ADMIN_PASSWORD");
  const std::string token = OperatorToken(static_cast<uint16_t>(port), "admin@lorvane.local", password);
  ASSERT_FALSE(token.empty()) << run->Output();
  TestClient ops("127.0.0.1", port);
  ops.set_read_timeout(30);
  Headers auth = {{"Authorization", "Bearer " + token}};

  // Syncthing answers; the engines are unconfigured, not down.
  auto health = ops.Post("/api/v1/health/probe", auth, "", "application/json");
  ASSERT_TRUE(health && health->status == 200) << (health ? health->body : "");
  std::map<std::string, std::string> status;
  const nlohmann::json services = nlohmann::json::parse(health->body)["data"]["services"];
  for (const auto& s : services) {
    status[s["name"].get<std::string>()] = s["status"].get<std::string>();
  }
  EXPECT_EQ(status["syncthing"], "healthy") << health->body;
  EXPECT_EQ(status["recordbase"], "healthy") << health->body;
  for (const char* engine : {"owui", "lightrag", "gitea", "ollama", "reranker", "asr_edge"}) {
    EXPECT_EQ(status[engine], "unconfigured") << engine << " " << health->body;
  }

  // Saved on "your device": Syncthing copies it and the watcher registers it.
  std::ofstream(local / "library" / "notes.md") << "# Notes\n\nsaved by a new user\n";
  std::string record;
  ASSERT_TRUE(WaitFor(
      [&] {
        auto r = ops.Get("/api/v1/sync-map?perPage=10", auth);
        if (!r || r->status != 200) return false;
        record = r->body;
        return record.find("\"notes.md\"") != std::string::npos;
      },
      30s))
      << record << run->Output();

  // Committed at once (the cron would within two minutes) and pushed.
  auto commit = ops.Post("/api/v1/ops/git/commit-pending", auth, "", "application/json");
  ASSERT_TRUE(commit && commit->status == 200) << (commit ? commit->body : "");
  std::string log;
  EXPECT_TRUE(WaitFor(
      [&] {
        log = gitman::testing::Git(local.string(), {"--git-dir", (local / "remote.git").string(), "log", "--all",
                                                    "--format=%s"})
                  .value_or("");
        return log.find("notes.md") != std::string::npos;
      },
      30s))
      << log << run->Output();

  // The unconfigured engines left the record pending and raised no alert.
  auto detail = ops.Get("/api/v1/sync-map?perPage=10", auth);
  ASSERT_TRUE(detail);
  EXPECT_NE(detail->body.find("\"owui_status\":\"pending\""), std::string::npos) << detail->body;
  auto alerts = ops.Get("/api/v1/alerts/count", auth);
  ASSERT_TRUE(alerts);
  EXPECT_EQ(nlohmann::json::parse(alerts->body)["data"]["count"], 0) << alerts->body;

  // Stopping run.sh stops the service and both Syncthing instances.
  const std::string gui = ValueIn(local / "run.state", "syncthing_port");
  ASSERT_EQ(run->Stop(SIGTERM, 30s).has_value(), true) << run->Output();
  EXPECT_NE(run->Output().find("[main] 优雅停机完成"), std::string::npos);
  TestClient syncthing("127.0.0.1", std::stoi(gui));
  syncthing.set_read_timeout(2);
  EXPECT_FALSE(syncthing.Get("/rest/noauth/health")) << "Syncthing still answers after run.sh stopped";
  fs::remove_all(local);
}

}  // namespace
}  // namespace lorvane::testing
