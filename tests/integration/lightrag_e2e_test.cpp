// The real binary against the LightRAG double: the nightly batch on its
// cron, a modified file, a restart during polling, a never-ending track.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "lightrag/client.h"
#include "process.h"
#include "recordbase/app.h"
#include "store/store.h"
#include "support/lightrag_double.h"
#include "util/crypto.h"
#include "support/http_test_client.h"

namespace lorvane::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kKey = "lr-e2e-key";

class LightRAGEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test name joins the pid because several tests of this fixture can run in one process,
    // and each needs its own directory.
    root_ = fs::temp_directory_path() /
            ("lv_lr_e2e_" + std::to_string(getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "library");
    lr_ = std::make_unique<LightRAGDouble>((root_ / "double.log").string(), kKey);
    ASSERT_GT(lr_->port(), 0);
    internal_port_ = FreePort();
    server_port_ = FreePort();
    std::ofstream(root_ / "lorvane.env") << "\n";
    auto st = Open();
    ASSERT_TRUE(st);
    // These values go straight into the store, so the binary finds them at its first start. The
    // cron fires every minute, which lets a test see a batch without a long wait, and the
    // one-minute poll timeout keeps the never-ending track short.
    for (auto [k, v] : std::vector<std::pair<std::string, std::string>>{
             {"raw_docs_path", (root_ / "library").string()},
             {"server_port", std::to_string(server_port_)},
             {"recordbase_admin_email", "ops@example.com"},
             {"recordbase_admin_password", kPassword},
             {"lightrag_api_url", lr_->URL()},
             {"lightrag_api_key", kKey},
             {"lr_poll_interval_sec", "1"},
             {"lr_poll_timeout_min", "1"},
             {"lightrag_daily_sync_cron", "* * * * *"}}) {
      ASSERT_TRUE(st->Settings().SetSettingValue(k, v)) << k;
    }
  }
  void TearDown() override {
    // The child goes first, so that it no longer talks to the double or writes under root_ when
    // those are removed.
    proc_.reset();
    lr_.reset();
    fs::remove_all(root_);
  }

  // The binary's store, opened while the binary is not running.
  std::unique_ptr<store::Store> Open() {
    // Returns null when the database can't be opened; callers assert on the pointer before using
    // it.
    fs::create_directories(root_ / "data");
    auto app = recordbase::App::Open((root_ / "data").string());
    if (!app) return nullptr;
    auto st = std::make_unique<store::Store>(std::move(*app));
    st->EnsureSchema();
    return st;
  }

  // Writes a library file and records it as committed, LightRAG pending.
  void Commit(store::Store& st, const std::string& rel, const std::string& content,
              const std::string& action) {
    // Binary mode writes the bytes exactly as given, so the file on disk matches the hash and size
    // registered below.
    std::ofstream(root_ / "library" / rel, std::ios::binary) << content;
    ASSERT_TRUE(st.Ledger().RegisterFileChange(rel, util::Sha256Hex(content), ".md",
                                      static_cast<int64_t>(content.size()), "", "bob", action,
                                      std::nullopt));
    // Moves the record on from registration without a real git commit; "c1" only fills the commit
    // field.
    ASSERT_TRUE(st.Ledger().MarkGitCommitted(rel, "c1", "bob", action, std::nullopt));
  }

  void Start(const std::string& log) {
    proc_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{LORVANE_BINARY},
        std::map<std::string, std::string>{
            {"LORVANE_ENV_FILE", (root_ / "lorvane.env").string()},
            {"RECORDBASE_DATA_DIR", (root_ / "data").string()},
            {"RECORDBASE_INTERNAL_ADDR", "127.0.0.1:" + std::to_string(internal_port_)},
            {"LIGHTRAG_API_URL", ""}, {"LIGHTRAG_API_KEY", ""}},
        (root_ / log).string());
    ASSERT_TRUE(proc_->WaitForOutput("启动完成", 30s)) << proc_->Output();
  }

  void Stop() {
    // A process that gives no exit code within 20 seconds counts as -1 and fails like a non-zero
    // exit.
    ASSERT_EQ(proc_->Stop(SIGTERM, 20s).value_or(-1), 0) << proc_->Output();
    proc_.reset();
  }

  // The double's documents stored under name.
  std::vector<json> Named(const std::string& name) {
    std::vector<json> out;
    const json state = lr_->State();
    for (const json& d : state["documents"]) {
      const std::string fp = d["file_path"];
      // Accepts the plain name or a variant with a suffix after two underscores: for a.md, both
      // a.md and a__x.md match, but ab.md does not. The name must end in ".md", since three
      // characters are cut off to form the prefix.
      if (fp == name || (fp.starts_with(name.substr(0, name.size() - 3) + "__") && fp.ends_with(".md"))) {
        out.push_back(d);
      }
    }
    return out;
  }

  // Waits until pred holds (checked every 200 ms).
  template <class Pred>
  bool WaitFor(Pred pred, std::chrono::seconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (pred()) return true;
      std::this_thread::sleep_for(200ms);
    }
    // One last check after the deadline catches a condition that became true during the final
    // sleep.
    return pred();
  }

  bool Processed(const std::string& name, const std::string& summary) {
    for (const json& d : Named(name)) {
      // The summary tells versions of a file apart: after a.md changes, the old processed copy
      // must not satisfy a wait for the new text. It is compared without the newline that ends the
      // file.
      if (d["status"] == "processed" && d["content_summary"] == summary) return true;
    }
    return false;
  }

  // Signs in to the operations server; the bearer header, or none.
  Headers SignIn() {
    TestClient ops("127.0.0.1", server_port_);
    json login = {{"email", "ops@example.com"}, {"password", kPassword}};
    // Retries for about ten seconds of sleeps, as the login may not succeed at once; after that
    // the empty headers tell the caller it failed.
    for (int i = 0; i < 50; ++i) {
      auto res = ops.Post("/api/v1/auth/login", login.dump(), "application/json");
      if (res && res->status == 200) {
        return {{"Authorization", "Bearer " + json::parse(res->body)["data"]["token"].get<std::string>()}};
      }
      std::this_thread::sleep_for(200ms);
    }
    return {};
  }

  static constexpr char kPassword[] = "lr-e2e-password-1";
  fs::path root_;
  int server_port_ = 0;
  int internal_port_ = 0;
  std::unique_ptr<LightRAGDouble> lr_;
  std::unique_ptr<ChildProcess> proc_;
};

TEST_F(LightRAGEndToEndTest, NightlyBatchModifiedFileAndRestartDuringPolling) {
  {
    auto st = Open();
    ASSERT_TRUE(st);
    Commit(*st, "a.md", "first text\n", "added");
    Commit(*st, "r.md", "slow text\n", "added");
  }
  // The long delay keeps r.md unfinished while a.md completes, so the first run stops with a track
  // still being polled.
  ASSERT_TRUE(lr_->Control({{"delays", {{"r.md", 25000}}}}));
  Start("run1.log");
  // The batch runs at the next minute; a.md is done at once, r.md is slow.
  ASSERT_TRUE(WaitFor([&] { return Processed("a.md", "first text"); }, 75s)) << proc_->Output();
  ASSERT_TRUE(WaitFor([&] { return !Named("r.md").empty(); }, 10s));
  EXPECT_TRUE(proc_->WaitForOutput("[lightrag-batch] LightRAG 夜间批量：已执行 2 条（新增 2，更新 0，删除 0）", 5s))
      << proc_->Output();
  std::this_thread::sleep_for(1500ms);  // a.md's outcome is written
  Stop();

  // Counts every upload in the double's log, a.md's included, each match adding one. If the first
  // run made 2, the total at the end must be 3; a 4 would mean r.md was sent again.
  const int r_uploads = [&] {
    int n = 0;
    const json state = lr_->State(true);
    for (const json& e : state["log"]) n += e["path"] == "/documents/upload";
    return n;
  }();
  {
    auto st = Open();
    ASSERT_TRUE(st);
    auto r = st->Ledger().GetSyncMapByPath("r.md");
    ASSERT_TRUE(r);
    // The "updating" status together with a stored track id is what the second run needs to go on
    // polling instead of uploading again.
    EXPECT_EQ(r->GetString("lr_status"), "updating");
    EXPECT_FALSE(r->GetString("lr_track_id").empty());
    auto a = st->Ledger().GetSyncMapByPath("a.md");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->GetString("lr_status"), "synced");
    EXPECT_TRUE(a->GetString("lr_doc_id").starts_with("doc-"));
    // Rewrites the file and its ledger record while the service is down, so the change is picked
    // up by a batch of the second run.
    Commit(*st, "a.md", "second text\n", "modified");
  }

  // The restart resumes r.md's track; the next batch sends the new a.md.
  Start("run2.log");
  ASSERT_TRUE(WaitFor([&] { return Processed("a.md", "second text"); }, 75s)) << proc_->Output();
  // The old and new copies of a.md may exist side by side for a while. Waiting for a single one
  // also makes the first element the right document to compare with the ledger's id later.
  ASSERT_TRUE(WaitFor([&] { return Named("a.md").size() == 1; }, 15s)) << lr_->State().dump();
  ASSERT_TRUE(WaitFor([&] { return Processed("r.md", "slow text"); }, 30s));
  // Polling runs once a second, so this leaves time for r.md's result to be fetched and written to
  // the ledger before the stop.
  std::this_thread::sleep_for(2500ms);
  Stop();
  {
    auto st = Open();
    ASSERT_TRUE(st);
    auto r = st->Ledger().GetSyncMapByPath("r.md");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->GetString("lr_status"), "synced") << r->GetString("lr_error");
    auto a = st->Ledger().GetSyncMapByPath("a.md");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->GetString("lr_status"), "synced") << a->GetString("lr_error");
    EXPECT_EQ(a->GetString("lr_doc_id"), Named("a.md")[0]["id"]);
  }
  // r.md was not uploaded again after the restart.
  int uploads = 0;
  const json state = lr_->State(true);
  for (const json& e : state["log"]) uploads += e["path"] == "/documents/upload";
  EXPECT_EQ(uploads, r_uploads + 1);  // only the new a.md
}

TEST_F(LightRAGEndToEndTest, ANeverEndingTrackFailsAfterThePollTimeout) {
  ASSERT_TRUE(lr_->Control({{"outcome", "never"}}));
  std::string track;
  {
    auto st = Open();
    ASSERT_TRUE(st);
    Commit(*st, "n.md", "never done\n", "added");
    // Uploads from the test process and stores the returned track in the ledger. This recreates
    // the state of a service stopped during polling without needing a first run of the binary.
    lightrag::Client client;
    client.Configure(lr_->URL(), kKey, "", (root_ / "library").string());
    auto ins = client.Use().InsertOnce("n.md");
    ASSERT_TRUE(ins) << ins.error().text();
    track = ins->track_id;
    ASSERT_TRUE(st->Ledger().SetLRProcessing("n.md", track));
    // No batch during this test: a batch at a minute boundary would upload
    // the failed file again before the ledger is read.
    ASSERT_TRUE(st->Settings().SetSettingValue("lightrag_daily_sync_cron", "0 3 1 1 *"));
  }
  Start("run.log");
  ASSERT_TRUE(proc_->WaitForOutput("[worker] 恢复 1 条 LightRAG track 轮询", 10s)) << proc_->Output();
  // The limit is one minute, so 90 seconds leave room for the polling steps. The track id in the
  // text ties the failure to this upload.
  ASSERT_TRUE(proc_->WaitForOutput("LightRAG 处理超时（track " + track + "）", 90s)) << proc_->Output();
  std::this_thread::sleep_for(3s);  // the alert after the failure's log line is written
  Stop();
  auto st = Open();
  ASSERT_TRUE(st);
  auto n = st->Ledger().GetSyncMapByPath("n.md");
  ASSERT_TRUE(n);
  EXPECT_EQ(n->GetString("lr_status"), "failed");
  EXPECT_EQ(n->GetString("lr_error"), "LightRAG 处理超时（track " + track + "）");
  auto alerts = st->Alerts().GetAlerts(true, 10, 0);
  ASSERT_TRUE(alerts);
  int lightrag_alerts = 0;
  for (const auto& a : *alerts) lightrag_alerts += a.GetString("target_engine") == "lightrag";
  // Exactly one alert is expected: none would hide the failure, and more would mean it was
  // reported repeatedly.
  EXPECT_EQ(lightrag_alerts, 1);
}

TEST_F(LightRAGEndToEndTest, OperationsRoutes) {
  {
    auto st = Open();
    ASSERT_TRUE(st);
    Commit(*st, "held.md", "held text\n", "added");
    Commit(*st, "new.md", "new text\n", "added");
    // No batch during this test.
    ASSERT_TRUE(st->Settings().SetSettingValue("lightrag_daily_sync_cron", "0 3 1 1 *"));
  }
  // Puts held.md in the double with the same text as the library file, while its ledger record
  // still awaits LightRAG. Only new.md is then really missing there.
  ASSERT_TRUE(lr_->Seed({{"file_path", "held.md"}, {"text", "held text\n"}, {"status", "processed"}}));
  Start("run.log");
  Headers auth = SignIn();
  ASSERT_FALSE(auth.empty()) << proc_->Output();
  TestClient ops("127.0.0.1", server_port_);
  // Parsing without exceptions turns a body that is not JSON into a discarded value, so the status
  // checks can still report it. A missing response becomes status 0.
  auto post = [&](const std::string& route, const std::string& body) {
    auto res = ops.Post(route, auth, body, "application/json");
    EXPECT_TRUE(res) << route;
    return res ? std::make_pair(res->status, json::parse(res->body, nullptr, false)) : std::make_pair(0, json());
  };
  // held.md is settled against LightRAG at start or by the diff sync; new.md waits for the batch.
  auto [code, diff] = post("/api/v1/ops/lightrag/commit-diff", "");
  ASSERT_EQ(code, 200) << diff.dump();
  EXPECT_EQ(diff["data"]["queued_added"], 1);
  EXPECT_EQ(diff["data"]["message"],
            "已登记 1 条 LightRAG 夜间更新任务（新增 1，修改 0），将在 lightrag_daily_sync_cron 执行");
  auto [full_code, full] = post("/api/v1/ops/lightrag/commit-full", "");
  ASSERT_EQ(full_code, 200) << full.dump();
  // Of the two committed files, new.md is queued and held.md is skipped, even though this route
  // covers the full set.
  EXPECT_EQ(full["data"]["queued_added"], 1);
  EXPECT_EQ(full["data"]["skipped"], 1);

  auto [sb_code, sandbox] = post("/api/v1/health/sandbox/lightrag", R"({"text":"hello sandbox"})");
  ASSERT_EQ(sb_code, 200);
  EXPECT_EQ(sandbox["data"]["result"], "success") << sandbox.dump();
  auto [bad_code, bad] = post("/api/v1/health/sandbox/lightrag", "{not json");
  EXPECT_EQ(bad_code, 400);
  EXPECT_EQ(bad["message"], "invalid request") << bad.dump();
  // Makes the next text insert fail once with a 500. The route still answers 200 and reports the
  // engine's failure in its result field, unlike the malformed body above, which is refused with
  // 400.
  ASSERT_TRUE(lr_->Control({{"faults", {{{"path", "/documents/text"}, {"status", 500}, {"count", 1}}}}}));
  auto [f_code, failed] = post("/api/v1/health/sandbox/lightrag", R"({"text":"again"})");
  EXPECT_EQ(f_code, 200);
  EXPECT_EQ(failed["data"]["result"], "failed") << failed.dump();
  // The same route without the bearer header must be refused.
  EXPECT_EQ(ops.Post("/api/v1/ops/lightrag/commit-diff", "", "application/json")->status, 401);
  // The key never shows in the log.
  EXPECT_EQ(proc_->Output().find(kKey), std::string::npos);
  Stop();
}

}  // namespace
}  // namespace lorvane::testing
