/*
 * Decodes UTF-8 by hand to find white space at either end of a text, or to test whether a piece of
 * text holds nothing else. One strict decoder serves all of this and tells malformed bytes from a
 * character cut off by the end of the input. Only the piecewise scan treats these two differently,
 * since its next piece may complete the character; for the others both simply are not white space.
 */
#include "filefilter/unicode_space.h"

#include <cstdint>

namespace lorvane::filefilter {
namespace {

enum class Decode { kOk, kInvalid, kTruncated };

// Decodes one UTF-8 character at the start of s (s non-empty). Overlong forms,
// surrogates and code points past U+10FFFF are invalid.
Decode DecodeRune(std::string_view s, char32_t* out, size_t* len) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) {
    *out = b0;
    *len = 1;
    return Decode::kOk;
  }
  size_t n;
  char32_t cp;
  // Smallest code point that needs n bytes. C0 80 decodes to 0, which is below 0x80, and is
  // refused as overlong.
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    n = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return Decode::kInvalid;
  }
  for (size_t i = 1; i < n; i++) {
    // The end is tested before each byte, so E3 80 is truncated while E3 41 is already invalid.
    if (i >= s.size()) return Decode::kTruncated;
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return Decode::kInvalid;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return Decode::kInvalid;
  *out = cp;
  *len = n;
  return Decode::kOk;
}

bool IsAsciiSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

bool IsUnicodeSpace(char32_t c) {
  switch (c) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

size_t LeadingSpaceLength(std::string_view s) {
  if (s.empty()) return 0;
  char32_t cp;
  size_t len;
  if (DecodeRune(s, &cp, &len) != Decode::kOk || !IsUnicodeSpace(cp)) return 0;
  return len;
}

std::string_view TrimUnicodeSpace(std::string_view s) {
  while (size_t n = LeadingSpaceLength(s)) s.remove_prefix(n);
  while (!s.empty()) {
    const auto b = static_cast<unsigned char>(s.back());
    if (b < 0x80) {
      if (!IsAsciiSpace(b)) break;
      s.remove_suffix(1);
      continue;
    }
    // Step back over continuation bytes to where the last character starts.
    size_t start = s.size() - 1;
    // A character has at most four bytes: with ten bytes left, start moves from 9 down to 6 at the
    // lowest.
    const size_t stop = s.size() >= 4 ? s.size() - 4 : 0;
    while (start > stop && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) start--;
    char32_t cp;
    size_t len;
    // The character must end exactly at the end of s. In E3 80 80 80 the first three bytes are
    // U+3000, but the stray fourth makes the length differ, so trimming stops.
    if (DecodeRune(s.substr(start), &cp, &len) != Decode::kOk || start + len != s.size() ||
        !IsUnicodeSpace(cp)) {
      break;
    }
    s.remove_suffix(len);
  }
  return s;
}

SpaceScan ScanSpaceOnly(std::string_view s, size_t* tail) {
  *tail = 0;
  size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (!IsAsciiSpace(b)) return SpaceScan::kNotSpace;
      i++;
      continue;
    }
    char32_t cp;
    size_t len;
    switch (DecodeRune(s.substr(i), &cp, &len)) {
      case Decode::kOk:
        if (!IsUnicodeSpace(cp)) return SpaceScan::kNotSpace;
        i += len;
        break;
      case Decode::kInvalid:
        return SpaceScan::kNotSpace;
      // The bytes before i were whole white-space characters, so only the cut one is carried over:
      // a piece ending in E3 80 gives a tail of 2.
      case Decode::kTruncated:
        *tail = s.size() - i;
        return SpaceScan::kIncomplete;
    }
  }
  return SpaceScan::kAllSpace;
}

}  // namespace lorvane::filefilter
