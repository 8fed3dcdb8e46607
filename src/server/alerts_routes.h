// Handlers of the alert routes under "/api/v1/alerts": listing, counting,
// retrying, resolving and ignoring alerts. Stateless; safe from any thread.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "recordbase/record.h"
#include "server/authed_router.h"
#include "server/worker_port.h"
#include "store/store.h"

namespace lorvane::server {

// {"id", "rel_path", "target_engine", "alert_type", "severity",
// "error_detail", "is_resolved", "retry_count", "alert_at", "occurred_at",
// "last_retry_at", "created", "updated"}; times RFC 3339 UTC or "".
nlohmann::ordered_json AlertView(const recordbase::Record& alert);

// Requeues the document of alert for target ("owui", "lightrag", "both";
// anything else counts as "both"): an Open WebUI task through worker and/or
// the ledger's LightRAG-pending mark. Returns how many of the two were
// done; 0 without a worker or for an alert without a path.
int EnqueueAlertRetry(store::Store& st, WorkerPort* worker, const recordbase::Record& alert,
                      std::string_view target);

// Registers on api (the "/api/v1" group):
//   GET  /alerts                          a page of alerts, newest first
//   GET  /alerts/count                    {"count"} of unresolved alerts
//   PUT  /alerts/ignore-all               resolves every unresolved alert
//   POST /alerts/retry-sync-failures      requeues and resolves engine alerts
//   GET  /alerts/:id                      one alert; 404 when unknown
//   POST /alerts/:id/retry                requeues one alert's document
//   PUT  /alerts/:id/resolve, /:id/ignore marks one alert resolved
// st may be null (the count answers 0, the rest 500); worker may be null.
// Both must outlive the routes.
void RegisterAlertRoutes(AuthedRouter& api, store::Store* st, WorkerPort* worker);

}  // namespace lorvane::server
