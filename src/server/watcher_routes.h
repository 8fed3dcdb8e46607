// GET /watcher/status: the event watcher's counters for the console, above
// all the gaps in Syncthing's event stream (events dropped while the service
// was away), which only a library scan makes good. Stateless; safe from any
// thread.
#pragma once

#include <functional>

#include "server/authed_router.h"
#include "watcher/watcher.h"

namespace lorvane::server {

// Reads the watcher's current counters; must be safe from any thread.
using WatcherMetricsReader = std::function<watcher::WatcherMetrics()>;

// Registers GET /watcher/status on api. Answer: {"available", "last_event_id",
// "events_read", "event_gaps", "missed_events", "cursor_resets",
// "refused_paths"}; without a reader "available" is false and every count 0.
void RegisterWatcherRoutes(AuthedRouter& api, WatcherMetricsReader read_metrics);

}  // namespace lorvane::server
