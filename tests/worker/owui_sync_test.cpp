// What tasks do in Open WebUI, their outcomes in the ledger, events and
// alerts, and the bulk operations.
#include <algorithm>
#include <map>

#include "filefilter/library_root.h"
#include "worker_fixture.h"

namespace lorvane::worker::testing {
namespace {

// Runs the worker against a simulated Open WebUI and a real ledger, and checks that the two agree
// after uploads, renames, deletions, faults and bulk repairs. A test usually writes a file and its
// ledger record with AddDoc, sends a task through Sync and then compares ledger fields, events and
// alerts with what Open WebUI holds. StoreNames lists the uploaded files, attached or not, while
// KnowledgeNames lists just those attached to the knowledge base, so a name in the first alone is
// a leftover. Names are flattened paths: docs/a.md is held as docs__a.md. Crashes are imitated by
// seeding files and setting ledger states by hand.
Task T(std::string path, std::string action = "modified", std::string old_path = "") {
  return Task{std::move(path), std::move(old_path), std::move(action), "", true, false};
}

bool Contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

class OWUISyncTest : public WorkerTest {
 protected:
  void SetUp() override {
    WorkerTest::SetUp();
    StartDispatcher();
  }
  // Queues through EnqueueImmediate instead of the debounced Enqueue, then waits for the outcome
  // of t.rel_path, which in these tests is "synced", "deleted" or "failed". For a rename, rel_path
  // is the new path.
  std::string Sync(const Task& t) {
    worker->EnqueueImmediate(t);
    return WaitOWUIDone(t.rel_path);
  }
};

TEST_F(OWUISyncTest, ModifiedUpdatesInPlaceAndFallsBackToReupload) {
  AddDoc("docs/a.md", "one\n");
  ASSERT_EQ(Sync(T("docs/a.md", "added")), "synced");
  std::string id = Field("docs/a.md", "owui_doc_id");
  ASSERT_FALSE(id.empty());

  AddDoc("docs/a.md", "two\n", "modified");
  ASSERT_EQ(Sync(T("docs/a.md")), "synced");
  // The same id shows that the content was replaced inside the existing document and not uploaded
  // as a new one.
  EXPECT_EQ(Field("docs/a.md", "owui_doc_id"), id);
  EXPECT_EQ(owui.State()["files"][0]["content"], "two\n");

  owui.Fault("update", {{"status", 500}});
  AddDoc("docs/a.md", "three\n", "modified");
  ASSERT_EQ(Sync(T("docs/a.md")), "synced");
  // When the update in place fails, the task still ends as synced but with a new document. The
  // single name checked next shows that the old document was removed as well and not left beside
  // it.
  EXPECT_NE(Field("docs/a.md", "owui_doc_id"), id);
  EXPECT_EQ(owui.StoreNames(), std::vector<std::string>{"docs__a.md"});
  EXPECT_EQ(Field("docs/a.md", "owui_hash"), Field("docs/a.md", "file_hash"));
}

TEST_F(OWUISyncTest, DeletingANestedPathNeverPurgesTheRootFileOfTheSameName) {
  AddDoc("a.md", "root\n");
  AddDoc("docs/a.md", "nested\n");
  ASSERT_EQ(Sync(T("a.md", "added")), "synced");
  ASSERT_EQ(Sync(T("docs/a.md", "added")), "synced");
  docs.Remove("docs/a.md");
  ASSERT_TRUE(st->Ledger().RegisterFileChange("docs/a.md", "", "", 0, "", "", "deleted", std::nullopt));
  ASSERT_EQ(Sync(T("docs/a.md", "deleted")), "deleted");
  // The two files share the base name a.md but are held as a.md and docs__a.md, so a deletion that
  // matched by base name would take the root file too.
  EXPECT_EQ(owui.StoreNames(), std::vector<std::string>{"a.md"});
  // A deletion of a file Open WebUI does not hold also ends as deleted.
  docs.Remove("a.md");
  ASSERT_TRUE(st->Ledger().RegisterFileChange("b.md", "", "", 0, "", "", "deleted", std::nullopt));
  EXPECT_EQ(Sync(T("b.md", "deleted")), "deleted");
}

TEST_F(OWUISyncTest, ARenameEndsAsOneFileUnderTheNewName) {
  std::string hash = AddDoc("old.md", "moving\n");
  ASSERT_EQ(Sync(T("old.md", "added")), "synced");
  std::filesystem::rename(docs.Path("old.md"), docs.Path("new.md"));
  // The ledger must know the new path before the task runs. The 7 is the byte length of
  // "moving\n".
  ASSERT_TRUE(st->Ledger().ApplyRename("old.md", "new.md", hash, ".md", 7, "", ""));
  ASSERT_EQ(Sync(T("new.md", "renamed", "old.md")), "synced");
  EXPECT_EQ(owui.KnowledgeNames(), std::vector<std::string>{"new.md"});
  EXPECT_EQ(owui.StoreNames(), std::vector<std::string>{"new.md"});
}

TEST_F(OWUISyncTest, EngineFaultsEndFailedWithEventAndAlertAndNothingSynced) {
  std::thread rotate;
  struct Case {
    const char* name;
    std::function<void()> inject;
    std::string want_prefix;
  } cases[] = {
      {"attach 500", [&] { owui.Fault("attach", {{"status", 500}}); }, "OWUI knowledge add failed (500)"},
      {"dropped upload", [&] { owui.Fault("upload", {{"drop", true}}); }, "upload request: "},
      {"processing timeout", [&] { owui.Config({{"processing_outcome", "never"}}); },
       "OWUI file processing timeout for "},
      {"key changed while running",
       [&] {
         // Processing takes 300 ms and the key changes after 100 ms, so the upload is accepted
         // under the old key and a later status request meets the 401.
         owui.Config({{"processing_delay_ms", 300}});
         rotate = std::thread([this] {
           std::this_thread::sleep_for(100ms);
           owui.Config({{"key", "sk-rotated-key-0815"}});
         });
       },
       "OWUI process status failed (401)"},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Config settings persist, so an outcome of "never" or a changed key would spoil the next
    // case. Faults are not reset here: the later cases and the final repair rely on an injected
    // fault being spent after it has struck.
    owui.Config({{"processing_outcome", "completed"}, {"processing_delay_ms", 0}, {"key", kKey}});
    std::string path = "f" + std::to_string(n++) + ".md";
    AddDoc(path, std::string(c.name) + "\n");
    c.inject();
    std::string outcome = Sync(T(path, "added"));
    // Joined before the next case changes the configuration, and before an ASSERT can leave the
    // test: destroying a std::thread that is still joinable ends the process.
    if (rotate.joinable()) rotate.join();
    ASSERT_EQ(outcome, "failed") << c.name;
    auto events = Events(path);
    ASSERT_EQ(events.size(), 1u) << c.name;
    EXPECT_FALSE(events[0].GetBool("success"));
    std::string detail = events[0].GetString("error_detail");
    EXPECT_TRUE(detail.starts_with(c.want_prefix)) << c.name << ": " << detail;
    // The API key must not show up in the texts kept in events, nor in those of the alerts checked
    // below.
    EXPECT_EQ(detail.find(kKey), std::string::npos);
    EXPECT_FALSE(Contains(owui.KnowledgeNames(), path)) << c.name;
    if (std::string(c.name) != "key changed while running") {
      // (With the key gone, nothing can be deleted any more.)
      EXPECT_FALSE(Contains(owui.StoreNames(), path)) << c.name << ": no orphan";
    }
  }
  auto alerts = Alerts();
  EXPECT_EQ(alerts.size(), 4u);
  for (const auto& a : alerts) {
    EXPECT_EQ(a.GetString("alert_type"), "api_break");
    EXPECT_EQ(a.GetString("error_detail").find(kKey), std::string::npos);
  }
  // The next diff sync repairs them all once Open WebUI behaves.
  owui.Config({{"processing_outcome", "completed"}, {"processing_delay_ms", 0}, {"key", kKey}});
  auto diff = worker->RunOWUIDiffSync();
  ASSERT_TRUE(diff);
  // The failed records count as added, not modified, since none of the four files ever reached the
  // knowledge base.
  EXPECT_EQ(diff->queued_added, 4);
  for (int i = 0; i < 4; ++i) {
    std::string path = "f" + std::to_string(i) + ".md";
    EXPECT_TRUE(WaitFor([&] { return Field(path, "owui_status") == "synced"; }, 8s)) << path;
    EXPECT_TRUE(Contains(owui.KnowledgeNames(), path)) << path;
  }
}

TEST_F(OWUISyncTest, DuplicateContentIsAdoptedWhenUnclaimedElseFailsWithOneAlert) {
  // Unclaimed: a file attached by hand with the same content becomes ours.
  std::string theirs = owui.SeedFile("manual.md", "shared\n", true);
  AddDoc("a.md", "shared\n");
  ASSERT_EQ(Sync(T("a.md", "added")), "synced");
  // The ledger takes over the id of the file already there, so no second copy is uploaded; the
  // last check of the test finds manual.md alone, still under its own name.
  EXPECT_EQ(Field("a.md", "owui_doc_id"), theirs);

  // Claimed by a.md: b.md with the same content fails, naming a.md, once.
  AddDoc("b.md", "shared\n");
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(Sync(T("b.md", "added")), "failed");
    // Puts the record back to pending so that the second attempt starts like the first. Both
    // attempts fail, but b.md may raise only one alert.
    ASSERT_TRUE(st->Ledger().UpdateSyncMapStatusWithHash("b.md", "owui", "pending", "", "", 0, 0));
  }
  auto events = Events("b.md");
  ASSERT_FALSE(events.empty());
  EXPECT_NE(events[0].GetString("error_detail").find("a.md"), std::string::npos);
  int b_alerts = 0;
  for (const auto& a : Alerts()) b_alerts += a.GetString("rel_path") == "b.md";
  EXPECT_EQ(b_alerts, 1);
  EXPECT_EQ(owui.StoreNames(), std::vector<std::string>{"manual.md"});
}

TEST_F(OWUISyncTest, DiffSyncQueuesPendingAndRedirectsVanished) {
  AddDoc("keep.md", "k\n");
  AddDoc("gone.md", "g\n");
  docs.Remove("gone.md");
  auto r = worker->RunOWUIDiffSync();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->queued_added, 1);
  // gone.md has a ledger record but no file on disk, so the diff sync turns it into a deletion
  // instead of an upload. It is counted in queued_deleted, while the message counts only the one
  // upload task.
  EXPECT_EQ(r->queued_deleted, 1);
  EXPECT_EQ(r->message, "已排队 1 条 OWUI 差异任务（新增 1，修改 0）");
  EXPECT_EQ(WaitOWUIDone("keep.md"), "synced");
  // The deletion is handed to the git side first: the record becomes pending_delete.
  EXPECT_EQ(Field("gone.md", "git_status"), "pending_delete");
  auto none = worker->RunOWUIDiffSync();
  ASSERT_TRUE(none);
  EXPECT_EQ(none->message, "没有待提交的 OWUI 差异");
}

TEST_F(OWUISyncTest, SyncDirectoryRebuildsOursAndLeavesOtherPeoplesFiles) {
  owui.SeedFile("someone_elses.md", "theirs\n", false);
  owui.SeedFile("stale.md", "stale\n", true);
  AddDoc("a.md", "a\n");
  AddDoc("docs/b.md", "b\n");
  ASSERT_EQ(Sync(T("a.md", "added")), "synced");
  // Open WebUI can answer for a knowledge base in two shapes, and the rebuild has to work with
  // both. The second round starts from the documents the first one uploaded, so it also shows that
  // a repeated rebuild leaves no duplicates.
  for (const char* shape : {"current", "old"}) {
    owui.Config({{"kb_shape", shape}});
    auto r = worker->RunOWUIClearAll(docs.Path());
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->scanned, 2) << shape;
    EXPECT_EQ(r->uploaded, 2) << shape;
    EXPECT_EQ(r->upload_failed, 0) << shape;
    auto names = owui.StoreNames();
    std::sort(names.begin(), names.end());
    // stale.md goes because it was attached to the knowledge base, although no library file stands
    // behind it. someone_elses.md was never attached and must survive the clearing.
    EXPECT_EQ(names, (std::vector<std::string>{"a.md", "docs__b.md", "someone_elses.md"})) << shape;
    // Checked without waiting, since RunOWUIClearAll does its uploads before it returns, unlike
    // RunOWUIFullReconcile, which queues them.
    EXPECT_EQ(Field("docs/b.md", "owui_status"), "synced");
  }
}

TEST_F(OWUISyncTest, FullReconcileQueuesEveryLibraryFile) {
  AddDoc("a.md", "a\n");
  AddDoc("b.md", "b\n");
  owui.SeedFile("stale.md", "s\n", true);
  auto r = worker->RunOWUIFullReconcile(docs.Path());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->queued_added, 2);
  EXPECT_EQ(r->message, "同步目录已重置 OWUI 知识库，已排队 2 条 OWUI 上传任务（新增 2，跳过 0）");
  // The reconcile has only queued the uploads when it returns, so each one must be waited for.
  EXPECT_EQ(WaitOWUIDone("a.md"), "synced");
  EXPECT_EQ(WaitOWUIDone("b.md"), "synced");
  EXPECT_FALSE(Contains(owui.StoreNames(), "stale.md"));
}

TEST_F(OWUISyncTest, StartUpSweepQueuesTheBacklog) {
  AddDoc("a.md", "a\n");
  AddDoc("b.md", "b\n");
  util::StopSignal stopped;
  stopped.Raise();
  EXPECT_EQ(worker->EnqueueOWUIPending(&stopped), 0);  // a stop before the first record queues nothing
  // The stopped call left both records pending, so this one still finds the whole backlog of two.
  EXPECT_EQ(worker->EnqueueOWUIPending(), 2);
  EXPECT_EQ(WaitOWUIDone("a.md"), "synced");
  EXPECT_EQ(WaitOWUIDone("b.md"), "synced");
}

TEST_F(OWUISyncTest, ARenameWhoseTaskWasLostLandsUnderTheNewNameAndSurvivesTheOldDeletion) {
  // A folder rename of three files; the "renamed" tasks die with the process.
  std::map<std::string, std::string> hashes;
  for (const char* name : {"a", "b", "c"}) {
    std::string old_path = std::string("old/") + name + ".md";
    hashes[name] = AddDoc(old_path, std::string("text of ") + name + "\n");
    ASSERT_EQ(Sync(T(old_path, "added")), "synced");
  }
  std::filesystem::rename(docs.Path("old"), docs.Path("new"));
  for (const auto& [name, hash] : hashes) {
    // Only the ledger learns of the rename; no "renamed" task is queued. The 10 is the byte length
    // of a text such as "text of a\n".
    ASSERT_TRUE(st->Ledger().ApplyRename("old/" + name + ".md", "new/" + name + ".md", hash, ".md", 10, "", ""));
  }
  // After the restart: the backlog sweep re-queues the new paths, and the
  // committed deletions of the old paths come through the commit hook.
  worker->EnqueueOWUIPending();
  for (const auto& [name, hash] : hashes) EXPECT_EQ(WaitOWUIDone("new/" + name + ".md"), "synced");
  for (const auto& [name, hash] : hashes) {
    std::string old_path = "old/" + name + ".md";
    ASSERT_TRUE(st->Ledger().MarkGitCommitted(old_path, "c0ffee", "", "deleted", std::nullopt));
    // The deletion of old/a.md comes after new/a.md was synced. It must end as deleted without
    // touching the document that now belongs to the new path, or the final lists would lack
    // new__a.md.
    EXPECT_EQ(Sync(T(old_path, "deleted")), "deleted");
  }
  std::vector<std::string> want{"new__a.md", "new__b.md", "new__c.md"};
  std::vector<std::string> kb = owui.KnowledgeNames(), store_names = owui.StoreNames();
  std::sort(kb.begin(), kb.end());
  std::sort(store_names.begin(), store_names.end());
  EXPECT_EQ(kb, want);
  EXPECT_EQ(store_names, want);
}

TEST_F(OWUISyncTest, AnOldPathsDeletionRunningFirstKeepsTheDocumentTheNewPathOwns) {
  std::string hash = AddDoc("old.md", "moving\n");
  ASSERT_EQ(Sync(T("old.md", "added")), "synced");
  std::filesystem::rename(docs.Path("old.md"), docs.Path("new.md"));
  ASSERT_TRUE(st->Ledger().ApplyRename("old.md", "new.md", hash, ".md", 7, "", ""));
  ASSERT_TRUE(st->Ledger().MarkGitCommitted("old.md", "c0ffee", "", "deleted", std::nullopt));
  EXPECT_EQ(Sync(T("old.md", "deleted")), "deleted");
  // The document still carries the old name, but the rename moved its ownership to the record of
  // new.md. Deleting it by name would leave the new path without a document.
  EXPECT_EQ(owui.KnowledgeNames(), std::vector<std::string>{"old.md"});  // still the new path's
  // An ordinary "modified" task without an old path must be enough to bring the document under its
  // new name and to remove the old one.
  EXPECT_EQ(Sync(T("new.md", "modified")), "synced");
  EXPECT_EQ(owui.KnowledgeNames(), std::vector<std::string>{"new.md"});
  EXPECT_EQ(owui.StoreNames(), std::vector<std::string>{"new.md"});
}

TEST_F(OWUISyncTest, AnUploadWhoseAnswerWasLostLeavesNoUnattachedFile) {
  AddDoc("a.md", "alpha\n");
  // Here the upload reaches Open WebUI and only the answer is lost, so the worker fails without an
  // id for a file that now exists.
  owui.Fault("upload", {{"drop_after", true}});
  EXPECT_EQ(Sync(T("a.md", "added")), "failed");
  // Sending the upload again inside the same task could create a second copy, so one request is
  // expected; the stray file must then be found and removed without the lost answer.
  EXPECT_EQ(owui.State()["by_route"].value("upload", 0), 1);  // sent once
  EXPECT_TRUE(owui.StoreNames().empty());
  worker->EnqueueImmediate(T("a.md", "added"));
  // Waits for "synced" itself, because the record may still read "failed" from the first attempt.
  EXPECT_TRUE(WaitFor([&] { return Field("a.md", "owui_status") == "synced"; }, 8s));
  EXPECT_EQ(owui.StoreNames(), std::vector<std::string>{"a.md"});
}

TEST_F(OWUISyncTest, AnUploadCutOffBeforeItsAttachIsCleanedUpByTheNextAttempt) {
  AddDoc("a.md", "one\n");
  ASSERT_EQ(Sync(T("a.md", "added")), "synced");
  // The crash left the record "updating" and the new version unattached.
  AddDoc("a.md", "two\n", "modified");
  owui.SeedFile("a.md", "two\n", false);
  ASSERT_TRUE(st->Ledger().UpdateSyncMapStatusWithHash("a.md", "owui", "updating", "", "", 0, 0));
  EXPECT_EQ(Sync(T("a.md", "modified")), "synced");
  // Three versions could meet here: the attached "one\n", the stray "two\n" and the upload of this
  // attempt. One file must remain, and the next check shows that it holds the new content.
  EXPECT_EQ(owui.StoreNames(), std::vector<std::string>{"a.md"});
  EXPECT_EQ(owui.State()["files"][0]["content"], "two\n");
}

TEST_F(OWUISyncTest, AFileEmptiedAfterItWasSyncedLeavesTheKnowledgeBase) {
  // The service runs with the library root, whose deletion check sees the
  // emptied file on disk.
  filefilter::LibraryRoot library(docs.Path(), st.get());
  for (const bool with_root : {false, true}) {
    SCOPED_TRACE(with_root ? "library root" : "no library root");
    worker->SetLibrary(with_root ? &library : nullptr);
    // A path of its own for each round, so the second round starts with a fresh record.
    const std::string p = with_root ? "b.md" : "a.md";
    AddDoc(p, "text the team removed\n");
    ASSERT_EQ(Sync(T(p, "added")), "synced");
    // Blanks and a line break count as empty: the task is "modified", but its outcome is
    // "deleted".
    AddDoc(p, "  \n", "modified");
    ASSERT_TRUE(st->Ledger().MarkGitCommitted(p, "c0ffee", "", "modified", std::nullopt));
    EXPECT_EQ(Sync(T(p, "modified")), "deleted");
    EXPECT_TRUE(owui.StoreNames().empty());
    EXPECT_EQ(Field(p, "git_status"), "committed");  // the record stays live
    // With content again it comes back.
    AddDoc(p, "new text\n", "modified");
    EXPECT_EQ(Sync(T(p, "modified")), "synced");
    EXPECT_EQ(owui.KnowledgeNames(), std::vector<std::string>{p});
    // Empties the store again, since the next round expects StoreNames to be empty after its own
    // deletion.
    ASSERT_TRUE(client.PurgeDocument(Field(p, "owui_doc_id")));
  }
  // The library object is local to this test and the worker belongs to the fixture, so the pointer
  // must be cleared before the object goes out of scope.
  worker->SetLibrary(nullptr);
}

TEST_F(OWUISyncTest, ThePendingFlushRequeuesRecordsThatWaitInNoStage) {
  // AddDoc writes the file and its pending record but queues no task, which is how a record looks
  // after its task was lost.
  AddDoc("lost.md", "lost by the debounce\n");
  AddDoc("waiting.md", "still debounced\n");
  Set("owui_debounce_sec", "60");
  worker->Enqueue(T("waiting.md", "added"));
  // Lowered only after waiting.md was queued: that task keeps its 60 seconds, as its "pending" at
  // the end shows, while lost.md need not wait that long.
  Set("owui_debounce_sec", "1");
  EXPECT_EQ(worker->FlushOWUIPending(std::chrono::hours(1)), 0);  // too recent to count as lost
  // With no minimum age both pending records are old enough, yet the count is 1: waiting.md still
  // sits in the debounce and must not be queued twice.
  EXPECT_EQ(worker->FlushOWUIPending(std::chrono::seconds(0)), 1);
  EXPECT_EQ(WaitOWUIDone("lost.md"), "synced");
  EXPECT_EQ(Field("waiting.md", "owui_status"), "pending");

  struct Case {
    const char* value;
    // Zero and negative values fall back to 600 seconds; a positive value such as 30 is used as it
    // is.
    std::chrono::seconds want;
  } cases[] = {{"30", std::chrono::seconds(30)}, {"0", std::chrono::seconds(600)}, {"-5", std::chrono::seconds(600)}};
  for (const Case& c : cases) {
    Set("owui_pending_flush_sec", c.value);
    EXPECT_EQ(worker->OWUIPendingFlushPeriod(), c.want) << c.value;
  }
}

TEST_F(OWUISyncTest, TheVerificationPutsBackToPendingWhatTheKnowledgeBaseDoesNotHoldUnderItsName) {
  for (const char* p : {"gone.md", "misfiled.md", "fine.md"}) {
    AddDoc(p, std::string("text of ") + p + "\n");
    ASSERT_EQ(Sync(T(p, "added")), "synced");
  }
  // Lost behind the ledger's back, and an id that points at another file.
  ASSERT_TRUE(client.PurgeDocument(Field("gone.md", "owui_doc_id")));
  std::string other = owui.SeedFile("someone__else.md", "other\n", true);
  // The id exists and is attached, so a check by id alone would pass. Only comparing the held name
  // with the one expected for misfiled.md reveals the mismatch.
  ASSERT_TRUE(st->Ledger().UpdateSyncMapStatusWithHash("misfiled.md", "owui", "synced", other, "", 0, 0));

  // Counts the purged gone.md and the wrongly linked misfiled.md. The call also queues both again,
  // so no further task is needed for the repair below.
  EXPECT_EQ(worker->VerifyOWUISynced(), 2);
  EXPECT_EQ(Field("fine.md", "owui_status"), "synced");
  EXPECT_EQ(Alerts().size(), 2u);  // one per cause
  // Queued again, both heal.
  EXPECT_TRUE(WaitFor([&] { return Field("gone.md", "owui_status") == "synced"; }, 8s));
  EXPECT_TRUE(WaitFor([&] { return Field("misfiled.md", "owui_status") == "synced"; }, 8s));
  std::vector<std::string> kb = owui.KnowledgeNames();
  for (const char* p : {"gone.md", "misfiled.md", "fine.md"}) EXPECT_TRUE(Contains(kb, p)) << p;
  // A second pass finds nothing, which shows that misfiled.md was given a document under its own
  // name and no longer points at the other file.
  EXPECT_EQ(worker->VerifyOWUISynced(), 0);
}

TEST_F(OWUISyncTest, TheSweepRemovesUnattachedUploadsOfLedgerPathsOnly) {
  // Copies that uploads cut off before their attach left: of a live path,
  // of a deleted path (its tombstone) and of a renamed folder path. Beside
  // them a file no ledger path names, and the upload of a path whose
  // upload is under way.
  AddDoc("live.md", "live\n");
  ASSERT_EQ(Sync(T("live.md", "added")), "synced");
  owui.SeedFile("live.md", "live\n", false);
  for (const char* gone : {"gone.md", "docs/moved.md"}) {
    ASSERT_TRUE(st->Ledger().RegisterFileChange(gone, "", "", 0, "", "", "deleted", std::nullopt));
  }
  owui.SeedFile("gone.md", "deleted later\n", false);
  owui.SeedFile("docs__moved.md", "renamed later\n", false);
  owui.SeedFile("mine.md", "not the service's\n", false);
  AddDoc("busy.md", "busy\n");
  ASSERT_TRUE(st->Ledger().UpdateSyncMapStatusWithHash("busy.md", "owui", "updating", "", "", 0, 0));
  owui.SeedFile("busy.md", "busy\n", false);

  EXPECT_EQ(worker->RemoveUnattachedUploads(std::chrono::hours(1)), 3);
  std::vector<std::string> names = owui.StoreNames();
  std::sort(names.begin(), names.end());
  // Two files named live.md were held before the sweep; the one left is the attached one, as the
  // knowledge base check confirms.
  EXPECT_EQ(names, (std::vector<std::string>{"busy.md", "live.md", "mine.md"}));
  EXPECT_EQ(owui.KnowledgeNames(), std::vector<std::string>{"live.md"});
  // An "updating" written longer ago than an upload takes is a crash's.
  EXPECT_EQ(worker->RemoveUnattachedUploads(std::chrono::seconds(0)), 1);
  EXPECT_EQ(worker->RemoveUnattachedUploads(std::chrono::seconds(0)), 0);
  EXPECT_EQ(Field("live.md", "owui_status"), "synced");
}

TEST_F(OWUISyncTest, ADeletionAlsoRemovesTheUnattachedCopiesOfItsPath) {
  AddDoc("cut.md", "cut off\n");
  ASSERT_EQ(Sync(T("cut.md", "added")), "synced");
  owui.SeedFile("cut.md", "cut off\n", false);
  docs.Remove("cut.md");
  ASSERT_TRUE(st->Ledger().RegisterFileChange("cut.md", "", "", 0, "", "", "deleted", std::nullopt));
  // One task has to remove two files of the same name: the attached document the ledger records
  // and the unattached copy seeded beside it.
  ASSERT_EQ(Sync(T("cut.md", "deleted")), "deleted");
  EXPECT_TRUE(owui.StoreNames().empty());
}

TEST_F(OWUISyncTest, AnOldVersionLeftAttachedBesideTheRecordedDocumentIsRemoved) {
  // A crash between the new version's attach and the old one's removal
  // leaves both attached; beside it a path whose recorded document is not
  // attached keeps its copies, since which one is current is not known.
  AddDoc("dup.md", "new\n");
  ASSERT_EQ(Sync(T("dup.md", "added")), "synced");
  owui.SeedFile("dup.md", "old\n", true);
  AddDoc("lost.md", "lost\n");
  ASSERT_EQ(Sync(T("lost.md", "added")), "synced");
  // The recorded id matches no document, so neither of the two attached lost.md files can be told
  // to be the current one.
  ASSERT_TRUE(st->Ledger().UpdateSyncMapStatusWithHash("lost.md", "owui", "synced", "no-such-id",
                                                       Field("lost.md", "file_hash"), 1, 0));
  owui.SeedFile("lost.md", "other\n", true);

  // Only the old dup.md is counted: its path has a recorded document that is attached, which marks
  // the other copy as superseded. Both lost.md files stay, so three names remain, and a second
  // call finds nothing more to remove.
  EXPECT_EQ(worker->RemoveSupersededCopies(), 1);
  std::vector<std::string> kb = owui.KnowledgeNames();
  std::sort(kb.begin(), kb.end());
  EXPECT_EQ(kb, (std::vector<std::string>{"dup.md", "lost.md", "lost.md"}));
  EXPECT_EQ(Field("dup.md", "owui_status"), "synced");
  EXPECT_EQ(worker->RemoveSupersededCopies(), 0);
}

}  // namespace
}  // namespace lorvane::worker::testing
