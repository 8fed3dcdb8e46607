// Content hashes of library files. Stateless and safe to call from several
// threads at once.
#pragma once

#include <string>
#include <string_view>

#include "util/error.h"

namespace lorvane::filefilter {

// Returns the SHA-256 of the whole content of the file at file_path as 64
// lower-case hexadecimal digits. The file is read in large pieces, never
// whole. Fails when the file cannot be opened (kNotFound when it does not
// exist, for instance because it vanished), is not a regular file, or a read
// fails.
util::Result<std::string> FileSHA256(std::string_view file_path);

}  // namespace lorvane::filefilter
