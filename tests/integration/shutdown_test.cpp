// Orderly stop of the real binary: work in flight when SIGTERM arrives is
// finished before the process ends, and the record store is closed rather
// than abandoned.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "filefilter/hashutil.h"
#include "git_index.h"
#include "process.h"
#include "recordbase/app.h"
#include "store/ledger.h"
#include "store/store.h"
#include "support/http_test_client.h"

namespace lorvane::testing {
namespace {

namespace fs = std::filesystem;

// Interrupts a long batch of git commits with SIGTERM and then inspects the log, the git history
// and the data directory. FillPendingLedger prepares the record store inside the test process and
// lets go of it before the service opens the same directory. One thread then holds the commit
// request open while the main thread watches the log, sends the signal and waits for the exit. The
// store is opened again only after the service has ended.
constexpr char kPassword[] = "shutdown-test-password";
// Large enough that the batch is still running when the signal arrives. With one commit per file
// it is also the expected length of the history.
constexpr int kFiles = 600;

// Counts the commits reachable from HEAD; atoi stops at the newline, so "600\n" gives 600. Without
// a result from git the count is 0.
int CommitCount(const fs::path& library) {
  auto out = RunGit({"-C", library.string(), "rev-list", "--count", "HEAD"});
  return out ? std::atoi(out->c_str()) : 0;
}

class ShutdownTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("lv_shutdown_" + std::to_string(::getpid()));
    fs::remove_all(root_);
    library_ = root_ / "library";
    fs::create_directories(library_ / "docs");
    server_port_ = FreePort();
    std::ofstream(root_ / "lorvane.env") << "RECORDBASE_ADMIN_PASSWORD=" << kPassword << "\n";
  }
  void TearDown() override { fs::remove_all(root_); }

  // A ledger of kFiles registered changes that git has not taken yet.
  void FillPendingLedger() {
    fs::create_directories(root_ / "data");
    auto app = recordbase::App::Open((root_ / "data").string());
    ASSERT_TRUE(app.has_value()) << app.error().text();
    // The store takes over the app and is destroyed when this function returns, before the service
    // starts on the same directory.
    store::Store st(std::move(*app));
    // The service gets no seed file in this test, so the library path, the port and the admin
    // address reach it through this data directory.
    st.Settings().SetSeedOverrides({{"raw_docs_path", library_.string()},
                         {"server_port", std::to_string(server_port_)},
                         {"recordbase_admin_email", "ops@example.com"}});
    st.EnsureSchema();
    for (int i = 0; i < kFiles; i++) {
      std::string rel = "docs/file" + std::to_string(i) + ".md";
      std::ofstream(library_ / rel) << "# File " << i << "\n";
      // The hash is taken from the file on disk, which works because the temporary stream above
      // has already closed it.
      auto hash = filefilter::FileSHA256((library_ / rel).string());
      ASSERT_TRUE(hash.has_value());
      auto changed = st.Ledger().RegisterFileChange(rel, *hash, ".md", 10, "DEVICE-A", "", store::kActionAdded,
                                           std::nullopt);
      ASSERT_TRUE(changed.has_value()) << changed.error().text();
    }
  }

  fs::path root_, library_;
  int server_port_ = 0;
};

// SIGTERM arrives while an operator's pending-diff commit runs: the stop
// waits for it, so every file reaches HEAD and the ledger, and the store is
// closed normally (its write-ahead log is folded back and removed).
TEST_F(ShutdownTest, SigtermFinishesTheCommitInFlightAndClosesTheStore) {
  FillPendingLedger();
  ChildProcess proc({LORVANE_BINARY},
                    {{"LORVANE_ENV_FILE", (root_ / "lorvane.env").string()},
                     {"RECORDBASE_DATA_DIR", (root_ / "data").string()},
                     {"RECORDBASE_INTERNAL_ADDR", "127.0.0.1:" + std::to_string(FreePort())}},
                    (root_ / "run.log").string());
  ASSERT_TRUE(proc.WaitForOutput("启动完成", std::chrono::seconds(30))) << proc.Output();

  TestClient ops("127.0.0.1", server_port_);
  ops.set_read_timeout(120);
  nlohmann::json login = {{"email", "ops@example.com"}, {"password", kPassword}};
  TestResult signed_in = ops.Post("/api/v1/auth/login", login.dump(), "application/json");
  ASSERT_TRUE(signed_in) << proc.Output();
  ASSERT_EQ(signed_in->status, 200) << signed_in->body;
  const std::string token = nlohmann::json::parse(signed_in->body)["data"]["token"];

  std::thread commit([&] {
    TestClient c("127.0.0.1", server_port_);
    // The answer may come only when the whole batch is done, so the read timeout is as long as the
    // wait in Stop. The answer is ignored; git and the ledger show the outcome.
    c.set_read_timeout(120);
    (void)c.Post("/api/v1/ops/git/commit-pending", {{"Authorization", "Bearer " + token}}, "",
                 "application/json");
  });
  // The first commit message proves that the batch has begun; a signal sent earlier could arrive
  // before there is any work in flight.
  ASSERT_TRUE(proc.WaitForOutput("[gitman] 提交成功", std::chrono::seconds(30))) << proc.Output();
  auto code = proc.Stop(SIGTERM, std::chrono::seconds(120));
  // Joined after the stop, because waiting for the answer first would let the batch finish before
  // the signal.
  commit.join();
  ASSERT_TRUE(code.has_value()) << proc.Output();
  EXPECT_EQ(*code, 0);
  const std::string out = proc.Output();
  ASSERT_NE(out.find("[main] 收到停机信号，开始优雅停机..."), std::string::npos) << out;
  EXPECT_NE(out.find("[main] 优雅停机完成"), std::string::npos) << out;
  // The signal came while the batch was still running.
  const size_t last_commit = out.rfind("[gitman] 提交成功");
  // At least one commit must be logged after the signal. If all 600 came before it, the remaining
  // checks would pass without testing the wait.
  EXPECT_GT(last_commit, out.find("[main] 收到停机信号")) << "the batch ended before the signal";

  // The test creates no repository itself, so these commits all come from the service.
  EXPECT_EQ(CommitCount(library_), kFiles);
  // Git leaves this lock behind when it is killed while updating the index, and later commits
  // would then be refused.
  EXPECT_FALSE(fs::exists(library_ / ".git" / "index.lock"));
  // Checked before the store is opened again below, since opening it can create a new write-ahead
  // log.
  EXPECT_FALSE(fs::exists(root_ / "data" / "data.db-wal"));

  auto app = recordbase::App::Open((root_ / "data").string());
  ASSERT_TRUE(app.has_value()) << app.error().text();
  store::Store st(std::move(*app));
  auto pending = st.Ledger().GetPendingGitRecords();
  ASSERT_TRUE(pending.has_value());
  EXPECT_TRUE(pending->empty()) << pending->size() << " records still pending";
}

}  // namespace
}  // namespace lorvane::testing
