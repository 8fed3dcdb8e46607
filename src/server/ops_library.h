// The worker's whole-library operations as the operations routes see them:
// POST /ops/library/scan runs the library scan within the request and
// answers its figures; the knowledge-base half of POST /ops/prune-non-md
// (see ops_git.h) is the worker's non-Markdown pruning. Safe from any
// thread.
#pragma once

#include <functional>
#include <string>

#include "server/authed_router.h"
#include "server/ops_git.h"
#include "server/ops_owui.h"
#include "util/error.h"

namespace lorvane::worker {
class Worker;
}

namespace lorvane::server {

struct LibraryOpsDeps {
  worker::Worker* worker = nullptr;  // may be null (absent)
  std::string raw_docs_path;
};

// 503 without a worker; 500 with the scan's error; else the scan's result.
OpsAnswer OpsLibraryScan(const LibraryOpsDeps& deps);

// The knowledge-base half of the non-Markdown prune: PruneNonMDFromKB of
// worker (which must outlive the function); empty without a worker.
std::function<util::Result<KBPruneResult>()> WorkerKBPrune(worker::Worker* worker);

// Registers the route above on api (under its prefix).
void RegisterLibraryOpsRoutes(AuthedRouter& api, LibraryOpsDeps deps);

}  // namespace lorvane::server
