// GET /ops/progress: the done / total figures of the long runs in progress,
// for the console's progress bars. Stateless; safe from any thread.
#pragma once

#include "server/authed_router.h"

namespace lorvane::worker {
class ProgressBoard;
}

namespace lorvane::server {

// Registers GET /ops/progress on api. board may be null: the list is then
// always empty. Answer: {"runs": [{"name", "label", "done", "total",
// "started_at"}...]}, oldest run first; "total" is 0 while unknown.
void RegisterProgressRoutes(AuthedRouter& api, const worker::ProgressBoard* board);

}  // namespace lorvane::server
