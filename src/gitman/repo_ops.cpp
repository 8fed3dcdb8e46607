// Index and commit primitives on the open repository. Everything named
// *Locked runs with the repository lock held.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "filefilter/library_path.h"
#include "gitman/gitman.h"
#include "gitman/socket_stream.h"
#include "logger/logger.h"
#include "util/crypto.h"
#include "util/strings.h"

namespace lorvane::gitman {
namespace detail {

void EnsureLibgit2() {
  static std::once_flag once;
  std::call_once(once, [] {
    git_libgit2_init();
    RegisterTimedSocketStream();
  });
}

util::Error LastGitError(int code) {
  const git_error* e = git_error_last();
  std::string text = (e != nullptr && e->message != nullptr) ? e->message
                                                            : fmt::format("libgit2 error {}", code);
  return util::Error(std::move(text),
                     code == GIT_ENOTFOUND ? util::ErrorKind::kNotFound : util::ErrorKind::kOther);
}

std::string OidHex(const git_oid& oid) {
  char buf[GIT_OID_HEXSZ + 1];
  git_oid_tostr(buf, sizeof buf, &oid);
  return buf;
}

}  // namespace detail

using detail::LastGitError;

namespace {

// Signature text may not hold angle brackets or line breaks.
std::string SignatureText(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '<' || c == '>' || c == '\n' || c == '\r' || c == '\0') continue;
    out.push_back(c);
  }
  return util::TrimSpaceCopy(out);
}

util::Result<detail::SignaturePtr> MakeSignature(const Identity& who) {
  Identity clean = NormalizeAuthor(SignatureText(who.name), SignatureText(who.email));
  git_signature* sig = nullptr;
  if (int rc = git_signature_now(&sig, clean.name.c_str(), clean.email.c_str()); rc < 0) {
    return util::Fail(LastGitError(rc));
  }
  return detail::SignaturePtr(sig);
}

std::string Quote(std::string_view s) { return fmt::format("\"{}\"", s); }

}  // namespace

util::Status GitMan::checkWorktreeLocked() const {
  if (!repo_) return util::Fail("git 仓库未初始化");
  if (git_repository_is_bare(repo_.get())) {
    return util::Fail(util::Wrapf(util::Error("repository is bare"), "get worktree"));
  }
  return {};
}

// A path from the ledger or a task must name a file inside the library,
// not inside ".git", reached without a symbolic link (filefilter's
// library-path rules).
util::Status GitMan::checkLibraryPath(std::string_view rel_path) const {
  auto bad = [&](std::string_view why) {
    return util::Fail(util::Errorf(util::ErrorKind::kInvalid, "invalid path {}: {}",
                                   Quote(rel_path), why));
  };
  if (auto ok = filefilter::CheckRelPath(rel_path); !ok) {
    return util::Fail(util::Wrapf(ok.error(), "invalid path"));
  }
  for (const std::string& p : util::Split(rel_path, '/')) {
    if (util::ToLowerAscii(p) == ".git") return bad("inside the repository's .git folder");
  }
  auto resolved = filefilter::ResolveLibraryPath(RepoPath(), rel_path);
  if (!resolved) return util::Fail(util::Wrapf(resolved.error(), "invalid path"));
  return {};
}

bool GitMan::removeStaleLockLocked(const std::string& lock_path) {
  struct stat st{};
  if (::lstat(lock_path.c_str(), &st) != 0) return false;
  auto mtime = std::chrono::system_clock::from_time_t(st.st_mtime);
  auto age = std::chrono::system_clock::now() - mtime;
  if (age < kStaleLockAge) return false;
  if (::unlink(lock_path.c_str()) != 0) {
    logger::Warn("[gitman] 遗留锁文件无法移除 {}: {}", lock_path, std::strerror(errno));
    return false;
  }
  logger::Warn("[gitman] 发现遗留锁文件（{} 秒前），已移除: {}",
               std::chrono::duration_cast<std::chrono::seconds>(age).count(), lock_path);
  return true;
}

// The repository's index, re-read when the file changed on disk. An index
// file that cannot be parsed is moved aside and the index rebuilt from HEAD,
// so the next operation works again; this one fails with the cause.
util::Result<git_index*> GitMan::openIndexLocked() {
  if (auto ok = ensureRepoLocked(); !ok) return util::Fail(ok.error());
  if (auto ok = checkWorktreeLocked(); !ok) return util::Fail(ok.error());
  git_index* index = nullptr;
  int rc = git_repository_index(&index, repo_.get());
  if (rc == 0) {
    rc = git_index_read(index, 0);
    if (rc == 0) {
      git_index_free(index);  // the repository keeps its own reference
      return index;
    }
  }
  util::Error cause = LastGitError(rc);
  if (index != nullptr) git_index_free(index);
  const std::string index_path = git_dir_ + "index";
  const std::string aside =
      fmt::format("{}index.corrupt-{}", git_dir_,
                  std::chrono::duration_cast<std::chrono::seconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count());
  if (std::rename(index_path.c_str(), aside.c_str()) == 0) {
    logger::Warn("[gitman] 索引文件损坏（{}），已移至 {} 并按 HEAD 重建", cause, aside);
    git_index* fresh = nullptr;
    if (git_repository_index(&fresh, repo_.get()) == 0) {
      git_index_read(fresh, 1);
      git_object* head_tree = nullptr;
      if (git_revparse_single(&head_tree, repo_.get(), "HEAD^{tree}") == 0) {
        git_index_read_tree(fresh, reinterpret_cast<git_tree*>(head_tree));
        git_object_free(head_tree);
      } else {
        git_index_clear(fresh);
      }
      if (writeIndexLocked(fresh)) {
        logger::Info("[gitman] 索引已按 HEAD 重建，原暂存内容将在下次提交时按文件重新加入");
      }
      git_index_free(fresh);
    }
  }
  return util::Fail(util::Wrapf(cause, "read index"));
}

util::Status GitMan::writeIndexLocked(git_index* index) {
  int rc = git_index_write(index);
  if (rc == GIT_ELOCKED && removeStaleLockLocked(git_dir_ + "index.lock")) {
    rc = git_index_write(index);
  }
  if (rc < 0) return util::Fail(util::Wrapf(LastGitError(rc), "write index"));
  return {};
}

util::Status GitMan::addPathLocked(git_index* index, const std::string& rel_path) {
  if (int rc = git_index_add_bypath(index, rel_path.c_str()); rc < 0) {
    return util::Fail(LastGitError(rc));
  }
  return {};
}

// Stages the file from one read of it (never through a symbolic link) and
// returns the SHA-256 of exactly the content read, so the ledger can learn
// which version a commit holds even while the file keeps changing.
util::Result<std::string> GitMan::stageContentLocked(git_index* index, const std::string& rel_path) {
  const std::string full = RepoPath() + "/" + rel_path;
  int fd = ::open(full.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    return util::Fail(util::Errorf(util::ErrorKind::kIO, "open {}: {}", rel_path, std::strerror(errno)));
  }
  struct stat st{};
  std::string content;
  bool read_ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (read_ok) {
    char buf[64 * 1024];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) read_ok = false;
      if (n <= 0) break;
      content.append(buf, static_cast<size_t>(n));
    }
  }
  const int read_errno = errno;
  ::close(fd);
  if (!read_ok) {
    return util::Fail(util::Errorf(util::ErrorKind::kIO, "read {}: {}", rel_path,
                                   S_ISREG(st.st_mode) ? std::strerror(read_errno) : "not a regular file"));
  }
  std::string sha256 = util::Sha256Hex(content);

  // The blob holds what git would store: content filters (line endings,
  // attributes) applied.
  git_filter_list* filters = nullptr;
  if (int rc = git_filter_list_load(&filters, repo_.get(), nullptr, rel_path.c_str(), GIT_FILTER_TO_ODB,
                                    GIT_FILTER_DEFAULT);
      rc < 0) {
    return util::Fail(LastGitError(rc));
  }
  git_buf filtered = GIT_BUF_INIT;
  const char* data = content.data();
  size_t size = content.size();
  if (filters != nullptr) {
    int rc = git_filter_list_apply_to_buffer(&filtered, filters, content.data(), content.size());
    git_filter_list_free(filters);
    if (rc < 0) {
      git_buf_dispose(&filtered);
      return util::Fail(LastGitError(rc));
    }
    data = filtered.ptr;
    size = filtered.size;
  }
  git_index_entry e = detail::IndexEntryFromStat(st);
  e.path = rel_path.c_str();
  int rc = git_index_add_from_buffer(index, &e, data, size);
  git_buf_dispose(&filtered);
  if (rc < 0) return util::Fail(LastGitError(rc));
  return sha256;
}

// True when HEAD's tree has an entry at rel_path (false without a HEAD).
bool GitMan::headHoldsPathLocked(const std::string& rel_path) {
  git_object* head_tree = nullptr;
  if (git_revparse_single(&head_tree, repo_.get(), "HEAD^{tree}") != 0) return false;
  detail::TreePtr tree(reinterpret_cast<git_tree*>(head_tree));
  git_tree_entry* entry = nullptr;
  if (git_tree_entry_bypath(&entry, tree.get(), rel_path.c_str()) != 0) return false;
  git_tree_entry_free(entry);
  return true;
}

// SHA-256 of the content that commit_hex holds at rel_path; "" when it holds
// nothing there.
std::string GitMan::committedContentHashLocked(const std::string& commit_hex, const std::string& rel_path) {
  git_oid id;
  if (git_oid_fromstr(&id, commit_hex.c_str()) < 0) return "";
  git_commit* c = nullptr;
  if (git_commit_lookup(&c, repo_.get(), &id) < 0) return "";
  detail::CommitPtr commit(c);
  git_tree* t = nullptr;
  if (git_commit_tree(&t, c) < 0) return "";
  detail::TreePtr tree(t);
  git_tree_entry* entry = nullptr;
  if (git_tree_entry_bypath(&entry, t, rel_path.c_str()) < 0) return "";
  detail::TreeEntryPtr entry_ptr(entry);
  git_blob* b = nullptr;
  if (git_blob_lookup(&b, repo_.get(), git_tree_entry_id(entry)) < 0) return "";
  std::string hash = util::Sha256Hex(std::string_view(static_cast<const char*>(git_blob_rawcontent(b)),
                                                      static_cast<size_t>(git_blob_rawsize(b))));
  git_blob_free(b);
  return hash;
}

// Writes a commit of tree_id on top of HEAD; an unchanged tree is the empty
// commit, answered with HEAD's hash.
util::Result<GitMan::CommitOutcome> GitMan::commitTreeLocked(const git_oid& tree_id,
                                                            const std::string& message,
                                                            const Identity& who) {
  git_oid head_id;
  const bool has_head = git_reference_name_to_id(&head_id, repo_.get(), "HEAD") == 0;
  detail::CommitPtr parent;
  if (has_head) {
    git_commit* c = nullptr;
    if (int rc = git_commit_lookup(&c, repo_.get(), &head_id); rc < 0) {
      return util::Fail(util::Wrapf(LastGitError(rc), "git commit"));
    }
    parent.reset(c);
    if (git_oid_equal(git_commit_tree_id(c), &tree_id)) {
      return CommitOutcome{detail::OidHex(head_id), true};
    }
  } else {
    // Nothing to commit into an empty history when the tree is empty too.
    git_tree* t = nullptr;
    if (git_tree_lookup(&t, repo_.get(), &tree_id) == 0) {
      detail::TreePtr tree(t);
      if (git_tree_entrycount(t) == 0) {
        return util::Fail(util::Wrapf(util::Error("reference 'HEAD' not found", util::ErrorKind::kNotFound),
                                      "git commit empty and no HEAD"));
      }
    }
  }
  git_tree* tree_raw = nullptr;
  if (int rc = git_tree_lookup(&tree_raw, repo_.get(), &tree_id); rc < 0) {
    return util::Fail(util::Wrapf(LastGitError(rc), "git commit"));
  }
  detail::TreePtr tree(tree_raw);
  auto sig = MakeSignature(who);
  if (!sig) return util::Fail(util::Wrapf(sig.error(), "git commit"));
  const git_commit* parents[1] = {parent.get()};
  git_oid commit_id;
  auto create = [&] {
    return git_commit_create(&commit_id, repo_.get(), "HEAD", sig->get(), sig->get(), nullptr,
                             message.c_str(), tree.get(), has_head ? 1 : 0, parents);
  };
  int rc = create();
  if (rc == GIT_ELOCKED) {
    bool removed = removeStaleLockLocked(git_dir_ + "HEAD.lock");
    git_reference* head = nullptr;
    if (git_reference_lookup(&head, repo_.get(), "HEAD") == 0) {
      const char* target = git_reference_symbolic_target(head);
      if (target != nullptr) removed |= removeStaleLockLocked(git_dir_ + target + ".lock");
      git_reference_free(head);
    }
    if (removed) rc = create();
  }
  if (rc < 0) return util::Fail(util::Wrapf(LastGitError(rc), "git commit"));
  return CommitOutcome{detail::OidHex(commit_id), false};
}

// One commit that changes only the given paths of HEAD's tree; every other
// staged entry stays staged and out of the commit.
namespace {

// Entries of one tree looked up by path, each folder's tree read once: a
// path lookup from the root reads every folder on the way again, and a
// large folder's tree is too big for libgit2's object cache.
class TreePathLookup {
 public:
  TreePathLookup(git_repository* repo, const git_tree* root) : repo_(repo), root_(root) {}

  // The entry at path, or nullptr; valid while the lookup lives.
  const git_tree_entry* Find(std::string_view path) {
    const size_t slash = path.rfind('/');
    const git_tree* dir = slash == std::string_view::npos ? root_ : folder(path.substr(0, slash));
    if (dir == nullptr) return nullptr;
    const std::string name(slash == std::string_view::npos ? path : path.substr(slash + 1));
    return git_tree_entry_byname(dir, name.c_str());
  }

 private:
  // The tree of the folder at dir, or nullptr when there is none.
  const git_tree* folder(std::string_view dir) {
    auto it = folders_.find(std::string(dir));
    if (it != folders_.end()) return it->second.get();
    detail::TreePtr tree;
    if (const git_tree_entry* e = Find(dir); e != nullptr && git_tree_entry_type(e) == GIT_OBJECT_TREE) {
      git_tree* t = nullptr;
      if (git_tree_lookup(&t, repo_, git_tree_entry_id(e)) == 0) tree.reset(t);
    }
    return folders_.emplace(std::string(dir), std::move(tree)).first->second.get();
  }

  git_repository* repo_;
  const git_tree* root_;
  std::unordered_map<std::string, detail::TreePtr> folders_;  // a null tree: no such folder
};

}  // namespace

util::Result<GitMan::CommitOutcome> GitMan::commitPathsLocked(
    git_index* index, const std::vector<PathChange>& changes, const std::string& message,
    const Identity& who) {
  detail::TreePtr base;
  git_object* head_tree = nullptr;
  if (git_revparse_single(&head_tree, repo_.get(), "HEAD^{tree}") == 0) {
    base.reset(reinterpret_cast<git_tree*>(head_tree));
  } else {
    git_treebuilder* b = nullptr;
    git_oid empty_id;
    if (int rc = git_treebuilder_new(&b, repo_.get(), nullptr); rc < 0) {
      return util::Fail(util::Wrapf(LastGitError(rc), "git commit"));
    }
    detail::TreeBuilderPtr builder(b);
    if (int rc = git_treebuilder_write(&empty_id, b); rc < 0) {
      return util::Fail(util::Wrapf(LastGitError(rc), "git commit"));
    }
    git_tree* t = nullptr;
    if (int rc = git_tree_lookup(&t, repo_.get(), &empty_id); rc < 0) {
      return util::Fail(util::Wrapf(LastGitError(rc), "git commit"));
    }
    base.reset(t);
  }

  std::vector<git_tree_update> updates;
  TreePathLookup in_tree(repo_.get(), base.get());
  for (const PathChange& c : changes) {
    const git_tree_entry* existing = in_tree.Find(c.path);
    const bool in_base = existing != nullptr;
    const git_index_entry* staged = c.remove ? nullptr : git_index_get_bypath(index, c.path.c_str(), 0);
    git_tree_update u{};
    u.path = c.path.c_str();
    if (staged != nullptr) {
      if (in_base && git_oid_equal(git_tree_entry_id(existing), &staged->id) &&
          static_cast<uint32_t>(git_tree_entry_filemode(existing)) == staged->mode) {
        continue;
      }
      u.action = GIT_TREE_UPDATE_UPSERT;
      u.id = staged->id;
      u.filemode = static_cast<git_filemode_t>(staged->mode);
    } else if (c.remove && in_base) {
      u.action = GIT_TREE_UPDATE_REMOVE;
    } else {
      continue;
    }
    updates.push_back(u);
  }
  git_oid tree_id;
  if (updates.empty()) {
    git_oid_cpy(&tree_id, git_tree_id(base.get()));
  } else if (int rc = git_tree_create_updated(&tree_id, repo_.get(), base.get(), updates.size(),
                                              updates.data());
             rc < 0) {
    return util::Fail(util::Wrapf(LastGitError(rc), "git commit"));
  }
  auto made = commitTreeLocked(tree_id, message, who);
  if (!made) {
    commit_failures_++;
  } else if (!made->empty) {
    commits_++;
  }
  return made;
}

GitCounters GitMan::Counters() const {
  return GitCounters{commits_.load(), commit_failures_.load(), pushes_.load(), push_failures_.load()};
}

}  // namespace lorvane::gitman
