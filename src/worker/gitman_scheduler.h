// The git manager seen through the worker's GitScheduler interface. Holds a
// reference; safe from any thread as the git manager is.
#pragma once

#include "gitman/gitman.h"
#include "worker/git_scheduler.h"

namespace lorvane::worker {

class GitManScheduler : public GitScheduler {
 public:
  explicit GitManScheduler(gitman::GitMan& git) : git_(git) {}
  void CancelScheduledCommit(std::string_view rel_path) override { git_.CancelScheduledCommit(rel_path); }
  gitman::Identity CommitIdentity() const override { return git_.CommitIdentity(); }
  util::Result<int> PruneIgnoredFromRepo(std::string_view ignore_list) override {
    return git_.PruneIgnoredFromRepo(ignore_list);
  }

 private:
  gitman::GitMan& git_;
};

}  // namespace lorvane::worker
