// Writing blobs straight into the object folder, for bulk commits. Internal
// to gitman.
#pragma once

#include <git2.h>

#include <string>
#include <string_view>

#include "util/error.h"

namespace lorvane::gitman::detail {

// Stores data as a loose blob below objects_dir (the repository's
// "objects/" folder, ending in "/") and returns its id. An object already
// present is left alone. Safe to call from several threads at once: each
// object is written to a temporary file beside its final name and renamed
// into place, so readers never see a partial object.
util::Result<git_oid> WriteLooseBlob(const std::string& objects_dir, std::string_view data);

}  // namespace lorvane::gitman::detail
