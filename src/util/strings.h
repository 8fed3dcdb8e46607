// Small string helpers shared by every component.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace lorvane::util {

// Trims ASCII white space (space, \t, \n, \v, \f, \r) at both ends.
std::string_view TrimSpace(std::string_view s);
std::string TrimSpaceCopy(std::string_view s);

bool StartsWith(std::string_view s, std::string_view prefix);
bool EndsWith(std::string_view s, std::string_view suffix);
std::string ToLowerAscii(std::string_view s);

// Splits s at every occurrence of sep (empty pieces kept).
std::vector<std::string> Split(std::string_view s, char sep);

// True when s is well-formed UTF-8.
bool IsValidUtf8(std::string_view s);

// Length of the well-formed UTF-8 sequence that starts s, or 0 when s is
// empty or does not start with one.
size_t Utf8SequenceLength(std::string_view s);

// s in double quotes as fmt's "{:?}" writes it (quotes, backslashes and
// control characters escaped), for error texts of outside bytes. Each byte
// that is not part of well-formed UTF-8 becomes "\x{..}"; fmt's own "{:?}"
// is never given such a byte.
std::string Quote(std::string_view s);

}  // namespace lorvane::util
