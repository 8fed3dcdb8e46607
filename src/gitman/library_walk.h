// Walks the library folder in lexical order. Internal to gitman.
#pragma once

#include <functional>
#include <string>

#include "util/error.h"

namespace lorvane::gitman::detail {

// Calls visit with the "/"-separated path, relative to root, of every
// regular file below root, in lexical order. Folders named ".git" are not
// entered; symbolic links (to files or folders) and other kinds of file are
// passed over, so the walk never leaves root. A folder that cannot be read
// fails the walk unless skip_errors is set, in which case it is passed over.
util::Status WalkLibrary(const std::string& root, bool skip_errors,
                         const std::function<void(const std::string& rel_path)>& visit);

}  // namespace lorvane::gitman::detail
