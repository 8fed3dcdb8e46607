/*
 * Finds embedded files by name and works out content types and last path elements. The functions
 * share no state and return views instead of copies.
 */
#include "server/static_assets.h"

#include "server/embedded_files.h"
#include "util/strings.h"

namespace lorvane::server {

// The name must match exactly. An empty file still gives a value; only an unknown name gives
// nullopt.
std::optional<std::string_view> FindStaticFile(std::string_view name) {
  for (const EmbeddedFile& f : EmbeddedFiles()) {
    if (f.name == name) return f.data;
  }
  return std::nullopt;
}

std::string_view AssetContentType(std::string_view name) {
  using util::EndsWith;
  if (EndsWith(name, ".css")) return "text/css; charset=utf-8";
  if (EndsWith(name, ".js")) return "application/javascript; charset=utf-8";
  if (EndsWith(name, ".html")) return "text/html; charset=utf-8";
  if (EndsWith(name, ".png")) return "image/png";
  if (EndsWith(name, ".svg")) return "image/svg+xml";
  return "application/octet-stream";
}

// The result points into path: "/docs/a.txt/" gives "a.txt". The size checks leave "/" and ""
// unchanged.
std::string_view LastPathElement(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  if (slash != std::string_view::npos && path.size() > 1) path.remove_prefix(slash + 1);
  return path;
}

}  // namespace lorvane::server
