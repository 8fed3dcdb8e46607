/*
 * Answers the status route by calling the reader on each request and copying its metrics into
 * JSON. An empty reader is not called; default metrics stand in, so the answer keeps the same
 * keys.
 */
#include "server/watcher_routes.h"

#include <memory>

#include <nlohmann/json.hpp>

#include "server/api/response.h"

namespace lorvane::server {

void RegisterWatcherRoutes(AuthedRouter& api, WatcherMetricsReader read_metrics) {
  // The handler outlives this call, so it shares ownership of the reader; copies of the handler
  // use the same one.
  auto reader = std::make_shared<const WatcherMetricsReader>(std::move(read_metrics));
  api.Get("/watcher/status", [reader](const auto&, auto& res) {
    const bool available = static_cast<bool>(*reader);
    const watcher::WatcherMetrics m = available ? (*reader)() : watcher::WatcherMetrics{};
    nlohmann::ordered_json data;
    data["available"] = available;
    data["state"] = watcher::WatcherStateName(m.state);
    data["last_event_id"] = m.last_event_id;
    data["events_read"] = m.events_read;
    data["event_gaps"] = m.event_gaps;
    data["missed_events"] = m.missed_events;
    data["cursor_resets"] = m.cursor_resets;
    data["refused_paths"] = m.refused_paths;
    api::Success(res, std::move(data));
  });
}

}  // namespace lorvane::server
