// The real binary with both engine doubles, the real git remote and the
// real Syncthing pair: a library that vanishes or is emptied is never
// turned into deletions, a burst of deletions (through the library scan or
// carried by Syncthing from a member) is held until an operator restores
// or releases it, and a deletion below the guard's threshold goes through
// at once. After each step git HEAD, the remote, both doubles and the
// ledger are compared.
#include <gtest/gtest.h>

#include <algorithm>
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

constexpr char kPassword[] = "library-guard-password";
constexpr char kOWUIKey[] = "sk-guard-owui-key";
constexpr char kLRKey[] = "guard-lr-key";
constexpr char kGitUser[] = "lorvane-bot";
constexpr char kGitPassword[] = "git-pass-for-guard";
constexpr int kDocuments = 60;

void Write(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

std::string DocPath(int i) { return i % 4 == 0 ? fmt::format("team/g{:02}.md", i) : fmt::format("g{:02}.md", i); }

class LibraryGuard : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    ::setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
    std::string err = pair.Start();
    if (err.find("not installed") != std::string::npos) GTEST_SKIP() << err;
    ASSERT_EQ(err, "");
    ASSERT_TRUE(owui.Ready());
    ASSERT_GT(lr.port(), 0);
    root = pair.root();
    repos = root / "repos";
    ASSERT_TRUE(RunGit({"init", "-q", "--bare", "-b", "master", (repos / "team/lib.git").string()}));
    git = std::make_unique<GitServer>(repos.string(), (root / "git.log").string(), kGitUser, kGitPassword);
    ASSERT_GT(git->port(), 0);
    for (int i = 0; i < kDocuments; ++i) Write(Library() / DocPath(i), fmt::format("# guard {}\n", i));
    ASSERT_TRUE(WaitUntil([&] { return fs::exists(Library() / ".stfolder"); }, 30s));
  }
  void TearDown() override { Stop(); }

  fs::path Library() { return pair.library().folder(); }

  // The ports are the first start's: server_port is a first-run setting.
  void Start() {
    if (server_port == 0) {
      internal_port = FreePort();
      server_port = FreePort();
    }
    std::ofstream(root / "lorvane.env") << "RECORDBASE_ADMIN_EMAIL=ops@example.com\n"
                                        << "RECORDBASE_ADMIN_PASSWORD=" << kPassword << "\n";
    std::ofstream out(root / "settings.seed");
    for (const auto& [k, v] : std::map<std::string, std::string>{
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
         }) {
      out << k << "=" << v << "\n";
    }
    out.close();
    proc = std::make_unique<ChildProcess>(
        std::vector<std::string>{LORVANE_BINARY},
        std::map<std::string, std::string>{
            {"LORVANE_ENV_FILE", (root / "lorvane.env").string()},
            {"RECORDBASE_DATA_DIR", (root / "data").string()},
            {"RECORDBASE_INTERNAL_ADDR", "127.0.0.1:" + std::to_string(internal_port)},
            {"LORVANE_SETTINGS_SEED", (root / "settings.seed").string()},
            {"OWUI_API_URL", ""}, {"OWUI_API_KEY", ""}, {"LIGHTRAG_API_URL", ""}, {"LIGHTRAG_API_KEY", ""}},
        (root / fmt::format("lorvane{}.log", ++starts)).string());
    ASSERT_TRUE(proc->WaitForOutput("启动完成", 60s)) << proc->Output();
    admin_token = SuperuserToken(internal_port, "ops@example.com", kPassword);
    ASSERT_FALSE(admin_token.empty()) << proc->Output();
    ops_token = OperatorToken(server_port, "ops@example.com", kPassword);
    ASSERT_FALSE(ops_token.empty()) << proc->Output();
  }
  void Stop() {
    if (proc) EXPECT_EQ(proc->Stop(SIGTERM, 60s), std::optional<int>(0)) << proc->Output();
    proc.reset();
  }

  json Api(const std::string& method, const std::string& path, const std::string& body = "") {
    TestClient c("127.0.0.1", server_port);
    c.set_read_timeout(60);
    Headers auth = {{"Authorization", "Bearer " + ops_token}};
    auto res = method == "GET" ? c.Get("/api/v1" + path, auth) : c.Post("/api/v1" + path, auth, body, "application/json");
    return res ? json::parse(res->body, nullptr, false) : json();
  }
  json Ledger(const std::string& filter) {
    TestClient c("127.0.0.1", internal_port);
    auto res = c.Get("/api/collections/file_sync_map/records", {{"perPage", "500"}, {"filter", filter}},
                     {{"Authorization", "Bearer " + admin_token}});
    if (!res || res->status != 200) return json::array();
    return json::parse(res->body)["items"];
  }
  size_t CriticalSystemAlerts() {
    TestClient c("127.0.0.1", internal_port);
    auto res = c.Get("/api/collections/audit_alerts/records",
                     {{"perPage", "200"}, {"filter", "severity='critical' && target_engine='system'"}},
                     {{"Authorization", "Bearer " + admin_token}});
    if (!res || res->status != 200) return 0;
    return json::parse(res->body)["items"].size();
  }
  // Files of a tree: "HEAD" of the library's repository or "master" of the remote.
  size_t TreeFiles(const std::string& git_dir, const std::string& rev) {
    auto out = RunGit({"--git-dir", git_dir, "ls-tree", "-r", "--name-only", rev});
    if (!out) return 0;
    return static_cast<size_t>(std::count(out->begin(), out->end(), '\n'));
  }
  size_t HeadFiles() { return TreeFiles((Library() / ".git").string(), "HEAD"); }
  size_t RemoteFiles() { return TreeFiles((repos / "team/lib.git").string(), "master"); }
  std::set<std::string> Knowledge() {
    auto names = owui.KnowledgeNames();
    return {names.begin(), names.end()};
  }
  int OWUIUploads() { return owui.State()["by_route"].value("upload", 0); }

  // First start: the baseline commit, pushed, and every document in Open WebUI.
  void StartCommittedAndUploaded() {
    Start();
    json full = Api("POST", "/ops/git/commit-full");
    ASSERT_EQ(full["code"], 200) << full.dump();
    ASSERT_TRUE(WaitUntil([&] { return RemoteFiles() == kDocuments; }, 60s)) << proc->Output();
    ASSERT_TRUE(WaitUntil([&] { return Knowledge().size() == kDocuments; }, 90s))
        << Knowledge().size() << "\n" << proc->Output();
    ASSERT_TRUE(WaitUntil([&] { return Ledger("owui_status='synced'").size() == kDocuments; }, 30s));
  }

  // Nothing changed: git, remote, Open WebUI and a ledger with no deletion.
  void ExpectIntact(size_t files) {
    EXPECT_EQ(HeadFiles(), files);
    EXPECT_EQ(RemoteFiles(), files);
    EXPECT_EQ(Knowledge().size(), files);
    EXPECT_EQ(Ledger("owui_status='deleted' || lr_status='deleted'").size(), 0u);
  }

  SyncthingPair pair{"guard"};
  OWUIDouble owui{kOWUIKey, pair.root()};
  LightRAGDouble lr{(pair.root() / "lightrag.log").string(), kLRKey};
  std::unique_ptr<GitServer> git;
  fs::path root, repos;
  int internal_port = 0;
  int server_port = 0;
  int starts = 0;
  std::string admin_token, ops_token;
  std::unique_ptr<ChildProcess> proc;
};

// The first start on an empty data folder creates the library's repository;
// a later start with the folder moved away creates nothing, deletes nothing
// and refuses the operations that read the library; the folder back, the
// service resumes without uploading again. An emptied folder (marker gone)
// is the same.
TEST_F(LibraryGuard, MissingOrEmptiedLibraryIsNeverTurnedIntoDeletions) {
  StartCommittedAndUploaded();
  EXPECT_TRUE(fs::is_directory(Library() / ".git"));
  Stop();
  const int uploads = OWUIUploads();
  const fs::path away = root / "moved-away";

  for (const bool emptied : {false, true}) {
    SCOPED_TRACE(emptied ? "emptied" : "missing");
    if (emptied) {
      // A mount point without its volume: the folder is there, empty.
      fs::create_directories(away);
      for (const auto& entry : fs::directory_iterator(Library())) {
        fs::rename(entry.path(), away / entry.path().filename());
      }
    } else {
      fs::rename(Library(), away);
    }
    Start();
    EXPECT_EQ(fs::exists(Library()), emptied);
    EXPECT_FALSE(fs::exists(Library() / ".git"));
    json status = Api("GET", "/ops/git/status");
    EXPECT_EQ(status["data"]["repo_ready"], false) << status.dump();
    EXPECT_EQ(CriticalSystemAlerts(), emptied ? 2u : 1u);
    json scan = Api("POST", "/ops/library/scan");
    EXPECT_NE(scan["code"], 200) << scan.dump();
    EXPECT_NE(scan.value("message", "").find("文档库不可用"), std::string::npos) << scan.dump();
    EXPECT_NE(Api("POST", "/ops/git/commit-pending")["code"], 200);
    json audit = Api("POST", "/maintenance/trigger", R"({"job_type": "daily_audit"})");
    ASSERT_EQ(audit["code"], 200);
    std::this_thread::sleep_for(3s);  // the start-up sweeps and the audit have had their chance
    EXPECT_EQ(Ledger("git_status='pending_delete'").size(), 0u);
    EXPECT_EQ(Ledger("git_status='committed'").size(), static_cast<size_t>(kDocuments));
    EXPECT_EQ(RemoteFiles(), static_cast<size_t>(kDocuments));
    EXPECT_EQ(Knowledge().size(), static_cast<size_t>(kDocuments));
    EXPECT_EQ(lr.Requests("DELETE /documents/delete_document"), 0);
    Stop();

    if (emptied) {
      for (const auto& entry : fs::directory_iterator(away)) fs::rename(entry.path(), Library() / entry.path().filename());
      fs::remove(away);
    } else {
      fs::rename(away, Library());
    }
    Start();
    status = Api("GET", "/ops/git/status");
    EXPECT_EQ(status["data"]["repo_ready"], true) << status.dump() << proc->Output();
    json pending = Api("POST", "/ops/git/commit-pending");
    EXPECT_EQ(pending["code"], 200) << pending.dump();
    std::this_thread::sleep_for(2s);
    ExpectIntact(kDocuments);
    EXPECT_EQ(OWUIUploads(), uploads);
    Stop();
  }
}

// 50 of 60 files deleted and found by the library scan: held whole. Part
// is restored from git HEAD, the rest released; then 2 deletions, below the
// threshold, go through at once.
TEST_F(LibraryGuard, ScanBurstIsHeldThenRestoredInPartAndReleased) {
  StartCommittedAndUploaded();
  for (int i = 0; i < 50; ++i) fs::remove(Library() / DocPath(i));
  json scan = Api("POST", "/ops/library/scan");
  ASSERT_EQ(scan["code"], 200) << scan.dump();
  json held = Api("GET", "/ops/held-deletions");
  ASSERT_EQ(held["code"], 200);
  EXPECT_EQ(held["data"]["total"], 50);
  EXPECT_EQ(CriticalSystemAlerts(), 1u);
  ASSERT_EQ(Api("POST", "/ops/git/commit-pending")["code"], 200);
  std::this_thread::sleep_for(3s);  // past the urgent window
  ExpectIntact(kDocuments);
  EXPECT_EQ(Ledger("delete_held=true && git_status='pending_delete'").size(), 50u);

  // Bad input: malformed bodies are refused whole, bad or unknown paths are
  // reported one by one, nothing else is touched.
  EXPECT_EQ(Api("POST", "/ops/held-deletions/restore", R"({"paths": "g01.md"})")["code"], 400);
  EXPECT_EQ(Api("POST", "/ops/held-deletions/release", "[1,2")["code"], 400);
  json restore_paths = json::array({"../x.md", "/etc/passwd", "", DocPath(55), "nope.md"});
  for (int i = 0; i < 20; ++i) restore_paths.push_back(DocPath(i));
  json restored = Api("POST", "/ops/held-deletions/restore", json{{"paths", restore_paths}}.dump());
  ASSERT_EQ(restored["code"], 200) << restored.dump();
  EXPECT_EQ(restored["data"]["restored"], 20);
  EXPECT_EQ(restored["data"]["failed"].size(), 5u);
  EXPECT_EQ(restored["data"]["remaining"], 30);
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(fs::exists(Library() / DocPath(i))) << DocPath(i);
  EXPECT_EQ(Ledger("git_status='committed' && delete_held=false").size(), 30u);
  ExpectIntact(kDocuments);

  json released = Api("POST", "/ops/held-deletions/release");
  ASSERT_EQ(released["code"], 200) << released.dump();
  EXPECT_EQ(released["data"]["released"], 30);
  EXPECT_EQ(Api("GET", "/ops/held-deletions")["data"]["total"], 0);
  ASSERT_EQ(Api("POST", "/ops/git/commit-pending")["code"], 200);
  EXPECT_TRUE(WaitUntil([&] { return RemoteFiles() == 30u; }, 60s)) << RemoteFiles();
  EXPECT_EQ(HeadFiles(), 30u);
  EXPECT_TRUE(WaitUntil([&] { return Knowledge().size() == 30u; }, 60s)) << Knowledge().size();
  EXPECT_EQ(Knowledge().count(DocPath(1)), 1u);
  EXPECT_EQ(Knowledge().count(DocPath(21)), 0u);

  // Below the threshold: carried out at once, nothing held.
  fs::remove(Library() / DocPath(1));
  fs::remove(Library() / DocPath(2));
  ASSERT_EQ(Api("POST", "/ops/library/scan")["code"], 200);
  EXPECT_EQ(Api("GET", "/ops/held-deletions")["data"]["total"], 0);
  ASSERT_EQ(Api("POST", "/ops/git/commit-pending")["code"], 200);
  EXPECT_TRUE(WaitUntil([&] { return RemoteFiles() == 28u && Knowledge().size() == 28u; }, 60s))
      << RemoteFiles() << " " << Knowledge().size();
  EXPECT_EQ(CriticalSystemAlerts(), 1u);
}

// A member deletes 50 of the 60 files; Syncthing carries the deletions to
// the service one by one, and the burst is held.
TEST_F(LibraryGuard, DeletionsCarriedBySyncthingAreHeld) {
  StartCommittedAndUploaded();
  ASSERT_TRUE(pair.library().Scan());
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(pair.member().folder() / DocPath(59)); }, 60s));
  for (int i = 0; i < 50; ++i) fs::remove(pair.member().folder() / DocPath(i));
  ASSERT_TRUE(pair.member().Scan());
  ASSERT_TRUE(WaitUntil([&] { return Ledger("git_status='pending_delete'").size() == 50u; }, 90s))
      << Ledger("git_status='pending_delete'").size() << "\n" << proc->Output();
  EXPECT_EQ(Api("GET", "/ops/held-deletions")["data"]["total"], 50);
  ASSERT_EQ(Api("POST", "/ops/git/commit-pending")["code"], 200);
  std::this_thread::sleep_for(3s);
  ExpectIntact(kDocuments);
  EXPECT_EQ(CriticalSystemAlerts(), 1u);
  // Restored files go back to the member through Syncthing.
  json restored = Api("POST", "/ops/held-deletions/restore", json{{"paths", {DocPath(3)}}}.dump());
  ASSERT_EQ(restored["code"], 200) << restored.dump();
  EXPECT_EQ(restored["data"]["restored"], 1);
  ASSERT_TRUE(fs::exists(Library() / DocPath(3)));
  // Scans are asked again while waiting: one asked during a running scan is dropped.
  EXPECT_TRUE(WaitUntil([&] {
    (void)pair.library().Scan();
    return fs::exists(pair.member().folder() / DocPath(3));
  }, 90s)) << pair.library().Log();
}

}  // namespace
}  // namespace lorvane::testing
