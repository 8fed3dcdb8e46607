// The real binary with both engine doubles, the real git remote and the
// real Syncthing pair: a library that vanishes or is emptied is never
// turned into deletions, a burst of deletions (through the library scan or
// carried by Syncthing from a member) is held until an operator restores
// or releases it, and a deletion below the guard's threshold goes through
// at once. After each step git HEAD, the remote, both doubles and the
// ledger are compared.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/deployment.h"

namespace lorvane::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr int kDocuments = 60;

std::string DocPath(int i) { return i % 4 == 0 ? fmt::format("team/g{:02}.md", i) : fmt::format("g{:02}.md", i); }

DeploymentOptions GuardOptions() {
  DeploymentOptions o;
  o.tag = "guard";
  o.api_timeout_s = 60;
  o.stop_timeout = 60s;
  return o;
}

class LibraryGuard : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string err = d.StartPeers();
    if (err.find("not installed") != std::string::npos) GTEST_SKIP() << err;
    ASSERT_EQ(err, "");
    root = d.root();
    for (int i = 0; i < kDocuments; ++i) WriteFile(Library() / DocPath(i), fmt::format("# guard {}\n", i));
    ASSERT_TRUE(WaitUntil([&] { return fs::exists(Library() / ".stfolder"); }, 30s));
  }
  void TearDown() override { Stop(); }

  fs::path Library() { return d.library(); }

  // The ports are the first start's: server_port is a first-run setting.
  void Start() {
    ASSERT_EQ(d.StartService(), "");
    started = true;
  }
  void Stop() {
    if (started) {
      EXPECT_EQ(d.Stop(), std::optional<int>(0)) << d.Output();
    }
    started = false;
  }

  json Api(const std::string& method, const std::string& path, const std::string& body = "") {
    return d.Api(method, path, body);
  }
  json Ledger(const std::string& filter) { return d.Ledger(filter); }
  size_t CriticalSystemAlerts() {
    return d.Records("audit_alerts", "severity='critical' && target_engine='system'").size();
  }
  size_t HeadFiles() { return d.HeadFiles(); }
  size_t RemoteFiles() { return d.RemoteFiles(); }
  std::set<std::string> Knowledge() {
    auto names = d.owui().KnowledgeNames();
    return {names.begin(), names.end()};
  }
  int OWUIUploads() { return d.owui().State()["by_route"].value("upload", 0); }

  // First start: the baseline commit, pushed, and every document in Open WebUI.
  void StartCommittedAndUploaded() {
    Start();
    json full = Api("POST", "/ops/git/commit-full");
    ASSERT_EQ(full["code"], 200) << full.dump();
    ASSERT_TRUE(WaitUntil([&] { return RemoteFiles() == kDocuments; }, 60s)) << d.Output();
    ASSERT_TRUE(WaitUntil([&] { return Knowledge().size() == kDocuments; }, 90s))
        << Knowledge().size() << "\n" << d.Output();
    ASSERT_TRUE(WaitUntil([&] { return Ledger("owui_status='synced'").size() == kDocuments; }, 30s));
  }

  // Nothing changed: git, remote, Open WebUI and a ledger with no deletion.
  void ExpectIntact(size_t files) {
    EXPECT_EQ(HeadFiles(), files);
    EXPECT_EQ(RemoteFiles(), files);
    EXPECT_EQ(Knowledge().size(), files);
    EXPECT_EQ(Ledger("owui_status='deleted' || lr_status='deleted'").size(), 0u);
  }

  Deployment d{GuardOptions()};
  fs::path root;
  bool started = false;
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
    EXPECT_EQ(d.lr().Requests("DELETE /documents/delete_document"), 0);
    Stop();

    if (emptied) {
      for (const auto& entry : fs::directory_iterator(away)) fs::rename(entry.path(), Library() / entry.path().filename());
      fs::remove(away);
    } else {
      fs::rename(away, Library());
    }
    Start();
    status = Api("GET", "/ops/git/status");
    EXPECT_EQ(status["data"]["repo_ready"], true) << status.dump() << d.Output();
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
  ASSERT_TRUE(d.pair().library().Scan());
  // Syncthing copies in no set order: every file must be on the member
  // before it deletes them.
  ASSERT_TRUE(WaitUntil([&] {
    for (int i = 0; i < kDocuments; ++i) {
      if (!fs::exists(d.pair().member().folder() / DocPath(i))) return false;
    }
    return true;
  }, 60s));
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(fs::remove(d.pair().member().folder() / DocPath(i))) << DocPath(i);
  ASSERT_TRUE(d.pair().member().Scan());
  ASSERT_TRUE(WaitUntil([&] { return Ledger("git_status='pending_delete'").size() == 50u; }, 90s))
      << Ledger("git_status='pending_delete'").size() << "\n" << d.Output();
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
    (void)d.pair().library().Scan();
    return fs::exists(d.pair().member().folder() / DocPath(3));
  }, 90s)) << d.pair().library().Log();
}

}  // namespace
}  // namespace lorvane::testing
