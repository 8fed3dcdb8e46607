// The git manager seen through the watcher's GitStager interface.
#pragma once

#include "gitman/gitman.h"
#include "watcher/watcher.h"

namespace lorvane::watcher {

class GitManStager final : public GitStager {
 public:
  explicit GitManStager(gitman::GitMan& git) : git_(git) {}

  Identity ResolveAuthor(std::string_view device_id) override { return git_.ResolveAuthor(device_id); }
  void HandleFileHandoffBeforeLedger(std::string_view rel_path, std::string_view device_id,
                                     std::string_view action,
                                     const recordbase::Record& existing) override {
    git_.HandleFileHandoffBeforeLedger(rel_path, device_id, action, &existing);
  }
  void StageFileAfterLedger(std::string_view rel_path, std::string_view action) override {
    git_.StageFileAfterLedger(rel_path, action);
  }
  void CancelScheduledCommit(std::string_view rel_path) override { git_.CancelScheduledCommit(rel_path); }

 private:
  gitman::GitMan& git_;
};

}  // namespace lorvane::watcher
