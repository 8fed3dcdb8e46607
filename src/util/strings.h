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

}  // namespace lorvane::util
