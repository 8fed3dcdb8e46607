// The commits that changed one path, read from a repository on disk with
// libgit2. Stateless; safe from any thread (each call opens its own handle).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/timefmt.h"

namespace lorvane::gitman {

struct FileCommit {
  std::string id;  // full 40-digit hex id
  std::string author;
  std::string message;
  util::TimePoint author_time{};
};

// Walks the log from HEAD of the repository at repo_path (newest first) and
// returns the commits whose diff against their first parent (or the empty
// tree for a root commit) added, changed or removed exactly rel_path, at most
// max of them. Errors when the repository cannot be opened, has no HEAD or
// the log cannot be read.
util::Result<std::vector<FileCommit>> CommitsChangingPath(const std::string& repo_path,
                                                          std::string_view rel_path, size_t max);

}  // namespace lorvane::gitman
