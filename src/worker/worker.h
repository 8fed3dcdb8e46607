// Worker: the stages of knowledge-base synchronisation. Changes arrive as
// Tasks, wait in a debounce stage or an urgent stability stage (entries of
// one timer queue), move into one bounded task queue, and a dispatcher hands
// each task to its engine's leg (EngineLeg: Open WebUI's OWUISync, owned
// here, and the plugged-in LightRAG leg), each on a slot pool of the leg's
// budget. The legs apply their own skip and action rules, record outcomes
// and raise alerts; second attempts go through their retry entries
// (Retry). The Open WebUI operations below forward to its leg.
//
// Thread safety: every public operation may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "gitman/commit_task.h"
#include "owui/client.h"
#include "stats/collector.h"
#include "store/store.h"
#include "util/bounded_queue.h"
#include "util/error.h"
#include "util/stop_signal.h"
#include "util/timer_queue.h"
#include "worker/engine_leg.h"
#include "worker/git_scheduler.h"
#include "worker/lr_removal.h"
#include "worker/ops_result.h"
#include "worker/owui_sync.h"
#include "worker/progress.h"
#include "worker/slot_pool.h"
#include "worker/task.h"

namespace lorvane::filefilter {
class LibraryRoot;
}

namespace lorvane::worker {

inline constexpr size_t kTaskQueueCapacity = 200;

class Worker : public WatcherSink, public LegStages {
 public:
  // store and collector may be null (absent) and must outlive the worker.
  // timers, when given, is the process's timer queue shared with other
  // components; it must outlive the worker. Without it the worker runs a
  // timer queue of its own.
  Worker(store::Store* store, stats::Collector* collector, util::TimerQueue* timers = nullptr);
  ~Worker() override;
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // ---- Wiring (before StartDispatcher) ----
  void SetOWUIClient(owui::OWUIClient* client) { owui_.SetClient(client); }
  void SetRawDocsPath(std::string path);
  // The library root of the process (it must outlive the worker); when
  // set, it is the only root the worker uses, and nothing is deleted while
  // the library is unavailable.
  void SetLibrary(const filefilter::LibraryRoot* library) {
    library_ = library;
    owui_.SetLibrary(library);
  }
  void SetGitScheduler(GitScheduler* git) {
    git_ = git;
    owui_.SetGitScheduler(git);
  }
  // The LightRAG leg; null leaves LightRAG-only tasks unserved (logged).
  void SetLightRAGLeg(EngineLeg* leg) { lr_leg_ = leg; }
  // LightRAG for the prunings; null: there is no LightRAG client.
  void SetLRRemoval(LRRemoval* lr) { lr_removal_ = lr; }
  // Where long runs show their figures; null: they report nowhere.
  void SetProgressBoard(ProgressBoard* board) {
    progress_ = board;
    owui_.SetProgressBoard(board);
  }

  // ---- Settings ----

  // Re-reads the clients' settings (environment first) and resolves the
  // Open WebUI knowledge base when a key is set.
  void RefreshAPIClients();
  // After a refresh: both the address and the key of Open WebUI are set.
  // While they are not, Open WebUI tasks are dropped and their records stay
  // "pending".
  bool OWUIConfigured();
  // After a refresh: the Open WebUI client exists and has a key. Clients
  // that hold the values the settings give now are left as they are.
  bool OWUIKeyConfigured();
  // True when OWUIKeyConfigured would reconfigure neither client.
  bool ClientsCurrent();
  std::chrono::seconds DebounceDuration() const;
  std::chrono::seconds UrgentStableDelay() const;

  // ---- Enqueueing ----

  // Debounced: the last change of a key wins, it fires after a quiet period
  // of the whole debounce duration.
  void Enqueue(const Task& task) override;
  // Urgent stage (deletions and moves), Open WebUI only; delay <= 0 means
  // UrgentStableDelay.
  void EnqueueUrgentOWUI(std::chrono::nanoseconds delay, const Task& task);
  // Straight onto the task queue (waits while it is full); cancels the
  // debounced entries of the paths.
  void EnqueueImmediate(const Task& task) override;

  // The retry entry of engine ("owui" or "lightrag"): hands the requests to
  // that leg's Retry. Returns how many attempts were queued or marked; 0
  // for an unknown engine or a LightRAG leg that is not plugged in.
  int Retry(std::string_view engine, const std::vector<RetryRequest>& requests);

  // WatcherSink. While the watcher enqueue is paused, the changes are kept
  // (last change per key wins) and enqueued on resume; both return true.
  bool EnqueueFromWatcher(const Task& task) override;
  bool EnqueueUrgentOWUIFromWatcher(std::chrono::seconds delay, const Task& task) override;
  void CancelOWUIDebounced(std::string_view rel_path, std::string_view old_path) override;
  void CancelUrgentOWUI(std::string_view rel_path) override;

  void PauseWatcherEnqueue();
  void ResumeWatcherEnqueue();

  // ---- Dispatching ----

  // Takes tasks off the queue and hands them to the engines' slot pools
  // until stop is raised; blocks the calling thread. Tasks in progress end
  // before it returns.
  void StartDispatcher(const util::StopSignal& stop);
  // Fires every debounced entry onto the queue.
  void FlushDebounced();
  // FlushDebounced, then dispatches every queued task on the calling thread.
  void FlushAll();

  // ---- Views ----

  // The debounced entries of module "owui" or "lr" ("lightrag" too; empty
  // for all) as queue items.
  std::vector<gitman::QueueItem> QueueSnapshot(std::string_view module) const;
  // Drops the debounced entry with id "module:key"; false when none.
  bool CancelQueued(std::string_view id);
  // Number of tasks waiting on the task queue.
  size_t QueuedTasks() const { return queue_.Size(); }
  // Entries waiting in the debounce window and in the urgent window.
  size_t DebouncedTasks() const;
  size_t UrgentTasks() const;

  // ---- Sweeps ----

  // A library file that is gone: registered as deleted, Open WebUI cleanup
  // queued.
  void ProcessDiskMissing(std::string_view rel_path) { owui_.ProcessDiskMissing(rel_path); }
  // Ledger records that Open WebUI still needs, queued once at start.
  int EnqueueOWUIPending(const util::StopSignal* stop = nullptr) { return owui_.EnqueueOWUIPending(stop); }
  // After a full baseline commit: committed records that an engine still
  // needs; returns how many records the query found.
  int EnqueueKBSyncRetries() { return owui_.EnqueueKBSyncRetries(); }
  // The pending compensation: Open WebUI records still pending, failed or
  // updating that were last written at least age ago and wait in no stage
  // (lost by the watcher or the debounce) are queued again as the backlog
  // sweep queues them; returns how many.
  int FlushOWUIPending(std::chrono::seconds age) { return owui_.FlushOWUIPending(age); }
  // owui_pending_flush_sec (default 600; <= 0 counts as 600), read once.
  std::chrono::seconds OWUIPendingFlushPeriod() const { return owui_.OWUIPendingFlushPeriod(); }
  // "synced" is a claim Open WebUI must back: a synced record whose file is
  // not attached to the knowledge base, or is filed under another name, goes
  // back to pending and is queued (one alert per cause and round). Returns
  // how many records went back; 0 when the knowledge base cannot be listed.
  int VerifyOWUISynced() { return owui_.VerifyOWUISynced(); }
  int RemoveUnattachedUploads(std::chrono::seconds busy_for) { return owui_.RemoveUnattachedUploads(busy_for); }
  int RemoveSupersededCopies() { return owui_.RemoveSupersededCopies(); }
  // RemoveUnattachedUploads and RemoveSupersededCopies once at start, then
  // every period with VerifyOWUISynced and FlushOWUIPending (the period as
  // the age), until stop is raised; blocks the calling thread.
  void RunOWUIPendingFlusher(const util::StopSignal& stop) { owui_.RunOWUIPendingFlusher(stop); }

  // ---- Open WebUI bulk operations (the leg's owui_ops.cpp) ----
  util::Result<OWUIOpsResult> RunOWUIFullReconcile(std::string_view root) { return owui_.RunOWUIFullReconcile(root); }
  util::Result<OWUIOpsResult> RunOWUIDiffSync() { return owui_.RunOWUIDiffSync(); }
  util::Result<OWUIClearResult> RunOWUIClearAll(std::string_view root) { return owui_.RunOWUIClearAll(root); }

  // The deletion guard before a run that empties Open WebUI and uploads
  // library_files again (full reconcile, sync directory, monthly rebuild):
  // our Open WebUI files whose name is no library file's would be purged for
  // good. When they are a burst (Store::GuardOrphanPurge) answers its error
  // and the run must purge nothing. Ok without a store or client and with
  // the guard off; while it is on, a failed listing is an error too.
  util::Status GuardOWUIOrphans(const std::map<std::string, std::string>& library_files,
                                std::string_view operation) {
    return owui_.GuardOWUIOrphans(library_files, operation);
  }

  // ---- Forwarding to the Open WebUI client ----
  util::Result<std::vector<owui::DocInfo>> ListOWUIDocs() { return owui_.ListOWUIDocs(); }
  util::Status ResetOWUIKnowledge() { return owui_.ResetOWUIKnowledge(); }
  util::Result<std::string> TestOWUIUpload(std::string_view content, std::string_view filename) {
    return owui_.TestOWUIUpload(content, filename);
  }

  // ---- Whole-library operations (library_scan.cpp, prune_kb.cpp) ----
  // They run on the calling thread and report progress on the board.

  // Walks root and brings the ledger's content fields up to date for every
  // Markdown sync path; records whose file is gone are handed on. When the
  // walk itself fails the error is returned and *partial, when given,
  // receives the figures so far.
  util::Result<LibraryScanResult> RunLibraryScan(std::string_view root, LibraryScanResult* partial = nullptr);
  // Removes the documents matched by ignore_list from git, both engines and
  // the ledger. A failing ledger listing ends it: the error is returned and
  // *partial receives the figures so far.
  util::Result<SuffixCleanupResult> PruneIgnoredFromKB(std::string_view ignore_list,
                                                       SuffixCleanupResult* partial = nullptr);
  // Removes every document that is not a Markdown sync path from both
  // engines and the ledger (git is the caller's part).
  util::Result<SuffixCleanupResult> PruneNonMDFromKB(SuffixCleanupResult* partial = nullptr);

  // The library root used for source files ("" when none is known).
  std::string DocsRoot() const { return owui_.DocsRoot(); }

 private:
  struct DebounceEntry {
    Task task;
    std::chrono::system_clock::time_point created_at;
  };
  struct UrgentEntry {
    Task task;
    std::chrono::nanoseconds delay{0};
  };

  // LegStages
  void CancelDebounced(std::string_view rel_path, std::string_view old_path) override {
    CancelOWUIDebounced(rel_path, old_path);
  }
  bool WaitingInAStage(std::string_view rel_path) const override;

  // worker.cpp
  void fireDebounced(const std::string& key);
  void fireUrgentOWUI(const std::string& key);
  void push(const Task& task);

  // dispatcher.cpp
  // The leg of a task: LightRAG-only tasks go to the LightRAG leg (null
  // when none is plugged in), the others to Open WebUI.
  EngineLeg* legFor(const Task& task);
  // Whose skip and action rules a task meets: its leg, or Open WebUI's
  // while no LightRAG leg is plugged in.
  EngineLeg& rulesFor(const Task& task);
  // slot_held: the caller already holds the leg's slot (a pool thread).
  void dispatch(const Task& task, bool slot_held);
  void runLeg(EngineLeg& leg, const Task& task, const std::string& action);
  SlotPool* lrSlots();

  // prune_kb.cpp
  // Removes the record's documents from both engines (as configured), adds
  // the removals that happened to counts and the failures to its errors;
  // true when no removal failed.
  bool removeFromEngines(const store::LedgerEntry& rec, SuffixCleanupResult& counts);
  // PruneIgnoredFromKB ahead of a bulk run; its outcome is only logged.
  void pruneIgnoredBeforeBulkRun(std::string_view ignore_list);

  store::Store* store_;
  const filefilter::LibraryRoot* library_ = nullptr;
  GitScheduler* git_ = nullptr;
  EngineLeg* lr_leg_ = nullptr;
  LRRemoval* lr_removal_ = nullptr;
  ProgressBoard* progress_ = nullptr;

  util::BoundedQueue<Task> queue_{kTaskQueueCapacity};

  // Lock order: mu_ -> urgent_mu_ (only the destructor holds both); either
  // may be held while calling into the timer queue, whose callbacks take
  // them afresh. lr_mu_ -> the LightRAG pool's lock (lrSlots creates the
  // pool). watcher_mu_ is a leaf, never held while another of these is
  // taken or while a task is enqueued. The Open WebUI leg's root lock is its
  // own leaf.
  mutable std::mutex mu_;  // debounce_
  std::map<std::string, DebounceEntry, std::less<>> debounce_;
  mutable std::mutex urgent_mu_;  // urgent_
  std::map<std::string, UrgentEntry, std::less<>> urgent_;

  std::shared_mutex watcher_mu_;  // the pause and what it kept
  bool watcher_pause_ = false;
  std::map<std::string, Task> paused_;
  std::map<std::string, UrgentEntry> paused_urgent_;

  OWUISync owui_;
  SlotPool owui_slots_;
  std::unique_ptr<SlotPool> lr_slots_;
  std::mutex lr_mu_;

  // Declared last: an own queue's thread stops first, before the maps it
  // fires into go.
  std::unique_ptr<util::TimerQueue> own_timers_;
  util::TimerQueue& timers_;
};

}  // namespace lorvane::worker
