// The one walk of the library folder, used by every whole-library pass (the
// git baseline and prunes, the library scan, the audit and the reconciles):
// a listing of the files below the root in lexical order with one set of
// skip rules, and a reader that takes each listed file's content once
// (empty test and SHA-256 together) without following a symbolic link
// anywhere below the root. A listing is a plain value; a reader is used by
// one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "filefilter/admission.h"
#include "filefilter/fd_guard.h"
#include "util/error.h"
#include "util/timefmt.h"

namespace lorvane::filefilter {

struct LibraryListing {
  struct Dir {
    size_t parent = 0;  // index in dirs; the root (index 0) is its own parent
    std::string name;
  };
  struct File {
    size_t dir = 0;  // index in dirs
    std::string name;
    std::string rel_path;  // "/"-separated, relative to the root
    // AdmitPath's verdict: kAdmitted (Markdown) or kNotMarkdown.
    Admission path_verdict = Admission::kAdmitted;
    bool markdown() const { return path_verdict == Admission::kAdmitted; }
  };
  std::vector<Dir> dirs;    // dirs[0] is the root
  std::vector<File> files;  // in the walk's lexical order
  // Regular files the path rules exclude (internal or ignored): counted,
  // not listed.
  int64_t excluded = 0;
  // One text per entry the walk could not read ("open <path>: <reason>").
  std::vector<std::string> errors;
  // Relative paths of the folders that could not be read: what lies below
  // them is unknown, not gone.
  std::vector<std::string> unread_dirs;
};

// Lists the regular files below root. Skip rules: folders named ".git" are
// not entered (nothing below them is counted); symbolic links (to files or
// folders) and special files are passed over, so the walk never leaves
// root; a file whose path AdmitPath with rules finds internal (a "." or "_"
// segment such as ".stfolder" or ".stversions", a conflict copy, the
// filter pattern) or ignored is counted in excluded. A folder below root
// that cannot be read is noted in errors and unread_dirs and the walk goes
// on. Fails only when root itself cannot be opened as a folder.
util::Result<LibraryListing> WalkLibrary(const std::string& root, const PathRules& rules);

// True when rel_path lies below one of the folders in unread_dirs.
bool BelowUnreadDir(const LibraryListing& listing, std::string_view rel_path);

// What one read of a file found.
struct FileContent {
  bool empty = false;  // nothing but Unicode white space (see IsContentEmpty)
  std::string sha256;  // lower-case hex of the whole content
  int64_t size = 0;
  util::TimePoint mtime;
};

class LibraryReader {
 public:
  // listing must outlive the reader.
  LibraryReader(std::string root, const LibraryListing& listing);

  // Opens the listed file through the folders above it, each opened without
  // following links, and reads it once. Fails with kNotFound when it (or a
  // folder above it) is gone, kUnauthorized when a link or a special file
  // took its place, kIO when it cannot be read.
  util::Result<FileContent> Read(size_t file_index);

 private:
  util::Result<int> dirFd(size_t dir);
  std::string fullPath(std::string_view rel) const;

  std::string root_;
  const LibraryListing& listing_;
  // The open folders from the root down to the last folder read.
  std::vector<std::pair<size_t, FdGuard>> open_;
};

}  // namespace lorvane::filefilter
