// Handler of "/api/v1/file-flow": per ledger record, the last operation of
// git, Open WebUI or LightRAG, newest first. Read-only; safe from any thread.
#pragma once

#include "server/authed_router.h"
#include "store/store.h"

namespace lorvane::server {

// Registers "/file-flow". store must outlive the route.
void RegisterFileFlowRoutes(AuthedRouter& api, store::Store& store);

}  // namespace lorvane::server
