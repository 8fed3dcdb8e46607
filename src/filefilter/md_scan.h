// The physical scan of the library: every Markdown document below the root
// with its SHA-256, as the bulk runs and the maintenance jobs see the disk.
// Stateless; safe to call from several threads at once.
#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "util/error.h"

namespace lorvane::filefilter {

struct MarkdownScanOptions {
  // Applied to every relative path as ShouldFilterWithIgnore does; folders
  // whose name begins with "." or "_" are not entered at all.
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
};

// Walks root in lexical order without following symbolic links. A document
// is a regular file whose "/"-separated relative path IsMDSyncPath accepts
// and the options do not exclude. Entries that cannot be read are passed
// over. Fails (kNotFound or kIO) only when root itself cannot be read as a
// folder, so an empty answer never stands for a missing library.
util::Result<MarkdownScan> ScanMarkdownFiles(std::string_view root, const MarkdownScanOptions& options);

// Succeeds when root names a folder that can be listed.
util::Status CheckLibraryRoot(std::string_view root);

}  // namespace lorvane::filefilter
