// Writing a file back into the library from the content HEAD holds for it:
// the undo of a deletion that was held before it was committed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "filefilter/fd_guard.h"
#include "filefilter/library_path.h"
#include "gitman/gitman.h"
#include "logger/logger.h"
#include "util/crypto.h"
#include "util/strings.h"

namespace lorvane::gitman {

using detail::LastGitError;
using filefilter::FdGuard;

namespace {

// Reads errno as it stands at the moment of the call, so it has to run before anything else that
// may change errno, a cleanup call included.
util::Error SysError(std::string_view what, const std::string& rel) {
  return util::Errorf(util::ErrorKind::kIO, "{} {}: {}", what, rel, std::strerror(errno));
}

// Writes data as rel below the folder root_fd, creating missing folders on
// the way; no link is followed and an existing file is never replaced (a
// file back meanwhile wins: kConflict).
util::Status WriteBelow(int root_fd, const std::string& rel, std::string_view data) {
  // For "a/b/c.md" this gives "a", "b" and "c.md": the loop below walks into "a" and "b", and the
  // last segment becomes the file name.
  std::vector<std::string> segments = util::Split(rel, '/');
  // Works on a duplicate so that the walk can replace and close its descriptor while the caller
  // keeps root_fd.
  FdGuard dir(::dup(root_fd));
  if (!dir) return util::Fail(SysError("open", rel));
  for (size_t i = 0; i + 1 < segments.size(); ++i) {
    const std::string& seg = segments[i];
    // EEXIST also covers a file or a link of that name; the open below then refuses it through
    // O_DIRECTORY and O_NOFOLLOW.
    if (::mkdirat(dir.get(), seg.c_str(), 0755) != 0 && errno != EEXIST) return util::Fail(SysError("mkdir", rel));
    FdGuard next(::openat(dir.get(), seg.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return util::Fail(SysError("open folder", rel));
    dir = std::move(next);
  }
  const std::string& name = segments.back();
  struct stat st{};
  // With AT_SYMLINK_NOFOLLOW even a dangling link counts as an existing file. This check only
  // avoids needless writing; the rename at the end decides.
  if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    return util::Fail(util::Errorf(util::ErrorKind::kConflict, "文件已存在: {}", rel));
  }
  // The temporary file sits in the target's own folder, because a rename can't cross file systems.
  const std::string tmp = ".lorvane-restore-" + name + ".tmp";
  // O_TRUNC lets a temporary file left by an interrupted restore be reused from the start.
  FdGuard out(::openat(dir.get(), tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!out) return util::Fail(SysError("create", rel));
  size_t done = 0;
  // write may take only part of the data, so the loop goes on from done. Empty data skips it and
  // yields an empty file.
  while (done < data.size()) {
    ssize_t n = ::write(out.get(), data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Built before unlinkat, which could overwrite errno.
      util::Error e = SysError("write", rel);
      ::unlinkat(dir.get(), tmp.c_str(), 0);
      return util::Fail(e);
    }
    done += static_cast<size_t>(n);
  }
  // The data is synced before the file gets its real name, so that name doesn't appear ahead of
  // its content. RENAME_NOREPLACE fails with EEXIST if a file of that name turned up after the
  // check above.
  if (::fsync(out.get()) != 0 || ::renameat2(dir.get(), tmp.c_str(), dir.get(), name.c_str(), RENAME_NOREPLACE) != 0) {
    util::Error e = errno == EEXIST ? util::Errorf(util::ErrorKind::kConflict, "文件已存在: {}", rel)
                                    : SysError("rename", rel);
    ::unlinkat(dir.get(), tmp.c_str(), 0);
    return util::Fail(e);
  }
  return {};
}

}  // namespace

// Resolves HEAD to its tree, the tree to the entry at rel_path and the entry to its blob, then
// writes the blob's raw bytes. mu_ is held from before the repository check until the file is
// written. The returned hash and size describe exactly the bytes written.
util::Result<RestoredFile> GitMan::RestoreFromHead(const std::string& rel_path) {
  if (auto ok = requireLibrary(); !ok) return util::Fail(ok.error());
  if (auto ok = filefilter::CheckRelPath(rel_path); !ok) return util::Fail(ok.error());
  std::lock_guard<std::mutex> lock(mu_);
  // Must come before repo_ is used: it may drop the handle and open another one.
  if (auto ok = ensureRepoLocked(); !ok) return util::Fail(ok.error());
  git_object* head_tree = nullptr;
  if (int rc = git_revparse_single(&head_tree, repo_.get(), "HEAD^{tree}"); rc != 0) {
    return util::Fail(util::Wrapf(LastGitError(rc), "read HEAD"));
  }
  detail::TreePtr tree(reinterpret_cast<git_tree*>(head_tree));
  git_tree_entry* raw_entry = nullptr;
  if (git_tree_entry_bypath(&raw_entry, tree.get(), rel_path.c_str()) != 0) {
    return util::Fail(util::Errorf(util::ErrorKind::kNotFound, "HEAD 中没有该文件: {}", rel_path));
  }
  detail::TreeEntryPtr entry(raw_entry);
  // A path that names a folder in HEAD also has an entry, but no content to write, so it is
  // reported like a missing file.
  if (git_tree_entry_type(entry.get()) != GIT_OBJECT_BLOB) {
    return util::Fail(util::Errorf(util::ErrorKind::kNotFound, "HEAD 中没有该文件: {}", rel_path));
  }
  git_blob* raw_blob = nullptr;
  if (int rc = git_blob_lookup(&raw_blob, repo_.get(), git_tree_entry_id(entry.get())); rc != 0) {
    return util::Fail(util::Wrapf(LastGitError(rc), "read blob {}", rel_path));
  }
  std::unique_ptr<git_blob, detail::GitDeleter<git_blob, git_blob_free>> blob(raw_blob);
  // Points into the blob's own memory, so blob has to live until the write and the hash are done.
  const std::string_view data(static_cast<const char*>(git_blob_rawcontent(blob.get())),
                              static_cast<size_t>(git_blob_rawsize(blob.get())));
  FdGuard root(::open(RepoPath().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root) return util::Fail(SysError("open library", rel_path));
  if (auto ok = WriteBelow(root.get(), rel_path, data); !ok) return util::Fail(ok.error());
  logger::Info("[gitman] 已从 HEAD 恢复文件: {}", rel_path);
  return RestoredFile{util::Sha256Hex(data), static_cast<int64_t>(data.size())};
}

}  // namespace lorvane::gitman
