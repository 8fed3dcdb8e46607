// Lexical clean of "/"-separated paths, the one form used for every path
// the service compares or prints. Pure; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace lorvane::util {

// Repeated slashes merged, "." segments dropped, ".." resolved against the
// segment before it (kept at the front of a relative path, dropped at the
// root of an absolute one), a trailing "/" removed; "" becomes ".". No file
// system access: links are not looked at.
std::string CleanPath(std::string_view path);

// True when a segment of the library-relative path rel (segments end at "/"
// or "\\") is, in any letter case, ".git" (the repository itself) or
// ".stfolder" / ".stversions" (Syncthing's marker and versions folders).
// Nothing below them is a document: no route lists, shows or counts it.
bool IsLibraryInternalPath(std::string_view rel);

}  // namespace lorvane::util
