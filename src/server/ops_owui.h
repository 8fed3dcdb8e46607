// Handlers of the Open WebUI operations routes: full reconcile, diff sync,
// the background sync-directory run and the sandbox upload. Each handler is
// a plain function that returns the answer's code and payload, with thin
// adapters registering them on the API router. Safe from any thread (the
// worker guards its own operations).
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "ops/owui_runs.h"
#include "server/authed_router.h"

namespace lorvane::worker {
class Worker;
}

namespace lorvane::server {

// One answer: code 200 carries data; any other code carries message.
struct OpsAnswer {
  int code = 200;
  nlohmann::ordered_json data;
  std::string message;
};

// The background runner of the sync-directory run.
using ops::OWUIBackgroundRuns;

struct OWUIOpsDeps {
  worker::Worker* worker = nullptr;  // may be null (absent)
  std::string raw_docs_path;
  OWUIBackgroundRuns* background = nullptr;  // must outlive the routes
};

// POST /ops/owui/commit-full, /ops/owui/commit-diff, /ops/owui/clear-all.
OpsAnswer OpsOWUICommitFull(const OWUIOpsDeps& deps);
OpsAnswer OpsOWUICommitDiff(const OWUIOpsDeps& deps);
OpsAnswer OpsOWUIClearAll(const OWUIOpsDeps& deps);
// POST /health/sandbox/owui with the JSON body {"content", "filename"}.
OpsAnswer SandboxOWUI(const OWUIOpsDeps& deps, std::string_view body);

// Registers the routes above on api (under its prefix).
void RegisterOWUIOpsRoutes(AuthedRouter& api, OWUIOpsDeps deps);

}  // namespace lorvane::server
