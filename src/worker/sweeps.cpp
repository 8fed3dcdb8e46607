// The ledger sweeps: the Open WebUI backlog at start-up and the retries
// after a full baseline commit.
#include "filefilter/filefilter.h"
#include "logger/logger.h"
#include "worker/worker.h"

namespace lorvane::worker {

namespace {

// "deleted" while git awaits the deletion, "modified" when Open WebUI holds
// a file, else "added".
std::string BacklogAction(const store::Record& r) {
  if (r.GetString("git_status") == store::kGitPendingDelete) return std::string(store::kActionDeleted);
  if (!r.GetString("owui_doc_id").empty()) return std::string(store::kActionModified);
  return std::string(store::kActionAdded);
}

}  // namespace

int Worker::EnqueueOWUIPending() {
  if (store_ == nullptr) return 0;
  auto records = store_->GetOWUIPendingSyncRecords();
  if (!records) {
    logger::Warn("[worker] 查询 OWUI 待同步账本失败: {}", records.error());
    return 0;
  }
  int count = 0;
  for (const store::Record& r : *records) {
    std::string path = r.GetString("rel_path");
    if (path.empty()) continue;
    std::string action = BacklogAction(r);
    if (action != store::kActionDeleted && !sourceExists(path)) {
      redirectSourceGone(path, "");
      continue;
    }
    Enqueue(Task{path, "", action, r.GetString("file_hash"), true, false});
    ++count;
  }
  if (count > 0) logger::Info("[worker] 已排队 {} 条 OWUI 待同步任务", count);
  return count;
}

int Worker::EnqueueKBSyncRetries() {
  if (store_ == nullptr) return 0;
  auto records = store_->GetKBSyncRetryRecords();
  if (!records) {
    logger::Warn("[worker] 查询待同步账本失败: {}", records.error());
    return 0;
  }
  for (const store::Record& r : *records) {
    std::string path = r.GetString("rel_path");
    if (path.empty()) continue;
    Task task{path, "", std::string(store::kActionAdded), r.GetString("file_hash"), true, false};
    if (shouldSkipSync(task)) continue;
    if (sourceExists(path)) {
      Enqueue(task);
    } else {
      redirectSourceGone(path, "");
    }
  }
  int n = static_cast<int>(records->size());
  if (n > 0) logger::Info("[worker] 已推入 {} 条知识库同步任务", n);
  return n;
}

}  // namespace lorvane::worker
