// The values that travel through the git manager: one change to commit, the
// hook called after a commit, a commit identity, and the results of the bulk
// operations. Plain values, safe to copy between threads; their JSON forms
// belong to the server.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "util/bounded_queue.h"

namespace lorvane::gitman {

// One change to commit. Action is "added", "modified", "deleted" or
// "renamed"; any other value is committed like "modified". An empty Author
// or Email means: use the fallback identity.
struct CommitTask {
  std::string RelPath;
  std::string OldPath;  // previous path of a rename, else empty
  std::string Action;
  std::string Author;
  std::string Email;
};

// Called with the task (identity filled in) after each successful commit.
// Must not throw.
using CommitHook = std::function<void(CommitTask)>;

inline constexpr size_t kCommitQueueCapacity = 4096;
using CommitQueue = util::BoundedQueue<CommitTask>;

// A git author: name and e-mail.
struct Identity {
  std::string name;
  std::string email;
  bool operator==(const Identity&) const = default;
};

// Result of CommitFullBaseline and CommitPendingDiffs.
struct ManualCommitResult {
  std::string commit_hash;  // short hash; empty when no commit was made
  int files_touched = 0;
  int skipped = 0;
  std::string message;
};

// Result of PruneNonMDFromRepo.
struct PruneNonMDResult {
  int removed = 0;
  std::string commit_hash;  // empty when no commit was made
  std::string message;
};

// One waiting entry of a queue view.
struct QueueItem {
  std::string id;
  std::string module;
  std::string rel_path;
  std::string old_path;  // empty unless a rename
  std::string action;
  std::string status;
  std::string submitter;
  std::string submitted_at;  // RFC 3339, UTC, whole seconds
  std::string due_at;        // empty when not planned
  bool cancellable = false;
};

}  // namespace lorvane::gitman
