// The one end-state comparison of the fault suite: after settling, the disk
// against the ledger, git HEAD, the remote and both engine doubles.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "faults/fault_deployment.h"

namespace lorvane::testing {

// One disagreement: the consumer ("ledger", "git", "remote", "owui", "lr"),
// the library path (or upload name) and what differs.
struct Difference {
  std::string consumer;
  std::string path;
  std::string what;
};

struct EndState {
  size_t live_documents = 0;
  std::vector<Difference> differences;

  bool clean() const { return differences.empty(); }
  // Differences per consumer.
  std::map<std::string, size_t> Counts() const;
  // One line per difference (at most limit), grouped by consumer.
  std::string Report(size_t limit = 60) const;
};

// Compares: every live library Markdown file (after the service's own
// filters) is in the ledger with its current hash and settled, in git HEAD
// and on the remote with its current content, exactly once in the Open
// WebUI knowledge base and once in LightRAG with its current content;
// nothing "synced" that the double does not hold; no document of a deleted
// or emptied file in either double; no unattached upload in the Open WebUI
// store; no unfinished tombstone; no backlog left in the ledger or queues.
EndState CompareEndState(Deployment& d);

// Settles as an operator would: waits for Syncthing and the watcher, then
// library scan, pending commit and both diff syncs through the API, then
// waits for the queues and the remote. Rounds repeat (at most max_rounds)
// until the comparison is clean; returns the last comparison.
EndState Settle(Deployment& d, int max_rounds = 3, std::chrono::seconds drain_timeout = std::chrono::seconds(180));

}  // namespace lorvane::testing
