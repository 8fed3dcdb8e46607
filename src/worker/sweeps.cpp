// The ledger sweeps: the Open WebUI backlog at start-up and the retries
// after a full baseline commit.
#include "filefilter/filefilter.h"
#include "logger/logger.h"
#include "util/timefmt.h"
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

std::chrono::seconds Worker::OWUIPendingFlushPeriod() const {
  int sec = store_ != nullptr ? store_->GetSettingInt("owui_pending_flush_sec", 600) : 600;
  return std::chrono::seconds(sec > 0 ? sec : 600);
}

int Worker::FlushOWUIPending(std::chrono::seconds age) {
  if (store_ == nullptr) return 0;
  auto records = store_->GetStaleOWUIPendingSyncRecords(util::Now() - age);
  if (!records) {
    logger::Warn("[worker] 查询 OWUI 待同步账本失败: {}", records.error());
    return 0;
  }
  int count = 0;
  for (const store::Record& r : *records) {
    const std::string path = r.GetString("rel_path");
    if (path.empty() || waitingInAStage(path)) continue;
    const std::string action = BacklogAction(r);
    if (action != store::kActionDeleted && !sourceExists(path)) {
      redirectSourceGone(path, "");
      continue;
    }
    Enqueue(Task{path, "", action, r.GetString("file_hash"), true, false});
    ++count;
  }
  if (count > 0) logger::Info("[worker] OWUI pending 定时补偿：已重新排队 {} 条待同步记录", count);
  return count;
}

void Worker::RunOWUIPendingFlusher(const util::StopSignal& stop) {
  const auto period = OWUIPendingFlushPeriod();
  logger::Info("[worker] OWUI pending 定时补偿已启动，间隔 {} 秒", period.count());
  while (!stop.WaitFor(period)) FlushOWUIPending(period);
  logger::Info("[worker] OWUI pending 定时补偿停止");
}

bool Worker::waitingInAStage(std::string_view rel_path) const {
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& [key, entry] : debounce_) {
      if (entry.task.rel_path == rel_path || entry.task.old_path == rel_path) return true;
    }
  }
  std::lock_guard<std::mutex> lock(urgent_mu_);
  for (const auto& [key, entry] : urgent_) {
    if (entry.task.rel_path == rel_path || entry.task.old_path == rel_path) return true;
  }
  return false;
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
