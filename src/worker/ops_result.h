// The answer of a bulk operation that queues sync work (the full reconcile
// and the diff sync of either engine). A plain value.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace lorvane::worker {

struct QueuedSyncResult {
  int queued_added = 0;
  int queued_modified = 0;
  int queued_deleted = 0;
  int skipped = 0;
  std::string message;

  nlohmann::ordered_json ToJson() const {
    nlohmann::ordered_json j;
    j["queued_added"] = queued_added;
    j["queued_modified"] = queued_modified;
    j["queued_deleted"] = queued_deleted;
    j["skipped"] = skipped;
    j["message"] = message;
    return j;
  }
};

using OWUIOpsResult = QueuedSyncResult;
using LROpsResult = QueuedSyncResult;

}  // namespace lorvane::worker
