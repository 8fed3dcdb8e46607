// The debounce and urgent windows that hold commit tasks back before they
// reach the commit queue. Each entry has one timer in the shared timer
// queue; whoever takes the entry out of its map (timer, flush or cancel)
// is the only one to act on it.
#include "logger/logger.h"
#include "gitman/gitman.h"
#include "store/ledger.h"
#include "store/store.h"
#include "util/duration.h"

namespace lorvane::gitman {
namespace {

// Timer keys carry the manager's own prefix: the queue may be shared.
std::string DebounceTimerKey(std::string_view rel_path) { return "git-debounce:" + std::string(rel_path); }
std::string UrgentTimerKey(std::string_view key) { return "git-urgent:" + std::string(key); }

// Key of an urgent window. A rename from "a.md" to "b.md" waits under "a.md->b.md", and any other
// task, or a rename without an old path, under its own path.
std::string UrgentKey(const CommitTask& t) {
  if (t.Action == store::kActionRenamed && !t.OldPath.empty()) return t.OldPath + "->" + t.RelPath;
  return t.RelPath;
}

}  // namespace

// Falls back to 3600 seconds when there is no store, and also when the setting is zero or
// negative.
std::chrono::seconds GitMan::debounceDuration() const {
  store::Store* st = store();
  // git_debounce_sec's catalog value 0 stands for the hour.
  int sec = st != nullptr ? st->Settings().CurrentSettings()->git_debounce_sec : 3600;
  return std::chrono::seconds(sec <= 0 ? 3600 : sec);
}

// Each call for a path replaces the waiting task and starts the window again, so just the last
// task is committed. With a window of 3600 s, calls at 0 s and 600 s lead to one commit at 4200 s.
// The entry's created_at stays that of the first call.
void GitMan::ScheduleCommit(CommitTask task) {
  const auto window = debounceDuration();
  // Copied before task is moved into the map, since the key, the log lines and the timer still
  // need it.
  const std::string path = task.RelPath;
  // Ties the timer callback to this version of the entry. A callback already on its way when the
  // entry is replaced carries the older number and does nothing.
  const uint64_t gen = next_generation_++;
  std::lock_guard<std::mutex> lock(debounce_mu_);
  auto it = debounce_map_.find(path);
  if (it != debounce_map_.end()) {
    it->second.task = std::move(task);
    it->second.generation = gen;
    logger::Debug("[gitman] 重置 Git 消抖: {} ({})", path, util::FormatDuration(window));
  } else {
    debounce_map_.emplace(path, DebounceEntry{std::move(task), util::Now(), gen});
    logger::Debug("[gitman] 新建 Git 消抖: {} ({})", path, util::FormatDuration(window));
  }
  // Scheduled while debounce_mu_ is held, so two calls for one path can't leave the newer entry
  // with the older call's timer.
  timers_.Schedule(DebounceTimerKey(path), window, [this, path, gen] { fireDebounced(path, gen); });
}

// Takes the entry out of the map only if it is still the version this timer was set for; a
// replaced, flushed or cancelled entry makes it return quietly.
void GitMan::fireDebounced(const std::string& rel_path, uint64_t generation) {
  CommitTask task;
  {
    std::lock_guard<std::mutex> lock(debounce_mu_);
    auto it = debounce_map_.find(rel_path);
    if (it == debounce_map_.end() || it->second.generation != generation) return;
    task = std::move(it->second.task);
    debounce_map_.erase(it);
  }
  logger::Info("[gitman] 消抖结束，提交入队: {} {}", task.Action, task.RelPath);
  // Called after debounce_mu_ is released, so queueing doesn't hold up others that need the map.
  EnqueueCommit(std::move(task));
}

// Like ScheduleCommit, but with a window chosen by the caller and entries kept by UrgentKey in a
// map of their own. A path can therefore wait in both maps at once.
void GitMan::ScheduleUrgentCommit(CommitTask task, std::chrono::nanoseconds delay) {
  // A zero or negative delay becomes 60 seconds rather than an immediate commit.
  if (delay < std::chrono::nanoseconds(1)) delay = std::chrono::seconds(60);
  const std::string key = UrgentKey(task);
  const uint64_t gen = next_generation_++;
  std::lock_guard<std::mutex> lock(urgent_mu_);
  auto it = urgent_map_.find(key);
  if (it != urgent_map_.end()) {
    it->second.task = std::move(task);
    it->second.generation = gen;
    logger::Debug("[gitman] 重置删除/移动稳定窗口: {} ({})", key, util::FormatDuration(delay));
  } else {
    logger::Info("[gitman] 删除/移动稳定窗口: {} {}，{} 后立即 Git 提交", task.Action, key,
                 util::FormatDuration(delay));
    urgent_map_.emplace(key, UrgentEntry{std::move(task), gen});
  }
  // The delay comes in nanoseconds and is cut to the ticks of the timer queue's clock.
  timers_.Schedule(UrgentTimerKey(key), std::chrono::duration_cast<util::TimerQueue::Clock::duration>(delay),
                   [this, key, gen] { fireUrgent(key, gen); });
}

// Same hand-over as fireDebounced: the generation is compared and the entry removed under one
// lock, so a task reaches the commit queue at most once per entry.
void GitMan::fireUrgent(const std::string& key, uint64_t generation) {
  CommitTask task;
  {
    std::lock_guard<std::mutex> lock(urgent_mu_);
    auto it = urgent_map_.find(key);
    if (it == urgent_map_.end() || it->second.generation != generation) return;
    task = std::move(it->second.task);
    urgent_map_.erase(it);
  }
  logger::Info("[gitman] 稳定完成，立即 Git 提交: {} {}", task.Action, task.RelPath);
  EnqueueCommit(std::move(task));
}

// Commits the waiting tasks right here with doCommit instead of queueing them. The map is emptied
// under the lock first, so a timer that fires meanwhile finds no entry. A failed commit is logged
// and the next task still runs; the failed one isn't put back.
void GitMan::FlushDebounced() {
  std::vector<CommitTask> tasks;
  {
    std::lock_guard<std::mutex> lock(debounce_mu_);
    for (auto& [path, entry] : debounce_map_) {
      timers_.Cancel(DebounceTimerKey(path));
      tasks.push_back(std::move(entry.task));
    }
    debounce_map_.clear();
  }
  // Runs without debounce_mu_, so new commits can be scheduled while these are made.
  for (CommitTask& t : tasks) {
    if (auto ok = doCommit(t); !ok) logger::Error("[gitman] 冲刷提交失败 {}: {}", t.RelPath, ok.error());
  }
}

// The same for the urgent windows: entries leave the map under urgent_mu_, and the commits follow
// once it is free.
void GitMan::FlushUrgent() {
  std::vector<CommitTask> tasks;
  {
    std::lock_guard<std::mutex> lock(urgent_mu_);
    for (auto& [key, entry] : urgent_map_) {
      timers_.Cancel(UrgentTimerKey(key));
      tasks.push_back(std::move(entry.task));
    }
    urgent_map_.clear();
  }
  for (CommitTask& t : tasks) {
    if (auto ok = doCommit(t); !ok) logger::Error("[gitman] 冲刷紧急提交失败 {}: {}", t.RelPath, ok.error());
  }
}

// Stops the timers but leaves the entries in both maps, so a later flush can still commit them.
// The first lock is released before the second is taken; the two are not held together.
void GitMan::cancelWindowTimers() {
  {
    std::lock_guard<std::mutex> lock(debounce_mu_);
    for (const auto& [path, entry] : debounce_map_) timers_.Cancel(DebounceTimerKey(path));
  }
  std::lock_guard<std::mutex> lock(urgent_mu_);
  for (const auto& [key, entry] : urgent_map_) timers_.Cancel(UrgentTimerKey(key));
}

// Does nothing for an empty path or one that isn't waiting. A timer callback that has already
// started then finds the entry gone.
void GitMan::CancelScheduledCommit(std::string_view rel_path) {
  if (rel_path.empty()) return;
  std::lock_guard<std::mutex> lock(debounce_mu_);
  auto it = debounce_map_.find(std::string(rel_path));
  if (it == debounce_map_.end()) return;
  timers_.Cancel(DebounceTimerKey(rel_path));
  debounce_map_.erase(it);
  logger::Debug("[gitman] 取消常规 Git 消抖: {}", rel_path);
}

// Looks the text up as a window key, the form UrgentKey builds.
void GitMan::CancelUrgentCommit(std::string_view rel_path) {
  if (rel_path.empty()) return;
  std::lock_guard<std::mutex> lock(urgent_mu_);
  auto it = urgent_map_.find(std::string(rel_path));
  if (it == urgent_map_.end()) return;
  timers_.Cancel(UrgentTimerKey(rel_path));
  urgent_map_.erase(it);
  logger::Debug("[gitman] 取消紧急 Git 提交: {}", rel_path);
}

// Takes the ids QueueSnapshot hands out: "git:a.md" cancels the entry for "a.md", while "git:"
// alone has no path and is refused. False also means that the window has already ended, so there
// was nothing left to cancel here.
bool GitMan::CancelQueued(std::string_view id) {
  if (id.size() <= 4 || !id.starts_with("git:")) return false;
  std::string path(id.substr(4));
  std::lock_guard<std::mutex> lock(debounce_mu_);
  auto it = debounce_map_.find(path);
  if (it == debounce_map_.end()) return false;
  timers_.Cancel(DebounceTimerKey(path));
  debounce_map_.erase(it);
  return true;
}

// The maps are counted one after the other under their own locks, so the sum may be slightly off
// if a task arrives or leaves in between.
size_t GitMan::ScheduledCommits() const {
  size_t n = 0;
  {
    std::lock_guard<std::mutex> lock(debounce_mu_);
    n += debounce_map_.size();
  }
  std::lock_guard<std::mutex> lock(urgent_mu_);
  return n + urgent_map_.size();
}

// Lists the debounced entries; urgent windows are counted by ScheduledCommits but don't appear
// here.
std::vector<QueueItem> GitMan::QueueSnapshot() const {
  // Fetched before debounce_mu_ is taken, which keeps that call out of the lock.
  const std::string fallback = CommitIdentity().name;
  const util::TimePoint now = util::Now();
  std::vector<QueueItem> out;
  std::lock_guard<std::mutex> lock(debounce_mu_);
  for (const auto& [path, entry] : debounce_map_) {
    QueueItem item;
    item.id = "git:" + path;
    item.module = "git";
    item.rel_path = entry.task.RelPath;
    item.old_path = entry.task.OldPath;
    item.action = entry.task.Action;
    item.status = "debouncing";
    item.submitter = entry.task.Author.empty() ? fallback : entry.task.Author;
    // An entry without a creation time is shown as submitted now.
    item.submitted_at =
        util::FormatRFC3339(entry.created_at == util::TimePoint{} ? now : entry.created_at);
    item.cancellable = true;
    out.push_back(std::move(item));
  }
  return out;
}

}  // namespace lorvane::gitman
