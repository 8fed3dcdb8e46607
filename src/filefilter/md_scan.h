// The physical scan of the library: every Markdown document below the root
// with its SHA-256, as the bulk runs and the maintenance jobs see the disk.
// Stateless; safe to call from several threads at once.
#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>
#include <string_view>

#include "util/error.h"

namespace lorvane::filefilter {

struct MarkdownScanOptions {
  // The path rules of the walk (WalkLibrary).
  std::string filter_regex;
  std::string ignore_list;
  // Called with the relative path and the error of a file whose hash could
  // not be taken; the file is left out. May be empty.
  std::function<void(const std::string& rel_path, const util::Error& error)> on_hash_error;
  // Called once per document found (empty ones included); may be empty.
  std::function<void()> on_file;
  // Polled between files; the scan ends early (with kCancelled) when it
  // returns true. May be empty.
  std::function<bool()> cancelled;
};

struct MarkdownScan {
  std::map<std::string, std::string> files;  // relative path -> SHA-256
  std::set<std::string> empty;               // documents whose content is empty
  std::set<std::string> unread;              // documents found but not read
  std::vector<std::string> unread_dirs;      // folders that could not be listed

  // True when the scan cannot tell whether rel_path is in the library: it
  // was found but could not be read, or lies below a folder that could not
  // be listed. Such a path must not be taken for a deleted one.
  bool Unknown(std::string_view rel_path) const;
};

// Walks root with WalkLibrary and reads each Markdown file once. A document
// is a file whose Admit verdict is kAdmitted (found empty: kEmpty, listed in
// empty). Entries that cannot be read are passed over. Fails (kNotFound or kIO) only when root itself cannot be read as a
// folder, so an empty answer never stands for a missing library.
util::Result<MarkdownScan> ScanMarkdownFiles(std::string_view root, const MarkdownScanOptions& options);

// Succeeds when root names a folder that can be listed.
util::Status CheckLibraryRoot(std::string_view root);

}  // namespace lorvane::filefilter
