// The JSON forms in which the API answers with the git manager's values:
// bulk-commit and prune results and waiting-queue entries. Pure functions;
// safe from any thread.
#pragma once

#include <nlohmann/json.hpp>

#include "gitman/commit_task.h"

namespace lorvane::server {

// {"commit_hash", "files_touched", "skipped", "message"}.
nlohmann::ordered_json ManualCommitResultJson(const gitman::ManualCommitResult& r);

// {"removed", "commit_hash" (left out when empty), "message"}.
nlohmann::ordered_json PruneNonMDResultJson(const gitman::PruneNonMDResult& r);

// One waiting entry: "id", "module", "rel_path", "old_path" (left out when
// empty), "action", "status", "submitter", "submitted_at", "due_at" (left
// out when empty), "cancellable".
nlohmann::ordered_json QueueItemJson(const gitman::QueueItem& q);

}  // namespace lorvane::server
