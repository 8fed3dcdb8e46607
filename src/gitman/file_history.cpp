/*
 * Finds the commits that touched one path by walking the history from HEAD and looking the path up
 * in each commit's tree and in its first parent's tree. Comparing the two entries is enough to see
 * a change, so no diff is computed. The libgit2 objects sit in owning pointers, which lets every
 * early return release them.
 */
#include "gitman/file_history.h"

#include <git2.h>

#include <optional>

#include "gitman/git_handle.h"

namespace lorvane::gitman {
namespace {

using detail::CommitPtr;
using detail::RepoPtr;
using detail::TreeEntryPtr;
using detail::TreePtr;
using RevwalkPtr = std::unique_ptr<git_revwalk, detail::GitDeleter<git_revwalk, git_revwalk_free>>;

// The blob id and mode at path in the commit's tree; nullopt when absent.
std::optional<std::pair<git_oid, uint32_t>> EntryAt(git_commit* commit, const std::string& path) {
  git_tree* raw_tree = nullptr;
  if (git_commit_tree(&raw_tree, commit) != 0) return std::nullopt;
  TreePtr tree(raw_tree);
  git_tree_entry* raw_entry = nullptr;
  if (git_tree_entry_bypath(&raw_entry, tree.get(), path.c_str()) != 0) return std::nullopt;
  TreeEntryPtr entry(raw_entry);
  // The id points into the entry, so it is copied out before the entry is freed on return.
  return std::make_pair(*git_tree_entry_id(entry.get()),
                        static_cast<uint32_t>(git_tree_entry_filemode(entry.get())));
}

// A root commit is compared with nothing, so it counts when it holds the path. A merge is compared
// with its first parent only: a change brought in from a side branch counts for the merge and
// again for the side commit that made it.
bool ChangedPath(git_commit* commit, const std::string& path) {
  const auto mine = EntryAt(commit, path);
  std::optional<std::pair<git_oid, uint32_t>> parent_entry;
  if (git_commit_parentcount(commit) > 0) {
    git_commit* raw_parent = nullptr;
    if (git_commit_parent(&raw_parent, commit, 0) == 0) {
      CommitPtr parent(raw_parent);
      parent_entry = EntryAt(parent.get(), path);
    }
  }
  if (mine.has_value() != parent_entry.has_value()) return true;
  if (!mine) return false;
  // A changed mode with the same content, such as a file made executable, is a change too.
  return git_oid_cmp(&mine->first, &parent_entry->first) != 0 || mine->second != parent_entry->second;
}

}  // namespace

util::Result<std::vector<FileCommit>> CommitsChangingPath(const std::string& repo_path,
                                                          std::string_view rel_path, size_t max) {
  detail::EnsureLibgit2();
  std::vector<FileCommit> out;
  std::string path(rel_path);
  // Answered before the repository is opened, so these calls succeed even when repo_path holds
  // none.
  if (path.empty() || max == 0) return out;
  git_repository* raw_repo = nullptr;
  // NO_SEARCH keeps libgit2 from climbing to a repository in a parent folder.
  if (int rc = git_repository_open_ext(&raw_repo, repo_path.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH,
                                       nullptr);
      rc != 0) {
    return std::unexpected(detail::LastGitError(rc));
  }
  RepoPtr repo(raw_repo);
  git_revwalk* raw_walk = nullptr;
  if (int rc = git_revwalk_new(&raw_walk, repo.get()); rc != 0) {
    return std::unexpected(detail::LastGitError(rc));
  }
  RevwalkPtr walk(raw_walk);
  if (int rc = git_revwalk_push_head(walk.get()); rc != 0) {
    return std::unexpected(detail::LastGitError(rc));
  }
  git_oid oid;
  // max limits the matches, not the commits visited; a path with few changes may cost a walk
  // through the whole history.
  while (out.size() < max) {
    int rc = git_revwalk_next(&oid, walk.get());
    if (rc == GIT_ITEROVER) break;
    if (rc != 0) return std::unexpected(detail::LastGitError(rc));
    git_commit* raw_commit = nullptr;
    if (int lc = git_commit_lookup(&raw_commit, repo.get(), &oid); lc != 0) {
      return std::unexpected(detail::LastGitError(lc));
    }
    CommitPtr commit(raw_commit);
    // Renames are not followed: a file moved to this path starts here as an addition, and its
    // commits under the old path are not listed.
    if (!ChangedPath(commit.get(), path)) continue;
    FileCommit fc;
    fc.id = detail::OidHex(oid);
    const git_signature* author = git_commit_author(commit.get());
    if (author != nullptr) {
      fc.author = author->name != nullptr ? author->name : "";
      // Seconds since the epoch; the author's time zone offset is not kept.
      fc.author_time = util::TimePoint(std::chrono::seconds(author->when.time));
    }
    const char* msg = git_commit_message(commit.get());
    fc.message = msg != nullptr ? msg : "";
    out.push_back(std::move(fc));
  }
  return out;
}

}  // namespace lorvane::gitman
