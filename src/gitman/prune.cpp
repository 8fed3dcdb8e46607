// The two prune commits: they stop tracking files (non-Markdown ones, or
// those the ignore list matches) and leave the files themselves on disk.
#include "filefilter/filefilter.h"
#include "filefilter/library_walk.h"
#include "gitman/gitman.h"
#include "logger/logger.h"

namespace lorvane::gitman {

using detail::LastGitError;

// Candidates come from the files on disk, and the index then decides which of them are tracked.
// The lock is held from the walk through the commit, so index changes made under mu_ cannot slip
// in between.
util::Result<PruneNonMDResult> GitMan::PruneNonMDFromRepo() {
  if (auto ok = requireLibrary(); !ok) return util::Fail(ok.error());
  if (!opened_) return util::Fail("git 仓库未初始化");
  const Identity who = CommitIdentity();
  const std::string root = RepoPath();
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::string> candidates;
  // Without a filter pattern or ignore list: every document that is not
  // Markdown; a folder that cannot be read is passed over.
  if (auto listing = filefilter::WalkLibrary(root, filefilter::PathRules{})) {
    for (filefilter::LibraryListing::File& f : listing->files) {
      if (!f.markdown()) candidates.push_back(std::move(f.rel_path));
    }
  }
  auto index = openIndexLocked();
  if (!index) return util::Fail(index.error());
  PruneNonMDResult result;
  std::vector<PathChange> removals;
  for (const std::string& rel : candidates) {
    // Stage 0 is the ordinary entry of a path; an untracked file has none and is not counted.
    if (git_index_get_bypath(*index, rel.c_str(), 0) == nullptr) {
      logger::Debug("[gitman] prune remove {}: {}", rel, "not in the index");
      continue;
    }
    if (int rc = git_index_remove_bypath(*index, rel.c_str()); rc < 0) {
      logger::Debug("[gitman] prune remove {}: {}", rel, LastGitError(rc));
      continue;
    }
    ++result.removed;
    // The true marks a removal; the baseline commit passes false for files it adds.
    removals.push_back({rel, true});
    logger::Info("[gitman] 后缀整理-从 Git 移除: {}", rel);
  }
  if (result.removed == 0) {
    result.message = "Git 仓库中无非 .md 跟踪文件";
    return result;
  }
  if (auto ok = writeIndexLocked(*index); !ok) return util::Fail(util::Wrapf(ok.error(), "git commit prune"));
  // Only the removals: other people's staged changes stay staged.
  auto made = commitPathsLocked(*index, removals, "[norrik] prune: remove non-.md assets", who);
  if (!made) return util::Fail(util::Wrapf(made.error(), "git commit prune"));
  result.message = fmt::format("已从 Git 移除 {} 个非 .md 文件", result.removed);
  // An empty outcome means that HEAD did not change, so there is no hash to report and nothing to
  // push. The message still counts the entries taken out of the index.
  if (!made->empty) {
    result.commit_hash = detail::ShortHash(made->hash);
    RequestPush();
  }
  return result;
}

// Matches the paths in the index instead of walking the disk, so a tracked file already gone from
// disk is found too. An empty list or an unopened repository gives 0 without taking the lock.
util::Result<int> GitMan::PruneIgnoredFromRepo(std::string_view ignore_list) {
  if (!opened_ || ignore_list.empty()) return 0;
  const Identity who = CommitIdentity();
  std::lock_guard<std::mutex> lock(mu_);
  auto index = openIndexLocked();
  if (!index) return util::Fail(index.error());
  // Paths are copied out first and removed in a second loop: a removal shifts the positions being
  // counted through and frees the entry that owns the path.
  std::vector<std::string> matched;
  const size_t n = git_index_entrycount(*index);
  for (size_t i = 0; i < n; ++i) {
    const git_index_entry* e = git_index_get_byindex(*index, i);
    if (e != nullptr && filefilter::ShouldIgnore(e->path, ignore_list)) matched.emplace_back(e->path);
  }
  int removed = 0;
  std::vector<PathChange> removals;
  for (const std::string& rel : matched) {
    // An entry that cannot be removed stays tracked and is left out of both the count and the
    // commit.
    if (git_index_remove_bypath(*index, rel.c_str()) < 0) continue;
    ++removed;
    removals.push_back({rel, true});
    logger::Info("[gitman] 忽略清单移除 Git 跟踪: {}", rel);
  }
  if (removed == 0) return 0;
  if (auto ok = writeIndexLocked(*index); !ok) return util::Fail(ok.error());
  auto made = commitPathsLocked(*index, removals, fmt::format("[norrik] prune ignored files: {}", removed), who);
  // The error carries the count because the index without these entries has already been written.
  if (!made) return util::Fail(util::Wrapf(made.error(), "removed {}", removed));
  if (!made->empty) RequestPush();
  return removed;
}

}  // namespace lorvane::gitman
