// GitMan: versions the document library in a git repository whose working
// tree is the library folder, and mirrors it to the remote "origin".
//
// It turns commit tasks into commits (one commit per file, touching only that
// file's path), attributes them to the person behind the Syncthing device,
// writes the outcome into the file ledger, pushes after each commit and on a
// timer, and runs the bulk operations (pending-diff, baseline and prune
// commits). Safe to use from several threads: every index change and commit
// holds one repository lock; pushes run one at a time on their own handle.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "gitman/commit_task.h"
#include "gitman/git_handle.h"
#include "recordbase/record.h"
#include "util/error.h"
#include "util/stop_signal.h"
#include "util/timefmt.h"
#include "util/timer_queue.h"

namespace lorvane::store {
class Store;
}
namespace lorvane::stats {
class Collector;
}
namespace lorvane::util {
class CronScheduler;
}
namespace lorvane::filefilter {
class LibraryRoot;
}

namespace lorvane::gitman {

// Name and e-mail used when nothing better is known.
inline constexpr std::string_view kFallbackAuthorName = "norrik-lorvane";
inline constexpr std::string_view kFallbackAuthorEmail = "norrik-lorvane@localhost";

// A lock file older than this is taken as left behind by a crashed process.
inline constexpr std::chrono::seconds kStaleLockAge{120};

// How one push attempt ended.
enum class PushOutcome { kSkipped, kUpToDate, kPushed, kFailed };

// Totals since start: commits made (empty ones not counted) and commits
// that failed, pushes that moved a branch and pushes that failed.
struct GitCounters {
  int64_t commits = 0;
  int64_t commit_failures = 0;
  int64_t pushes = 0;
  int64_t push_failures = 0;
};

// Push period for git_push_interval_min: minutes below 1 give 10 minutes.
std::chrono::minutes PushPeriod(int minutes);

// Period of the pending flusher for git_pending_flush_sec: nullopt (off) for
// 0 or less, else at least 60 s.
std::optional<std::chrono::seconds> PendingFlushPeriod(int seconds);

// Both trimmed; an empty name becomes kFallbackAuthorName, an empty e-mail
// kFallbackAuthorEmail.
Identity NormalizeAuthor(std::string_view name, std::string_view email);

// A remote URL with any "user:password@" part removed, and the credentials
// that part held (percent-decoded).
struct RemoteURL {
  std::string url;
  std::string user;
  std::string password;
};
RemoteURL SplitRemoteURL(std::string_view url);

// A file written back by RestoreFromHead: its content hash and size.
struct RestoredFile {
  std::string sha256;
  int64_t size = 0;
};

class GitMan {
 public:
  // queue, store and collector must outlive the manager; store and collector
  // may be null (no ledger, no counters). The scheduling windows wait in
  // timers, shared with other components; it must outlive the manager and
  // be stopped before the manager is destroyed. Without it the manager runs
  // a timer queue of its own.
  GitMan(CommitQueue& queue, store::Store* store, stats::Collector* collector,
         util::TimerQueue* timers = nullptr);
  ~GitMan();
  GitMan(const GitMan&) = delete;
  GitMan& operator=(const GitMan&) = delete;

  // ---- Repository (gitman.cpp) ----

  // The library root of the process; set once before InitOrOpen, it must
  // outlive the manager. Without it the root is the raw_docs_path setting
  // and the library counts as always available.
  void SetLibrary(const filefilter::LibraryRoot* library) { library_ = library; }

  // Opens the repository in the library root (no search in parent folders)
  // or creates it there, points "origin" at gitea_remote_url and fills an
  // empty repository from the remote once. Nothing is opened or created
  // while the library is unavailable; the next operation after it is back
  // opens it. Errors: "raw_docs_path 未配置", "文档库不可用: ...",
  // "git init: ...", "git open: ...", or the remote's error (the repository
  // then stays open).
  util::Status InitOrOpen();
  // True when the library is available and the repository is open and can
  // take a commit now: its folder is the one opened (not deleted or replaced
  // since) and no other writer holds its index lock. A false answer is
  // logged with the reason once.
  bool RepoReady() const;
  // The library root the repository was opened at ("" before InitOrOpen).
  std::string RepoPath() const;

  // ---- Identity (identity.cpp) ----

  // The fallback identity: the registered device whose user_email is
  // master_email (when active and complete), else the e-mail itself with
  // its part before "@" as the name.
  static Identity ResolveMasterAuthor(store::Store* store, std::string_view master_email);
  void ConfigureCommitIdentity(store::Store* store, std::string_view master_email);
  Identity CommitIdentity() const;
  // The person behind a Syncthing device. device_id may be the full ID or a
  // short ID (its first characters); case and "-" do not matter, and a
  // short ID counts only when exactly one registered device starts with it.
  // Unknown, inactive or incomplete devices give CommitIdentity().
  Identity ResolveAuthor(std::string_view device_id);

  void SetOnCommitHook(CommitHook hook);

  // ---- Commit queue and worker (gitman.cpp) ----

  // Queues task, waiting while kCommitQueueCapacity tasks are queued.
  void EnqueueCommit(CommitTask task);
  // Commits queued tasks until stop is raised; a failure marks the ledger
  // "failed". Blocks the calling thread.
  void StartCommitWorker(const util::StopSignal& stop);
  // Commits every task still queued, without waiting for more; failures are
  // only logged.
  void Flush();

  // ---- Scheduling windows (scheduler.cpp) ----

  // Holds task back for git_debounce_sec (3600 s when unset or not
  // positive); a later task for the same path replaces it and restarts the
  // window. When the window ends the task goes to the commit queue.
  void ScheduleCommit(CommitTask task);
  // Holds task back for delay (60 s when not positive), keyed by
  // "old->new" for a rename and by the path otherwise.
  void ScheduleUrgentCommit(CommitTask task, std::chrono::nanoseconds delay);
  // Commit every waiting debounced (urgent) task now, on the calling thread,
  // bypassing the queue; failures are logged.
  void FlushDebounced();
  void FlushUrgent();
  // Drops the debounced task of rel_path; urgent entries stay.
  void CancelScheduledCommit(std::string_view rel_path);
  // Drops the urgent task keyed by rel_path (a deletion that turned out to
  // be the first half of a move); debounced entries stay.
  void CancelUrgentCommit(std::string_view rel_path);
  // The debounced tasks, id "git:" + path.
  std::vector<QueueItem> QueueSnapshot() const;
  // Drops the debounced task with that id; false when it is not waiting.
  bool CancelQueued(std::string_view id);

  // The commit and push totals; safe from any thread.
  GitCounters Counters() const;
  // Debounced plus urgent commit tasks waiting for their window.
  size_t ScheduledCommits() const;

  // ---- Remote and push (remote.cpp, push.cpp) ----

  // Pushes every local branch to origin once, now, after any push already
  // running. Errors are logged, never returned.
  PushOutcome PushNow();
  // Starts a push in the background. Requests that arrive while a push runs
  // are merged into one follow-up push. They are served by RunPushService;
  // a manager that has no push service serves them on a thread of its own.
  void RequestPush();
  // Serves the push requests on the calling thread until StopPushService;
  // the composition root runs it as a service. Requests still waiting at
  // the stop are not pushed (the push timer of the next start sends them).
  void RunPushService();
  void StopPushService();
  // Pushes every PushPeriod(minutes) until stop is raised; the first push
  // comes one period after the start. Blocks the calling thread.
  void StartPushTimer(int minutes, const util::StopSignal& stop);
  void RunPushTimer(std::chrono::milliseconds period, const util::StopSignal& stop);

  // ---- Ledger hand-off, staging and bulk commits (staging.cpp, manual.cpp,
  // prune.cpp) ----

  // Before a change of path by new_device is registered: when the previous
  // record is still pending from another device, commits that device's
  // staged version of path under its person.
  void HandleFileHandoffBeforeLedger(std::string_view rel_path, std::string_view new_device_id,
                                     std::string_view action,
                                     const recordbase::Record* previous);
  // Adds a Markdown file to the index after its change was registered;
  // nothing for deletions.
  void StageFileAfterLedger(std::string_view rel_path, std::string_view action);

  // Commits every ledger record whose git state is pending, pending_delete
  // or failed, one commit per file in rel_path order.
  util::Result<ManualCommitResult> CommitPendingDiffs();
  // Writes the content HEAD holds for rel_path back into the library
  // (missing folders created, no link followed, never over an existing
  // file). Errors: the library's while it is unavailable; kInvalid for a
  // malformed path; kNotFound when HEAD holds no file there; kConflict when
  // a file is there already.
  util::Result<RestoredFile> RestoreFromHead(const std::string& rel_path);
  // Commits the whole library (Markdown files not excluded by the filter and
  // ignore list) in one commit and records it in the ledger.
  util::Result<ManualCommitResult> CommitFullBaseline(std::string_view filter_regex,
                                                      std::string_view ignore_list);
  // Stops tracking every non-Markdown file of the library (files stay on
  // disk) in one commit.
  util::Result<PruneNonMDResult> PruneNonMDFromRepo();
  // Stops tracking every indexed path the ignore list matches; returns how
  // many were removed.
  util::Result<int> PruneIgnoredFromRepo(std::string_view ignore_list);

  // Runs the pending-diff commit every git_pending_flush_sec (off when 0 or
  // less, else at least 60 s) until stop. Blocks the calling thread.
  void StartPendingGitFlusher(store::Store* store, const util::StopSignal& stop);
  // Registers the pending-diff commit on cron, the process's scheduler, at
  // the activations of git_commit_cron ("0 0 * * *" when empty or invalid,
  // with an error line). Returns the job's id; fails only when the fallback
  // is refused too. The manager must outlive the registration: stop the
  // scheduler and wait for its running jobs before destroying it.
  util::Result<int> RegisterScheduledGitCommit(store::Store* store, util::CronScheduler& cron);

 private:
  struct RuntimeConfig {
    std::string remote_url;  // without credentials
    std::string user;
    std::string password;
    bool url_had_credentials = false;
  };
  struct DebounceEntry {
    CommitTask task;
    util::TimePoint created_at;
    uint64_t generation = 0;
  };
  struct UrgentEntry {
    CommitTask task;
    uint64_t generation = 0;
  };
  // A path whose entry a one-path commit changes.
  struct PathChange {
    std::string path;
    bool remove = false;
    // For an update: take the entry from the index; with no index entry
    // the path is left as it is in HEAD.
  };
  struct CommitOutcome {
    std::string hash;
    bool empty = false;  // nothing changed; hash is HEAD's
  };

  store::Store* store() const { return store_.load(); }
  RuntimeConfig loadRuntimeConfig() const;
  std::string readIgnoreList() const;

  // gitman.cpp
  util::Status doCommit(CommitTask task);
  void applyCommitIdentity(CommitTask& task) const;
  void finishCommit(const CommitTask& task, const std::string& hash, const std::string& content_hash);
  void callHook(const CommitTask& task);

  // repo_ops.cpp; all *Locked functions require mu_.
  util::Result<git_index*> openIndexLocked();
  util::Status writeIndexLocked(git_index* index);
  util::Status addPathLocked(git_index* index, const std::string& rel_path);
  util::Result<std::string> stageContentLocked(git_index* index, const std::string& rel_path);
  std::string committedContentHashLocked(const std::string& commit_hex, const std::string& rel_path);
  bool headHoldsPathLocked(const std::string& rel_path);
  util::Result<CommitOutcome> commitPathsLocked(git_index* index,
                                                const std::vector<PathChange>& changes,
                                                const std::string& message, const Identity& who);
  util::Result<CommitOutcome> commitTreeLocked(const git_oid& tree_id, const std::string& message,
                                               const Identity& who);
  bool removeStaleLockLocked(const std::string& lock_path);
  void removeLeftoverLocksLocked();
  util::Status openRepositoryLocked(const std::string& path);
  util::Status ensureRepoLocked();
  std::string repositoryChange() const;
  std::string cannotCommitReason() const;
  util::Status checkWorktreeLocked() const;
  util::Status checkLibraryPath(std::string_view rel_path) const;

  // remote.cpp
  util::Status ensureRemote();
  util::Status ensureRemoteLocked(const RuntimeConfig& cfg);
  void ensureUpstreamBranchLocked();
  util::Status pullFirstLocked(const RuntimeConfig& cfg);

  // push.cpp
  PushOutcome pushToRemote();
  void pushLoop();

  // scheduler.cpp
  std::chrono::seconds debounceDuration() const;
  void fireDebounced(const std::string& rel_path, uint64_t generation);
  void fireUrgent(const std::string& key, uint64_t generation);
  // Takes the timers of every waiting window out of the timer queue.
  void cancelWindowTimers();

  // staging.cpp
  util::Status commitStagedIndex(CommitTask task);
  void stageFile(const std::string& rel_path);

  // manual.cpp
  void flushPendingGit(std::string_view trigger);

  // Fails with the library's error while it is unavailable; opens the
  // repository when the library came back after a start without it.
  util::Status requireLibrary();
  // A deletion is carried out only while it is not held and its file is
  // really gone from the available library; a file back on disk is
  // registered as a change (then true with *changed set).
  bool deletionMayProceed(const std::string& rel_path, bool* changed);

  // Lock order (a lock may be taken while holding those before it on its
  // line, never the other way round):
  //   open_mu_ -> mu_ -> path_mu_
  //   push_run_mu_ -> mu_ (ensureRemote) -> path_mu_
  //   ready_log_mu_, identity_mu_, hook_mu_, push_mu_: leaves, held only
  //     around their own fields (the hook is copied out and called unlocked;
  //     RepoReady reads the reason before taking ready_log_mu_).
  //   debounce_mu_, urgent_mu_: never nested in each other or in mu_; each
  //     may be held while calling into the timer queue, whose callbacks run
  //     without its lock and take them afresh.
  // push_mu_ is never held across a push, and push_run_mu_ never while
  // waiting for push_mu_. The record store's and the library root's locks
  // are taken under mu_ and are below all of these.
  CommitQueue& queue_;
  std::atomic<store::Store*> store_;
  const filefilter::LibraryRoot* library_ = nullptr;
  std::mutex open_mu_;  // one InitOrOpen at a time
  stats::Collector* const collector_;

  // The repository lock.
  mutable std::mutex mu_;
  detail::RepoPtr repo_;
  // repo_ready_: a repository is open and was found in place at the last
  // look; opened_: InitOrOpen opened one once (later operations reopen it
  // when its folder was replaced).
  std::atomic<bool> repo_ready_{false};
  std::atomic<int64_t> commits_{0};
  std::atomic<int64_t> commit_failures_{0};
  std::atomic<int64_t> pushes_{0};
  std::atomic<int64_t> push_failures_{0};
  std::atomic<bool> opened_{false};
  std::string git_dir_;
  // Where the open repository lives, and the identity (device, inode) of
  // its folder and .git folder when it was opened.
  struct FolderIdentity {
    dev_t dev = 0;
    ino_t ino = 0;
    int64_t born_sec = 0;  // birth time, 0 where the file system keeps none
    uint32_t born_nsec = 0;
    bool operator==(const FolderIdentity&) const = default;
  };
  static bool readFolderIdentity(const std::string& path, FolderIdentity* out);
  mutable std::mutex path_mu_;
  std::string repo_path_;
  std::string git_dir_copy_;
  FolderIdentity work_id_;
  FolderIdentity git_id_;
  mutable std::mutex ready_log_mu_;
  mutable std::string ready_log_reason_;

  mutable std::mutex identity_mu_;
  std::string commit_author_;
  std::string commit_email_;

  std::mutex hook_mu_;
  CommitHook hook_;

  mutable std::mutex debounce_mu_;
  std::map<std::string, DebounceEntry> debounce_map_;
  mutable std::mutex urgent_mu_;
  std::map<std::string, UrgentEntry> urgent_map_;
  std::atomic<uint64_t> next_generation_{1};

  // Held for the whole of one push, so pushes never overlap.
  std::mutex push_run_mu_;
  std::mutex push_mu_;
  std::condition_variable push_cv_;
  bool push_requested_ = false;
  bool push_stopping_ = false;
  bool push_service_ = false;  // RunPushService serves the requests
  std::thread push_thread_;    // serves them when no push service runs
  std::atomic<bool> url_credentials_warned_{false};

  // Last: its thread runs callbacks into this object, so it stops first.
  std::unique_ptr<util::TimerQueue> own_timers_;
  util::TimerQueue& timers_;
};

}  // namespace lorvane::gitman
