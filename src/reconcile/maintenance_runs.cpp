/*
 * Passes job names from the calling threads to one background thread through waiting_, guarded by
 * mu_. Trigger adds a name and wakes loop(), which takes the oldest, runs it with the lock
 * released and only logs a failure.
 */
#include "reconcile/maintenance_runs.h"

#include <algorithm>

#include "logger/logger.h"

namespace lorvane::reconcile {

bool MaintenanceRuns::Trigger(std::string_view job_type) {
  std::lock_guard<std::mutex> lock(mu_);
  if (stopping_) return false;
  // loop() pops a job before running it, so a type that is running now can be queued once more.
  if (std::find(waiting_.begin(), waiting_.end(), job_type) != waiting_.end()) {
    logger::Info("[server] 维保任务 {} 已在等待执行，不重复排队", job_type);
    return true;
  }
  waiting_.emplace_back(job_type);
  if (!thread_.joinable()) thread_ = std::thread([this] { loop(); });
  cv_.notify_all();
  return true;
}

void MaintenanceRuns::Stop() {
  std::thread running;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    waiting_.clear();
    // Moved out under the lock, so a second Stop finds nothing to join; joined after it, because
    // loop() needs mu_ to finish.
    running = std::move(thread_);
  }
  cv_.notify_all();
  if (running.joinable()) running.join();
}

void MaintenanceRuns::loop() {
  std::unique_lock<std::mutex> lock(mu_);
  while (true) {
    cv_.wait(lock, [this] { return stopping_ || !waiting_.empty(); });
    if (stopping_) return;
    std::string job_type = std::move(waiting_.front());
    waiting_.pop_front();
    lock.unlock();
    if (auto done = reconciler_.RunJob(job_type); !done) {
      logger::Error("[server] 维保任务 {} 失败: {}", job_type, done.error());
    }
    lock.lock();
  }
}

}  // namespace lorvane::reconcile
