/*
 * Turns a relative path into a checked place below the library root by stepping from folder handle
 * to folder handle. WalkLibraryPath is the shared engine: CheckRelPath vets the text first, then
 * each segment is opened from the handle of the folder before it, and the walk hands back the last
 * handles with the stat result. ResolveLibraryPath reduces that to a name and two flags,
 * LibraryFilePath passes on the name alone, and OpenLibraryFile opens the file again for reading
 * and compares identities. A missing segment comes back as an empty handle, not an error, so each
 * caller decides what absence means.
 */
#include "filefilter/library_path.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "util/clean_path.h"
#include "util/strings.h"

namespace lorvane::filefilter {
namespace {

util::Error Refused(std::string_view rel, std::string_view why, util::ErrorKind kind) {
  return util::Errorf(kind, "library path {}: {}", util::Quote(rel), why);
}

// What walking a relative path found: the handle of the last segment's
// folder and, when present, of the segment itself (O_PATH: nothing opened
// for reading, no device touched).
struct Walk {
  // Text for callers and messages only; the walk itself goes through the handles.
  std::string path;
  // When a folder in the middle is missing this is the deepest folder that exists: for "a/b/c.md"
  // without "b" it is "a", while last_name is "c.md". The two belong together only when last is
  // set.
  FdGuard parent;
  FdGuard last;  // empty when missing
  std::string last_name;
  struct stat info {};
};

util::Result<Walk> WalkLibraryPath(std::string_view root, std::string_view rel) {
  if (auto ok = CheckRelPath(rel); !ok) return util::Fail(ok.error());
  const std::string root_path(root);
  Walk w;
  w.path = root_path;
  if (!w.path.ends_with('/')) w.path.push_back('/');
  w.path.append(rel);

  // No O_NOFOLLOW here, so a root that is itself a link works; the segments below do get it.
  FdGuard dir(::open(root_path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir) {
    return util::Fail(util::Errorf(util::ErrorKind::kIO, "open library root {}: {}", root_path,
                                   std::strerror(errno)));
  }
  const std::vector<std::string> segments = util::Split(rel, '/');
  for (size_t i = 0; i < segments.size(); ++i) {
    const std::string& name = segments[i];
    const bool last = i + 1 == segments.size();
    // With O_PATH, O_NOFOLLOW does not fail on a link but yields a handle on the link itself, so
    // the S_ISLNK test below is what refuses it.
    FdGuard next(::openat(dir.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!next) {
      if (errno == ENOENT || errno == ENOTDIR) {
        // Missing here; nothing further down exists either.
        w.parent = std::move(dir);
        w.last_name = segments.back();
        return w;
      }
      return util::Fail(Refused(rel, std::strerror(errno), util::ErrorKind::kIO));
    }
    struct stat info {};
    if (::fstat(next.get(), &info) != 0) {
      return util::Fail(Refused(rel, std::strerror(errno), util::ErrorKind::kIO));
    }
    if (S_ISLNK(info.st_mode)) {
      return util::Fail(Refused(rel, "symbolic link", util::ErrorKind::kUnauthorized));
    }
    if (!S_ISDIR(info.st_mode) && !S_ISREG(info.st_mode)) {
      return util::Fail(Refused(rel, "special file", util::ErrorKind::kUnauthorized));
    }
    // Comes before the folder test because the last segment may be a regular file.
    if (last) {
      w.parent = std::move(dir);
      w.last = std::move(next);
      w.last_name = name;
      w.info = info;
      return w;
    }
    if (!S_ISDIR(info.st_mode)) {  // a file where a folder is needed: the path is missing
      // For "a.md/b.md" where "a.md" is a regular file, the result is the same as for a missing
      // "b.md".
      w.parent = std::move(dir);
      w.last_name = segments.back();
      return w;
    }
    dir = std::move(next);
  }
  return w;  // not reached: CheckRelPath refuses an empty path
}

}  // namespace

// Looks at the text only and never at the disk, so it gives the same answer for files that do not
// exist.
util::Status CheckRelPath(std::string_view rel) {
  auto bad = [&](std::string_view why) { return util::Fail(Refused(rel, why, util::ErrorKind::kInvalid)); };
  if (rel.empty()) return bad("empty");
  // The system calls get c_str(), which ends at the first NUL, so the name opened would be shorter
  // than the name checked.
  if (rel.find('\0') != std::string_view::npos) return bad("contains a NUL byte");
  if (rel.front() == '/') return bad("absolute path");
  size_t begin = 0;
  // The bound is inclusive so that a trailing slash is caught: for "a/" the second round starts at
  // 2, equal to the size, and finds an empty segment. For "a" begin becomes 2, past the size of 1,
  // and the loop ends.
  while (begin <= rel.size()) {
    size_t end = rel.find('/', begin);
    if (end == std::string_view::npos) end = rel.size();
    std::string_view segment = rel.substr(begin, end - begin);
    if (segment.empty() || segment == "." || segment == "..") return bad("leaves the library");
    begin = end + 1;
  }
  if (util::IsLibraryInternalPath(rel)) return bad("inside the repository or Syncthing's own folders");
  return {};
}

// The walk's handles do not leave this function, so the flags describe one moment and a later open
// by path looks the name up afresh.
util::Result<LibraryPath> ResolveLibraryPath(std::string_view root, std::string_view rel) {
  auto walk = WalkLibraryPath(root, rel);
  if (!walk) return util::Fail(walk.error());
  LibraryPath out;
  out.path = std::move(walk->path);
  out.exists = static_cast<bool>(walk->last);
  out.is_dir = out.exists && S_ISDIR(walk->info.st_mode);
  return out;
}

util::Result<LibraryFile> OpenLibraryFile(std::string_view root, std::string_view rel) {
  auto walk = WalkLibraryPath(root, rel);
  if (!walk) return util::Fail(walk.error());
  if (!walk->last) return util::Fail(Refused(rel, "no such file", util::ErrorKind::kNotFound));
  if (S_ISDIR(walk->info.st_mode)) return util::Fail(Refused(rel, "is a folder", util::ErrorKind::kNotFound));

  // Opened again by name from the checked folder, without following a link
  // and without blocking on a pipe; it must still be the file checked.
  LibraryFile file;
  file.fd.reset(::openat(walk->parent.get(), walk->last_name.c_str(),
                         O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file.fd) {
    // The walk saw no link here, so ELOOP means one has taken the file's place since.
    if (errno == ELOOP) return util::Fail(Refused(rel, "symbolic link", util::ErrorKind::kUnauthorized));
    if (errno == ENOENT) return util::Fail(Refused(rel, "no such file", util::ErrorKind::kNotFound));
    return util::Fail(Refused(rel, std::strerror(errno), util::ErrorKind::kIO));
  }
  // Taken from the open descriptor, so the info returned describes the file that will be read,
  // whatever happens to its name.
  if (::fstat(file.fd.get(), &file.info) != 0) {
    return util::Fail(Refused(rel, std::strerror(errno), util::ErrorKind::kIO));
  }
  // Device and inode together identify a file; a different file renamed into place between the
  // walk and the open is refused here.
  if (file.info.st_dev != walk->info.st_dev || file.info.st_ino != walk->info.st_ino ||
      !S_ISREG(file.info.st_mode)) {
    return util::Fail(Refused(rel, "changed while it was opened", util::ErrorKind::kUnauthorized));
  }
  file.path = std::move(walk->path);
  return file;
}

}  // namespace lorvane::filefilter

namespace lorvane::filefilter {

// Folders pass too, since neither exists nor is_dir is looked at.
util::Result<std::string> LibraryFilePath(std::string_view root, std::string_view rel) {
  auto resolved = ResolveLibraryPath(root, rel);
  if (!resolved) return util::Fail(resolved.error());
  return std::move(resolved->path);
}

}  // namespace lorvane::filefilter
