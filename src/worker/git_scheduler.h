// What the sync worker needs of the git manager. Implementations are safe
// to call from any thread.
#pragma once

#include <string_view>

#include "gitman/commit_task.h"
#include "util/error.h"

namespace lorvane::worker {

class GitScheduler {
 public:
  virtual ~GitScheduler() = default;
  // Drops any pending debounced or urgent commit of the path.
  virtual void CancelScheduledCommit(std::string_view rel_path) = 0;
  // The default commit author.
  virtual gitman::Identity CommitIdentity() const = 0;
  // Removes ignored files from the repository; returns how many.
  virtual util::Result<int> PruneIgnoredFromRepo(std::string_view ignore_list) = 0;
};

}  // namespace lorvane::worker
