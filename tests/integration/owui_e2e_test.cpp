// The real binary between the real Syncthing pair and the Open WebUI
// double: documents saved on the member device reach the knowledge base by
// themselves, follow edits, moves and deletions, and a failing Open WebUI
// leaves a clear trail that the next diff sync repairs.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "process.h"
#include "service_login.h"
#include "support/http_test_client.h"
#include "support/owui_double.h"
#include "syncthing_pair.h"

namespace lorvane::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// Changes files in the member's Syncthing folder and watches the effect from two sides: the names
// and contents held by the Open WebUI double, and the ledger, event and alert records of the
// service. Each test writes, asks the member for a scan, waits for the double or the ledger, and
// only then reads the events. Record reads use the superuser token on the internal port,
// operations the operator token on the server port. SetUp brings up the pair, the double and the
// service in that order, since the seed file needs the addresses of the first two.
constexpr char kPassword[] = "correct-horse-battery";
// Given to both the double and the seed file, so the two agree; the tests also search the service
// output for it.
constexpr char kOWUIKey[] = "sk-e2e-owui-key-31337";

// Creates missing parent directories and replaces existing content. The temporary stream closes at
// the end of the statement, so the bytes are written out before the caller asks for a scan.
void Write(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

class OWUIEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string err = pair.Start();
    // Must come before the assertion below, which would turn a missing Syncthing into a failure
    // instead of a skip.
    if (err.find("not installed") != std::string::npos) GTEST_SKIP() << err;
    ASSERT_EQ(err, "");
    ASSERT_TRUE(owui.Ready());
    const fs::path root = pair.root();
    internal_port = FreePort();
    server_port = FreePort();
    std::ofstream(root / "lorvane.env") << "RECORDBASE_ADMIN_EMAIL=ops@example.com\n"
                                        << "RECORDBASE_ADMIN_PASSWORD=" << kPassword << "\n";
    // The one-second settings keep the waits in the tests short. No server is started for the git
    // remote, so the knowledge base has to follow the files without one.
    std::ofstream(root / "settings.seed")
        << "recordbase_admin_email=ops@example.com\n"
        << "raw_docs_path=" << pair.library().folder().string() << "\n"
        << "server_port=" << server_port << "\n"
        << "syncthing_api_url=" << pair.library().url() << "\n"
        << "syncthing_api_key=" << pair.library().api_key() << "\n"
        << "gitea_remote_url=http://127.0.0.1:1/none.git\n"
        << "owui_api_url=" << owui.URL() << "\n"
        << "owui_api_key=" << kOWUIKey << "\n"
        << "owui_debounce_sec=1\n"
        << "sync_urgent_stable_sec=1\n";
    // ChildProcess removes variables whose value is empty, so an OWUI address or key in the
    // developer's own environment cannot reach the service.
    proc = std::make_unique<ChildProcess>(
        std::vector<std::string>{LORVANE_BINARY},
        std::map<std::string, std::string>{
            {"LORVANE_ENV_FILE", (root / "lorvane.env").string()},
            {"RECORDBASE_DATA_DIR", (root / "data").string()},
            {"RECORDBASE_INTERNAL_ADDR", "127.0.0.1:" + std::to_string(internal_port)},
            {"LORVANE_SETTINGS_SEED", (root / "settings.seed").string()},
            {"OWUI_API_URL", ""},
            {"OWUI_API_KEY", ""}},
        (root / "lorvane.log").string());
    ASSERT_TRUE(proc->WaitForOutput("启动完成", 60s)) << proc->Output();
    admin_token = SuperuserToken(internal_port, "ops@example.com", kPassword);
    ASSERT_FALSE(admin_token.empty()) << proc->Output();
    ops_token = OperatorToken(server_port, "ops@example.com", kPassword);
    ASSERT_FALSE(ops_token.empty()) << proc->Output();
  }
  // proc is null when SetUp skipped or failed before the start. Otherwise a clean exit with code 0
  // within 30 seconds is part of every test; a timeout gives nullopt and fails the comparison.
  void TearDown() override {
    if (proc) {
      EXPECT_EQ(proc->Stop(SIGTERM, 30s), std::optional<int>(0)) << proc->Output();
    }
  }

  // Records of a collection matching filter, through the record store's API.
  json Records(const std::string& collection, const std::string& filter) {
    // Reads one page of up to 200 records. A failed request gives the same empty array as no
    // match, so a polling caller simply tries again.
    TestClient c("127.0.0.1", internal_port);
    auto res = c.Get("/api/collections/" + collection + "/records", {{"perPage", "200"}, {"filter", filter}},
                     {{"Authorization", "Bearer " + admin_token}});
    if (!res || res->status != 200) return json::array();
    return json::parse(res->body)["items"];
  }
  // Returns an empty string while the record or the field does not exist, which lets callers poll
  // before the file is registered. The path goes into the filter between single quotes, so it must
  // not contain one.
  std::string Ledger(const std::string& rel, const std::string& field) {
    json items = Records("file_sync_map", "rel_path='" + rel + "'");
    return items.empty() ? "" : items[0].value(field, "");
  }
  json Ops(const std::string& path) {
    TestClient c("127.0.0.1", server_port);
    c.set_read_timeout(60);
    auto res = c.Post("/api/v1" + path, {{"Authorization", "Bearer " + ops_token}}, "", "application/json");
    // With exceptions turned off in the parser, a body that is not JSON gives a discarded value
    // instead of throwing; a failed request gives null.
    return res ? json::parse(res->body, nullptr, false) : json();
  }
  // Both lists must equal want exactly, so a leftover or a duplicate keeps it waiting: two
  // docs__a.md entries do not match one. The lists are sorted before comparing, so want must be
  // sorted too. An empty want means both places are emptied.
  bool KnowledgeIs(const std::vector<std::string>& want) {
    return WaitUntil([&] {
      auto kb = owui.KnowledgeNames();
      auto store = owui.StoreNames();
      std::sort(kb.begin(), kb.end());
      std::sort(store.begin(), store.end());
      return kb == want && store == want;
    }, 60s);
  }

  // The order of these members matters: owui is built from pair.root(), so pair comes first, and
  // proc comes last so that a service still running is killed before the double and the pair go
  // away.
  SyncthingPair pair{"owui"};
  OWUIDouble owui{kOWUIKey, pair.root()};
  int internal_port = 0;
  int server_port = 0;
  std::string admin_token, ops_token;
  std::unique_ptr<ChildProcess> proc;
};

TEST_F(OWUIEndToEnd, MemberDocumentsFollowEditsMovesAndDeletions) {
  const fs::path m = pair.member().folder();
  Write(m / "docs/a.md", "# A\nfirst\n");
  ASSERT_TRUE(pair.member().Scan());
  ASSERT_TRUE(KnowledgeIs({"docs__a.md"})) << proc->Output();
  // The double can hold the file before the service has recorded the outcome, so the ledger needs
  // a wait of its own.
  ASSERT_TRUE(WaitUntil([&] { return Ledger("docs/a.md", "owui_status") == "synced"; }, 30s));
  const std::string id = Ledger("docs/a.md", "owui_doc_id");
  ASSERT_FALSE(id.empty());

  // Modified in place: same file id, new content.
  Write(m / "docs/a.md", "# A\nsecond\n");
  ASSERT_TRUE(pair.member().Scan());
  // Waits for the content because the name is the same before and after the edit, and a check of
  // names alone would pass at once.
  ASSERT_TRUE(WaitUntil([&] {
    json st = owui.State();
    return !st["files"].empty() && st["files"][0]["content"] == "# A\nsecond\n";
  }, 60s)) << proc->Output();
  EXPECT_TRUE(KnowledgeIs({"docs__a.md"}));
  EXPECT_TRUE(WaitUntil([&] { return Ledger("docs/a.md", "owui_status") == "synced"; }, 30s));
  EXPECT_EQ(Ledger("docs/a.md", "owui_doc_id"), id);

  // Moved: one renamed task, one file under the new upload name.
  fs::rename(m / "docs/a.md", m / "docs/b.md");
  ASSERT_TRUE(pair.member().Scan());
  // A deletion followed by an addition would end with the same names, so the event records are
  // read below to tell the two apart.
  ASSERT_TRUE(KnowledgeIs({"docs__b.md"})) << proc->Output();
  ASSERT_TRUE(WaitUntil([&] { return Ledger("docs/b.md", "owui_status") == "synced"; }, 30s));
  json moves = Records("kb_sync_events", "rel_path='docs/b.md'");
  ASSERT_EQ(moves.size(), 1u) << moves.dump();
  EXPECT_EQ(moves[0].value("action", ""), "renamed");
  EXPECT_EQ(moves[0].value("old_path", ""), "docs/a.md");
  EXPECT_TRUE(Records("kb_sync_events", "rel_path='docs/a.md' && action='deleted'").empty())
      << "the old path's urgent deletion was cancelled";

  // Deleted: purged from the knowledge base and the file store.
  fs::remove(m / "docs/b.md");
  ASSERT_TRUE(pair.member().Scan());
  ASSERT_TRUE(KnowledgeIs({})) << proc->Output();
  // The ledger keeps the row of a deleted file and marks it; had the row been dropped, Ledger
  // would return an empty string.
  EXPECT_TRUE(WaitUntil([&] { return Ledger("docs/b.md", "owui_status") == "deleted"; }, 30s));

  EXPECT_EQ(proc->Output().find(kOWUIKey), std::string::npos) << "the key never reaches a log line";
}

TEST_F(OWUIEndToEnd, AFailingOpenWebUILeavesATrailAndTheDiffSyncRepairsIt) {
  // Set before the file exists, or the first attach could succeed. The high count is meant to
  // outlast any retries until the fault is cleared.
  owui.Fault("attach", {{"status", 500}, {"body", "knowledge store down"}, {"count", 1000}});
  const fs::path m = pair.member().folder();
  Write(m / "c.md", "# C\n");
  ASSERT_TRUE(pair.member().Scan());
  ASSERT_TRUE(WaitUntil([&] { return Ledger("c.md", "owui_status") == "failed"; }, 60s)) << proc->Output();
  json events = Records("kb_sync_events", "rel_path='c.md' && success=false");
  ASSERT_FALSE(events.empty());
  EXPECT_NE(events[0].value("error_detail", "").find("OWUI knowledge add failed (500)"), std::string::npos);
  json alerts = Records("audit_alerts", "rel_path='c.md'");
  ASSERT_FALSE(alerts.empty());
  EXPECT_EQ(alerts[0].value("target_engine", ""), "owui");
  // The fault hits the attach step, so a file already uploaded by then has to be removed from the
  // store again.
  EXPECT_TRUE(owui.StoreNames().empty()) << "nothing left behind";

  // Open WebUI recovers; the operator's diff sync brings the file in.
  owui.Post("/_control/fault_clear", json::object());
  // Sent only after the fault is cleared, or the new attempt would fail as well. The answer
  // reports what was queued, here the one missing file, so the upload itself is awaited
  // afterwards.
  json diff = Ops("/ops/owui/commit-diff");
  ASSERT_EQ(diff.value("code", 0), 200) << diff.dump();
  EXPECT_EQ(diff["data"].value("queued_added", 0), 1);
  ASSERT_TRUE(KnowledgeIs({"c.md"})) << proc->Output();
  EXPECT_TRUE(WaitUntil([&] { return Ledger("c.md", "owui_status") == "synced"; }, 30s));
  EXPECT_EQ(proc->Output().find(kOWUIKey), std::string::npos);
}

}  // namespace
}  // namespace lorvane::testing
