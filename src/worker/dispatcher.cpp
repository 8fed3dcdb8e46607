// The dispatcher: takes tasks off the queue and hands each to the slot pool
// of its engine's leg; the leg's rules decide whether and as what it runs.
#include "logger/logger.h"
#include "worker/worker.h"

namespace lorvane::worker {

EngineLeg* Worker::legFor(const Task& task) {
  if (task.lr_only) return lr_leg_;
  return &owui_;
}

// Falls back to Open WebUI's rules when no LightRAG leg is attached, so dispatch can run its
// checks on a reference and drop the task at the end.
EngineLeg& Worker::rulesFor(const Task& task) {
  EngineLeg* leg = legFor(task);
  return leg != nullptr ? *leg : owui_;
}

SlotPool* Worker::lrSlots() {
  std::lock_guard<std::mutex> lock(lr_mu_);
  // Built on first use under lr_mu_. Without a leg nothing is stored, so a later call tries again.
  // The callback passes slot_held as true because the pool's own thread already occupies a slot.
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

// slot_held tells whether the caller already occupies a slot of the leg's pool; if not, RunHere
// takes the task through the pool's budget.
void Worker::dispatch(const Task& task, bool slot_held) {
  EngineLeg* leg = legFor(task);
  EngineLeg& rules = rulesFor(task);
  if (rules.ShouldSkip(task)) return;
  // A deletion is exempt, since its missing file is expected.
  if (task.action != store::kActionDeleted && rules.RedirectSourceGone(task.rel_path, task.old_path)) {
    logger::Info("[worker] 源文件已不存在，跳过上传并转删除调度: {}", task.rel_path);
    return;
  }
  std::string action = rules.ResolveAction(task);
  // Checked after ResolveAction so that it has the last word: a "modified" task whose file is now
  // empty runs as a deletion.
  if (action != store::kActionDeleted && rules.EmptiedAfterSync(task.rel_path)) {
    logger::Info("[worker] 文件已被清空，从知识库移除: {}", task.rel_path);
    action = std::string(store::kActionDeleted);
  }
  logger::Info("[worker] 调度任务: {} {}", action, task.rel_path);
  SlotPool* slots = task.lr_only ? lrSlots() : &owui_slots_;
  if (leg == nullptr || slots == nullptr) {
    logger::Warn("[worker] LightRAG 未接入，跳过任务: {} {}", action, task.rel_path);
  } else if (slot_held) {
    runLeg(*leg, task, action);
  } else {
    // The lambda captures locals by reference, so it must finish before dispatch returns.
    slots->RunHere([&] { runLeg(*leg, task, action); });
  }
}

void Worker::runLeg(EngineLeg& leg, const Task& task, const std::string& action) {
  if (auto ran = leg.Run(task, action); !ran) {
    logger::Warn("[worker] {} 入库失败 {}: {}", &leg == &owui_ ? "OWUI" : "LightRAG", task.rel_path, ran.error());
  }
}

}  // namespace lorvane::worker
