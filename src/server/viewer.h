// The document viewer's file access: reads a file of the library by its
// relative path, confined to the library root lexically and then by the
// library-path helper (no symbolic link is followed). Stateless; safe from
// any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "http/response.h"
#include "util/error.h"

namespace lorvane::server {

// The viewer's catch-all parameter split into mode and relative path: one
// leading "/" dropped, then a leading "raw/" selects raw mode.
struct ViewerTarget {
  bool raw = false;
  std::string rel_path;
};
ViewerTarget ParseViewerTarget(std::string_view param);

// "markdown" for .md, .mdown and .markdown (any case), else "text". The
// extension starts at the last "." of the last element; a "/" or "\" met
// first means none.
std::string_view ViewerContentType(std::string_view path);

// The file at root/rel opened for reading, with its size. Errors as for
// ReadLibraryFile.
util::Result<std::shared_ptr<http::FileBody>> OpenLibraryFile(std::string_view root, std::string_view rel);

// The whole file at root/rel. Errors: kUnauthorized ("access denied") when
// the path leaves the root lexically, or passes a symbolic link or a
// special file; kNotFound ("file not found") when it is missing, a folder
// or unreadable.
util::Result<std::string> ReadLibraryFile(std::string_view root, std::string_view rel);

}  // namespace lorvane::server
