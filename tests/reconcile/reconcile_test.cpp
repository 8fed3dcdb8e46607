// The maintenance jobs against the Open WebUI and LightRAG doubles over a
// real store and a small library: what each job changes in the ledger, the
// queue, the engines and its maintenance log, and the schedule.
#include "reconcile/reconciler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>

#include "owui/client.h"
#include "reconcile/cron_jobs.h"
#include "store/store_fixture.h"
#include "support/lightrag_double.h"
#include "support/owui_double.h"
#include "support/temp_dir.h"
#include "util/crypto.h"
#include "worker/lr_sync.h"
#include "worker/worker.h"

namespace lorvane::reconcile {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr char kKey[] = "sk-reconcile-4711";

owui::ClientTiming FastTiming() {
  owui::ClientTiming t;
  t.http_timeout = 5s;
  t.processing_timeout = 2s;
  t.processing_poll = 20ms;
  t.verify_timeout = 500ms;
  t.verify_poll = 20ms;
  return t;
}

// Wires a real store, worker, LightRAG sync and reconciler to the two engine doubles, all over one
// temporary library. Tests prepare the disk, the ledger and the engines separately, which lets
// them disagree, and then run a job and look at each of them.
class ReconcileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(owui.Ready());
    ASSERT_GT(lr.port(), 0);
    st = store::testing::OpenStore(data.Path("pb"));
    ASSERT_TRUE(st);
    Set("raw_docs_path", docs.Path());
    Set("owui_api_url", owui.URL());
    Set("owui_api_key", kKey);
    Set("lightrag_api_url", lr.URL());
    Set("lightrag_api_key", "lk");
    // Debounced tasks stay visible in the queue view for the whole test.
    Set("owui_debounce_sec", "3600");
    Set("lr_poll_interval_sec", "1");
    worker = std::make_unique<worker::Worker>(st.get(), nullptr);
    // owui_client gets no address directly: it is attached first and then set up by
    // RefreshAPIClients from the settings, so these must be stored before this point.
    worker->SetOWUIClient(&owui_client);
    worker->SetRawDocsPath(docs.Path());
    worker->RefreshAPIClients();
    lr_sync = std::make_unique<worker::LRSync>(st.get(), nullptr, &lr_client, docs.Path());
    worker->SetLightRAGLeg(lr_sync.get());
    reconciler = std::make_unique<Reconciler>(st.get(), worker.get(), lr_sync.get(), docs.Path());
  }
  void TearDown() override {
    // TearDown also runs when SetUp stopped at a failed assertion, in which case lr_sync may never
    // have been created.
    if (lr_sync) lr_sync->Stop();
  }

  // A failed ASSERT_TRUE leaves only this helper. The test is marked as failed but goes on.
  void Set(const std::string& key, const std::string& value) { ASSERT_TRUE(st->Settings().SetSettingValue(key, value)); }

  // Writes a library file and registers it committed, and synced in both
  // engines.
  void Synced(const std::string& rel, const std::string& content) {
    // Only the disk and the ledger are touched here. Neither double receives the document, so a
    // test that needs an engine to hold it has to seed that engine itself.
    docs.Write(rel, content);
    const std::string hash = util::Sha256Hex(content);
    ASSERT_OK(st->Ledger().RegisterFileChange(rel, hash, ".md", static_cast<int64_t>(content.size()), "", "bob", "added",
                                     std::nullopt));
    // The file has to be registered before this call and the two after it, since they update the
    // record that registration creates.
    ASSERT_OK(st->Ledger().MarkGitCommitted(rel, "c1", "bob", "added", std::nullopt));
    ASSERT_OK(st->Ledger().UpdateSyncMapStatusWithHash(rel, "owui", "synced", "doc-o", "", 1, 1));
    ASSERT_OK(st->Ledger().MarkLRSynced(rel, "t1", "doc-l", 1, 1));
  }
  // Writes a file and registers it committed but still pending for LightRAG,
  // with its git_at moved age into the past.
  void Stuck(const std::string& rel, std::chrono::hours age) {
    const std::string content = "stuck " + rel + "\n";
    docs.Write(rel, content);
    ASSERT_OK(st->Ledger().RegisterFileChange(rel, util::Sha256Hex(content), ".md", 10, "", "bob", "added", std::nullopt));
    ASSERT_OK(st->Ledger().MarkGitCommitted(rel, "c1", "bob", "added", std::nullopt));
    // The age is set by loading the finished record and overwriting git_at, because
    // MarkGitCommitted takes no time.
    auto rec = st->Ledger().GetSyncMapByPath(rel);
    ASSERT_TRUE(rec);
    rec->SetDateTime("git_at", util::Now() - age);
    ASSERT_OK(st->SaveRecord(*rec));
  }
  std::string Field(const std::string& rel, const std::string& field) {
    auto rec = st->Ledger().GetSyncMapByPath(rel);
    return rec ? rec->GetString(field) : "<none>";
  }
  // The newest maintenance log as the store serialises it.
  json LastLog() {
    auto logs = st->MaintenanceLogs().GetMaintenanceLogs(1, 1);
    // ASSERT macros need a void function, so the check is an EXPECT and an empty object is
    // returned. The callers read mostly through value() with a default, so their comparisons fail
    // in place of a crash.
    EXPECT_TRUE(logs && !logs->empty());
    if (!logs || logs->empty()) return json::object();
    return json::parse((*logs)[0].ToJson().dump());
  }
  // Being a set, this shows which paths are queued but not how many tasks a path has or what they
  // do.
  std::set<std::string> QueuedPaths() {
    std::set<std::string> out;
    for (const auto& item : worker->QueueSnapshot("")) out.insert(item.rel_path);
    return out;
  }
  std::vector<store::Record> Alerts() {
    // A failed read looks the same as no alerts, and at most 100 are requested.
    auto a = st->Alerts().GetAlerts(true, 100, 0);
    return a ? *a : std::vector<store::Record>{};
  }

  lorvane::testing::TempDir data{"lv-reconcile-data"};
  lorvane::testing::TempDir docs{"lv-reconcile-docs"};
  lorvane::testing::OWUIDouble owui{kKey, data.path()};
  lorvane::testing::LightRAGDouble lr{data.Path("lightrag.log"), "lk"};
  owui::OWUIClient owui_client{FastTiming()};
  lightrag::Client lr_client;
  // The worker, the LightRAG sync and the reconciler hold plain pointers to the members above
  // them. Destruction runs in reverse order, so every user goes before what it points to; keep
  // this order when adding members.
  std::unique_ptr<store::Store> st;
  std::unique_ptr<worker::Worker> worker;
  std::unique_ptr<worker::LRSync> lr_sync;
  std::unique_ptr<Reconciler> reconciler;
};

TEST_F(ReconcileTest, AuditRepairsTheLedgerAgainstDiskAndEngines) {
  // Each file stands for one kind of disagreement: a.md agrees everywhere, new.md has no record,
  // dirty.md has a record with an older hash, gone.md is missing from disk, and empty.md shrank to
  // nothing but blanks. The names under "_" cover both a file without a record and a record whose
  // file remains.
  Synced("a.md", "alpha\n");
  ASSERT_TRUE(lr.Seed({{"file_path", "a.md"}, {"text", "alpha\n"}}));
  Synced("docs/b.md", "beta\n");  // LightRAG holds it under its upload name
  docs.Write("new.md", "fresh\n");
  Synced("dirty.md", "old\n");
  docs.Write("dirty.md", "changed\n");
  docs.Write("_drafts/x.md", "draft\n");
  Synced("_drafts/y.md", "kept\n");
  Synced("gone.md", "bye\n");
  docs.Remove("gone.md");
  Synced("empty.md", "text\n");
  docs.Write("empty.md", "  \n");

  ASSERT_OK(reconciler->RunDailyAudit());

  EXPECT_EQ(Field("a.md", "git_status"), "committed");
  EXPECT_EQ(Field("a.md", "lr_status"), "synced");
  // Marked LightRAG-pending, which changes nothing for an up-to-date record.
  EXPECT_EQ(Field("docs/b.md", "lr_status"), "synced");
  EXPECT_EQ(Field("new.md", "git_status"), "pending");
  EXPECT_EQ(Field("new.md", "file_hash"), util::Sha256Hex("fresh\n"));
  EXPECT_EQ(Field("dirty.md", "git_status"), "pending");
  EXPECT_EQ(Field("dirty.md", "file_hash"), util::Sha256Hex("changed\n"));
  EXPECT_EQ(Field("gone.md", "git_status"), "pending_delete");
  // Files under "_" are neither audited nor taken for missing.
  EXPECT_EQ(Field("_drafts/x.md", "git_status"), "<none>");
  EXPECT_EQ(Field("_drafts/y.md", "git_status"), "committed");
  EXPECT_EQ(Field("_drafts/y.md", "file_hash"), util::Sha256Hex("kept\n"));
  // An empty file is skipped, not deleted; LightRAG still holds its
  // earlier text, so it is not synced but pending, and the batch removes it.
  EXPECT_EQ(Field("empty.md", "git_status"), "committed");
  EXPECT_EQ(Field("empty.md", "lr_status"), "pending");

  std::vector<std::string> kb = owui.KnowledgeNames();
  std::sort(kb.begin(), kb.end());
  // Nothing was seeded into Open WebUI, so the audit itself uploaded all four, including a.md and
  // docs/b.md that the ledger already called synced. The drafts, the missing file and the empty
  // one are absent.
  EXPECT_EQ(kb, (std::vector<std::string>{"a.md", "dirty.md", "docs__b.md", "new.md"}));
  // New and changed files were uploaded directly by the audit. Only the removal goes through the
  // queue, where the long debounce keeps it visible.
  EXPECT_EQ(QueuedPaths(), std::set<std::string>{"gone.md"});

  json log = LastLog();
  EXPECT_EQ(log.value("job_type", ""), "daily_audit");
  EXPECT_EQ(log.value("owui_status", ""), "success");
  EXPECT_EQ(log.value("lr_status", ""), "success");
  EXPECT_NE(log.value("owui_end_at", ""), "");
  EXPECT_NE(log.value("lr_end_at", ""), "");
}

TEST_F(ReconcileTest, AuditShowsItsProgressWithATotalFromItsFirstStep) {
  for (int i = 0; i < 5; i++) Synced("p" + std::to_string(i) + ".md", "text " + std::to_string(i) + "\n");
  worker::ProgressBoard board;
  reconciler->SetProgressBoard(&board);
  // Samples the board while the audit runs: the first sight of the run and
  // every figure after it.
  std::atomic<bool> done{false};
  std::vector<worker::ProgressSnapshot> seen;
  // Only this thread writes seen, and the test reads it after join, so the vector needs no lock.
  // The flag that ends the loop is the one shared value and is atomic.
  std::thread sampler([&] {
    while (!done.load()) {
      for (const auto& run : board.Snapshot()) {
        if (run.name == "daily_audit") seen.push_back(run);
      }
      std::this_thread::sleep_for(200us);
    }
  });
  ASSERT_OK(reconciler->RunDailyAudit());
  done = true;
  sampler.join();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front().done, 0) << "seen before the directory sync ended";
  EXPECT_GT(seen.front().total, 0) << "a total is declared at the start";
  // Progress is compared with the sample before it, while the total only has to stay above zero:
  // it may be corrected during the run.
  for (size_t i = 1; i < seen.size(); i++) {
    EXPECT_GT(seen[i].total, 0);
    EXPECT_GE(seen[i].done, seen[i - 1].done) << "progress never runs backwards";
  }
  // A finished run is taken off the board, so an idle board is empty.
  EXPECT_TRUE(board.Snapshot().empty());
}

TEST_F(ReconcileTest, ARecordStuckPastTheDeadLetterWindowAlertsAndIsNotRequeued) {
  // Two limits apply: past 24 hours a pending record is queued again, past 3 days it is a dead
  // letter. stuck.md at 5 days falls under the second, late.md at 2 days under the first.
  Set("zombie_task_threshold_hours", "24");
  Set("dead_letter_retry_days", "3");
  Stuck("stuck.md", 24h * 5);
  Stuck("late.md", 24h * 2);

  // The second audit runs after the first one's directory sync has rewritten
  // every record: the stuck one is still a dead letter.
  for (int run = 1; run <= 2; ++run) {
    ASSERT_OK(reconciler->RunDailyAudit());
    std::vector<store::Record> dead;
    for (const auto& a : Alerts()) {
      if (a.GetString("alert_type") == "dead_letter") dead.push_back(a);
    }
    // The alert is raised again by each audit for as long as the record stays stuck: one after the
    // first run, two after the second.
    ASSERT_EQ(dead.size(), static_cast<size_t>(run)) << "run " << run;
    EXPECT_EQ(dead[0].GetString("rel_path"), "stuck.md");
    EXPECT_EQ(dead[0].GetString("severity"), "critical");
    EXPECT_EQ(dead[0].GetString("target_engine"), "system");
    EXPECT_EQ(dead[0].GetString("error_detail"), "僵尸任务超过 3 天未修复");
    EXPECT_EQ(QueuedPaths(), std::set<std::string>{"late.md"}) << "run " << run;
  }
}

TEST_F(ReconcileTest, AuditOfAMissingLibraryFolderChangesNothing) {
  Synced("a.md", "alpha\n");
  owui.SeedFile("a.md", "alpha\n", true);
  // This folder was never created. Without a check it would look like a library whose documents
  // were all deleted, so the audit has to fail before it touches the ledger, the queue or the
  // knowledge base. The run is still logged, as failed for both engines.
  Reconciler lost(st.get(), worker.get(), lr_sync.get(), docs.Path("not-there"));
  auto done = lost.RunDailyAudit();
  ASSERT_FALSE(done);
  EXPECT_NE(done.error().text().find("library folder"), std::string::npos) << done.error().text();
  EXPECT_EQ(Field("a.md", "git_status"), "committed");
  EXPECT_EQ(owui.KnowledgeNames(), std::vector<std::string>{"a.md"});
  EXPECT_TRUE(QueuedPaths().empty());
  json log = LastLog();
  EXPECT_EQ(log.value("owui_status", ""), "failed");
  EXPECT_EQ(log.value("lr_status", ""), "failed");
}

TEST_F(ReconcileTest, AuditReadsLedgerPastOnePage) {
  // More records than one ledger page, none of them on disk: the last page
  // is handled like the first.
  constexpr int kRecords = 1205;
  {
    // One transaction covers all the inserts, so the records are not committed one at a time.
    auto tx = st->App().BeginTransaction();
    ASSERT_TRUE(tx);
    for (int i = 0; i < kRecords; ++i) {
      // Zero-padded numbers make the order of the paths equal to the order of creation, so f0000
      // and f1204 are the two ends of the ledger.
      ASSERT_OK(st->Ledger().RegisterFileChange(fmt::format("p/f{:04}.md", i), util::Sha256Hex(std::to_string(i)), ".md", 1,
                                       "", "", "added", std::nullopt));
    }
    ASSERT_OK(tx->Commit());
  }
  ASSERT_OK(reconciler->RunDailyAudit());
  EXPECT_EQ(Field("p/f0000.md", "git_status"), "pending_delete");
  EXPECT_EQ(Field(fmt::format("p/f{:04}.md", kRecords - 1), "git_status"), "pending_delete");
  // The limit of 5000 lies above the 1205 records, so it cannot cut the count.
  auto deleted = st->Ledger().ListAllSyncMapRecords("git_status = 'pending_delete'", {}, 5000);
  ASSERT_TRUE(deleted);
  EXPECT_EQ(deleted->size(), static_cast<size_t>(kRecords));
}

TEST_F(ReconcileTest, MonthlyRebuildWhoseResetFailsLeavesLedgerAndQueueUntouched) {
  Synced("a.md", "alpha\n");
  Synced("b.md", "beta\n");
  // Comparing the update time shows that the record was not rewritten at all, not even with the
  // same values.
  const std::string updated_before = Field("a.md", "updated");
  // The count of 20 keeps the route failing through repeated requests, so a retry does not get
  // past the fault.
  owui.Fault("kb_files", {{"status", 500}, {"count", 20}});

  auto done = reconciler->RunMonthlyRebuild();
  ASSERT_FALSE(done);
  EXPECT_TRUE(done.error().text().starts_with("reset OWUI knowledge: ")) << done.error().text();
  for (const char* p : {"a.md", "b.md"}) {
    EXPECT_EQ(Field(p, "owui_status"), "synced") << p;
    EXPECT_EQ(Field(p, "git_status"), "committed") << p;
  }
  EXPECT_EQ(Field("a.md", "updated"), updated_before);
  EXPECT_TRUE(QueuedPaths().empty());
  json log = LastLog();
  EXPECT_EQ(log.value("job_type", ""), "monthly_rebuild");
  EXPECT_EQ(log.value("owui_status", ""), "failed");
  // The reset comes before any LightRAG work, so its failure closes the Open WebUI side of the log
  // while the LightRAG side keeps its starting value.
  EXPECT_EQ(log.value("lr_status", ""), "running");
  EXPECT_NE(log.value("owui_end_at", ""), "");
}

TEST_F(ReconcileTest, MonthlyRebuildRequeuesEveryDocumentExceptHiddenOnes) {
  Synced("a.md", "alpha\n");
  Synced("docs/b.md", "beta\n");
  // Seeded so that the empty knowledge base checked below is the work of the reset; Synced alone
  // puts nothing into Open WebUI.
  owui.SeedFile("a.md", "alpha\n", true);
  docs.Write("new.md", "fresh\n");
  docs.Write("_private/c.md", "private\n");
  docs.Write(".hidden/d.md", "hidden\n");

  ASSERT_OK(reconciler->RunMonthlyRebuild());

  // The debounce holds the tasks back, so the queue still has all three and nothing has been
  // uploaded again yet. new.md is included although it had no record before the run.
  EXPECT_EQ(QueuedPaths(), (std::set<std::string>{"a.md", "docs/b.md", "new.md"}));
  EXPECT_TRUE(owui.KnowledgeNames().empty());
  EXPECT_EQ(Field("a.md", "owui_status"), "pending");
  EXPECT_EQ(Field("new.md", "file_size"), "6");
  EXPECT_EQ(Field("_private/c.md", "git_status"), "<none>");
  EXPECT_EQ(Field(".hidden/d.md", "git_status"), "<none>");
  json log = LastLog();
  EXPECT_EQ(log.value("owui_status", ""), "success");
  EXPECT_EQ(log.value("lr_status", ""), "success");
}

TEST_F(ReconcileTest, MonthlyRebuildRefusesToPurgeABurstOfDocumentsMissingFromTheLibrary) {
  // Six documents are in the knowledge base but only g0 and g1 are on disk, so four would be lost.
  // That is over the minimum of 3, and 4 of 6 is about 0.67, over the ratio of 0.5, so the guard
  // refuses.
  for (int i = 0; i < 6; ++i) owui.SeedFile("g" + std::to_string(i) + ".md", "seeded\n", true);
  Synced("g0.md", "zero\n");
  Synced("g1.md", "one\n");
  Set("deletion_guard_min_files", "3");
  Set("deletion_guard_ratio", "0.5");

  auto refused = reconciler->RunMonthlyRebuild();
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text().find("4 个"), std::string::npos) << refused.error().text();
  // All six remain, which shows that the guard decides before the reset and not halfway through
  // it.
  EXPECT_EQ(owui.KnowledgeNames().size(), 6u);
  EXPECT_EQ(Field("g0.md", "owui_status"), "synced");
  EXPECT_TRUE(QueuedPaths().empty());
  EXPECT_EQ(LastLog().value("owui_status", ""), "failed");
  int guard_alerts = 0;
  for (const store::Record& a : Alerts()) {
    if (a.GetString("severity") == "critical" && a.GetString("error_detail").find("删除保护") != std::string::npos) {
      ++guard_alerts;
    }
  }
  EXPECT_EQ(guard_alerts, 1);

  // With the guard off the rebuild goes on as before.
  Set("deletion_guard_min_files", "0");
  ASSERT_OK(reconciler->RunMonthlyRebuild());
  EXPECT_TRUE(owui.KnowledgeNames().empty());
  // Only the two documents with a file on disk come back through the queue; the other four were
  // purged for good.
  EXPECT_EQ(QueuedPaths(), (std::set<std::string>{"g0.md", "g1.md"}));
}

TEST_F(ReconcileTest, GraphRebuildOutcomes) {
  struct Case {
    int answer;
    bool ok;
    std::string lr_status;
    size_t alerts;
  } cases[] = {
      {404, true, "skipped", 0},  // a LightRAG without the route
      {200, true, "success", 0},
      {500, false, "failed", 1},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(lr.Control({{"community_rebuild_status", c.answer}}));
    // The cases share one store, so the alerts of each are counted as a difference from the number
    // before it.
    const size_t alerts_before = Alerts().size();
    auto done = reconciler->RunDailyGraph();
    EXPECT_EQ(done.has_value(), c.ok) << c.answer;
    json log = LastLog();
    EXPECT_EQ(log.value("job_type", ""), "daily_graph") << c.answer;
    // This job concerns LightRAG alone, so the Open WebUI side is "skipped" whatever the answer
    // is.
    EXPECT_EQ(log.value("owui_status", ""), "skipped") << c.answer;
    EXPECT_EQ(log.value("lr_status", ""), c.lr_status) << c.answer;
    EXPECT_NE(log.value("lr_end_at", ""), "") << c.answer;
    std::vector<store::Record> alerts = Alerts();
    ASSERT_EQ(alerts.size() - alerts_before, c.alerts) << c.answer;
    // Only the last case raises an alert, so the first entry of the list is that one.
    if (c.alerts > 0) {
      EXPECT_TRUE(alerts[0].GetString("error_detail").starts_with("社区重建失败: ")) << c.answer;
      EXPECT_EQ(alerts[0].GetString("target_engine"), "lightrag");
      EXPECT_EQ(alerts[0].GetString("rel_path"), "");
    }
    // A missing route is no error, but the answer is kept in the log's details to explain the
    // "skipped".
    if (c.answer == 404) {
      EXPECT_NE(log["detail_json"].dump().find("404"), std::string::npos);
    }
  }
}

TEST_F(ReconcileTest, LightRAGSyncReturnsOnceItsDocumentsAreThrough) {
  Stuck("a.md", 1h);
  ASSERT_EQ(Field("a.md", "lr_status"), "pending");
  ASSERT_OK(reconciler->RunLightRAGDailySync());
  // Checked directly after the call, without polling: the job returns only when the document has
  // gone through LightRAG.
  EXPECT_EQ(Field("a.md", "lr_status"), "synced");
  // Without the engines' side nothing happens.
  Reconciler bare(st.get(), nullptr, nullptr, docs.Path());
  ASSERT_OK(bare.RunLightRAGDailySync());
}

TEST_F(ReconcileTest, AJobStartedWhileAnotherRunsWaitsForIt) {
  Synced("a.md", "alpha\n");
  // The audit's directory sync is held up in Open WebUI for a while.
  owui.Fault("kb_files", {{"delay_ms", 1500}, {"count", 1}});
  std::thread audit([&] { EXPECT_TRUE(reconciler->RunDailyAudit()); });
  // Gives the audit time to start and be held by the 1.5 s delay, so that the graph job really
  // finds another job running.
  std::this_thread::sleep_for(300ms);
  ASSERT_OK(reconciler->RunDailyGraph());
  audit.join();
  auto logs = st->MaintenanceLogs().GetMaintenanceLogs(1, 0);
  ASSERT_TRUE(logs);
  ASSERT_EQ(logs->size(), 2u);
  // The logs are told apart by their job type, so the test does not rely on the order in which
  // they are returned.
  store::Record audit_log = (*logs)[0].GetString("job_type") == "daily_audit" ? (*logs)[0] : (*logs)[1];
  store::Record graph_log = (*logs)[0].GetString("job_type") == "daily_graph" ? (*logs)[0] : (*logs)[1];
  ASSERT_TRUE(audit_log.GetDateTime("owui_end_at"));
  // The waiting job writes its log only once it may run, so its creation time cannot lie before
  // the end of the audit's Open WebUI part.
  EXPECT_GE(*graph_log.GetDateTime("created"), *audit_log.GetDateTime("owui_end_at"));
}

TEST_F(ReconcileTest, AStoppedReconcilerRunsNoJob) {
  reconciler->Stop();
  // The three jobs have the same signature, so pointers to them can share one loop. Each is
  // refused with kCancelled before it writes a maintenance log.
  for (auto job : {&Reconciler::RunDailyAudit, &Reconciler::RunDailyGraph, &Reconciler::RunMonthlyRebuild}) {
    auto done = ((*reconciler).*job)();
    ASSERT_FALSE(done);
    EXPECT_TRUE(done.error().Is(util::ErrorKind::kCancelled));
  }
  auto logs = st->MaintenanceLogs().GetMaintenanceLogs(1, 0);
  ASSERT_TRUE(logs);
  EXPECT_TRUE(logs->empty());
}

TEST(ReconcileCronTest, AnInvalidExpressionLeavesTheOtherJobsScheduled) {
  store::testing::TempDir dir;
  auto st = store::testing::OpenStore(dir.str());
  ASSERT_TRUE(st);
  // Minute 61 is outside 0 to 59, so the expression is invalid. Unlike a blank value it does not
  // fall back to the default: the job is left out.
  ASSERT_OK(st->Settings().SetSettingValue("daily_graph_cron", "61 1 * * *"));
  ASSERT_OK(st->Settings().SetSettingValue("daily_audit_cron", "  "));  // blank: the default
  // The jobs are only registered and not run here, so no worker or LightRAG sync is needed.
  Reconciler r(st.get(), nullptr, nullptr, dir.str());
  util::CronScheduler cron;
  // The result is the number of jobs actually scheduled: three of the four, without the graph job.
  EXPECT_EQ(RegisterCronJobs(r, *st, cron), 3);
  std::vector<std::pair<std::string, std::string>> jobs;
  for (const auto& j : cron.Jobs()) jobs.emplace_back(j.name, j.expr);
  EXPECT_EQ(jobs, (std::vector<std::pair<std::string, std::string>>{{"daily_audit_cron", "0 2 * * *"},
                                                                    {"lightrag_daily_sync_cron", "0 1 * * *"},
                                                                    {"monthly_rebuild_cron", "0 3 1-7 * 6"}}));
}

}  // namespace
}  // namespace lorvane::reconcile
