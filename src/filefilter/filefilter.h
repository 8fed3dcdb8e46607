// Path rules of the document library: which relative paths are documents,
// which the operators' ignore list excludes, and which are Markdown.
// Every function is pure apart from an internal cache of compiled patterns,
// and is safe to call from several threads at once.
#pragma once

#include <string>
#include <string_view>

#include "util/error.h"

namespace lorvane::filefilter {

// Returns filename as a clean library-relative path with "/" separators:
// Unicode white space trimmed at both ends, "\" turned into "/", a leading
// "./" and any leading "/" removed, repeated slashes collapsed, "." segments
// removed, ".." segments resolved and a trailing "/" dropped. An empty
// result is ".".
// A path that would climb above the library root ("..", "a/../../b") also
// gives ".", so the result never names anything outside the library.
std::string NormalizeRelPath(std::string_view filename);

// True when filename is not a document of the library: a segment begins with
// "." or "_" (the empty path "." included), the last element matches
// filter_regex (an RE2 search; empty means no expression, one that does not
// compile matches nothing), or the path contains ".sync-conflict-".
bool ShouldFilter(std::string_view filename, std::string_view filter_regex);

// True when a line of ignore_list (lines split at "\n") matches filename:
// a folder such as "private/", a file such as "docs/a.md", a bare name such
// as "draft.md" matching anywhere, or a glob such as "*.tmp.md". Blank lines
// and lines beginning with "#" match nothing.
bool ShouldIgnore(std::string_view filename, std::string_view ignore_list);

// ShouldFilter or else ShouldIgnore.
bool ShouldFilterWithIgnore(std::string_view filename, std::string_view filter_regex,
                            std::string_view ignore_list);

// True when the extension of the last element of rel_path (either "/" or "\"
// ends an element) is ".md" in any letter case.
bool IsMDSyncPath(std::string_view rel_path);

// The extension of rel_path's last "/"-separated element, from its last
// "." and with the dot ("" when it has none): "a/b.tar.gz" gives ".gz".
std::string ExtensionOf(std::string_view rel_path);

}  // namespace lorvane::filefilter
