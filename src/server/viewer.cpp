/*
 * Splits the viewer's parameter, picks a content type and opens or reads a file below a root.
 * OpenLibraryFile cleans and checks the path, then leaves the opening to filefilter;
 * ReadLibraryFile goes through it and reads the descriptor to the end. Failures are reduced to two
 * fixed errors, so the underlying cause does not reach the caller.
 */
#include "server/viewer.h"

#include <unistd.h>

#include <cerrno>

#include "filefilter/library_path.h"
#include "util/clean_path.h"
#include "util/strings.h"

namespace lorvane::server {
namespace {

util::Error AccessDenied() { return util::Error("access denied", util::ErrorKind::kUnauthorized); }
util::Error FileNotFound() { return util::Error("file not found", util::ErrorKind::kNotFound); }

}  // namespace

ViewerTarget ParseViewerTarget(std::string_view param) {
  // Dropped first, so "/raw/a.md" and "raw/a.md" both give raw mode and "a.md". Only one "raw/" is
  // taken: "raw/raw/a.md" leaves "raw/a.md".
  if (util::StartsWith(param, "/")) param.remove_prefix(1);
  ViewerTarget t;
  if (util::StartsWith(param, "raw/")) {
    t.raw = true;
    param.remove_prefix(4);
  }
  t.rel_path = std::string(param);
  return t;
}

std::string_view ViewerContentType(std::string_view path) {
  for (size_t i = path.size(); i-- > 0;) {
    char c = path[i];
    if (c == '/' || c == '\\') break;
    if (c == '.') {
      std::string ext = util::ToLowerAscii(path.substr(i));
      if (ext == ".md" || ext == ".mdown" || ext == ".markdown") return "markdown";
      break;
    }
  }
  return "text";
}

util::Result<std::shared_ptr<http::FileBody>> OpenLibraryFile(std::string_view root, std::string_view rel) {
  // A NUL would cut the path short at the system call.
  if (rel.find('\0') != std::string_view::npos) return util::Fail(FileNotFound());
  // The request's path is cleaned lexically first; what is left must lie
  // below the root, and is then opened without following any link.
  const std::string clean_root = util::CleanPath(root);
  const std::string joined = util::CleanPath(std::string(root) + "/" + std::string(rel));
  if (joined == clean_root) return util::Fail(FileNotFound());  // the root is a folder
  // The closing slash keeps siblings out: with root "/lib", "/library/x" does not start with
  // "/lib/". A root of "/" already ends in one.
  const std::string prefix = clean_root == "/" ? "/" : clean_root + "/";
  if (!joined.starts_with(prefix)) return util::Fail(AccessDenied());

  auto file = filefilter::OpenLibraryFile(clean_root, std::string_view(joined).substr(prefix.size()));
  if (!file) {
    return util::Fail(file.error().Is(util::ErrorKind::kUnauthorized) ? AccessDenied() : FileNotFound());
  }
  const auto size = static_cast<uint64_t>(file->info.st_size);
  // release() passes the descriptor on, so the local handle does not close it on return.
  return std::make_shared<http::FileBody>(file->fd.release(), size);
}

util::Result<std::string> ReadLibraryFile(std::string_view root, std::string_view rel) {
  auto file = OpenLibraryFile(root, rel);
  if (!file) return util::Fail(file.error());
  int fd = (*file)->fd();
  std::string content;
  // The size is only a reservation; the loop reads until end of file, even if the length has
  // changed since opening.
  content.reserve(static_cast<size_t>((*file)->size()));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return util::Fail(FileNotFound());
    }
    content.append(buf, static_cast<size_t>(n));
  }
  return content;
}

}  // namespace lorvane::server
