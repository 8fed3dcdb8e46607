// The worker's stages: debounce, urgent, pause, views, cancel, flush, skip
// rules and the slot pool.
#include <atomic>

#include "worker/slot_pool.h"
#include "worker_fixture.h"

namespace lorvane::worker::testing {
namespace {

// Builds a task for the tests. The old path is Task's second field but the last parameter here, so
// only renames need to name it.
Task T(std::string path, std::string action = "modified", bool lr_only = false, std::string old_path = "") {
  return Task{std::move(path), std::move(old_path), std::move(action), "", true, lr_only};
}

// No dispatcher runs in this test, so the entry stays in the debounce stage while the snapshot is
// read.
TEST_F(WorkerTest, RepeatedSavesOfAKeyGiveOneEntryDueAfterTheDebounce) {
  AddDoc("docs/a.md", "one\n");
  Set("owui_debounce_sec", "300");
  worker->Enqueue(T("docs/a.md"));
  worker->Enqueue(T("docs/a.md"));
  auto items = worker->QueueSnapshot("owui");
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].id, "owui:docs/a.md");
  EXPECT_EQ(items[0].status, "debouncing");
  auto submitted = util::ParseStoreTime(items[0].submitted_at);
  auto due = util::ParseStoreTime(items[0].due_at);
  ASSERT_TRUE(submitted && due);
  EXPECT_EQ(*due - *submitted, std::chrono::seconds(300));
  EXPECT_TRUE(worker->QueueSnapshot("lr").empty());
}

// The fixture's debounce is 1 s, so the second save at 300 ms falls inside the quiet period. One
// stored file with the second text and one event show that the first text never went up on its
// own.
TEST_F(WorkerTest, ADebouncedChangeIsUploadedOnceAfterTheQuietPeriod) {
  StartDispatcher();
  AddDoc("docs/a.md", "one\n");
  worker->Enqueue(T("docs/a.md"));
  std::this_thread::sleep_for(300ms);
  AddDoc("docs/a.md", "two\n", "modified");
  worker->Enqueue(T("docs/a.md"));
  ASSERT_EQ(WaitOWUIDone("docs/a.md"), "synced");
  EXPECT_EQ(owui.StoreNames(), std::vector<std::string>{"docs__a.md"});
  EXPECT_EQ(owui.State()["files"][0]["content"], "two\n");
  EXPECT_EQ(Events("docs/a.md").size(), 1u);
}

TEST_F(WorkerTest, CancelQueuedMatchesModuleAndKey) {
  AddDoc("new.md", "n\n");
  AddDoc("lr.md", "l\n");
  Set("owui_debounce_sec", "300");
  worker->Enqueue(T("new.md", "renamed", false, "old.md"));
  worker->Enqueue(T("lr.md", "modified", true));
  // The cases run in order on one queue, and a successful cancel changes what later cases find. An
  // id is a module, a colon and the task's key; the key of a rename is old path, arrow, new path.
  struct Case {
    const char* id;
    bool want;
  } cases[] = {
      {"owui:lr.md", false},       // an LR-only entry is not owui's
      {"lightrag:lr.md", true},
      {"lr:lr.md", false},         // already gone
      {"owui:old.md->new.md", true},
      {"no-colon", false},
      {"git:new.md", false},
  };
  for (const Case& c : cases) EXPECT_EQ(worker->CancelQueued(c.id), c.want) << c.id;
  EXPECT_TRUE(worker->QueueSnapshot("").empty());
}

TEST_F(WorkerTest, WatcherChangesDuringAPauseAreKeptAndEnqueuedOnResume) {
  AddDoc("a.md", "a\n");
  AddDoc("b.md", "b\n");
  Set("owui_debounce_sec", "300");
  worker->PauseWatcherEnqueue();
  EXPECT_TRUE(worker->EnqueueFromWatcher(T("a.md")));
  EXPECT_TRUE(worker->EnqueueFromWatcher(T("a.md", "added")));
  EXPECT_TRUE(worker->EnqueueUrgentOWUIFromWatcher(30s, T("b.md", "deleted")));
  worker->Enqueue(T("b.md"));  // other callers are not paused
  // Only the direct Enqueue of b.md is visible. The three watcher calls answered true but are held
  // back until the resume.
  EXPECT_EQ(worker->QueueSnapshot("").size(), 1u);
  worker->ResumeWatcherEnqueue();
  auto items = worker->QueueSnapshot("owui");
  // Four calls end as two entries: both changes of a.md collapse into one, and b.md is listed
  // once.
  ASSERT_EQ(items.size(), 2u);
  for (const auto& i : items) {
    if (i.rel_path == "a.md") {
      EXPECT_EQ(i.action, "added") << "last change wins";
    }
  }
}

TEST_F(WorkerTest, UrgentTasksGoToOpenWebUIOnlyAndCanBeCancelled) {
  StartDispatcher();
  std::string id = owui.SeedFile("gone.md", "g\n", true);
  AddDoc("gone.md", "g\n");
  docs.Remove("gone.md");
  ASSERT_TRUE(st->Ledger().RegisterFileChange("gone.md", "", "", 0, "", "", "deleted", std::nullopt));
  // The task is flagged LightRAG-only on purpose: the urgent path must still carry the deletion
  // out in Open WebUI.
  worker->EnqueueUrgentOWUI(200ms, T("gone.md", "deleted", /*lr_only=*/true));
  ASSERT_EQ(WaitOWUIDone("gone.md"), "deleted");
  EXPECT_TRUE(owui.StoreNames().empty());

  AddDoc("moved.md", "m\n");
  worker->EnqueueUrgentOWUIFromWatcher(1s, T("moved.md", "deleted"));
  worker->CancelUrgentOWUI("moved.md");
  // Longer than the 1 s delay, so an urgent task that had survived the cancel would have run by
  // now. The state is still the pending one left by registration.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(Field("moved.md", "owui_status"), "pending");
}

TEST_F(WorkerTest, SkipRulesKeepIgnoredTextAndEmptyFilesAway) {
  StartDispatcher();
  Set("file_ignore_list", "private/\n");
  AddDoc("private/x.md", "x\n");
  AddDoc("notes.txt", "t\n");
  // Holds nothing but whitespace, which counts as empty.
  AddDoc("empty.md", "  \n");
  for (const char* p : {"private/x.md", "notes.txt", "empty.md"}) worker->EnqueueImmediate(T(p));
  worker->Enqueue(T("private/x.md", "deleted"));  // deletions are never skipped
  EXPECT_EQ(Field("private/x.md", "rel_path"), "<none>");
  EXPECT_NE(Field("notes.txt", "owui_status"), "pending");
  EXPECT_NE(Field("empty.md", "owui_status"), "pending");
  // The one entry is the deletion of private/x.md, waiting out its debounce.
  EXPECT_EQ(worker->QueueSnapshot("owui").size(), 1u);
  // Gives the dispatcher time to upload anything queued by mistake.
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(owui.StoreNames().empty());
}

// The ledger still lists the file as added, but it is gone from disk when the task arrives.
// Without a dispatcher the converted entry stays in the queue, where its action can be read.
TEST_F(WorkerTest, AVanishedFileTurnsIntoADeletionNotAnUpload) {
  AddDoc("docs/v.md", "v\n");
  docs.Remove("docs/v.md");
  worker->EnqueueImmediate(T("docs/v.md"));
  EXPECT_EQ(Field("docs/v.md", "git_status"), "pending_delete");
  auto items = worker->QueueSnapshot("owui");
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].action, "deleted");
  EXPECT_EQ(owui.State()["by_route"].value("upload", 0), 0);
}

TEST_F(WorkerTest, AnUnchangedHashIsSkippedWithoutAnEvent) {
  StartDispatcher();
  AddDoc("a.md", "a\n");
  worker->EnqueueImmediate(T("a.md"));
  ASSERT_EQ(WaitOWUIDone("a.md"), "synced");
  worker->EnqueueImmediate(T("a.md"));
  // A skipped task changes no state that could be waited for, hence the fixed pause.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(Events("a.md").size(), 1u);
  EXPECT_EQ(owui.State()["by_route"].value("upload", 0), 1);
}

TEST_F(WorkerTest, FlushAllRunsDebouncedTasksOnTheCaller) {
  AddDoc("a.md", "a\n");
  AddDoc("b.md", "b\n");
  Set("owui_debounce_sec", "300");
  worker->Enqueue(T("a.md"));
  worker->Enqueue(T("b.md"));
  // With no dispatcher started, the work can only happen inside this call, so both states are
  // final when it returns, long before the 300 s debounce is over.
  worker->FlushAll();
  EXPECT_EQ(Field("a.md", "owui_status"), "synced");
  EXPECT_EQ(Field("b.md", "owui_status"), "synced");
  EXPECT_EQ(worker->QueuedTasks(), 0u);
}

TEST_F(WorkerTest, RetrySweepQueuesCommittedRecordsAnEngineStillNeeds) {
  Set("owui_debounce_sec", "300");
  AddDoc("done.md", "d\n");
  AddDoc("open.md", "o\n");
  AddDoc("uncommitted.md", "u\n");
  for (const char* p : {"done.md", "open.md"}) ASSERT_TRUE(st->Ledger().MarkGitCommitted(p, "abc", "x", "added", std::nullopt));
  // With both engines synced, done.md needs nothing more. That leaves open.md as the only
  // committed record still owed to an engine, and the sweep answers 1.
  ASSERT_TRUE(st->Ledger().UpdateSyncMapStatusWithHash("done.md", "owui", "synced", "id1", "", 0, 0));
  ASSERT_TRUE(st->Ledger().UpdateSyncMapStatusWithHash("done.md", "lightrag", "synced", "id2", "", 0, 0));
  EXPECT_EQ(worker->EnqueueKBSyncRetries(), 1);
  auto items = worker->QueueSnapshot("");
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].rel_path, "open.md");
  EXPECT_EQ(items[0].action, "added");
}

// Notes each run as path:action. The lock is needed because the runs happen off the test thread
// while the test polls the list.
class CountingLeg : public EngineLeg {
 public:
  size_t Slots() override { return 2; }
  util::Status Run(const Task& task, std::string_view action) override {
    std::lock_guard<std::mutex> lock(mu);
    runs.push_back(task.rel_path + ":" + std::string(action));
    return util::Ok();
  }
  std::mutex mu;
  std::vector<std::string> runs;
};

TEST_F(WorkerTest, LightRAGOnlyTasksGoToTheLegAndOthersToOpenWebUI) {
  CountingLeg leg;
  worker->SetLightRAGLeg(&leg);
  StartDispatcher();
  AddDoc("lr.md", "l\n");
  AddDoc("ow.md", "o\n");
  worker->EnqueueImmediate(T("lr.md", "modified", true));
  worker->EnqueueImmediate(Task{"ow.md", "", "modified", "", false, false});
  ASSERT_EQ(WaitOWUIDone("ow.md"), "synced");
  // The two engines finish independently, so Open WebUI being done says nothing about the leg.
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard<std::mutex> lock(leg.mu);
    return !leg.runs.empty();
  }));
  std::lock_guard<std::mutex> lock(leg.mu);
  EXPECT_EQ(leg.runs, std::vector<std::string>{"lr.md:modified"});
  EXPECT_EQ(owui.StoreNames(), std::vector<std::string>{"ow.md"});
  // The leg is a local of this test. TearDown would stop the dispatcher only after the leg is
  // destroyed, so it has to end here.
  StopDispatcher();
}

// Keeps the paths it is handed and accepts every request, answering their number.
class RetryLeg : public EngineLeg {
 public:
  size_t Slots() override { return 1; }
  util::Status Run(const Task&, std::string_view) override { return util::Ok(); }
  int Retry(const std::vector<RetryRequest>& requests) override {
    for (const RetryRequest& r : requests) paths.push_back(r.rel_path);
    return static_cast<int>(requests.size());
  }
  std::vector<std::string> paths;
};

// Each engine's second attempts go through its own leg: Open WebUI's into the
// debounce stage (or straight onto the queue), LightRAG's to its leg; an
// engine without a leg takes none.
TEST_F(WorkerTest, TheRetryEntryHandsEachEngineToItsLeg) {
  Set("owui_debounce_sec", "300");
  AddDoc("a.md", "a\n");
  AddDoc("b.md", "b\n");
  // No leg is set yet, so LightRAG takes none, just as git does.
  EXPECT_EQ(worker->Retry("lightrag", {RetryRequest{"a.md", "modified", "", false}}), 0);
  EXPECT_EQ(worker->Retry("git", {RetryRequest{"a.md", "modified", "", false}}), 0);
  // The request with an empty path is not counted, so one of two is taken.
  EXPECT_EQ(worker->Retry("owui", {RetryRequest{"a.md", "modified", "h", false}, RetryRequest{"", "", "", false}}), 1);
  // The last field set to true sends the retry past the debounce stage, which is why the snapshot
  // below shows a.md alone.
  EXPECT_EQ(worker->Retry("owui", {RetryRequest{"b.md", "added", "", true}}), 1);
  auto items = worker->QueueSnapshot("owui");
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].rel_path, "a.md");
  EXPECT_EQ(items[0].action, "modified");
  EXPECT_EQ(worker->QueuedTasks(), 1u);  // b.md, past the debounce stage

  RetryLeg leg;
  worker->SetLightRAGLeg(&leg);
  EXPECT_EQ(worker->Retry("lightrag", {RetryRequest{"a.md", "", "", false}}), 1);
  EXPECT_EQ(leg.paths, std::vector<std::string>{"a.md"});
  // Still just a.md: the LightRAG retry went to the leg and added nothing to the worker's own
  // stages.
  EXPECT_EQ(worker->QueueSnapshot("").size(), 1u);
}

TEST(SlotPool, NeverRunsMoreThanItsSlots) {
  for (size_t slots : {1u, 3u}) {
    std::atomic<int> running{0}, peak{0}, done{0};
    SlotPool pool(slots, [&](const Task&) {
      int now = ++running;
      int p = peak.load();
      // Raises peak to now unless another thread has already stored more. A failed exchange
      // reloads p, so the comparison is made afresh each time.
      while (now > p && !peak.compare_exchange_weak(p, now)) {
      }
      std::this_thread::sleep_for(5ms);
      --running;
      ++done;
    });
    pool.Start();
    util::StopSignal stop;
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(pool.Submit(Task{}, stop));
    // The caller's job counts against the same slots, so running includes it and must still stay
    // within the limit.
    pool.RunHere([&] {
      int now = ++running;
      EXPECT_LE(static_cast<size_t>(now), slots);
      --running;
    });
    ASSERT_TRUE(WaitFor([&] { return done.load() == 20; }));
    // Equality also proves that the slots are really used in parallel; the 5 ms sleep makes the 20
    // tasks overlap.
    EXPECT_EQ(static_cast<size_t>(peak.load()), slots);
  }
}

TEST(SlotPool, SubmitGivesUpWhenStopIsRaised) {
  // Declared before the pool so that it outlives it, since the handler reads it until its task
  // ends.
  std::atomic<bool> release{false};
  SlotPool pool(1, [&](const Task&) {
    while (!release) std::this_thread::sleep_for(1ms);
  });
  pool.Start();
  util::StopSignal stop;
  ASSERT_TRUE(pool.Submit(Task{}, stop));
  std::thread raiser([&] {
    std::this_thread::sleep_for(50ms);
    stop.Raise();
  });
  // The first task keeps the only slot busy, so this call waits until the signal is raised after
  // about 50 ms, then answers false.
  EXPECT_FALSE(pool.Submit(Task{}, stop));
  raiser.join();
  // Lets the first task leave its loop, which has no other way out.
  release = true;
}

}  // namespace
}  // namespace lorvane::worker::testing
