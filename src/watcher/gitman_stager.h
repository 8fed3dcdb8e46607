// The git manager seen through the watcher's GitStager interface.
#pragma once

#include <string>

#include "gitman/gitman.h"
#include "store/ledger.h"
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
  void CancelUrgentCommit(std::string_view rel_path) override { git_.CancelUrgentCommit(rel_path); }
  // The move is one debounced "renamed" commit of the new path, which
  // removes the old path in the same commit.
  void StageRenameAfterLedger(std::string_view old_path, std::string_view new_path,
                              std::string_view device_id) override {
    git_.StageFileAfterLedger(new_path, store::kActionRenamed);
    Identity who = git_.ResolveAuthor(device_id);
    git_.ScheduleCommit(gitman::CommitTask{std::string(new_path), std::string(old_path),
                                           std::string(store::kActionRenamed), who.name, who.email});
  }

 private:
  gitman::GitMan& git_;
};

}  // namespace lorvane::watcher
