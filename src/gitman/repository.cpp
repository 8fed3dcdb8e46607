// The library's repository handle: opening it, removing the locks a killed
// process left at start-up, noticing when the folder was deleted or replaced
// while running, and whether the repository can take a commit now.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "gitman/gitman.h"
#include "filefilter/library_root.h"
#include "logger/logger.h"

namespace lorvane::gitman {

using detail::LastGitError;

namespace {

// Device, inode and (where the file system keeps one) birth time of a
// folder; false when it cannot be read or is not a folder.
bool ReadFolderIdentity(const std::string& path, dev_t* dev, ino_t* ino, int64_t* born_sec, uint32_t* born_nsec) {
  struct statx sx{};
  if (::statx(AT_FDCWD, path.c_str(), 0, STATX_TYPE | STATX_INO | STATX_BTIME, &sx) != 0) return false;
  if (!S_ISDIR(sx.stx_mode)) return false;
  *dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  *ino = static_cast<ino_t>(sx.stx_ino);
  const bool has_birth = (sx.stx_mask & STATX_BTIME) != 0;
  *born_sec = has_birth ? sx.stx_btime.tv_sec : 0;
  *born_nsec = has_birth ? sx.stx_btime.tv_nsec : 0;
  return true;
}

}  // namespace

bool GitMan::readFolderIdentity(const std::string& path, FolderIdentity* out) {
  return ReadFolderIdentity(path, &out->dev, &out->ino, &out->born_sec, &out->born_nsec);
}

// Opens the repository in path, or creates one there when it has none, and
// remembers which folder it is.
util::Status GitMan::openRepositoryLocked(const std::string& path) {
  git_repository* raw = nullptr;
  int rc = git_repository_open_ext(&raw, path.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr);
  if (rc == GIT_ENOTFOUND) {
    logger::Info("[gitman] 仓库不存在，正在初始化: {}", path);
    rc = git_repository_init(&raw, path.c_str(), 0);
    if (rc < 0) return util::Fail(util::Wrapf(LastGitError(rc), "git init"));
    logger::Info("[gitman] 仓库初始化成功");
  } else if (rc < 0) {
    return util::Fail(util::Wrapf(LastGitError(rc), "git open"));
  }
  repo_.reset(raw);
  git_dir_ = git_repository_path(raw);  // ends with "/"
  FolderIdentity work;
  FolderIdentity git;
  (void)readFolderIdentity(path, &work);
  (void)readFolderIdentity(git_dir_, &git);
  {
    std::lock_guard<std::mutex> plock(path_mu_);
    repo_path_ = path;
    git_dir_copy_ = git_dir_;
    work_id_ = work;
    git_id_ = git;
  }
  repo_ready_ = true;
  opened_ = true;
  return {};
}

void GitMan::removeLeftoverLocksLocked() {
  std::vector<std::string> locks = {git_dir_ + "index.lock", git_dir_ + "HEAD.lock",
                                    git_dir_ + "packed-refs.lock", git_dir_ + "config.lock"};
  git_reference* head = nullptr;
  if (git_reference_lookup(&head, repo_.get(), "HEAD") == 0) {
    if (const char* target = git_reference_symbolic_target(head); target != nullptr) {
      locks.push_back(git_dir_ + target + ".lock");
    }
    git_reference_free(head);
  }
  for (const std::string& lock : locks) {
    struct stat st{};
    if (::lstat(lock.c_str(), &st) != 0) continue;
    if (::unlink(lock.c_str()) != 0) {
      logger::Warn("[gitman] 遗留锁文件无法移除 {}: {}", lock, std::strerror(errno));
      continue;
    }
    logger::Warn("[gitman] 启动时发现上次异常退出遗留的锁文件，已移除: {}", lock);
  }
}

// What changed about the open repository's folders since they were opened;
// "" when nothing did.
std::string GitMan::repositoryChange() const {
  std::string path;
  std::string git_dir;
  FolderIdentity work;
  FolderIdentity git;
  {
    std::lock_guard<std::mutex> plock(path_mu_);
    path = repo_path_;
    git_dir = git_dir_copy_;
    work = work_id_;
    git = git_id_;
  }
  FolderIdentity now;
  if (!readFolderIdentity(path, &now)) return "仓库目录不存在: " + path;
  if (!(now == work)) return "仓库目录已被删除并重建: " + path;
  if (!readFolderIdentity(git_dir, &now)) return ".git 目录不存在: " + git_dir;
  if (!(now == git)) return ".git 目录已被重建: " + git_dir;
  return "";
}

// Before every repository operation: a folder deleted or replaced since it
// was opened gives up the old handle (and its in-memory index), then the
// repository found there now is opened, or created when the folder has
// none. A missing folder fails the operation.
util::Status GitMan::ensureRepoLocked() {
  if (!opened_) return util::Fail("git 仓库未初始化");
  const std::string change = repositoryChange();
  if (change.empty() && repo_) return {};
  const std::string path = RepoPath();
  if (repo_) {
    logger::Error("[gitman] 仓库已变化（{}），放弃旧的仓库状态", change);
    repo_.reset();
    repo_ready_ = false;
  }
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return util::Fail(util::Errorf(util::ErrorKind::kNotFound, "git 仓库目录不存在: {}", path));
  }
  // An emptied mount point is no place for a new repository.
  if (library_ != nullptr && !library_->Available()) return util::Fail(library_->UnavailableError());
  if (auto ok = openRepositoryLocked(path); !ok) return ok;
  logger::Warn("[gitman] 已重新打开仓库: {}", path);
  if (auto ok = ensureRemoteLocked(loadRuntimeConfig()); !ok) {
    logger::Error("[gitman] 配置 remote 失败: {}", ok.error());
  }
  ensureUpstreamBranchLocked();
  return {};
}

// Why no commit can be made now; "" when one can.
std::string GitMan::cannotCommitReason() const {
  if (library_ != nullptr) {
    if (std::string why = library_->UnavailableReason(); !why.empty()) {
      return "文档库不可用: " + library_->Path() + "（" + why + "）";
    }
  }
  if (!repo_ready_) return opened_ ? "仓库已不可用" : "仓库未打开";
  if (std::string change = repositoryChange(); !change.empty()) return change;
  // Our own index writes hold mu_; a lock file while it is free belongs to
  // another writer, and one younger than kStaleLockAge blocks every commit.
  std::unique_lock<std::mutex> lock(mu_, std::try_to_lock);
  if (!lock.owns_lock()) return "";
  std::string git_dir;
  {
    std::lock_guard<std::mutex> plock(path_mu_);
    git_dir = git_dir_copy_;
  }
  const std::string index_lock = git_dir + "index.lock";
  struct stat st{};
  if (::lstat(index_lock.c_str(), &st) == 0 &&
      std::chrono::system_clock::now() - std::chrono::system_clock::from_time_t(st.st_mtime) < kStaleLockAge) {
    return "索引被其他进程锁定: " + index_lock;
  }
  return "";
}

bool GitMan::RepoReady() const {
  const std::string why = cannotCommitReason();
  std::lock_guard<std::mutex> lock(ready_log_mu_);
  if (why != ready_log_reason_) {
    if (!why.empty()) {
      logger::Warn("[gitman] 仓库当前无法提交: {}", why);
    } else {
      logger::Info("[gitman] 仓库已恢复可提交");
    }
    ready_log_reason_ = why;
  }
  return why.empty();
}

}  // namespace lorvane::gitman
