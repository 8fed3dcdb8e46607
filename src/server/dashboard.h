// The dashboard's figures: the statistics map that the automatic audit
// caches, the hourly trends and the Open WebUI sync-event statistics.
// Read-only over the store; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ops/auto_audit.h"
#include "server/authed_router.h"
#include "store/store.h"
#include "util/error.h"
#include "util/timefmt.h"

namespace lorvane::server {

// The waiting queues the statistics count; an empty function stands for an
// absent component and counts 0.
struct DashboardQueues {
  // Length of the git manager's queue snapshot.
  std::function<size_t()> git_pending;
  // RelPath of each entry of the sync worker's queue snapshot of module
  // "owui" or "lr".
  std::function<std::vector<std::string>(std::string_view module)> worker_paths;
};

// The automatic audit's last tick as the statistics report it.
using ops::AutoAuditState;

// The dashboard statistics map ("last_auto_audit_at" ... "health_index").
// today_start is the local midnight that starts "today", now the end of it.
// Fails with the store's error when the hourly statistics or the ledger
// cannot be read; an unreadable event summary counts as zeros.
util::Result<nlohmann::ordered_json> ComputeDashboardStats(store::Store& store,
                                                           const DashboardQueues& queues,
                                                           const AutoAuditState& audit,
                                                           util::TimePoint today_start,
                                                           util::TimePoint now);

// The start of the local day containing t.
util::TimePoint LocalDayStart(util::TimePoint t);

// Registers "/dashboard/trends", "/stats/owui/sync" and "/stats/owui/events".
void RegisterDashboardRoutes(AuthedRouter& api, store::Store& store);

}  // namespace lorvane::server
