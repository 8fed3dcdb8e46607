/*
 * Adapts two whole-library calls of the worker to the server: the scan's outcome becomes an answer
 * code with data or a message, and the prune becomes a function for the git routes to call.
 */
#include "server/ops_library.h"

#include <memory>

#include "server/api/response.h"
#include "worker/worker.h"

namespace lorvane::server {

OpsAnswer OpsLibraryScan(const LibraryOpsDeps& deps) {
  if (deps.worker == nullptr) return OpsAnswer{503, {}, "Worker 未初始化"};
  auto result = deps.worker->RunLibraryScan(deps.raw_docs_path);
  if (!result) return OpsAnswer{500, {}, result.error().text()};
  return OpsAnswer{200, result->ToJson(), ""};
}

std::function<util::Result<KBPruneResult>()> WorkerKBPrune(worker::Worker* worker) {
  // The empty function makes HandleOpsPruneNonMD report a missing worker instead of calling one.
  if (worker == nullptr) return {};
  return [worker]() -> util::Result<KBPruneResult> {
    auto kb = worker->PruneNonMDFromKB();
    if (!kb) return util::Fail(kb.error());
    // Filled by position, so the order must match KBPruneResult; swapping two of the int counts
    // would still compile.
    return KBPruneResult{kb->owui_removed, kb->lr_removed, kb->ledger_pruned, kb->message, kb->errors};
  };
}

void RegisterLibraryOpsRoutes(AuthedRouter& api, LibraryOpsDeps deps) {
  auto d = std::make_shared<const LibraryOpsDeps>(std::move(deps));
  api.Post("/ops/library/scan", [d](const http::Request&, http::Response& res) {
    OpsAnswer a = OpsLibraryScan(*d);
    if (a.code != 200) return api::Error(res, a.code, a.message);
    api::Success(res, a.data);
  });
}

}  // namespace lorvane::server
