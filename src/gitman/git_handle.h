// Owning handles for libgit2 objects and the conversion of libgit2 failures
// into util::Error. Internal to gitman.
#pragma once

#include <git2.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <string_view>

#include "util/error.h"

namespace lorvane::gitman::detail {

template <class T, void (*Free)(T*)>
struct GitDeleter {
  void operator()(T* p) const {
    if (p != nullptr) Free(p);
  }
};

using RepoPtr = std::unique_ptr<git_repository, GitDeleter<git_repository, git_repository_free>>;
using IndexPtr = std::unique_ptr<git_index, GitDeleter<git_index, git_index_free>>;
using TreePtr = std::unique_ptr<git_tree, GitDeleter<git_tree, git_tree_free>>;
using TreeEntryPtr = std::unique_ptr<git_tree_entry, GitDeleter<git_tree_entry, git_tree_entry_free>>;
using CommitPtr = std::unique_ptr<git_commit, GitDeleter<git_commit, git_commit_free>>;
using RefPtr = std::unique_ptr<git_reference, GitDeleter<git_reference, git_reference_free>>;
using RemotePtr = std::unique_ptr<git_remote, GitDeleter<git_remote, git_remote_free>>;
using SignaturePtr = std::unique_ptr<git_signature, GitDeleter<git_signature, git_signature_free>>;
using ObjectPtr = std::unique_ptr<git_object, GitDeleter<git_object, git_object_free>>;
using TreeBuilderPtr =
    std::unique_ptr<git_treebuilder, GitDeleter<git_treebuilder, git_treebuilder_free>>;

// Initialises libgit2 once for the process; safe to call from any thread.
void EnsureLibgit2();

// Trusts the owner of the library root path when it (or its .git) belongs
// to another user, as a Syncthing running under its own account makes it;
// logged once. Call before opening the repository in path.
void TrustLibraryOwner(const std::string& path);

// The message libgit2 left for the last failure on this thread, or a
// generic text naming the code. Kind kNotFound for GIT_ENOTFOUND.
util::Error LastGitError(int code);

// Hex form of an object id.
std::string OidHex(const git_oid& oid);

// First seven characters of a hash.
inline std::string ShortHash(std::string_view hash) { return std::string(hash.substr(0, 7)); }

}  // namespace lorvane::gitman::detail

namespace lorvane::gitman::detail {

// Basic-auth credentials handed to libgit2 through its callback; they are
// offered once per operation, so a rejected pair fails at once instead of
// being retried.
struct CredentialContext {
  std::string user;
  std::string password;
  int attempts = 0;
};

// Sets the credential callback of cb to offer ctx (which must outlive the
// operation).
void InstallCredentials(git_remote_callbacks& cb, CredentialContext* ctx);

// text with every occurrence of secret replaced by "***" (secrets shorter
// than 4 characters are left alone: they would mask ordinary words).
std::string Redact(std::string text, std::string_view secret);

// An index entry carrying a file's stat data (times, device, inode, mode,
// owner); the caller fills path, id and size as it needs.
inline git_index_entry IndexEntryFromStat(const struct stat& st) {
  git_index_entry e{};
  e.ctime.seconds = static_cast<int32_t>(st.st_ctim.tv_sec);
  e.ctime.nanoseconds = static_cast<uint32_t>(st.st_ctim.tv_nsec);
  e.mtime.seconds = static_cast<int32_t>(st.st_mtim.tv_sec);
  e.mtime.nanoseconds = static_cast<uint32_t>(st.st_mtim.tv_nsec);
  e.dev = static_cast<uint32_t>(st.st_dev);
  e.ino = static_cast<uint32_t>(st.st_ino);
  e.mode = (st.st_mode & S_IXUSR) ? GIT_FILEMODE_BLOB_EXECUTABLE : GIT_FILEMODE_BLOB;
  e.uid = st.st_uid;
  e.gid = st.st_gid;
  return e;
}

}  // namespace lorvane::gitman::detail
