/*
 * Builds the util::Error values for failed file system calls and for paths unfit for them, without
 * touching the disk itself.
 */
#include "filefilter/sys_error.h"

#include <cerrno>
#include <system_error>

#include "util/strings.h"

namespace lorvane::filefilter {

util::Error SysError(std::string_view op, std::string_view path, int err) {
  // ENOTDIR means a parent in the path is not a folder, so nothing can exist below it.
  const auto kind = err == ENOENT || err == ENOTDIR ? util::ErrorKind::kNotFound : util::ErrorKind::kIO;
  return util::Errorf(kind, "{} {}: {}", op, path, std::generic_category().message(err));
}

util::Status CheckNoNul(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) {
    return util::Fail(util::Errorf(util::ErrorKind::kInvalid, "path contains a NUL byte: {}", util::Quote(path)));
  }
  return util::Ok();
}

}  // namespace lorvane::filefilter
