// The Open WebUI leg's checks, at enqueue and at dispatch: skip rules, the
// library root, the source-gone redirect and action resolution.
#include <filesystem>

#include "filefilter/admission.h"
#include "filefilter/admission_ledger.h"
#include "filefilter/filecheck.h"
#include "filefilter/filefilter.h"
#include "filefilter/hashutil.h"
#include "filefilter/library_path.h"
#include "filefilter/library_root.h"
#include "logger/logger.h"
#include "store/ledger.h"
#include "util/strings.h"
#include "worker/admission_skip.h"
#include "worker/owui_sync.h"

namespace lorvane::worker {

// The sources are tried in order: the library object, the store's setting, the path set on this
// object, the client's snapshot. An empty result means that no root is known.
std::string OWUISync::DocsRoot() const {
  if (library_ != nullptr) return library_->Path();
  std::string root;
  if (store_ != nullptr) root = util::TrimSpaceCopy(store_->Settings().CurrentSettings()->raw_docs_path);
  if (root.empty()) {
    // raw_docs_path_ can be set while other threads read it, so it is copied under its lock.
    std::lock_guard<std::mutex> lock(root_mu_);
    root = raw_docs_path_;
  }
  if (root.empty() && owui_ != nullptr) root = owui_->Snapshot()->raw_docs;
  if (root.empty()) return "";
  // Normalises the text only, without touching the disk: "/data/./kb/../docs" becomes
  // "/data/docs". The library's own path above is returned as it is.
  return std::filesystem::path(root).lexically_normal().string();
}

// A value means the path lies in the library, not that the file exists; callers find that out when
// they read it.
std::optional<std::string> OWUISync::sourcePath(std::string_view rel_path) const {
  std::string root = DocsRoot();
  if (root.empty() || util::TrimSpace(rel_path).empty()) return std::nullopt;
  // The one confinement helper: the result never leaves the library.
  auto resolved = filefilter::ResolveLibraryPath(root, util::TrimSpace(rel_path));
  if (!resolved) return std::nullopt;
  return resolved->path;
}

// False also covers an unknown root, a refused path and a directory, so it is not proof that a
// file was deleted.
bool OWUISync::SourceExists(std::string_view rel_path) const {
  std::string root = DocsRoot();
  if (root.empty()) return false;
  auto resolved = filefilter::ResolveLibraryPath(root, util::TrimSpace(rel_path));
  return resolved && resolved->exists && !resolved->is_dir;
}

// True tells the caller to drop the task. The path rules come first, as they need no file access;
// the content is read only for an admitted path. The call may write a skip verdict or queue a
// deletion, so it is more than a query.
bool OWUISync::ShouldSkip(const Task& task) {
  // A deletion is expected to have no file, and letting it pass here also keeps the redirect's own
  // deletion task from being redirected again.
  if (task.action == store::kActionDeleted) return false;
  const SyncPathSettings settings = ReadSyncPathSettings(store_);
  filefilter::Admission verdict = filefilter::AdmitPath(task.rel_path, settings.Rules());
  if (verdict == filefilter::Admission::kAdmitted) {
    auto path = sourcePath(task.rel_path);
    if (!path) return false;
    auto facts = filefilter::ReadContentFacts(store_, task.rel_path, *path);
    if (!facts) {
      if (facts.error().Is(util::ErrorKind::kNotFound)) {
        if (RedirectSourceGone(task.rel_path, task.old_path)) {
          logger::Info("[worker] 源文件已不存在，转删除调度: {}", task.rel_path);
        }
        return true;
      }
      logger::Warn("[worker] 检查空文件失败 {}: {}", task.rel_path, facts.error());
      // An error other than "not found" says nothing about the content, so the task goes on rather
      // than being dropped.
      return false;
    }
    // An emptied file whose content a consumer took goes on: see dispatch.
    verdict = filefilter::Admit(task.rel_path, settings.Rules(), *facts);
  }
  if (verdict == filefilter::Admission::kAdmitted) return false;
  SkipForVerdict(store_, task.rel_path, verdict);
  return true;
}

// True only if the file is empty now and the ledger record shows that it held content before,
// judged against the hash of the empty file. A failed read or a missing record gives false.
bool OWUISync::EmptiedAfterSync(std::string_view rel_path) const {
  if (store_ == nullptr) return false;
  auto path = sourcePath(rel_path);
  if (!path) return false;
  auto empty = filefilter::IsContentEmpty(*path);
  if (!empty || !*empty) return false;
  auto rec = store_->Ledger().GetSyncMapByPath(rel_path);
  auto empty_hash = filefilter::FileSHA256(*path);
  return rec && empty_hash && store::HeldContentBeforeEmptied(&*rec, *empty_hash);
}

// False means the path is blank or its file is there. True means the caller should not sync it,
// even when no deletion was registered: the library may be unavailable, the store absent or the
// registration refused.
bool OWUISync::RedirectSourceGone(std::string_view rel_path_in, std::string_view old_path) {
  std::string rel_path = util::TrimSpaceCopy(rel_path_in);
  if (rel_path.empty() || SourceExists(rel_path)) return false;
  // Files of an unavailable library are not gone: nothing is registered.
  if (library_ != nullptr && !library_->Available()) {
    logger::Debug("[worker] 文档库不可用，源文件缺失不转删除: {}", rel_path);
    return true;
  }
  if (store_ == nullptr) return true;
  // Paths outside the synced kind only lose their ledger record; no deletion is registered or
  // queued for them.
  if (!filefilter::IsMDSyncPath(rel_path)) {
    (void)store_->Ledger().DeleteSyncMapRecord(rel_path);
    return true;
  }
  std::string author;
  // The deletion is credited to the last committer on record, or to the git identity when there is
  // none.
  if (auto rec = store_->Ledger().GetLedgerEntry(rel_path)) author = util::TrimSpaceCopy(rec->last_commit_by);
  if (author.empty() && git_ != nullptr) author = git_->CommitIdentity().name;
  auto reg = store_->Ledger().RegisterFileChange(rel_path, "", "", 0, "", author, store::kActionDeleted, std::nullopt);
  if (!reg) {
    logger::Warn("[worker] 源文件缺失登记失败 {}: {}", rel_path, reg.error());
    return true;
  }
  // Only after the deletion is registered are the scheduled commit and the debounced tasks
  // cancelled; a failed registration above leaves them in place. The cancel precedes the enqueue,
  // which would otherwise lose its own new entry.
  if (git_ != nullptr) git_->CancelScheduledCommit(rel_path);
  stages_.CancelDebounced(rel_path, old_path);
  stages_.Enqueue(Task{rel_path, std::string(old_path), std::string(store::kActionDeleted), "", true, false});
  return true;
}

// The ledger decides between adding and modifying: "modified" without a record becomes "added",
// while with a record the task keeps its action and "" becomes "modified".
std::string OWUISync::ResolveAction(const Task& task) {
  if (task.action == store::kActionDeleted || task.action == store::kActionRenamed) return task.action;
  if (store_ == nullptr || !store_->Ledger().GetSyncMapByPath(task.rel_path)) return std::string(store::kActionAdded);
  return task.action.empty() ? std::string(store::kActionModified) : task.action;
}

bool OWUISync::deletionMayProceed(const Task& task) {
  if (library_ == nullptr) {
    // A missing store is given the shape of a failed lookup, so both lead to the same answer:
    // without a record nothing holds the deletion back.
    auto rec = store_ != nullptr ? store_->Ledger().GetSyncMapByPath(task.rel_path) : util::Result<store::Record>(util::Fail("no store"));
    return !(rec && store::IsDeletionHeld(*rec));
  }
  switch (library_->CheckDeletion(task.rel_path)) {
    case filefilter::DeletionCheck::kProceed:
      return true;
    case filefilter::DeletionCheck::kHeld:
      logger::Info("[worker] 删除已被删除保护暂缓，不清理 OWUI: {}", task.rel_path);
      return false;
    case filefilter::DeletionCheck::kUnavailable:
      logger::Warn("[worker] 文档库不可用，跳过 OWUI 删除: {}", task.rel_path);
      return false;
    case filefilter::DeletionCheck::kFileBack:
      // An emptied file is on disk, and its documents go all the same.
      if (EmptiedAfterSync(task.rel_path)) return true;
      // The file has returned, so the deletion is dropped, and a "modified" task takes its place
      // if the return could be registered.
      if (library_->RegisterReturnedFile(task.rel_path)) {
        stages_.Enqueue(Task{task.rel_path, "", std::string(store::kActionModified), "", true, false});
      }
      return false;
  }
  // Reached only for a value outside the listed cases; the deletion is then refused.
  return false;
}

void OWUISync::ProcessDiskMissing(std::string_view rel_path) {
  if (store_ == nullptr || rel_path.empty()) return;
  // Has to come before the record is deleted below: with the library unavailable, every file would
  // look missing and its record would be lost.
  if (library_ != nullptr && !library_->Available()) return;
  if (!filefilter::IsMDSyncPath(rel_path)) {
    (void)store_->Ledger().DeleteSyncMapRecord(rel_path);
    return;
  }
  // The redirect looks for the file once more, so one that has reappeared is not registered as
  // deleted.
  if (RedirectSourceGone(rel_path, "")) {
    logger::Info("[worker] 同步盘缺失，已登记删除并排队 OWUI 清理: {}", rel_path);
  }
}

}  // namespace lorvane::worker
