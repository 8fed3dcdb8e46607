// Handlers of the git operations routes under "/api/v1/ops": repository
// status, baseline and pending commits, the non-Markdown prune, and the
// waiting-queue views with cancellation. Each handler checks its
// preconditions, calls the operation and answers with the API envelope.
// Stateless; safe from any thread (the operations guard themselves).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/authed_router.h"
#include "server/git_status_counts.h"
#include "store/store.h"
#include "util/error.h"

namespace lorvane::gitman {
class GitMan;
}

namespace lorvane::server {

// What the knowledge-base part of the prune reports.
struct KBPruneResult {
  int owui_removed = 0;
  int lr_removed = 0;
  int ledger_pruned = 0;
  std::string message;
  std::vector<std::string> errors;
};

// What the git routes need. git and every worker function may be absent
// (null / empty): the routes then answer as for a missing component.
struct GitOpsDeps {
  store::Store* store = nullptr;
  gitman::GitMan* git = nullptr;
  std::string raw_docs_path;

  // Worker parts.
  std::function<bool()> owui_key_configured;  // after refreshing the clients
  std::function<bool()> lr_configured;
  // True when the two above would answer without reconfiguring a client
  // (so without reading the store or calling out); empty for never.
  std::function<bool()> clients_current;
  std::function<int()> enqueue_kb_sync_retries;
  // Live entries of the worker's queue for "owui" or "lr", as queue items.
  std::function<std::vector<nlohmann::ordered_json>(std::string_view module)> worker_queue_snapshot;
  std::function<bool(std::string_view id)> worker_cancel_queued;
  std::function<util::Result<KBPruneResult>()> prune_non_md_from_kb;

  // The ledger counts of the status answer; when null they are counted on
  // every call. RegisterGitOpsRoutes sets one.
  std::shared_ptr<GitStatusCounts> status_counts;
};

// GET /ops/git/status; never fails.
void HandleOpsGitStatus(const GitOpsDeps& deps, http::Response& res);
// POST /ops/git/commit-full.
void HandleOpsGitCommitFull(const GitOpsDeps& deps, http::Response& res);
// POST /ops/git/commit-pending.
void HandleOpsGitCommitPending(const GitOpsDeps& deps, http::Response& res);
// POST /ops/prune-non-md.
void HandleOpsPruneNonMD(const GitOpsDeps& deps, http::Response& res);
// GET /ops/:module/queue.
void HandleOpsQueueList(const GitOpsDeps& deps, std::string_view module, http::Response& res);
// DELETE /ops/:module/queue/*id; id is the rest of the path.
void HandleOpsQueueCancel(const GitOpsDeps& deps, std::string_view module, std::string_view id,
                          http::Response& res);

// The queue view of one module: live entries then ledger entries, sorted
// by submitted_at descending (entries without a time last). Empty for an
// unknown module.
std::vector<nlohmann::ordered_json> QueueViewItems(const GitOpsDeps& deps, std::string_view module);

// Registers the routes above on api (under its prefix).
void RegisterGitOpsRoutes(AuthedRouter& api, GitOpsDeps deps);

}  // namespace lorvane::server
