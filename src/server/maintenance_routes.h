// Handlers of the maintenance routes under "/api/v1/maintenance": the job
// logs and the manual trigger, and the background runner that the trigger
// hands its jobs to. Safe from any thread.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "reconcile/reconciler.h"
#include "recordbase/record.h"
#include "server/authed_router.h"
#include "store/store.h"

namespace lorvane::server {

// {"id", "job_type", "total_span_sec", "owui_start_at", "owui_end_at",
// "owui_status", "owui_duration", "lr_start_at", "lr_end_at", "lr_status",
// "lr_duration", "detail_json", "created", "updated"}; times RFC 3339 UTC
// or "".
nlohmann::ordered_json MaintenanceView(const recordbase::Record& log);

// Runs triggered maintenance jobs one after another on one background
// thread (each job also takes the reconciler's job lock, so it waits for a
// scheduled job that runs). A job type already waiting is not queued twice,
// so the waiting list stays short. The destructor stops and joins.
class MaintenanceRuns {
 public:
  // reconciler must outlive this object.
  explicit MaintenanceRuns(reconcile::Reconciler& reconciler) : reconciler_(reconciler) {}
  ~MaintenanceRuns() { Stop(); }
  MaintenanceRuns(const MaintenanceRuns&) = delete;
  MaintenanceRuns& operator=(const MaintenanceRuns&) = delete;

  // Queues a known job type (Reconciler::IsJobType); false after Stop.
  bool Trigger(std::string_view job_type);
  // Drops the waiting jobs, waits for the running one and ends the thread.
  // Later triggers are refused. Safe to call more than once.
  void Stop();

 private:
  void loop();

  reconcile::Reconciler& reconciler_;
  std::mutex mu_;  // waiting_, stopping_, thread_
  std::condition_variable cv_;
  std::deque<std::string> waiting_;
  bool stopping_ = false;
  std::thread thread_;
};

// Registers on api (the "/api/v1" group):
//   GET  /maintenance           a page of maintenance logs, newest first
//   GET  /maintenance/:id       one log; 404 "log not found"
//   POST /maintenance/trigger   {"job_type"}: starts the job in the background
// st may be null (the routes answer 500); runs may be null (the trigger
// answers 500 "reconciler not initialized"). Both must outlive the routes.
void RegisterMaintenanceRoutes(AuthedRouter& api, store::Store* st, MaintenanceRuns* runs);

}  // namespace lorvane::server
