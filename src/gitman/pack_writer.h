// Writing many new blobs as one pack, for bulk commits: one pack file and
// its index instead of a file per object. Internal to gitman.
#pragma once

#include <git2.h>

#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace lorvane::gitman::detail {

// The pack entry of a blob holding data: the entry's type-and-size header
// followed by data deflated at level 1, as git writes its loose objects.
// Stateless; safe to call from several threads at once.
util::Result<std::string> BlobPackEntry(std::string_view data);

// Writes entries (each one BlobPackEntry) as one pack into repo's object
// database through libgit2's indexer, which inflates and checks every entry
// and names the pack by its content; the objects are readable through repo
// once it returns. Nothing is written for no entries. The pack appears
// whole or not at all. The caller leaves out objects the database holds
// already and lists each object once.
util::Status WriteBlobPack(git_repository* repo, const std::vector<const std::string*>& entries);

}  // namespace lorvane::gitman::detail
