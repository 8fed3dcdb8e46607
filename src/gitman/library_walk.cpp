/*
 * Walks a folder tree depth first and hands the relative path of each regular file to a callback.
 * WalkLibrary opens the root and passes the descriptor to WalkDir, which lists one folder, sorts
 * it, then visits files and recurses into subfolders. Children are opened relative to their
 * parent's descriptor, so each level keeps one open during the walk.
 */
#include "gitman/library_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace lorvane::gitman::detail {
namespace {

struct Child {
  std::string name;
  bool is_dir;
};

util::Status WalkDir(int dir_fd, const std::string& dir_path, const std::string& prefix,
                     bool skip_errors, const std::function<void(const std::string&)>& visit) {
  // On success the stream owns dir_fd and closedir releases it; on failure it must be closed here,
  // after errno is saved.
  DIR* dir = fdopendir(dir_fd);
  if (dir == nullptr) {
    int err = errno;
    ::close(dir_fd);
    if (skip_errors) return {};
    return util::Fail(util::Errorf(util::ErrorKind::kIO, "open {}: {}", dir_path, std::strerror(err)));
  }
  std::vector<Child> children;
  while (dirent* e = readdir(dir)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st{};
    // Links are examined themselves, not their targets, so they match neither branch below.
    if (fstatat(dirfd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      if (name == ".git") continue;
      children.push_back({std::move(name), true});
    } else if (S_ISREG(st.st_mode)) {
      children.push_back({std::move(name), false});
    }
  }
  // Sorting is by name within a folder: files under "a" come before "a.md", though "a.md" sorts
  // before "a/x" as a full path.
  std::sort(children.begin(), children.end(),
            [](const Child& a, const Child& b) { return a.name < b.name; });
  util::Status result;
  for (const Child& c : children) {
    const std::string rel = prefix.empty() ? c.name : prefix + "/" + c.name;
    if (!c.is_dir) {
      visit(rel);
      continue;
    }
    int fd = openat(dirfd(dir), c.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      if (skip_errors) continue;
      result = util::Fail(util::Errorf(util::ErrorKind::kIO, "open {}/{}: {}", dir_path, c.name,
                                       std::strerror(errno)));
      break;
    }
    result = WalkDir(fd, dir_path + "/" + c.name, rel, skip_errors, visit);
    // Leaves the loop rather than returning, so closedir still runs.
    if (!result) break;
  }
  closedir(dir);
  return result;
}

}  // namespace

util::Status WalkLibrary(const std::string& root, bool skip_errors,
                         const std::function<void(const std::string& rel_path)>& visit) {
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    if (skip_errors) return {};
    return util::Fail(util::Errorf(util::ErrorKind::kIO, "open {}: {}", root, std::strerror(errno)));
  }
  return WalkDir(fd, root, "", skip_errors, visit);
}

}  // namespace lorvane::gitman::detail
