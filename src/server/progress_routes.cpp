/*
 * Adds one GET route that turns a snapshot of the progress board into JSON. The handler keeps only
 * the board pointer, so a non-null board must outlive the routes.
 */
#include "server/progress_routes.h"

#include <nlohmann/json.hpp>

#include "server/api/response.h"
#include "util/timefmt.h"
#include "worker/progress.h"

namespace lorvane::server {

void RegisterProgressRoutes(AuthedRouter& api, const worker::ProgressBoard* board) {
  api.Get("/ops/progress", [board](const auto&, auto& res) {
    // Starts as an array because a default-constructed json is null: with no runs the answer holds
    // [] and not null.
    nlohmann::ordered_json runs = nlohmann::ordered_json::array();
    if (board != nullptr) {
      for (const auto& run : board->Snapshot()) {
        nlohmann::ordered_json j;
        j["name"] = run.name;
        j["label"] = run.label;
        j["done"] = run.done;
        j["total"] = run.total;
        j["started_at"] = util::FormatRFC3339(std::chrono::time_point_cast<std::chrono::microseconds>(run.started_at));
        runs.push_back(std::move(j));
      }
    }
    nlohmann::ordered_json data;
    data["runs"] = std::move(runs);
    api::Success(res, std::move(data));
  });
}

}  // namespace lorvane::server
