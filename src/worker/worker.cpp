// The worker's stages: settings, debounce and urgent entries on the timer
// queue, the watcher pause, queue views, cancellation and flushes.
#include "worker/worker.h"
#include "filefilter/library_root.h"

#include "logger/logger.h"
#include "util/duration.h"
#include "util/strings.h"
#include "util/timefmt.h"

namespace lorvane::worker {
namespace {

// Both defaults stand in when there is no store or the setting is 0 or less.
constexpr std::chrono::seconds kDefaultDebounce{300};
constexpr std::chrono::seconds kDefaultUrgent{60};

// The prefixes keep the two timers of one path apart on the shared queue: "a.md" has "kb:a.md" and
// "urgent:a.md", and cancelling one leaves the other running.
std::string DebounceTimerKey(std::string_view key) { return "kb:" + std::string(key); }
std::string UrgentTimerKey(std::string_view key) { return "urgent:" + std::string(key); }

std::string ModuleOf(const Task& t) { return t.lr_only ? "lr" : "owui"; }

}  // namespace

// Members are initialised in the order the class declares them, whatever the order here. owui_
// must therefore be declared before owui_slots_, which asks it for the slot count, and own_timers_
// before timers_, which may refer to the queue it owns.
Worker::Worker(store::Store* store, stats::Collector* collector, util::TimerQueue* timers)
    : store_(store),
      owui_(store, collector, *this),
      owui_slots_(owui_.Slots(), [this](const Task& t) { dispatch(t, true); }),
      own_timers_(timers == nullptr ? std::make_unique<util::TimerQueue>() : nullptr),
      timers_(timers == nullptr ? *own_timers_ : *timers) {
  owui_.SetIgnoredPruner([this](std::string_view ignore_list) { pruneIgnoredBeforeBulkRun(ignore_list); });
}

// The order matters: the queue is closed first so that no timer callback stays blocked in push,
// then the timers are silenced, and last the pools end their threads, whose jobs call back into
// this object.
Worker::~Worker() {
  queue_.Close();  // a timer blocked on a full queue returns
  if (own_timers_) {
    own_timers_->Stop();
  } else {
    // A shared queue lives on: none of its entries may fire into this worker.
    std::lock_guard<std::mutex> lock(mu_);
    // mu_ is taken before urgent_mu_ here; code that needs both at once has to keep this order to
    // avoid a deadlock.
    for (const auto& [key, entry] : debounce_) timers_.Cancel(DebounceTimerKey(key));
    std::lock_guard<std::mutex> urgent_lock(urgent_mu_);
    for (const auto& [key, entry] : urgent_) timers_.Cancel(UrgentTimerKey(key));
  }
  owui_slots_.Stop();
  if (lr_slots_) lr_slots_->Stop();
}

void Worker::SetRawDocsPath(std::string path) { owui_.SetRawDocsPath(std::move(path)); }

// ---- Settings ----

void Worker::RefreshAPIClients() {
  if (store_ == nullptr) return;
  owui_.RefreshSettings();
  // The LightRAG client is configured by its leg.
  if (lr_leg_ != nullptr) lr_leg_->RefreshSettings();
}

// Both clients are refreshed, as by RefreshAPIClients.
bool Worker::OWUIConfigured() {
  const bool configured = owui_.OWUIConfigured();
  if (store_ != nullptr && lr_leg_ != nullptr) lr_leg_->RefreshSettings();
  return configured;
}

bool Worker::OWUIKeyConfigured() {
  const bool configured = owui_.OWUIKeyConfigured();
  if (store_ != nullptr && lr_leg_ != nullptr) lr_leg_->RefreshSettings();
  return configured;
}

// Without a store or a LightRAG leg, the Open WebUI client alone decides.
bool Worker::ClientsCurrent() {
  if (!owui_.ClientCurrent()) return false;
  return store_ == nullptr || lr_leg_ == nullptr || lr_leg_->ClientCurrent();
}

size_t Worker::DebouncedTasks() const {
  std::lock_guard<std::mutex> lock(mu_);
  return debounce_.size();
}

size_t Worker::UrgentTasks() const {
  std::lock_guard<std::mutex> lock(urgent_mu_);
  return urgent_.size();
}

// A setting of 45 gives 45 s; 0 or a negative one gives the default of 300 s.
std::chrono::seconds Worker::DebounceDuration() const {
  if (store_ == nullptr) return kDefaultDebounce;
  int s = store_->Settings().CurrentSettings()->owui_debounce_sec;
  return s <= 0 ? kDefaultDebounce : std::chrono::seconds(s);
}

std::chrono::seconds Worker::UrgentStableDelay() const {
  if (store_ == nullptr) return kDefaultUrgent;
  int s = store_->Settings().CurrentSettings()->sync_urgent_stable_sec;
  return s <= 0 ? kDefaultUrgent : std::chrono::seconds(s);
}

// ---- Enqueueing ----

void Worker::push(const Task& task) {
  // Push can wait while the queue is full, so callers must not hold mu_ or urgent_mu_ here: the
  // stages would stand still for as long as the wait lasts. It fails once the queue is closed, and
  // the task is then lost with a warning.
  if (!queue_.Push(task)) logger::Warn("[worker] 执行队列已关闭，丢弃任务: {} {}", task.action, task.rel_path);
}

void Worker::Enqueue(const Task& task) {
  // Asked before mu_ is taken, because the rules may redirect a missing source, which cancels
  // debounced tasks and enqueues a deletion. Those calls need mu_ themselves, and it cannot be
  // locked twice by one thread.
  if (rulesFor(task).ShouldSkip(task)) return;
  const auto duration = DebounceDuration();
  const std::string key = TaskKey(task);
  std::lock_guard<std::mutex> lock(mu_);
  auto it = debounce_.find(key);
  if (it != debounce_.end()) {
    // The newest task replaces the waiting one, while created_at keeps the time of the first, so a
    // burst of changes ends in one sync with the latest action.
    it->second.task = task;
    logger::Debug("[worker] 重置知识库消抖: {} ({})", key, util::FormatDuration(duration));
  } else {
    debounce_.emplace(key, DebounceEntry{task, std::chrono::system_clock::now()});
    logger::Debug("[worker] 新建知识库消抖: {} ({})", key, util::FormatDuration(duration));
  }
  // Scheduling under mu_ keeps the entry and its timer in step.
  timers_.Schedule(DebounceTimerKey(key), duration, [this, key] { fireDebounced(key); });
}

void Worker::EnqueueUrgentOWUI(std::chrono::nanoseconds delay, const Task& offered) {
  // As in Enqueue, the rules run before the lock is taken, since they can lead back into the
  // stages.
  if (owui_.ShouldSkip(offered)) return;
  Task task = offered;
  task.owui_only = true;
  task.lr_only = false;
  // A zero or negative delay asks for the configured one, so 0 becomes 60 s when nothing is set.
  if (delay < std::chrono::nanoseconds(1)) delay = UrgentStableDelay();
  const std::string key = TaskKey(task);
  std::lock_guard<std::mutex> lock(urgent_mu_);
  auto it = urgent_.find(key);
  if (it != urgent_.end()) {
    // The new delay replaces the old one together with the task; the two are not combined.
    it->second = UrgentEntry{task, delay};
    logger::Debug("[worker] 重置 OWUI 稳定窗口: {} ({})", key, util::FormatDuration(delay));
  } else {
    urgent_.emplace(key, UrgentEntry{task, delay});
    logger::Info("[worker] OWUI 稳定窗口: {} {}，{} 后立即同步", task.action, key, util::FormatDuration(delay));
  }
  timers_.Schedule(UrgentTimerKey(key), std::chrono::duration_cast<util::TimerQueue::Clock::duration>(delay),
                   [this, key] { fireUrgentOWUI(key); });
}

void Worker::EnqueueImmediate(const Task& task) {
  if (rulesFor(task).ShouldSkip(task)) return;
  // Any debounced entry of the path would sync the same change a second time later. It is dropped
  // only after the skip check, so a skipped task does not cancel it here. Urgent entries are left
  // waiting.
  CancelOWUIDebounced(task.rel_path, task.old_path);
  logger::Info("[worker] 立即推入执行队列: {} {}", task.action, task.rel_path);
  push(task);
}

// An unknown engine name, or LightRAG without its leg, takes nothing and returns 0.
int Worker::Retry(std::string_view engine, const std::vector<RetryRequest>& requests) {
  if (engine == store::kEngineOWUI) return owui_.Retry(requests);
  if (engine == store::kEngineLightRAG && lr_leg_ != nullptr) return lr_leg_->Retry(requests);
  return 0;
}

void Worker::fireDebounced(const std::string& key) {
  Task task;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = debounce_.find(key);
    // The entry may have been cancelled or flushed after the timer went off but before the lock
    // was taken; the entry, not the timer, decides whether there is work.
    if (it == debounce_.end()) return;
    task = std::move(it->second.task);
    // The task leaves the map under the lock and is pushed after it, so it is handed over once and
    // a full queue does not block the other users of mu_.
    debounce_.erase(it);
  }
  logger::Info("[worker] 消抖完成，推入执行队列: {} {}", task.action, task.rel_path);
  push(task);
}

void Worker::fireUrgentOWUI(const std::string& key) {
  Task task;
  {
    std::lock_guard<std::mutex> lock(urgent_mu_);
    auto it = urgent_.find(key);
    // The same rule as for debounced entries: a missing entry means the task was cancelled in the
    // meantime.
    if (it == urgent_.end()) return;
    task = std::move(it->second.task);
    urgent_.erase(it);
  }
  logger::Info("[worker] 稳定完成，立即 OWUI 同步: {} {}", task.action, task.rel_path);
  push(task);
}

void Worker::CancelOWUIDebounced(std::string_view rel_path, std::string_view old_path) {
  // A path may wait under its own name or as part of a rename. For "b.md" with the old path "a.md"
  // the keys tried are "b.md", "a.md" and "a.md->b.md".
  std::vector<std::string> keys{std::string(rel_path)};
  if (!old_path.empty()) {
    keys.emplace_back(old_path);
    keys.push_back(std::string(old_path) + "->" + std::string(rel_path));
  }
  std::lock_guard<std::mutex> lock(mu_);
  for (const std::string& key : keys) {
    if (key.empty()) continue;
    auto it = debounce_.find(key);
    if (it == debounce_.end()) continue;
    timers_.Cancel(DebounceTimerKey(key));
    debounce_.erase(it);
    logger::Debug("[worker] 取消常规 OWUI 消抖: {}", key);
  }
}

void Worker::CancelUrgentOWUI(std::string_view rel_path) {
  if (rel_path.empty()) return;
  {
    std::lock_guard<std::mutex> lock(urgent_mu_);
    // Finds only an entry whose key is the path itself; a rename waiting under "old->new" stays.
    auto it = urgent_.find(rel_path);
    if (it != urgent_.end()) {
      timers_.Cancel(UrgentTimerKey(rel_path));
      urgent_.erase(it);
      logger::Info("[worker] 取消 OWUI 稳定窗口: {}", rel_path);
    }
  }
  // A task put aside during a watcher pause must go too, or the resume would bring the cancelled
  // task back. The two locks are held one after the other, not together.
  std::unique_lock<std::shared_mutex> lock(watcher_mu_);
  paused_urgent_.erase(std::string(rel_path));
}

// Compares the tasks' paths instead of looking up a key, so that a rename is found by its old as
// well as its new path. The two maps are read one after the other, so this is not a single
// snapshot of both.
bool Worker::WaitingInAStage(std::string_view rel_path) const {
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

// ---- The watcher pause ----

bool Worker::EnqueueFromWatcher(const Task& task) {
  {
    std::unique_lock<std::shared_mutex> lock(watcher_mu_);
    if (watcher_pause_) {
      // Kept for the resume; a later change of the key replaces it.
      paused_[TaskKey(task)] = task;
      logger::Info("[worker] 对账期间暂存 Watcher 入队: {} {}", task.action, task.rel_path);
      return true;
    }
  }
  // Called after watcher_mu_ is released, so the skip rules and their file reads do not hold up
  // other users of that lock.
  Enqueue(task);
  return true;
}

bool Worker::EnqueueUrgentOWUIFromWatcher(std::chrono::seconds delay, const Task& task) {
  {
    std::unique_lock<std::shared_mutex> lock(watcher_mu_);
    if (watcher_pause_) {
      // The delay is kept unresolved: a 0 is turned into the configured value when the task is
      // replayed.
      paused_urgent_[TaskKey(task)] = UrgentEntry{task, delay};
      logger::Info("[worker] 对账期间暂存 Watcher 急速入队: {} {}", task.action, task.rel_path);
      return true;
    }
  }
  EnqueueUrgentOWUI(delay, task);
  return true;
}

void Worker::PauseWatcherEnqueue() {
  std::unique_lock<std::shared_mutex> lock(watcher_mu_);
  watcher_pause_ = true;
  logger::Info("[worker] Watcher 入队已暂停");
}

void Worker::ResumeWatcherEnqueue() {
  std::map<std::string, Task> kept;
  std::map<std::string, UrgentEntry> kept_urgent;
  {
    std::unique_lock<std::shared_mutex> lock(watcher_mu_);
    // The flag and both maps change under one lock. A change that arrives before this is put aside
    // and replayed, and one that arrives after it goes straight through, so none is stranded in
    // the maps.
    watcher_pause_ = false;
    kept.swap(paused_);
    kept_urgent.swap(paused_urgent_);
  }
  const size_t n = kept.size() + kept_urgent.size();
  if (n == 0) {
    logger::Info("[worker] Watcher 入队已恢复");
  } else {
    logger::Info("[worker] Watcher 入队已恢复，补入暂停期间的 {} 条变更", n);
  }
  // Replayed tasks pass the skip rules again and start a full window, since the files may have
  // changed during the pause.
  for (const auto& [key, task] : kept) Enqueue(task);
  for (const auto& [key, entry] : kept_urgent) EnqueueUrgentOWUI(entry.delay, entry.task);
}

// ---- Views and cancellation ----

std::vector<gitman::QueueItem> Worker::QueueSnapshot(std::string_view module) const {
  std::string filter = util::ToLowerAscii(util::TrimSpace(module));
  const auto duration = DebounceDuration();
  const auto now = std::chrono::system_clock::now();
  std::vector<gitman::QueueItem> out;
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& [key, entry] : debounce_) {
    std::string mod = ModuleOf(entry.task);
    // An empty filter lets everything through. Case and outer blanks are already gone, so "
    // LightRAG " arrives as "lightrag" and matches the module "lr".
    if (!filter.empty() && filter != mod && !(filter == "lightrag" && mod == "lr")) continue;
    auto submitted = entry.created_at.time_since_epoch().count() == 0 ? now : entry.created_at;
    gitman::QueueItem item;
    // This is the form CancelQueued takes apart, for example "owui:docs/a.md"; the two have to
    // change together.
    item.id = mod + ":" + key;
    item.module = mod;
    item.rel_path = entry.task.rel_path;
    item.old_path = entry.task.old_path;
    item.action = entry.task.action;
    item.status = "debouncing";
    item.submitter = "system";
    item.submitted_at = util::FormatRFC3339(std::chrono::time_point_cast<std::chrono::microseconds>(submitted));
    item.due_at = util::FormatRFC3339(std::chrono::time_point_cast<std::chrono::microseconds>(submitted + duration));
    item.cancellable = true;
    out.push_back(std::move(item));
  }
  return out;
}

bool Worker::CancelQueued(std::string_view id) {
  size_t colon = id.find(':');
  // Only the first colon separates, so "owui:a:b.md" yields the key "a:b.md".
  if (colon == std::string_view::npos) return false;
  std::string mod = util::ToLowerAscii(id.substr(0, colon));
  if (mod == "lightrag") mod = "lr";
  if (mod != "owui" && mod != "lr") return false;
  std::string key(id.substr(colon + 1));
  std::lock_guard<std::mutex> lock(mu_);
  auto it = debounce_.find(key);
  // The map is keyed without the module, so it is compared here: "lr:a.md" must not cancel an Open
  // WebUI task waiting under "a.md". Urgent entries are not reached by this call.
  if (it == debounce_.end() || ModuleOf(it->second.task) != mod) return false;
  timers_.Cancel(DebounceTimerKey(key));
  debounce_.erase(it);
  return true;
}

// ---- Flushes ----

void Worker::FlushDebounced() {
  std::vector<Task> tasks;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The tasks are collected under the lock and pushed once it is released, as push may wait. A
    // timer that has already gone off finds its entry missing and does nothing, so no task is
    // pushed twice.
    for (auto& [key, entry] : debounce_) {
      timers_.Cancel(DebounceTimerKey(key));
      tasks.push_back(std::move(entry.task));
    }
    debounce_.clear();
  }
  for (const Task& t : tasks) push(t);
}

void Worker::FlushAll() {
  // Comes first, so that the tasks it pushes are drained by the loop below, which dispatches on
  // the calling thread and ends when the queue is empty. Urgent entries keep waiting for their
  // timers.
  FlushDebounced();
  while (auto task = queue_.TryPop()) dispatch(*task, false);
}

}  // namespace lorvane::worker
