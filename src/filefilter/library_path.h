// Confinement of paths to the document library. A relative path that comes
// from outside (an event, a request, a ledger record) is resolved below the
// library root one segment at a time from a handle on the root, never
// following a symbolic link, so it names nothing outside the root even when
// the tree changes during the walk. Used by the viewer, the watcher, git and
// every upload that reads a library file. Stateless; safe from any thread.
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>

#include "filefilter/fd_guard.h"
#include "util/error.h"

namespace lorvane::filefilter {

// Succeeds when rel is a plain library-relative path: not empty, no NUL
// byte, not starting with "/", and no empty, "." or ".." segment ("/"
// separates segments; every other character, ":" and "\" included, belongs
// to a name), and nothing inside the repository or Syncthing's own folders
// (util::IsLibraryInternalPath). Fails with kInvalid naming what is wrong.
util::Status CheckRelPath(std::string_view rel);

// Where a relative path leads inside the library.
struct LibraryPath {
  std::string path;     // the root and rel joined by "/": the name for system calls
  bool exists = false;  // false when rel, or a folder above it, is missing
  bool is_dir = false;  // rel names a folder
};

// Resolves rel below root (the root itself is trusted and may be reached
// through links). Errors: kInvalid when rel fails CheckRelPath;
// kUnauthorized when a segment is a symbolic link or a special file
// (device, pipe, socket); kIO when the root or a segment cannot be opened
// for another reason. A missing segment is no error: exists is false.
util::Result<LibraryPath> ResolveLibraryPath(std::string_view root, std::string_view rel);

// The name of rel below root for system calls, after the checks of
// ResolveLibraryPath; a missing file is no error (the caller's stat or open
// then fails).
util::Result<std::string> LibraryFilePath(std::string_view root, std::string_view rel);

// A regular file of the library, open for reading.
struct LibraryFile {
  std::string path;
  FdGuard fd;
  struct stat info {};
};

// Opens the regular file rel below root for reading, with the checks of
// ResolveLibraryPath; the descriptor is the file that was checked. Errors
// as ResolveLibraryPath, plus kNotFound when rel is missing or a folder.
util::Result<LibraryFile> OpenLibraryFile(std::string_view root, std::string_view rel);

}  // namespace lorvane::filefilter
