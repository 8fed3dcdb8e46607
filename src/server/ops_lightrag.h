// Handlers of the LightRAG operations routes: the full reconcile and the
// diff sync under "/api/v1/ops/lightrag", and the sandbox insert under
// "/api/v1/health/sandbox/lightrag". Stateless; safe from any thread.
#pragma once

#include <string>

#include "server/authed_router.h"

namespace lorvane::worker {
class LRSync;
}

namespace lorvane::server {

// What the LightRAG routes need; lr may be absent (null), and the routes
// then answer as for a missing worker.
struct LightRAGOpsDeps {
  worker::LRSync* lr = nullptr;
  std::string raw_docs_path;  // the library root for the full reconcile
};

// Registers POST /ops/lightrag/commit-full, POST /ops/lightrag/commit-diff
// and POST /health/sandbox/lightrag on api (under its prefix).
void RegisterLightRAGOpsRoutes(AuthedRouter& api, LightRAGOpsDeps deps);

}  // namespace lorvane::server
