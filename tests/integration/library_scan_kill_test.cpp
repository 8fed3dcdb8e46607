// The library scan of the real binary killed (SIGKILL) part-way: what it
// registered before stays consistent, and after a restart a second scan
// registers the rest and converges on the library.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "filefilter/hashutil.h"
#include "process.h"
#include "service_login.h"
#include "recordbase/app.h"
#include "store/store.h"
#include "support/free_port.h"
#include "support/http_test_client.h"

namespace lorvane::testing {
namespace {

namespace fs = std::filesystem;

// Kills the service in the middle of a library scan and checks that the ledger it leaves behind
// can be finished by a second run. The fixture builds the library and a seeded data directory
// under one temporary root, and both runs of the binary share them. While the child runs, the test
// follows it through the progress route, a read-only SQLite connection and its output. CheckLedger
// opens the same data directory inside the test process, so it is called only once the child has
// exited: after the kill, and again after the final stop.
constexpr char kPassword[] = "scan-kill-test-password";
constexpr int kFiles = 12000;

// Spreads the files over 20 folders while the full index keeps each name unique: 45 gives
// team5/doc45.md.
std::string RelOf(int i) { return "team" + std::to_string(i % 20) + "/doc" + std::to_string(i) + ".md"; }

class LibraryScanKillTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("lv_scan_kill_" + std::to_string(::getpid()));
    // Clears what an earlier process with the same pid may have left, so that old files or records
    // can't change the counts.
    fs::remove_all(root_);
    library_ = root_ / "library";
    for (int i = 0; i < kFiles; ++i) {
      fs::path p = library_ / RelOf(i);
      fs::create_directories(p.parent_path());
      // The index in the heading makes each file's content, and so its hash, different; a record
      // holding another file's hash would fail in CheckLedger.
      std::ofstream(p) << "# Document " << i << "\n\n" << std::string(200, 'x') << "\n";
    }
    server_port_ = FreePort();
    std::ofstream(root_ / "lorvane.env") << "RECORDBASE_ADMIN_PASSWORD=" << kPassword << "\n";
    fs::create_directories(root_ / "data");
    auto app = recordbase::App::Open((root_ / "data").string());
    ASSERT_TRUE(app.has_value()) << app.error().text();
    // The store is local to SetUp and is closed on return, before Start launches the binary on the
    // same directory.
    store::Store st(std::move(*app));
    st.Settings().SetSeedOverrides({{"raw_docs_path", library_.string()},
                         {"server_port", std::to_string(server_port_)},
                         {"recordbase_admin_email", "ops@example.com"}});
    st.EnsureSchema();
  }
  void TearDown() override { fs::remove_all(root_); }

  // The server port stays the same in both runs because it is stored in the settings, while the
  // internal port is picked anew for each start. A failed wait is only recorded, so the caller
  // still gets the process to inspect.
  std::unique_ptr<ChildProcess> Start(const std::string& log) {
    auto proc = std::make_unique<ChildProcess>(
        std::vector<std::string>{LORVANE_BINARY},
        std::map<std::string, std::string>{{"LORVANE_ENV_FILE", (root_ / "lorvane.env").string()},
                                           {"RECORDBASE_DATA_DIR", (root_ / "data").string()},
                                           {"RECORDBASE_INTERNAL_ADDR", "127.0.0.1:" + std::to_string(FreePort())}},
        (root_ / log).string());
    EXPECT_TRUE(proc->WaitForOutput("启动完成", std::chrono::seconds(30))) << proc->Output();
    return proc;
  }
  std::string Login() { return OperatorToken(server_port_, "ops@example.com", kPassword); }
  // done of the running library scan, -1 when none runs.
  int ScanDone(const std::string& token) {
    TestClient c("127.0.0.1", server_port_);
    TestResult r = c.Get("/api/v1/ops/progress", {{"Authorization", "Bearer " + token}});
    // A failed request reads like "no scan running", so the polling loop simply tries again.
    if (!r || r->status != 200) return -1;
    const nlohmann::json body = nlohmann::json::parse(r->body);
    for (const auto& run : body["data"]["runs"]) {
      if (run.value("name", "") == "library_scan") return run.value("done", 0);
    }
    return -1;
  }
  // Ledger records committed so far, read beside the running service (-1
  // when the database cannot be read yet).
  int CommittedRecords() {
    const std::string db = (root_ / "data" / "data.db").string();
    sqlite3* h = nullptr;
    int n = -1;
    if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      // Waits up to a second for a lock held by the service instead of failing at once.
      sqlite3_busy_timeout(h, 1000);
      sqlite3_stmt* st = nullptr;
      if (sqlite3_prepare_v2(h, R"(SELECT count(*) FROM "file_sync_map")", -1, &st, nullptr) == SQLITE_OK &&
          sqlite3_step(st) == SQLITE_ROW) {
        n = sqlite3_column_int(st, 0);
      }
      sqlite3_finalize(st);
    }
    // SQLite wants the handle closed even when opening failed; closing a null handle does nothing.
    sqlite3_close(h);
    return n;
  }
  // Every ledger record names a library file and holds its current hash.
  int CheckLedger() {
    auto app = recordbase::App::Open((root_ / "data").string());
    EXPECT_TRUE(app.has_value());
    if (!app) return -1;
    store::Store st(std::move(*app));
    auto n = st.Ledger().CountSyncMapRecords();
    EXPECT_TRUE(n.has_value());
    // The limit lies above the file count so that surplus records show: with 12003 records the
    // size is 12003, not a cut-off 12000 that would pass.
    auto all = st.Ledger().ListAllSyncMapRecords("", {}, kFiles + 10);
    EXPECT_TRUE(all.has_value());
    if (!all) return -1;
    for (const store::Record& r : *all) {
      const std::string rel = r.GetString("rel_path");
      auto hash = filefilter::FileSHA256((library_ / rel).string());
      EXPECT_TRUE(hash.has_value()) << rel;
      if (!hash) continue;
      EXPECT_EQ(r.GetString("file_hash"), *hash) << rel;
      EXPECT_EQ(r.GetString("git_status"), "pending") << rel;
    }
    return static_cast<int>(all->size());
  }

  fs::path root_, library_;
  int server_port_ = 0;
};

TEST_F(LibraryScanKillTest, KilledMidScanTheSecondScanConverges) {
  auto first = Start("first.log");
  const std::string token = Login();
  ASSERT_FALSE(token.empty()) << first->Output();
  // The request blocks until the scan ends, so it needs its own thread. Being declared after first
  // and token, the thread is joined before either is destroyed, even when an assertion returns
  // early.
  std::jthread scan([&] {
    TestClient c("127.0.0.1", server_port_);
    c.set_read_timeout(120);
    (void)c.Post("/api/v1/ops/library/scan", {{"Authorization", "Bearer " + token}}, "", "application/json");
  });
  int done = -1;
  // Polls until a third of the files, 4000 of 12000, are done. The sleeps alone allow 15 seconds.
  for (int i = 0; i < 3000 && done < kFiles / 3; ++i) {
    done = ScanDone(token);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_GE(done, kFiles / 3) << first->Output();
  // The ledger is written in batches behind the hashing: the kill waits for
  // the first batch to be committed, so that the restart has records to keep.
  for (int i = 0; i < 2000 && CommittedRecords() <= 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  (void)first->Stop(SIGKILL, std::chrono::seconds(10));
  ASSERT_TRUE(first->HasExited());
  scan.join();
  // A completed scan would leave nothing for the second run to add, so the test would prove
  // nothing about a kill.
  ASSERT_EQ(first->Output().find("[library-scan] 扫描完成"), std::string::npos) << "the scan ended before the kill";

  const int kept = CheckLedger();
  EXPECT_GT(kept, 0);
  EXPECT_LT(kept, kFiles);

  auto second = Start("second.log");
  const std::string token2 = Login();
  ASSERT_FALSE(token2.empty()) << second->Output();
  TestClient c("127.0.0.1", server_port_);
  c.set_read_timeout(120);
  TestResult r = c.Post("/api/v1/ops/library/scan", {{"Authorization", "Bearer " + token2}}, "", "application/json");
  ASSERT_TRUE(r) << second->Output();
  ASSERT_EQ(r->status, 200) << r->body;
  auto data = nlohmann::json::parse(r->body)["data"];
  EXPECT_EQ(data["scanned"], kFiles);
  EXPECT_EQ(data["hash_errors"], 0);
  // Records that survived count as both updated and unchanged. If 3000 were kept, the second scan
  // reports 9000 created, 3000 updated and 3000 unchanged.
  EXPECT_EQ(data["ledger_created"], kFiles - kept);
  EXPECT_EQ(data["ledger_updated"], kept);
  EXPECT_EQ(data["unchanged"], kept);
  EXPECT_EQ(data["ledger_orphan"], 0);
  EXPECT_FALSE(data.contains("errors")) << data.dump();
  auto code = second->Stop(SIGTERM, std::chrono::seconds(60));
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0);
  EXPECT_EQ(CheckLedger(), kFiles);
}

}  // namespace
}  // namespace lorvane::testing
