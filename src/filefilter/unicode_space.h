// Unicode white space on UTF-8 text, shared by the path rules and the
// empty-content test. Pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <string_view>

namespace lorvane::filefilter {

// True for the code points of Unicode's White_Space property: \t \n \v \f \r,
// space, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F,
// U+205F and U+3000.
bool IsUnicodeSpace(char32_t c);

// Length in bytes of the white-space character at the start of s, or 0 when s
// does not start with one (empty, another character, or invalid UTF-8).
size_t LeadingSpaceLength(std::string_view s);

// s without leading and trailing Unicode white space. Invalid UTF-8 is never
// white space, so such bytes stay.
std::string_view TrimUnicodeSpace(std::string_view s);

// Outcome of scanning one piece of a text for white space only.
enum class SpaceScan {
  kAllSpace,    // every character in the piece is white space
  kNotSpace,    // a character that is not white space, or invalid UTF-8
  kIncomplete,  // all white space so far, but the piece ends inside a
                // character; the tail length is reported to the caller
};

// Scans s for anything but white space. When s ends part-way through a
// multi-byte character that could still be white space, returns kIncomplete
// and sets *tail to the number of trailing bytes to carry into the next piece.
SpaceScan ScanSpaceOnly(std::string_view s, size_t* tail);

}  // namespace lorvane::filefilter
