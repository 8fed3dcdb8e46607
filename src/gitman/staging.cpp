// Staging after a ledger registration, and the hand-off commit that keeps
// one person's staged version before another person's change is registered.
#include "filefilter/filefilter.h"
#include "gitman/gitman.h"
#include "logger/logger.h"
#include "stats/collector.h"
#include "store/ledger.h"
#include "store/store.h"
#include "util/strings.h"

namespace lorvane::gitman {

// Runs before another device's change is registered. If device A's version of a file is staged but
// still pending and device B now changes it, A's version is committed under A's name first.
// Nothing happens for deletions, paths outside the sync filter, files without an earlier record,
// or an unopened repository.
void GitMan::HandleFileHandoffBeforeLedger(std::string_view rel_path, std::string_view new_device_id,
                                           std::string_view action,
                                           const recordbase::Record* previous) {
  if (!opened_ || previous == nullptr || action == store::kActionDeleted || rel_path.empty() ||
      !filefilter::IsMDSyncPath(rel_path)) {
    return;
  }
  const store::LedgerEntry prev = store::LedgerEntry::FromRecord(*previous);
  // Any other status means there is no staged version waiting to be kept.
  if (prev.git_status != store::GitStatus::kPending) return;
  const std::string prev_device = util::TrimSpaceCopy(prev.syncthing_device_id);
  const std::string new_device = util::TrimSpaceCopy(new_device_id);
  // Without both device ids a change of hands can't be told, and the same device simply goes on
  // with its own version.
  if (prev_device.empty() || new_device.empty() || prev_device == new_device) return;

  Identity who = ResolveAuthor(prev_device);
  logger::Info("[gitman] 多用户交接：先提交 {} 的暂存版本 ({} → {})", rel_path, prev_device, new_device);
  CommitTask task{std::string(rel_path), "", std::string(action), who.name, who.email};
  // A failure is logged and noted in the ledger but not returned, so the caller goes on to
  // register the new change.
  if (auto ok = commitStagedIndex(task); !ok) {
    logger::Error("[gitman] 多用户交接提交失败 {}: {}", rel_path, ok.error());
    if (store::Store* st = store(); st != nullptr) (void)st->Ledger().MarkGitFailed(rel_path, ok.error().text());
  }
}

// Commits the staged index entry of the task's path, and nothing else.
util::Status GitMan::commitStagedIndex(CommitTask task) {
  store::Store* st = store();
  if (!opened_ || st == nullptr) return util::Fail("git 或账本未就绪");
  // A task without an author gets the configured commit identity.
  if (util::TrimSpace(task.Author).empty()) applyCommitIdentity(task);
  if (auto ok = checkLibraryPath(task.RelPath); !ok) return ok;
  // Skips a version the ledger doesn't list as needing a commit. If the lookup itself fails, the
  // commit is still attempted.
  if (auto rec = st->Ledger().GetSyncMapByPath(task.RelPath); rec && !store::NeedsGitSync(*rec)) {
    logger::Debug("[gitman] 交接提交跳过（Git 哈希未变）: {}", task.RelPath);
    return {};
  }
  CommitOutcome outcome;
  // Filled inside the lock below and used for the ledger after it.
  std::string content_hash;  // of the staged version the commit holds
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto index = openIndexLocked();
    if (!index) return util::Fail(index.error());
    // A file that HEAD doesn't hold yet is new to the history, so "modified" becomes "added" in
    // the commit message, the ledger and the hook alike.
    if (task.Action == store::kActionModified && !headHoldsPathLocked(task.RelPath)) {
      task.Action = std::string(store::kActionAdded);
    }
    auto made = commitPathsLocked(*index, {PathChange{task.RelPath, false}},
                                  fmt::format("[norrik] handoff {}: {}", task.Action, task.RelPath),
                                  Identity{task.Author, task.Email});
    if (!made) return util::Fail(made.error());
    outcome = *made;
    // Read while mu_ is still held and from the new commit itself: the file on disk may already
    // hold the next person's content.
    content_hash = committedContentHashLocked(outcome.hash, task.RelPath);
  }
  // The commit already exists at this point, so a ledger error is only a warning and the push and
  // the hook still follow.
  if (auto ok = st->Ledger().MarkGitCommitted(task.RelPath, outcome.hash, task.Author, task.Action, util::Now(),
                                     content_hash);
      !ok) {
    logger::Warn("[gitman] 交接回写账本失败 {}: {}", task.RelPath, ok.error());
  }
  if (collector_ != nullptr) collector_->IncGitCommits();
  RequestPush();
  callHook(task);
  logger::Info("[gitman] 交接提交成功: {} ({})", task.RelPath, detail::ShortHash(outcome.hash));
  return {};
}

// Stages the registered content so that a later hand-off has a version to commit. Deletions are
// left out because there is no content to stage.
void GitMan::StageFileAfterLedger(std::string_view rel_path, std::string_view action) {
  if (!opened_ || rel_path.empty() || action == store::kActionDeleted ||
      !filefilter::IsMDSyncPath(rel_path)) {
    return;
  }
  stageFile(std::string(rel_path));
}

// Failures are logged and not returned; the ledger registration before it stands either way.
void GitMan::stageFile(const std::string& rel_path) {
  // Called on the spot, so that the early returns all end in the one log line below.
  auto staged = [&]() -> util::Status {
    if (auto ok = checkLibraryPath(rel_path); !ok) return ok;
    // Held from opening the index until it is written, so another index change of this manager
    // can't fall between the two and get lost.
    std::lock_guard<std::mutex> lock(mu_);
    auto index = openIndexLocked();
    if (!index) return util::Fail(index.error());
    if (auto ok = stageContentLocked(*index, rel_path); !ok) return util::Fail(ok.error());
    return writeIndexLocked(*index);
  }();
  if (!staged) logger::Warn("[gitman] 暂存文件到索引失败 {}: {}", rel_path, staged.error());
}

}  // namespace lorvane::gitman
