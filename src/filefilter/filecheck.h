// The empty-content test for library files. Stateless and safe to call from
// several threads at once.
#pragma once

#include <cstdint>
#include <string_view>

#include "util/error.h"

namespace lorvane::filefilter {

// Files larger than this are never read by IsContentEmpty and count as not
// empty.
inline constexpr int64_t kEmptyCheckLimit = 4 * 1024 * 1024;

// True when the file at path (symbolic links followed) is a regular file
// whose content is nothing but Unicode white space once decoded as UTF-8; a
// size of 0 is empty. Invalid UTF-8 is content. False for a file larger than
// kEmptyCheckLimit and for anything that is not a regular file (a directory,
// a device, a pipe). Fails when the file's metadata cannot be read (kNotFound
// when it does not exist) or when reading it fails.
util::Result<bool> IsContentEmpty(std::string_view path);

}  // namespace lorvane::filefilter
