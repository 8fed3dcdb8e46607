// The answers of the worker's bulk operations. Plain values.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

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

// Answer of the library scan (RunLibraryScan).
struct LibraryScanResult {
  int scanned = 0;
  int md_files = 0;
  int other_files = 0;
  int empty_skipped = 0;
  int filter_skipped = 0;
  int ledger_created = 0;
  int ledger_updated = 0;
  int hash_changed = 0;
  int unchanged = 0;
  int ledger_orphan = 0;
  int orphans_processed = 0;
  int64_t total_bytes = 0;
  int hash_errors = 0;
  std::vector<std::string> errors;  // left out of the JSON when empty
  std::string message;

  nlohmann::ordered_json ToJson() const;
};

// Answer of both prunings (PruneIgnoredFromKB, PruneNonMDFromKB).
struct SuffixCleanupResult {
  int git_removed = 0;
  int owui_removed = 0;
  int lr_removed = 0;
  int ledger_pruned = 0;
  std::vector<std::string> errors;  // left out of the JSON when empty
  std::string message;

  nlohmann::ordered_json ToJson() const;
};

using OWUIOpsResult = QueuedSyncResult;
using LROpsResult = QueuedSyncResult;

}  // namespace lorvane::worker
