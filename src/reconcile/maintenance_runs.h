// MaintenanceRuns: runs triggered maintenance jobs one after another on one
// background thread (each job also takes the reconciler's job lock, so it
// waits for a scheduled job that runs). A job type already waiting is not
// queued twice, so the waiting list stays short. Safe from any thread; the
// destructor stops and joins.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "reconcile/reconciler.h"

namespace lorvane::reconcile {

class MaintenanceRuns {
 public:
  // reconciler must outlive this object.
  explicit MaintenanceRuns(Reconciler& reconciler) : reconciler_(reconciler) {}
  ~MaintenanceRuns() { Stop(); }
  MaintenanceRuns(const MaintenanceRuns&) = delete;
  MaintenanceRuns& operator=(const MaintenanceRuns&) = delete;

  // Queues a known job type (Reconciler::IsJobType); false after Stop. The
  // thread starts with the first trigger.
  bool Trigger(std::string_view job_type);
  // Drops the waiting jobs, waits for the running one and ends the thread.
  // Later triggers are refused. Safe to call more than once.
  void Stop();

 private:
  void loop();

  Reconciler& reconciler_;
  std::mutex mu_;  // waiting_, stopping_, thread_
  std::condition_variable cv_;
  std::deque<std::string> waiting_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace lorvane::reconcile
