// The LightRAG leg, tracking, settlement and bulk operations against the
// LightRAG double, over a real store.
#include "worker/lr_sync.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <fstream>
#include <thread>

#include "filefilter/library_root.h"
#include "store/store_fixture.h"
#include "support/lightrag_double.h"
#include "util/crypto.h"
#include "worker/worker.h"

namespace lorvane::worker {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

class LRSyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = store::testing::OpenStore((tmp_.path() / "data").string());
    ASSERT_TRUE(store_);
    docs_ = tmp_.path() / "docs";
    fs::create_directories(docs_);
    double_ = std::make_unique<testing::LightRAGDouble>((tmp_.path() / "double.log").string(), "k1");
    ASSERT_GT(double_->port(), 0);
    Set("lightrag_api_url", double_->URL());
    Set("lightrag_api_key", "k1");
    Set("raw_docs_path", docs_.string());
    Set("lr_poll_interval_sec", "1");
    Set("lr_max_inflight", "2");
    sync_ = std::make_unique<LRSync>(store_.get(), nullptr, &client_, docs_.string());
  }
  void TearDown() override {
    sync_->Stop();
    sync_.reset();
    double_.reset();
  }

  void Set(const std::string& key, const std::string& value) {
    ASSERT_TRUE(store_->Settings().SetSettingValue(key, value)) << key;
  }

  // Writes the file and registers it as committed and pending for LightRAG.
  void Commit(const std::string& rel, const std::string& content, const std::string& action = "added") {
    fs::path p = docs_ / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
    ASSERT_TRUE(store_->Ledger().RegisterFileChange(rel, util::Sha256Hex(content), ".md",
                                           static_cast<int64_t>(content.size()), "", "bob", action,
                                           std::nullopt));
    ASSERT_TRUE(store_->Ledger().MarkGitCommitted(rel, "c1", "bob", action, std::nullopt));
  }

  store::Record Rec(const std::string& rel) {
    auto r = store_->Ledger().GetSyncMapByPath(rel);
    EXPECT_TRUE(r) << rel;
    return r.value();
  }

  // Runs the nightly batch and waits for its work.
  LROpsResult Batch() {
    auto r = sync_->RunLRDailyBatch(docs_.string());
    EXPECT_TRUE(r) << (r ? "" : r.error().text());
    EXPECT_TRUE(sync_->WaitIdle(30s));
    return r ? *r : LROpsResult{};
  }

  std::vector<json> Held() {
    const json state = double_->State();
    return std::vector<json>(state["documents"].begin(), state["documents"].end());
  }

  int Alerts() {
    auto a = store_->Alerts().GetAlerts(true, 100, 0);
    return a ? static_cast<int>(a->size()) : -1;
  }

  store::testing::TempDir tmp_;
  std::unique_ptr<store::Store> store_;
  fs::path docs_;
  std::unique_ptr<testing::LightRAGDouble> double_;
  lightrag::Client client_;
  std::unique_ptr<LRSync> sync_;
};

TEST_F(LRSyncTest, RemoveLRDocumentSaysWhetherADocumentWent) {
  ASSERT_TRUE(double_->Seed({{"file_path", "a.md"}, {"text", "alpha\n"}, {"status", "processed"}}));
  ASSERT_TRUE(double_->Seed({{"file_path", "b.md"}, {"text", "beta\n"}, {"status", "processed"}}));
  std::string b_id;
  for (const json& d : Held()) {
    if (d.value("file_path", "") == "b.md") b_id = d.value("id", "");
  }
  ASSERT_FALSE(b_id.empty());

  auto by_name = sync_->RemoveLRDocument("", "a.md");
  ASSERT_TRUE(by_name) << by_name.error().text();
  EXPECT_TRUE(*by_name);
  auto none = sync_->RemoveLRDocument("", "never-sent.md");
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_FALSE(*none);
  // Both ways refused: the error of the removal by id.
  ASSERT_TRUE(double_->Control({{"faults", json::array({{{"method", "DELETE"}, {"path", "/documents/delete_document"},
                                                          {"status", 500}, {"count", 2}}})}}));
  auto refused = sync_->RemoveLRDocument(b_id, "b.md");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text().find("500"), std::string::npos) << refused.error().text();
  auto by_id = sync_->RemoveLRDocument(b_id, "b.md");
  ASSERT_TRUE(by_id) << by_id.error().text();
  EXPECT_TRUE(*by_id);
  for (int i = 0; i < 100 && !Held().empty(); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(Held().empty());
}

TEST_F(LRSyncTest, NightlyBatchSendsPendingDocumentsUntilSynced) {
  Commit("docs/a.md", "# A\nalpha\n");
  Commit("b.md", "# B\nbeta\n");
  LROpsResult r = Batch();
  EXPECT_EQ(r.queued_added, 2);
  EXPECT_EQ(r.message, "LightRAG 夜间批量：已执行 2 条（新增 2，更新 0，删除 0）");
  for (const char* p : {"docs/a.md", "b.md"}) {
    store::Record rec = Rec(p);
    EXPECT_EQ(rec.GetString("lr_status"), "synced") << p << " " << rec.GetString("lr_error");
    EXPECT_TRUE(rec.GetString("lr_doc_id").starts_with("doc-")) << p;
    EXPECT_FALSE(rec.GetString("lr_track_id").empty()) << p;
  }
  EXPECT_EQ(Held().size(), 2u);
  // Nothing is pending any more: the next batch sends nothing.
  const int uploads = double_->Requests("POST /documents/upload");
  EXPECT_EQ(Batch().queued_added, 0);
  EXPECT_EQ(double_->Requests("POST /documents/upload"), uploads);
}

// Failed documents under the names of no live path (a deleted file's refused
// duplicate) are removed by the batch; failed ones a live path still names,
// and orphans that did not fail, are left to the paths' own work.
TEST_F(LRSyncTest, TheBatchRemovesFailedDocumentsNoLivePathNames) {
  Commit("s.md", "# S\nsettled\n");
  Commit("d.md", "# D\ndeleted later\n");
  Batch();
  ASSERT_EQ(Rec("s.md").GetString("lr_status"), "synced");
  ASSERT_TRUE(store_->Ledger().DeleteSyncMapRecord("d.md"));
  struct Seeded {
    const char* name;
    const char* status;
    bool stays;
  };
  const std::vector<Seeded> seeded = {
      {"d__0123456789ab.md", "failed", false},  // a deleted path's versioned name
      {"never.md", "failed", false},           // no ledger path at all
      {"s__0123456789ab.md", "failed", true},   // a live path's versioned name
      {"stranger.md", "processed", true},      // not failed: the reconcile's business
  };
  for (const Seeded& d : seeded) {
    ASSERT_TRUE(double_->Seed({{"file_path", d.name}, {"text", std::string("dup of ") + d.name}, {"status", d.status}}));
  }
  Batch();
  auto names = [&] {
    std::set<std::string> out;
    for (const json& d : Held()) out.insert(d.value("file_path", ""));
    return out;
  };
  auto orphans_held = [&] {
    const std::set<std::string> now = names();
    return now.count("never.md") + now.count("d__0123456789ab.md") > 0;
  };
  for (int i = 0; i < 100 && orphans_held(); ++i) std::this_thread::sleep_for(20ms);
  const std::set<std::string> held = names();
  for (const Seeded& d : seeded) EXPECT_EQ(held.count(d.name), d.stays ? 1u : 0u) << d.name;
  EXPECT_EQ(held.count("s.md"), 1u);
  EXPECT_EQ(held.count("d.md"), 1u);  // the deleted path's own document is the deletion's work
}

// The retry entry leaves the second attempt to the nightly batch: it sends
// nothing at once, marks a record only where LightRAG still lacks its
// content, and counts no path the ledger does not know.
TEST_F(LRSyncTest, TheRetryEntryLeavesTheAttemptToTheNightlyBatch) {
  Commit("r.md", "# R\nretried\n");
  Batch();
  ASSERT_EQ(Rec("r.md").GetString("lr_status"), "synced");
  const int uploads = double_->Requests("POST /documents/upload");
  EXPECT_EQ(sync_->Retry({RetryRequest{"r.md", "modified", "", false}, RetryRequest{"", "", "", false},
                          RetryRequest{"unknown.md", "modified", "", false}}),
            1);
  EXPECT_EQ(Rec("r.md").GetString("lr_status"), "synced");  // LightRAG holds this content
  EXPECT_EQ(double_->Requests("POST /documents/upload"), uploads);
  EXPECT_EQ(Batch().queued_added + Batch().queued_modified, 0);
}

TEST_F(LRSyncTest, AModifiedFileEndsAsOneDocument) {
  Commit("docs/a.md", "first version\n");
  Batch();
  const std::string old_id = Rec("docs/a.md").GetString("lr_doc_id");
  ASSERT_FALSE(old_id.empty());

  Commit("docs/a.md", "second version\n", "modified");
  ASSERT_EQ(Rec("docs/a.md").GetString("lr_status"), "pending");
  LROpsResult r = Batch();
  EXPECT_EQ(r.queued_modified, 1);
  store::Record rec = Rec("docs/a.md");
  EXPECT_EQ(rec.GetString("lr_status"), "synced") << rec.GetString("lr_error");
  EXPECT_NE(rec.GetString("lr_doc_id"), old_id);
  // The old document is removed once the new one is processed.
  std::vector<json> held;
  for (int i = 0; i < 50; ++i) {
    held = Held();
    if (held.size() == 1) break;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0]["id"], rec.GetString("lr_doc_id"));
  EXPECT_EQ(held[0]["content_summary"], "second version");
}

// The old version's removal failing once is tried again: it must not stay
// behind to outlive a later rename of its path.
TEST_F(LRSyncTest, AModifiedFileWhoseOldVersionRemovalFailedOnceStillEndsAsOneDocument) {
  Commit("docs/a.md", "first version\n");
  Batch();
  const std::string old_id = Rec("docs/a.md").GetString("lr_doc_id");
  ASSERT_FALSE(old_id.empty());
  Commit("docs/a.md", "second version\n", "modified");
  ASSERT_TRUE(double_->Control({{"faults", json::array({{{"method", "DELETE"}, {"path", "/documents/delete_document"},
                                                          {"status", 500}, {"count", 1}}})}}));
  Batch();
  store::Record rec = Rec("docs/a.md");
  ASSERT_EQ(rec.GetString("lr_status"), "synced") << rec.GetString("lr_error");
  std::vector<json> held;
  for (int i = 0; i < 100; ++i) {
    held = Held();
    if (held.size() == 1) break;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0]["id"], rec.GetString("lr_doc_id"));
}

TEST_F(LRSyncTest, AFailedTrackEndsFailedWithOneAlert) {
  ASSERT_TRUE(double_->Control({{"outcomes", {{"bad.md", "failed"}}}, {"fail_error", "LLM down"}}));
  Commit("bad.md", "will fail\n");
  Batch();
  store::Record rec = Rec("bad.md");
  EXPECT_EQ(rec.GetString("lr_status"), "failed");
  EXPECT_EQ(rec.GetString("lr_error"), "LLM down");
  EXPECT_EQ(Alerts(), 1);
  auto events = store_->Statistics().ListKBSyncEventsByPath("bad.md", "lightrag", "", std::nullopt, std::nullopt, 10);
  ASSERT_TRUE(events);
  ASSERT_EQ(events->size(), 1u);
  EXPECT_FALSE((*events)[0].GetBool("success"));
}

TEST_F(LRSyncTest, ContentCopiedFromAnotherPathFailsOnceWithOneAlert) {
  Commit("a.md", "shared words\n");
  Batch();
  ASSERT_EQ(Rec("a.md").GetString("lr_status"), "synced");
  Commit("copy/b.md", "shared words\n");
  Batch();
  store::Record rec = Rec("copy/b.md");
  EXPECT_EQ(rec.GetString("lr_status"), "failed");
  EXPECT_NE(rec.GetString("lr_error").find("a.md"), std::string::npos) << rec.GetString("lr_error");
  EXPECT_EQ(Alerts(), 1);
  // Later batches neither insert it again nor alert again.
  const int uploads = double_->Requests("POST /documents/upload");
  Batch();
  EXPECT_EQ(double_->Requests("POST /documents/upload"), uploads);
  EXPECT_EQ(Alerts(), 1);
  EXPECT_EQ(Rec("copy/b.md").GetString("lr_status"), "failed");
}

TEST_F(LRSyncTest, DeletionsRunBeforeInsertsSoAMoveIsNoDuplicate) {
  Commit("old/a.md", "moving content\n");
  Batch();
  ASSERT_EQ(Rec("old/a.md").GetString("lr_status"), "synced");
  // The file moves: the old path is deleted on disk and pending again, the
  // new one carries the same content.
  ASSERT_TRUE(double_->Control({{"delete_delay_ms", 300}}));
  fs::remove(docs_ / "old/a.md");
  ASSERT_TRUE(store_->Ledger().UpdateSyncMapStatus("old/a.md", "lightrag", "pending", Rec("old/a.md").GetString("lr_doc_id"), 0, 0));
  Commit("new/a.md", "moving content\n");
  LROpsResult r = Batch();
  EXPECT_EQ(r.queued_deleted, 1);
  EXPECT_EQ(r.queued_added, 1);
  EXPECT_EQ(Rec("old/a.md").GetString("lr_status"), "deleted");
  store::Record moved = Rec("new/a.md");
  EXPECT_EQ(moved.GetString("lr_status"), "synced") << moved.GetString("lr_error");
  std::vector<json> held = Held();
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0]["file_path"], "new__a.md");
  EXPECT_EQ(Alerts(), 0);
}

TEST_F(LRSyncTest, ARenameWhoseTaskWasLostEndsAsOneDocumentUnderTheNewName) {
  const std::string content = "moving content\n";
  Commit("old/a.md", content);
  Batch();
  ASSERT_EQ(Rec("old/a.md").GetString("lr_status"), "synced");
  // The move is registered and committed; its tasks died with the process.
  fs::create_directories(docs_ / "new");
  fs::rename(docs_ / "old/a.md", docs_ / "new/a.md");
  ASSERT_TRUE(store_->Ledger().ApplyRename("old/a.md", "new/a.md", util::Sha256Hex(content), ".md",
                                  static_cast<int64_t>(content.size()), "", "bob"));
  ASSERT_TRUE(store_->Ledger().MarkGitCommitted("new/a.md", "c2", "bob", "renamed", std::nullopt));
  ASSERT_TRUE(store_->Ledger().MarkGitCommitted("old/a.md", "c2", "bob", "deleted", std::nullopt));

  // Neither path may be settled by the document still filed under the old name.
  EXPECT_EQ(sync_->ReconcileLRPendingWithExisting(), 0);
  EXPECT_NE(Rec("old/a.md").GetString("lr_status"), "synced");
  EXPECT_NE(Rec("new/a.md").GetString("lr_status"), "synced");

  Batch();
  EXPECT_EQ(Rec("old/a.md").GetString("lr_status"), "deleted");
  store::Record moved = Rec("new/a.md");
  EXPECT_EQ(moved.GetString("lr_status"), "synced") << moved.GetString("lr_error");
  std::vector<json> held;
  for (int i = 0; i < 50; ++i) {
    held = Held();
    if (held.size() == 1) break;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0]["file_path"], "new__a.md");
  EXPECT_EQ(held[0]["id"], moved.GetString("lr_doc_id"));
  sync_->VerifyOnce();
  EXPECT_EQ(Rec("new/a.md").GetString("lr_status"), "synced");
}

TEST_F(LRSyncTest, TheVerifierPutsBackToPendingWhatLightRAGDoesNotHoldUnderItsName) {
  Commit("gone.md", "lost in a crash\n");
  Commit("misfiled.md", "filed elsewhere\n");
  Commit("fine.md", "all good\n");
  Batch();
  ASSERT_TRUE(double_->Seed({{"file_path", "someone__else.md"}, {"text", "other text\n"}, {"status", "processed"}}));
  std::string other_id;
  for (const json& d : Held()) {
    if (d.value("file_path", "") == "someone__else.md") other_id = d.value("id", "");
  }
  ASSERT_TRUE(client_.Use().DeleteByID(Rec("gone.md").GetString("lr_doc_id")));
  ASSERT_TRUE(store_->Ledger().UpdateSyncMapStatus("misfiled.md", "lightrag", "synced", other_id, 1, 0));
  for (int i = 0; i < 50 && Held().size() != 3; ++i) std::this_thread::sleep_for(20ms);

  sync_->VerifyOnce();
  EXPECT_EQ(Rec("gone.md").GetString("lr_status"), "pending");
  EXPECT_EQ(Rec("misfiled.md").GetString("lr_status"), "pending");
  EXPECT_EQ(Rec("fine.md").GetString("lr_status"), "synced");
  EXPECT_EQ(Alerts(), 2);  // one per cause
  // The next batch heals both.
  Batch();
  EXPECT_EQ(Rec("gone.md").GetString("lr_status"), "synced");
  EXPECT_EQ(Rec("misfiled.md").GetString("lr_status"), "synced");
  EXPECT_NE(Rec("misfiled.md").GetString("lr_doc_id"), other_id);
}

// A deletion that must find its document by name (the ledger lost its id)
// while the listing fails: the record stays to be deleted, never "deleted"
// beside a document LightRAG still holds.
TEST_F(LRSyncTest, ADeletionWhoseListingFailedStaysPendingAndRemovesTheDocumentLater) {
  ASSERT_TRUE(double_->Seed({{"file_path", "gone.md"}, {"text", "old text\n"}, {"status", "processed"}}));
  Commit("gone.md", "old text\n");
  ASSERT_EQ(Rec("gone.md").GetString("lr_doc_id"), "");
  fs::remove(docs_ / "gone.md");
  ASSERT_TRUE(store_->Ledger().RegisterFileChange("gone.md", "", "", 0, "", "bob", "deleted", std::nullopt));
  ASSERT_TRUE(store_->Ledger().MarkGitCommitted("gone.md", "c2", "bob", "deleted", std::nullopt));
  ASSERT_TRUE(double_->Control({{"faults", json::array({{{"method", "POST"}, {"path", "/documents/paginated"},
                                                          {"status", 500}, {"count", 1}}})}}));
  EXPECT_FALSE(sync_->Run(Task{"gone.md", "", "deleted"}, "deleted"));
  EXPECT_NE(Rec("gone.md").GetString("lr_status"), "deleted");
  EXPECT_EQ(Held().size(), 1u);

  ASSERT_TRUE(sync_->Run(Task{"gone.md", "", "deleted"}, "deleted"));
  EXPECT_EQ(Rec("gone.md").GetString("lr_status"), "deleted");
  EXPECT_TRUE(Held().empty());
}

// A deleted file whose path holds more than the recorded document (an old
// version left by a failed clean-up): every one of its documents goes, and
// another path's document stays.
TEST_F(LRSyncTest, ADeletionRemovesEveryDocumentFiledUnderThePathsNames) {
  ASSERT_TRUE(double_->Seed({{"file_path", "gone.md"}, {"text", "new text\n"}, {"status", "processed"}}));
  ASSERT_TRUE(double_->Seed({{"file_path", "gone__0123456789ab.md"}, {"text", "old text\n"}, {"status", "processed"}}));
  ASSERT_TRUE(double_->Seed({{"file_path", "kept.md"}, {"text", "kept\n"}, {"status", "processed"}}));
  std::string recorded;
  for (const json& d : Held()) {
    if (d.value("file_path", "") == "gone.md") recorded = d.value("id", "");
  }
  Commit("gone.md", "new text\n");
  ASSERT_TRUE(store_->Ledger().MarkLRSynced("gone.md", "", recorded, 1, 0));
  fs::remove(docs_ / "gone.md");
  ASSERT_TRUE(store_->Ledger().RegisterFileChange("gone.md", "", "", 0, "", "bob", "deleted", std::nullopt));
  ASSERT_TRUE(store_->Ledger().MarkGitCommitted("gone.md", "c2", "bob", "deleted", std::nullopt));

  ASSERT_TRUE(sync_->Run(Task{"gone.md", "", "deleted"}, "deleted"));
  EXPECT_EQ(Rec("gone.md").GetString("lr_status"), "deleted");
  std::vector<json> held = Held();
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].value("file_path", ""), "kept.md");
}

TEST_F(LRSyncTest, ADeletedFileThatIsNotMarkdownSettles) {
  fs::path p = docs_ / "notes.txt";
  std::ofstream(p) << "plain\n";
  ASSERT_TRUE(store_->Ledger().RegisterFileChange("notes.txt", util::Sha256Hex("plain\n"), ".txt", 6, "", "bob", "added",
                                         std::nullopt));
  ASSERT_TRUE(store_->Ledger().MarkNonMDIgnored("notes.txt"));
  fs::remove(p);
  ASSERT_TRUE(store_->Ledger().RegisterFileChange("notes.txt", "", "", 0, "", "bob", "deleted", std::nullopt));
  ASSERT_TRUE(store_->Ledger().MarkGitCommitted("notes.txt", "c2", "bob", "deleted", std::nullopt));
  ASSERT_EQ(Rec("notes.txt").GetString("lr_status"), "pending");
  Batch();
  EXPECT_EQ(Rec("notes.txt").GetString("lr_status"), "deleted");
  EXPECT_TRUE(Held().empty());
}

TEST_F(LRSyncTest, AFileEmptiedAfterItWasSyncedLeavesLightRAG) {
  // The service runs with the library root, whose deletion check sees the
  // emptied file on disk.
  filefilter::LibraryRoot library(docs_.string(), store_.get());
  sync_->SetLibrary(&library);
  Commit("e.md", "text the team removed\n");
  Commit("blank.md", "\n");  // empty from the start: stays out
  Batch();
  ASSERT_EQ(Rec("e.md").GetString("lr_status"), "synced");
  Commit("e.md", " \n", "modified");
  ASSERT_EQ(Rec("e.md").GetString("lr_status"), "pending");
  Batch();
  EXPECT_EQ(Rec("e.md").GetString("lr_status"), "deleted");
  // Empty from the start: never sent, so LightRAG holds nothing of it.
  EXPECT_EQ(Rec("blank.md").GetString("lr_status"), "deleted");
  std::vector<json> held;
  for (int i = 0; i < 50; ++i) {
    held = Held();
    if (held.empty()) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(held.empty());
}

TEST_F(LRSyncTest, AFailedDocumentHoldingThePathsNameIsReplacedAndTheBatchSettles) {
  // An insert whose answer was lost left a document that LightRAG failed
  // under the path's name: every insert and its versioned retry are then
  // refused as "already exists" unless the leg removes what it left.
  const std::string content = "# n37\nfirst\n";
  ASSERT_TRUE(double_->Seed({{"file_path", "moved__n037.md"}, {"text", content}, {"status", "failed"}}));
  Commit("moved/n037.md", content);
  for (int batch = 0; batch < 3 && Rec("moved/n037.md").GetString("lr_status") != "synced"; ++batch) Batch();
  EXPECT_EQ(Rec("moved/n037.md").GetString("lr_status"), "synced") << Rec("moved/n037.md").GetString("lr_error");
  std::vector<json> held = Held();
  ASSERT_EQ(held.size(), 1u) << json(held).dump();
  EXPECT_EQ(held[0].value("file_path", ""), "moved__n037.md");
  EXPECT_EQ(held[0].value("status", ""), "processed");
  EXPECT_EQ(held[0].value("id", ""), Rec("moved/n037.md").GetString("lr_doc_id"));
}

TEST_F(LRSyncTest, TheDiffSyncRemovesOldVersionsThatACrashLeftBesideTheRecordedDocument) {
  Commit("v.md", "current\n");
  Batch();
  ASSERT_EQ(Rec("v.md").GetString("lr_status"), "synced");
  const std::string current = Rec("v.md").GetString("lr_doc_id");
  // Earlier versions under the plain and a versioned name, as an upsert
  // killed before it removed its stale document leaves them, and a
  // document of a name no ledger path has.
  ASSERT_TRUE(double_->Seed({{"file_path", "v.md"}, {"text", "first\n"}, {"status", "processed"}}));
  ASSERT_TRUE(double_->Seed({{"file_path", "v__0123456789ab.md"}, {"text", "second\n"}, {"status", "processed"}}));
  ASSERT_TRUE(double_->Seed({{"file_path", "someone__else.md"}, {"text", "other\n"}, {"status", "processed"}}));
  ASSERT_EQ(Held().size(), 4u);

  ASSERT_TRUE(sync_->RunLRDiffSync());
  std::map<std::string, std::string> held;
  for (const json& d : Held()) held[d.value("id", "")] = d.value("file_path", "");
  std::vector<std::string> names;
  for (const auto& [id, name] : held) names.push_back(id == current ? "current" : name);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"current", "someone__else.md"}));
  EXPECT_EQ(Rec("v.md").GetString("lr_status"), "synced");
  EXPECT_EQ(Rec("v.md").GetString("lr_doc_id"), current);
}

TEST_F(LRSyncTest, AMoveSeenAsANewFileDoesNotAdoptTheOldNamesDocumentAndHealsAtTheNextRun) {
  const std::string content = "moved without a rename\n";
  Commit("old/a.md", content);
  Batch();
  ASSERT_EQ(Rec("old/a.md").GetString("lr_status"), "synced");
  // The new path is registered as a file of its own; the old path's deletion
  // is registered but not committed yet.
  fs::remove(docs_ / "old/a.md");
  ASSERT_TRUE(store_->Ledger().RegisterFileChange("old/a.md", "", "", 0, "", "bob", "deleted", std::nullopt));
  Commit("new/a.md", content);
  Batch();
  EXPECT_NE(Rec("new/a.md").GetString("lr_status"), "synced");
  // The deletion is committed; the next run files the content under the new name.
  ASSERT_TRUE(store_->Ledger().MarkGitCommitted("old/a.md", "c3", "bob", "deleted", std::nullopt));
  Batch();
  EXPECT_EQ(Rec("old/a.md").GetString("lr_status"), "deleted");
  store::Record moved = Rec("new/a.md");
  EXPECT_EQ(moved.GetString("lr_status"), "synced") << moved.GetString("lr_error");
  std::vector<json> held;
  for (int i = 0; i < 50; ++i) {
    held = Held();
    if (held.size() == 1) break;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0]["file_path"], "new__a.md");
}

TEST_F(LRSyncTest, PendingEntriesSettleOnlyWhenLightRAGHoldsTheSameContent) {
  Commit("same.md", "held already\n");
  Commit("differs.md", "new text\n");
  ASSERT_TRUE(double_->Seed({{"file_path", "same.md"}, {"text", "held already\n"}, {"status", "processed"}}));
  ASSERT_TRUE(double_->Seed({{"file_path", "differs.md"}, {"text", "old text\n"}, {"status", "processed"}}));
  EXPECT_EQ(sync_->ReconcileLRPendingWithExisting(), 1);
  EXPECT_EQ(Rec("same.md").GetString("lr_status"), "synced");
  EXPECT_EQ(Rec("differs.md").GetString("lr_status"), "pending");

  auto diff = sync_->RunLRDiffSync();
  ASSERT_TRUE(diff);
  EXPECT_EQ(diff->queued_added, 1);
  EXPECT_EQ(diff->message,
            "已登记 1 条 LightRAG 夜间更新任务（新增 1，修改 0），将在 lightrag_daily_sync_cron 执行");

  // The batch replaces the stale document under the path's name.
  Batch();
  store::Record rec = Rec("differs.md");
  EXPECT_EQ(rec.GetString("lr_status"), "synced") << rec.GetString("lr_error");
  std::vector<json> held;
  for (int i = 0; i < 50; ++i) {
    held = Held();
    if (held.size() == 2) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(held.size(), 2u);
  auto none = sync_->RunLRDiffSync();
  ASSERT_TRUE(none);
  EXPECT_EQ(none->message, "没有待提交的 LightRAG 差异");
}

TEST_F(LRSyncTest, TrackRecoveryResumesAStoredTrack) {
  Commit("r.md", "resume me\n");
  auto ins = client_.Use().InsertOnce("r.md");
  // The client is configured by the sync's first refresh.
  ASSERT_TRUE(sync_->LRConfigured());
  ins = client_.Use().InsertOnce("r.md");
  ASSERT_TRUE(ins) << ins.error().text();
  ASSERT_TRUE(store_->Ledger().SetLRProcessing("r.md", ins->track_id));
  sync_->StartLRTrackRecovery();
  ASSERT_TRUE(sync_->WaitIdle(30s));
  store::Record rec = Rec("r.md");
  EXPECT_EQ(rec.GetString("lr_status"), "synced");
  EXPECT_EQ(rec.GetString("lr_track_id"), ins->track_id);
}

TEST_F(LRSyncTest, VerifierFollowsWhatLightRAGReports) {
  Commit("v.md", "verify\n");
  Batch();
  ASSERT_EQ(Rec("v.md").GetString("lr_status"), "synced");
  sync_->VerifyOnce();
  EXPECT_EQ(Rec("v.md").GetString("lr_status"), "synced");  // processed: left alone
  // A record whose file changed since needs a new sync.
  Commit("v.md", "verify again\n", "modified");
  ASSERT_TRUE(store_->Ledger().UpdateSyncMapStatus("v.md", "lightrag", "synced", Rec("v.md").GetString("lr_doc_id"), 1, 0));
  sync_->VerifyOnce();
  EXPECT_EQ(Rec("v.md").GetString("lr_status"), "pending");
}

TEST_F(LRSyncTest, WorkStaysWithinTheSlots) {
  ASSERT_TRUE(double_->Control({{"delay_ms", 400}}));
  for (int i = 0; i < 8; ++i) Commit("n" + std::to_string(i) + ".md", "note " + std::to_string(i) + "\n");
  Batch();
  EXPECT_LE(double_->State()["peak_in_work"].get<int>(), 2);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(Rec("n" + std::to_string(i) + ".md").GetString("lr_status"), "synced");
}

TEST_F(LRSyncTest, UnconfiguredBatchSkipsWithItsMessage) {
  // A client that the settings leave without a URL.
  sync_->SetHooks(LRHooks{[] {}, nullptr, nullptr});
  Commit("a.md", "x\n");
  auto r = sync_->RunLRDailyBatch(docs_.string());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->message, "LightRAG 未配置，跳过夜间批量同步");
  EXPECT_EQ(double_->Requests("POST /documents/upload"), 0);
}

TEST_F(LRSyncTest, FullReconcileMarksWhatLightRAGLacks) {
  Commit("held.md", "held\n");
  Batch();
  Commit("gone.md", "gone\n");
  Batch();
  fs::remove(docs_ / "gone.md");
  std::ofstream(docs_ / "fresh.md") << "fresh\n";
  // Synced in the ledger but no longer in LightRAG: resync both engines.
  Commit("lost.md", "lost\n");
  Batch();
  const std::string lost_id = Rec("lost.md").GetString("lr_doc_id");
  ASSERT_TRUE(client_.Use().DeleteByID(lost_id));
  std::this_thread::sleep_for(50ms);

  auto r = sync_->RunLRFullReconcile(docs_.string());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->queued_added, 2);     // fresh.md, lost.md
  EXPECT_EQ(r->queued_modified, 0);
  EXPECT_EQ(r->queued_deleted, 1);   // gone.md
  EXPECT_EQ(r->skipped, 1);          // held.md
  EXPECT_EQ(Rec("fresh.md").GetString("lr_status"), "pending");

  // A library folder that cannot be read is an error, not an empty library
  // whose every document would be an orphan.
  const int deletes = double_->Requests("DELETE /documents/delete_document");
  auto missing = sync_->RunLRFullReconcile((docs_ / "no-such-folder").string());
  EXPECT_FALSE(missing);
  EXPECT_EQ(double_->Requests("DELETE /documents/delete_document"), deletes);
  EXPECT_EQ(Rec("held.md").GetString("lr_status"), "synced");
}

// An ignored record's document goes by id, else by path; a record whose
// document neither removed stays, with the error, for a later pruning.
TEST_F(LRSyncTest, PruningAnIgnoredRecordFallsBackToThePathAndKeepsWhatItCouldNotRemove) {
  struct Case {
    const char* name;
    const char* path;
    bool with_id;          // the record names its LightRAG document
    int refused_deletes;   // DELETE requests the double answers 500
    bool record_pruned;
  };
  const Case cases[] = {
      {"id refused, path removes", "one/a.md", true, 1, true},
      {"no id, path removes", "two/b.md", false, 0, true},
      {"id and path refused", "three/c.md", true, 2, false},
      {"no id, path refused", "four/d.md", false, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = fs::path(c.path).parent_path().string() + "/";
    Commit(c.path, std::string("content of ") + c.path + "\n");
    if (c.with_id) {
      Batch();
      ASSERT_FALSE(Rec(c.path).GetString("lr_doc_id").empty());
    } else {
      ASSERT_TRUE(double_->Seed({{"file_path", c.path}, {"text", "seeded\n"}, {"status", "processed"}}));
      ASSERT_TRUE(Rec(c.path).GetString("lr_doc_id").empty());
    }
    // Uploaded documents carry the path's upload name; its file name is unique here.
    const std::string name = fs::path(c.path).filename().string();
    auto holds = [&] {
      for (const json& d : Held()) {
        if (d.value("file_path", "").ends_with(name)) return true;
      }
      return false;
    };
    ASSERT_TRUE(holds());
    Set("file_ignore_list", folder);
    if (c.refused_deletes > 0) {
      ASSERT_TRUE(double_->Control({{"faults", json::array({{{"method", "DELETE"},
                                                              {"path", "/documents/delete_document"},
                                                              {"status", 500},
                                                              {"count", c.refused_deletes}}})}}));
    }
    auto r = sync_->RunLRFullReconcile(docs_.string());
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_TRUE(double_->Control({{"faults", json::array()}}));
    auto rec = store_->Ledger().GetSyncMapByPath(c.path);
    if (c.record_pruned) {
      EXPECT_FALSE(rec);
      for (int i = 0; i < 100 && holds(); ++i) std::this_thread::sleep_for(50ms);
      EXPECT_FALSE(holds());
    } else {
      ASSERT_TRUE(rec);
      EXPECT_EQ(rec->GetString("lr_status"), "failed");
      EXPECT_NE(rec->GetString("lr_error").find("LightRAG 清理忽略文档失败"), std::string::npos)
          << rec->GetString("lr_error");
      EXPECT_TRUE(holds());
    }
    Set("file_ignore_list", "");
  }
}

TEST_F(LRSyncTest, TwentyFailedStatusQueriesEndThePollBySettlingByPath) {
  ASSERT_TRUE(double_->Control(
      {{"faults", {{{"path", "/documents/track_status"}, {"status", 500}, {"count", 25}}}}}));
  Commit("q.md", "queried\n");
  Batch();
  // The 20th failure in a row ends the poll; the processed document under
  // the path's name settles it.
  EXPECT_EQ(double_->Requests("GET /documents/track_status"), 20);
  EXPECT_EQ(Rec("q.md").GetString("lr_status"), "synced") << Rec("q.md").GetString("lr_error");
}

TEST_F(LRSyncTest, TheDispatcherRunsLightRAGOnlyTasksThroughTheLeg) {
  Worker worker(store_.get(), nullptr);
  worker.SetRawDocsPath(docs_.string());
  worker.SetLightRAGLeg(sync_.get());
  util::StopSignal stop;
  std::thread dispatcher([&] { worker.StartDispatcher(stop); });
  Commit("d.md", "through the dispatcher\n");
  worker.EnqueueImmediate(Task{"d.md", "", "added", "", false, true});
  std::string status;
  for (int i = 0; i < 200 && status != "synced"; ++i) {
    std::this_thread::sleep_for(20ms);
    status = Rec("d.md").GetString("lr_status");
  }
  EXPECT_EQ(status, "synced") << Rec("d.md").GetString("lr_error");
  stop.Raise();
  dispatcher.join();
}

// A run that would purge a burst of LightRAG documents whose files are
// missing from the library changes nothing, answers the error and raises one
// critical alert; below the guard's threshold, or with it off, it goes on.
struct OrphanGuardCase {
  const char* name;
  const char* min_files;
  const char* ratio;
  int removed;  // of kGuardLibrary files, gone before the run
  bool purges;
};
constexpr int kGuardLibrary = 6;

class LROrphanGuardTest : public LRSyncTest, public ::testing::WithParamInterface<OrphanGuardCase> {
 protected:
  static std::string Doc(int i) { return "g" + std::to_string(i) + ".md"; }
  void SetUpLibrary(const std::string& version) {
    for (int i = 0; i < kGuardLibrary; ++i) {
      Commit(Doc(i), version + std::to_string(i) + "\n", version == "v1" ? "added" : "modified");
    }
  }
  void RemoveAndArm() {
    for (int i = 0; i < GetParam().removed; ++i) fs::remove(docs_ / Doc(i));
    Set("deletion_guard_min_files", GetParam().min_files);
    Set("deletion_guard_ratio", GetParam().ratio);
  }
  int GuardAlerts() {
    auto all = store_->Alerts().GetAlerts(true, 100, 0);
    int n = 0;
    for (const store::Record& a : all.value()) {
      if (a.GetString("severity") == "critical" && a.GetString("error_detail").find("删除保护") != std::string::npos) ++n;
    }
    return n;
  }
  void ExpectRefused(const util::Error& error, int alerts_before) {
    EXPECT_NE(error.text().find(std::to_string(GetParam().removed) + " 个"), std::string::npos) << error.text();
    EXPECT_EQ(GuardAlerts(), alerts_before + 1);
  }
};

TEST_P(LROrphanGuardTest, FullReconcile) {
  SetUpLibrary("v1");
  Batch();
  ASSERT_EQ(Held().size(), static_cast<size_t>(kGuardLibrary));
  std::ofstream(docs_ / "fresh.md") << "fresh\n";
  RemoveAndArm();
  const int alerts = GuardAlerts();
  auto r = sync_->RunLRFullReconcile(docs_.string());
  if (GetParam().purges) {
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->queued_deleted, GetParam().removed);
    EXPECT_EQ(GuardAlerts(), alerts);
  } else {
    ASSERT_FALSE(r);
    ExpectRefused(r.error(), alerts);
    EXPECT_FALSE(store_->Ledger().GetSyncMapByPath("fresh.md"));  // nothing registered
  }
}

TEST_P(LROrphanGuardTest, NightlyBatch) {
  SetUpLibrary("v1");
  Batch();
  ASSERT_EQ(Held().size(), static_cast<size_t>(kGuardLibrary));
  SetUpLibrary("v2");  // every record pending again
  RemoveAndArm();
  const int alerts = GuardAlerts();
  const int deletes = double_->Requests("DELETE /documents/delete_document");
  auto r = sync_->RunLRDailyBatch(docs_.string());
  ASSERT_TRUE(sync_->WaitIdle(30s));
  if (GetParam().purges) {
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->queued_deleted, GetParam().removed);
    for (int i = 0; i < 100 && Held().size() != static_cast<size_t>(kGuardLibrary - GetParam().removed); ++i) {
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(Held().size(), static_cast<size_t>(kGuardLibrary - GetParam().removed));
    EXPECT_EQ(GuardAlerts(), alerts);
  } else {
    ASSERT_FALSE(r);
    ExpectRefused(r.error(), alerts);
    EXPECT_EQ(double_->Requests("DELETE /documents/delete_document"), deletes);
    EXPECT_EQ(Held().size(), static_cast<size_t>(kGuardLibrary));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, LROrphanGuardTest,
                         ::testing::Values(OrphanGuardCase{"BelowTheCount", "5", "0.2", 4, true},
                                           OrphanGuardCase{"BelowTheShare", "2", "0.5", 2, true},
                                           OrphanGuardCase{"AtTheCountAndTheShare", "3", "0.5", 3, false},
                                           OrphanGuardCase{"TheWholeLibrary", "3", "0.2", kGuardLibrary, false},
                                           OrphanGuardCase{"GuardOff", "0", "0.2", 5, true}),
                         [](const ::testing::TestParamInfo<OrphanGuardCase>& info) { return info.param.name; });

}  // namespace
}  // namespace lorvane::worker
