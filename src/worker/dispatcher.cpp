// The dispatcher: takes tasks off the queue, hands each to the slot pool of
// its engine, runs the engine branch and records the outcome.
#include <chrono>

#include "logger/logger.h"
#include "worker/worker.h"

namespace lorvane::worker {
namespace {

int64_t MillisSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

SlotPool* Worker::lrSlots() {
  std::lock_guard<std::mutex> lock(lr_mu_);
  if (!lr_slots_ && lr_leg_ != nullptr) {
    lr_slots_ = std::make_unique<SlotPool>(lr_leg_->Slots(), [this](const Task& t) { dispatch(t, true); });
  }
  return lr_slots_.get();
}

void Worker::StartDispatcher(const util::StopSignal& stop) {
  logger::Info("[worker] 调度器启动");
  owui_slots_.Start();
  SlotPool* lr = lrSlots();
  if (lr != nullptr) lr->Start();
  while (true) {
    auto task = queue_.Pop(stop);
    if (!task) break;
    if (task->lr_only) {
      if (lr == nullptr) {
        logger::Warn("[worker] LightRAG 未接入，跳过任务: {} {}", task->action, task->rel_path);
        continue;
      }
      if (!lr->Submit(std::move(*task), stop)) break;
    } else if (!owui_slots_.Submit(std::move(*task), stop)) {
      break;
    }
  }
  // Tasks in progress finish; the loop takes no new ones.
  owui_slots_.Stop();
  if (lr != nullptr) lr->Stop();
  logger::Info("[worker] 调度器停止");
}

void Worker::dispatch(const Task& task, bool slot_held) {
  if (shouldSkipSync(task)) return;
  if (task.action != store::kActionDeleted && redirectSourceGone(task.rel_path, task.old_path)) {
    logger::Info("[worker] 源文件已不存在，跳过上传并转删除调度: {}", task.rel_path);
    return;
  }
  std::string action = resolveSyncAction(task);
  if (action != store::kActionDeleted && emptiedAfterSync(task.rel_path)) {
    logger::Info("[worker] 文件已被清空，从知识库移除: {}", task.rel_path);
    action = std::string(store::kActionDeleted);
  }
  logger::Info("[worker] 调度任务: {} {}", action, task.rel_path);
  if (task.lr_only) {
    SlotPool* lr = lrSlots();
    if (lr == nullptr) {
      logger::Warn("[worker] LightRAG 未接入，跳过任务: {} {}", action, task.rel_path);
    } else if (slot_held) {
      runLRBranch(task, action);
    } else {
      lr->RunHere([&] { runLRBranch(task, action); });
    }
    return;
  }
  if (slot_held) {
    runOWUIBranch(task, action);
  } else {
    owui_slots_.RunHere([&] { runOWUIBranch(task, action); });
  }
}

void Worker::runLRBranch(const Task& task, const std::string& action) {
  if (auto ran = lr_leg_->Run(task, action); !ran) {
    logger::Warn("[worker] LightRAG 入库失败 {}: {}", task.rel_path, ran.error());
  }
}

void Worker::runOWUIBranch(const Task& task, const std::string& action) {
  const auto start = std::chrono::steady_clock::now();
  if (action != store::kActionDeleted && store_ != nullptr) {
    if (auto rec = store_->GetSyncMapByPath(task.rel_path); rec && !store::NeedsOWUISync(*rec)) {
      logger::Debug("[worker] OWUI 哈希未变，跳过: {}", task.rel_path);
      return;
    }
  }
  if (action == store::kActionDeleted && !owuiDeletionMayProceed(task)) return;
  Task resolved = task;
  resolved.action = action;
  std::string synced_hash;
  auto done = dispatchOWUI(resolved, action, &synced_hash);
  const int64_t ms = MillisSince(start);
  recordOWUIOutcome(task, done.has_value(), ms, done ? "" : done.error().text());
  if (!done) {
    logger::Error("[worker] OWUI 入库失败 {}: {}", task.rel_path, done.error());
    if (store_ != nullptr) {
      (void)store_->UpdateSyncMapStatusWithHash(task.rel_path, store::kEngineOWUI, store::kSyncFailed, "", "", 0, ms);
    }
    // A refused duplicate is reported once, not at every retry.
    createAlert(task.rel_path, store::kEngineOWUI, done.error().text(),
                done.error().Is(util::ErrorKind::kConflict));
  } else if (store_ != nullptr) {
    const bool deleted = action == store::kActionDeleted;
    // The hash of what was uploaded, so a change made meanwhile still counts as unsynced.
    auto saved = store_->UpdateSyncMapStatusWithHash(task.rel_path, store::kEngineOWUI,
                                                     deleted ? store::kSyncDeleted : store::kSyncSynced, "",
                                                     deleted ? "" : synced_hash, 0, ms);
    if (!saved) logger::Warn("[worker] OWUI 账本写入失败 {}: {}", task.rel_path, saved.error());
  }
  if (done && action == store::kActionDeleted && !sourceExists(task.rel_path)) {
    maybeFinalizeDiskDeletion(task.rel_path);
  }
}

void Worker::recordOWUIOutcome(const Task& task, bool ok, int64_t ms, const std::string& detail) {
  const std::string action = task.action.empty() ? std::string(store::kActionModified) : task.action;
  if (store_ != nullptr) {
    if (auto rec = store_->RecordKBSyncEvent(task.rel_path, task.old_path, store::kEngineOWUI, action, ok, ms, detail);
        !rec) {
      logger::Warn("[worker] 同步事件记录失败 {}: {}", task.rel_path, rec.error());
    }
  }
  if (collector_ != nullptr) collector_->RecordOWUI(ok, ms, action);
}

void Worker::createAlert(std::string_view rel_path, std::string_view engine, std::string_view detail, bool once) {
  if (store_ == nullptr) return;
  if (once) {
    if (auto open = store_->GetUnresolvedSyncFailureAlerts()) {
      for (const auto& a : *open) {
        if (a.GetString("rel_path") == rel_path && a.GetString("target_engine") == engine &&
            a.GetString("error_detail") == detail) {
          return;
        }
      }
    }
  }
  if (auto made = store_->CreateAlert(rel_path, engine, "api_break", "warning", detail); !made) {
    logger::Warn("[worker] 创建告警失败: {}", made.error());
  }
  if (collector_ != nullptr) collector_->IncAuditAlerts();
}

void Worker::maybeFinalizeDiskDeletion(std::string_view rel_path) {
  if (store_ == nullptr) return;
  auto done = store_->TryFinalizeDiskDeletion(rel_path);
  if (!done) {
    logger::Warn("[worker] 账本收尾失败 {}: {}", rel_path, done.error());
  } else if (*done) {
    logger::Info("[worker] 同步盘已删除且各端已清理，账本保留墓碑: {}", rel_path);
  }
}

}  // namespace lorvane::worker
