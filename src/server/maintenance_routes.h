// Handlers of the maintenance routes under "/api/v1/maintenance": the job
// logs and the manual trigger, which hands its jobs to the reconciler's
// background runner. Safe from any thread.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "reconcile/maintenance_runs.h"
#include "recordbase/record.h"
#include "server/authed_router.h"
#include "store/store.h"

namespace lorvane::server {

// {"id", "job_type", "total_span_sec", "owui_start_at", "owui_end_at",
// "owui_status", "owui_duration", "lr_start_at", "lr_end_at", "lr_status",
// "lr_duration", "detail_json", "created", "updated"}; times RFC 3339 UTC
// or "".
nlohmann::ordered_json MaintenanceView(const recordbase::Record& log);

// The background runner the trigger hands its jobs to.
using reconcile::MaintenanceRuns;

// Registers on api (the "/api/v1" group):
//   GET  /maintenance           a page of maintenance logs, newest first
//   GET  /maintenance/:id       one log; 404 "log not found"
//   POST /maintenance/trigger   {"job_type"}: starts the job in the background
// st may be null (the routes answer 500); runs may be null (the trigger
// answers 500 "reconciler not initialized"). Both must outlive the routes.
void RegisterMaintenanceRoutes(AuthedRouter& api, store::Store* st, MaintenanceRuns* runs);

}  // namespace lorvane::server
