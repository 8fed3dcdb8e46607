// Handlers of the ledger browser under "/api/v1": the paged ledger list,
// one record, a file's history (the commits that changed it and its
// knowledge-base sync events) and the full list behind the console's folder
// tree. Read-only; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "server/authed_router.h"
#include "store/store.h"

namespace lorvane::server {

// The action a commit message describes: "added", "modified", "deleted" or
// "renamed" followed by ":" or between single blanks (case-insensitive, in
// that order), else "added" for a baseline, else "modified".
std::string GitActionFromMessage(std::string_view message);

// Registers "/sync-map", "/sync-map/tree", "/sync-map/:id" and
// "/sync-map/:id/history". raw_docs_path is the library root whose
// repository the history reads. store must outlive the routes.
void RegisterLedgerRoutes(AuthedRouter& api, store::Store& store, std::string raw_docs_path);

}  // namespace lorvane::server
