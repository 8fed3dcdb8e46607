// The repository, the commit queue with its worker, and the single-file
// commit step that every per-file commit shares.
#include "gitman/gitman.h"

#include <sys/stat.h>

#include <cerrno>
#include <exception>

#include "filefilter/admission.h"
#include "filefilter/admission_ledger.h"
#include "filefilter/library_root.h"
#include "logger/logger.h"
#include "stats/collector.h"
#include "store/ledger.h"
#include "store/store.h"
#include "util/strings.h"

namespace lorvane::gitman {

using detail::LastGitError;

// Anything below 1 falls back to ten minutes: 0 and -5 give 10, while 1 stays 1.
std::chrono::minutes PushPeriod(int minutes) {
  return std::chrono::minutes(minutes < 1 ? 10 : minutes);
}

// Zero or less gives no period at all. Small positive values are raised to a minute: 5 gives 60
// seconds, 90 stays 90.
std::optional<std::chrono::seconds> PendingFlushPeriod(int seconds) {
  if (seconds <= 0) return std::nullopt;
  return std::chrono::seconds(seconds < 60 ? 60 : seconds);
}

// Without a queue from the caller the object makes and owns one. timers_ is bound to *own_timers_,
// so own_timers_ must be declared before timers_ in the class, as members are initialised in that
// order.
GitMan::GitMan(CommitQueue& queue, store::Store* store, stats::Collector* collector,
               util::TimerQueue* timers)
    : queue_(queue),
      store_(store),
      collector_(collector),
      own_timers_(timers == nullptr ? std::make_unique<util::TimerQueue>() : nullptr),
      timers_(timers == nullptr ? *own_timers_ : *timers) {
  detail::EnsureLibgit2();
}

GitMan::~GitMan() {
  // Timers are dealt with before the push thread. An owned queue is stopped as a whole; one from
  // the caller is left running, and only the window timers are cancelled.
  if (own_timers_) {
    own_timers_->Stop();
  } else {
    cancelWindowTimers();
  }
  {
    // The flag is set under the mutex so that the push thread cannot test it, miss the change and
    // then sleep through the notification.
    std::lock_guard<std::mutex> lock(push_mu_);
    push_stopping_ = true;
  }
  push_cv_.notify_all();
  if (push_thread_.joinable()) push_thread_.join();
}

// Returns a copy under path_mu_, a lock separate from mu_, because doCommit calls this while it
// holds mu_.
std::string GitMan::RepoPath() const {
  std::lock_guard<std::mutex> lock(path_mu_);
  return repo_path_;
}

GitMan::RuntimeConfig GitMan::loadRuntimeConfig() const {
  RuntimeConfig cfg;
  store::Store* st = store();
  // Without a store the defaults are returned. The settings are read again on each call, so a
  // changed remote or password is picked up by the next one.
  if (st == nullptr) return cfg;
  auto read = [&](std::string_view key) {
    auto v = st->Settings().GetSetting(key);
    return v ? util::TrimSpaceCopy(*v) : std::string();
  };
  RemoteURL remote = SplitRemoteURL(read("gitea_remote_url"));
  cfg.remote_url = remote.url;
  cfg.user = read("gitea_username");
  cfg.password = read("gitea_password");
  // Noted before the choice below, so it tells what the URL held even when the credentials from
  // the settings win.
  cfg.url_had_credentials = !remote.user.empty() || !remote.password.empty();
  if (cfg.user.empty() && cfg.password.empty()) {
    cfg.user = remote.user;
    cfg.password = remote.password;
  }
  return cfg;
}

std::string GitMan::readIgnoreList() const {
  store::Store* st = store();
  if (st == nullptr) return "";
  return st->Settings().CurrentSettings()->file_ignore_list;
}

// Takes the path from the library object when there is one, else from the settings, then opens the
// repository and brings its remote and upstream branch in line with the settings. The first step
// that fails ends the call with its error.
util::Status GitMan::InitOrOpen() {
  std::string path;
  if (library_ != nullptr) {
    path = library_->Path();
  } else if (store::Store* st = store(); st != nullptr) {
    path = util::TrimSpaceCopy(st->Settings().CurrentSettings()->raw_docs_path);
  }
  if (path.empty()) return util::Fail("raw_docs_path 未配置");
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  // Tested before the repository is touched, so an unavailable library is reported with its own
  // error.
  if (library_ != nullptr && !library_->Available()) return util::Fail(library_->UnavailableError());

  // Lock order is open_mu_, then mu_. open_mu_ marks an opening in progress, which requireLibrary
  // probes without waiting.
  std::lock_guard<std::mutex> open_lock(open_mu_);
  std::unique_lock<std::mutex> lock(mu_);
  if (auto ok = openRepositoryLocked(path); !ok) return ok;
  // At start the service is the only writer of its repository: a lock file
  // now can only be left by a process that was killed.
  removeLeftoverLocksLocked();
  RuntimeConfig cfg = loadRuntimeConfig();
  if (auto ok = ensureRemoteLocked(cfg); !ok) return ok;
  ensureUpstreamBranchLocked();
  return {};
}

// A commit that has already copied the previous hook may still call it after this returns.
void GitMan::SetOnCommitHook(CommitHook hook) {
  std::lock_guard<std::mutex> lock(hook_mu_);
  hook_ = std::move(hook);
}

void GitMan::EnqueueCommit(CommitTask task) {
  // Copied for the log line, because the task is moved into the queue before the line is written.
  std::string action = task.Action;
  std::string path = task.RelPath;
  queue_.Push(std::move(task));
  logger::Debug("[gitman] 任务入队: {} {}", action, path);
}

void GitMan::StartCommitWorker(const util::StopSignal& stop) {
  logger::Info("[gitman] 提交 Worker 启动");
  while (true) {
    std::optional<CommitTask> task = queue_.Pop(stop);
    // An empty result alone does not end the worker; it stops only once the signal is raised.
    if (!task) {
      if (stop.Raised()) break;
      continue;
    }
    // A failed task is not queued again. The failure goes to the log and the ledger, and the loop
    // moves on to the next task.
    if (auto ok = doCommit(*task); !ok) {
      logger::Error("[gitman] 提交失败 {}: {}", task->RelPath, ok.error());
      if (store::Store* st = store(); st != nullptr) {
        (void)st->Ledger().MarkGitFailed(task->RelPath, ok.error().text());
      }
    }
  }
  logger::Info("[gitman] 提交 Worker 停止");
}

// Commits the waiting tasks on the caller's thread and returns as soon as the queue is found
// empty. A failure is logged and does not hold up the tasks behind it.
void GitMan::Flush() {
  while (std::optional<CommitTask> task = queue_.TryPop()) {
    if (auto ok = doCommit(*task); !ok) {
      logger::Error("[gitman] 冲刷提交失败 {}: {}", task->RelPath, ok.error());
    }
  }
}

// Fails only when the library is unavailable. When the library is there but its repository is not
// open yet, this also tries to open it, which lets commits resume after an outage without a
// restart.
util::Status GitMan::requireLibrary() {
  if (library_ == nullptr) return {};
  if (!library_->Available()) return util::Fail(library_->UnavailableError());
  if (!opened_) {
    // If another thread is already opening the repository, this one does not wait for it; the
    // caller tests opened_ afterwards.
    std::unique_lock<std::mutex> open_lock(open_mu_, std::try_to_lock);
    if (open_lock.owns_lock() && !opened_) {
      // InitOrOpen locks open_mu_ itself, and a std::mutex cannot be locked twice by one thread,
      // so the probe's lock must be released first.
      open_lock.unlock();
      if (auto ok = InitOrOpen(); !ok) logger::Warn("[gitman] 文档库恢复后打开仓库失败: {}", ok.error());
    }
  }
  return {};
}

// Decides whether a queued deletion may be committed now. True with *changed set means the file is
// back and must be committed as a modification; true without it means the deletion itself goes
// ahead. On false the caller commits nothing.
bool GitMan::deletionMayProceed(const std::string& rel_path, bool* changed) {
  *changed = false;
  if (library_ == nullptr) {
    store::Store* st = store();
    auto rec = st != nullptr ? st->Ledger().GetSyncMapByPath(rel_path) : util::Result<recordbase::Record>(util::Fail("no store"));
    // Without a library object the ledger decides: only a record marked as held blocks the
    // deletion, and a path with no readable record goes through.
    return !(rec && store::IsDeletionHeld(*rec));
  }
  switch (library_->CheckDeletion(rel_path)) {
    case filefilter::DeletionCheck::kProceed:
      return true;
    case filefilter::DeletionCheck::kHeld:
      logger::Info("[gitman] 删除已被删除保护暂缓，不提交: {}", rel_path);
      return false;
    case filefilter::DeletionCheck::kUnavailable:
      return false;
    case filefilter::DeletionCheck::kFileBack:
      // The file is back: its content is the change to commit.
      *changed = library_->RegisterReturnedFile(rel_path);
      // If the returned file could not be registered, neither a deletion nor a change is
      // committed.
      return *changed;
  }
  return false;
}

namespace {

// Logs why the commit step skips rel_path and applies the verdict's ledger
// effect.
void SkipForVerdict(store::Store* st, const std::string& rel_path, filefilter::Admission verdict) {
  switch (verdict) {
    case filefilter::Admission::kAdmitted:
      return;
    case filefilter::Admission::kInternal:
      logger::Debug("[gitman] 过滤文件，跳过 Git 提交: {}", rel_path);
      break;
    case filefilter::Admission::kIgnored:
      logger::Info("[gitman] 命中忽略清单，跳过 Git 提交: {}", rel_path);
      break;
    case filefilter::Admission::kNotMarkdown:
      logger::Info("[gitman] 非 .md 文件，跳过 Git 提交: {}", rel_path);
      break;
    case filefilter::Admission::kEmpty:
      logger::Info("[gitman] 空文件，跳过 Git 提交: {}", rel_path);
      break;
  }
  if (st == nullptr) return;
  if (auto done = filefilter::ApplyAdmissionToLedger(*st, rel_path, verdict); !done) {
    logger::Warn("[gitman] 回写账本失败 {}: {}", rel_path, done.error());
  }
}

// Nothing is at the path; other failures to look are not taken as absence.
bool PathAbsent(const std::string& path) {
  struct stat st {};
  // lstat does not follow links, so a symbolic link whose target is missing still counts as
  // present.
  return ::lstat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

}  // namespace

// Runs in three stages. The checks come first, without mu_: library, identity, held deletions,
// path and admission. Then the index is changed and the commit made under mu_. Ledger, push
// request and hook follow once mu_ is released. A success status also covers tasks that were
// skipped on purpose, so it does not prove that a commit exists.
util::Status GitMan::doCommit(CommitTask task) {
  // Returns success because the worker would write an error to the ledger as a failed commit, and
  // the entry has to stay pending.
  if (library_ != nullptr && !library_->Available()) {
    logger::Warn("[gitman] 文档库不可用，跳过提交（账本保持待提交）: {} {}", task.Action, task.RelPath);
    return {};
  }
  if (auto ok = requireLibrary(); !ok) return ok;
  if (!opened_) return util::Fail("git 仓库未初始化");
  applyCommitIdentity(task);
  if (task.Action == store::kActionDeleted) {
    bool changed = false;
    if (!deletionMayProceed(task.RelPath, &changed)) return {};
    // From here on the task is an ordinary change, so it passes through admission and staging like
    // any other.
    if (changed) task.Action = std::string(store::kActionModified);
  }
  bool deleting = task.Action == store::kActionDeleted;
  // A rename with no old path, or with the same path twice, is staged like a plain change of
  // RelPath.
  const bool renaming =
      task.Action == store::kActionRenamed && !task.OldPath.empty() && task.OldPath != task.RelPath;
  if (auto ok = checkLibraryPath(task.RelPath); !ok) return ok;
  if (renaming) {
    if (auto ok = checkLibraryPath(task.OldPath); !ok) return ok;
  }
  store::Store* st = store();

  // Admission judges content about to be added. Deletions bypass it, so a path that the rules now
  // exclude can still be removed from the repository.
  if (!deleting) {
    const std::string filter = st != nullptr ? st->Settings().CurrentSettings()->file_filter_regex : "";
    const std::string ignore = readIgnoreList();
    const filefilter::PathRules rules{filter, ignore};
    // The path rules need no file access and go first; the content is looked at only for a path
    // they admit.
    filefilter::Admission verdict = filefilter::AdmitPath(task.RelPath, rules);
    if (verdict == filefilter::Admission::kAdmitted) {
      // A file emptied after other content was committed is committed empty.
      auto facts = filefilter::ReadContentFacts(st, task.RelPath, RepoPath() + "/" + task.RelPath);
      // When the facts cannot be read, the verdict on the path stands, and a file that has
      // vanished is dealt with under the lock below.
      if (facts) verdict = filefilter::Admit(task.RelPath, rules, *facts);
    }
    if (verdict != filefilter::Admission::kAdmitted) {
      SkipForVerdict(st, task.RelPath, verdict);
      return {};
    }
    if (st != nullptr) {
      auto rec = st->Ledger().GetSyncMapByPath(task.RelPath);
      // Stops a second commit when several tasks for one path were queued and an earlier one
      // already covered the content. A path without a record is committed.
      if (rec && !store::NeedsGitSync(*rec)) {
        logger::Debug("[gitman] Git 哈希未变，跳过提交: {}", task.RelPath);
        return {};
      }
    }
  }

  CommitOutcome outcome;
  std::string content_hash;  // of what the commit holds for RelPath
  bool new_path_gone = false;  // a rename whose new path vanished too
  {
    // Held from opening the index until the commit is made, so that no other holder of mu_ can
    // change the index in between.
    std::lock_guard<std::mutex> lock(mu_);
    auto index = openIndexLocked();
    if (!index) return util::Fail(index.error());
    // A file that vanished after its change was listed (a pending commit
    // racing its deletion): HEAD's copy goes once its deletion is registered
    // and let go; a path HEAD never held is dropped from the index and the
    // commit. Neither is a failure.
    enum class Gone { kPresent, kDelete, kDrop, kWait };
    // Asked before staging and again if staging fails. kPresent means carry on as planned, kDelete
    // turns the task into a deletion, and kDrop and kWait leave RelPath out of the commit.
    auto vanished = [&]() -> Gone {
      if (deleting || !PathAbsent(RepoPath() + "/" + task.RelPath)) return Gone::kPresent;
      if (!headHoldsPathLocked(task.RelPath)) {
        // An earlier staging may have left an entry for a file that no commit holds; left there,
        // it would remain in the index with no file behind it.
        if (git_index_get_bypath(*index, task.RelPath.c_str(), 0) != nullptr) {
          (void)git_index_remove_bypath(*index, task.RelPath.c_str());
          if (auto ok = writeIndexLocked(*index); !ok) {
            logger::Warn("[gitman] 移除已消失文件的暂存失败 {}: {}", task.RelPath, ok.error());
          }
        }
        logger::Info("[gitman] 文件已不存在且从未提交，不纳入提交: {}", task.RelPath);
        return Gone::kDrop;
      }
      if (renaming) return Gone::kDrop;  // the new path's own deletion removes it
      // Only a registered deletion that the guard lets go is committed; an
      // unregistered one waits for its registration (watcher or scan).
      auto rec = st != nullptr ? st->Ledger().GetLedgerEntry(task.RelPath)
                               : util::Result<store::LedgerEntry>(util::Fail("no store"));
      const bool registered = rec && rec->git_status == store::GitStatus::kPendingDelete;
      if (!registered || (library_ != nullptr &&
                          library_->CheckDeletion(task.RelPath) != filefilter::DeletionCheck::kProceed) ||
          (library_ == nullptr && rec->delete_held)) {
        logger::Info("[gitman] 文件已不存在，删除尚未放行，不提交: {}", task.RelPath);
        return Gone::kWait;
      }
      logger::Info("[gitman] 文件已不存在，按删除提交: {}", task.RelPath);
      return Gone::kDelete;
    };
    // A rename skips this first look, because the removal of its old path has to be committed even
    // when the new path is gone. The look after a failed staging covers that case.
    switch (renaming ? Gone::kPresent : vanished()) {
      case Gone::kPresent:
        break;
      case Gone::kDelete:
        deleting = true;
        task.Action = std::string(store::kActionDeleted);
        break;
      case Gone::kDrop:
      case Gone::kWait:
        return {};
    }
    // Syncthing reports new and changed files alike; a path no commit holds
    // yet is an addition.
    if (task.Action == store::kActionModified && !headHoldsPathLocked(task.RelPath)) {
      // Settled before the commit is made, since the action goes into its message and later into
      // the ledger and the hook.
      task.Action = std::string(store::kActionAdded);
    }
    std::vector<PathChange> changes;
    if (deleting) {
      if (int rc = git_index_remove_bypath(*index, task.RelPath.c_str()); rc < 0) {
        logger::Debug("[gitman] remove {}: {}", task.RelPath, LastGitError(rc));
      }
      // The flag is true for a removal and false for staged content. The removal is listed even if
      // the index had no such entry.
      changes.push_back({task.RelPath, true});
    } else {
      if (renaming) {
        if (int rc = git_index_remove_bypath(*index, task.OldPath.c_str()); rc < 0) {
          logger::Debug("[gitman] remove old {}: {}", task.OldPath, LastGitError(rc));
        }
        changes.push_back({task.OldPath, true});
      }
      auto staged = stageContentLocked(*index, task.RelPath);
      if (staged) {
        content_hash = std::move(*staged);
        changes.push_back({task.RelPath, false});
      } else {
        // The file may have gone between the look above and its read.
        switch (vanished()) {
          // The file is still there, so the staging error is a real one and is passed on.
          case Gone::kPresent:
            return util::Fail(util::Wrapf(staged.error(), "git add {}", task.RelPath));
          // Not reached by a rename, for which vanished answers kDrop once the file is absent.
          case Gone::kDelete:
            deleting = true;
            task.Action = std::string(store::kActionDeleted);
            (void)git_index_remove_bypath(*index, task.RelPath.c_str());
            changes.push_back({task.RelPath, true});
            break;
          case Gone::kDrop:
            // A plain change has nothing left to commit, whereas a rename already has its old path
            // in changes.
            if (!renaming) return {};
            new_path_gone = true;  // the old path's removal is still committed
            break;
          case Gone::kWait:
            return {};
        }
      }
    }
    if (auto ok = writeIndexLocked(*index); !ok) {
      return util::Fail(util::Wrapf(ok.error(), "git add {}", task.RelPath));
    }
    auto made = commitPathsLocked(*index, changes,
                                  fmt::format("[norrik] {}: {}", task.Action, task.RelPath),
                                  Identity{task.Author, task.Email});
    if (!made) return util::Fail(made.error());
    outcome = *made;
  }
  // Returns before finishCommit and the hook, as both would report RelPath as committed although
  // this commit does not hold it.
  if (new_path_gone) {
    // The new path's record settles with its own deletion.
    if (collector_ != nullptr && !outcome.empty) collector_->IncGitCommits();
    RequestPush();
    logger::Info("[gitman] 重命名的新路径已不存在，仅提交旧路径移除: {}", task.OldPath);
    return {};
  }
  // An empty outcome is still settled in the ledger; otherwise the path would stay pending
  // although HEAD already matches it.
  if (outcome.empty) logger::Debug("[gitman] 工作区无新变化，核销账本: {}", task.RelPath);
  finishCommit(task, outcome.hash, content_hash);
  logger::Info("[gitman] 提交成功: {} {} ({})", task.Action, task.RelPath,
               detail::ShortHash(outcome.hash));
  callHook(task);
  return {};
}

// Ledger, counter and push after a per-file commit (also an empty one). The
// ledger is marked only when it still holds the committed content.
void GitMan::finishCommit(const CommitTask& task, const std::string& hash,
                          const std::string& content_hash) {
  if (store::Store* st = store(); st != nullptr) {
    if (auto ok = st->Ledger().MarkGitCommitted(task.RelPath, hash, task.Author, task.Action, util::Now(),
                                       content_hash);
        !ok) {
      // The commit already exists at this point, so a failed ledger write is only logged, and the
      // push is still requested.
      logger::Warn("[gitman] 回写账本失败 {}: {}", task.RelPath, ok.error());
    }
  }
  if (collector_ != nullptr) collector_->IncGitCommits();
  RequestPush();
}

void GitMan::callHook(const CommitTask& task) {
  CommitHook hook;
  {
    // The hook is copied under the lock and called outside it. A hook that itself calls
    // SetOnCommitHook therefore cannot deadlock, and a slow one does not block that method.
    std::lock_guard<std::mutex> lock(hook_mu_);
    hook = hook_;
  }
  if (!hook) return;
  // The commit is already made and recorded, so an exception from the hook must not leave doCommit
  // and make the task look failed.
  try {
    hook(task);
  } catch (const std::exception& e) {
    logger::Error("[gitman] 提交回调异常 {}: {}", task.RelPath, e.what());
  } catch (...) {
    logger::Error("[gitman] 提交回调异常 {}", task.RelPath);
  }
}

}  // namespace lorvane::gitman
