// Errors of file system calls, worded like "open <path>: <reason>".
#pragma once

#include <string_view>

#include "util/error.h"

namespace lorvane::filefilter {

// An error for the failed call op on path with the errno value err; its kind
// is kNotFound when the file (or a folder above it) does not exist, else kIO.
util::Error SysError(std::string_view op, std::string_view path, int err);

// Fails with kInvalid when path holds a NUL byte, which the system calls would
// silently cut the path at.
util::Status CheckNoNul(std::string_view path);

}  // namespace lorvane::filefilter
