/*
 * Trims, splits, lowercases and quotes byte strings without consulting the locale.
 * Utf8SequenceLength is the one decoder: IsValidUtf8 steps through the text with it, and Quote
 * uses it to separate well-formed runs from stray bytes.
 */
#include "util/strings.h"

#include <cstdint>

#include <fmt/format.h>

namespace lorvane::util {
namespace {
// The range from \t to \r is contiguous in ASCII and covers \n, \v and \f too.
bool IsAsciiSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
}  // namespace

// The result points into the caller's bytes and is valid only as long as they are; TrimSpaceCopy
// returns an owned string instead.
std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsAsciiSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsAsciiSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::string TrimSpaceCopy(std::string_view s) { return std::string(TrimSpace(s)); }

bool StartsWith(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }
bool EndsWith(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

std::string ToLowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// There is always one more piece than separators: "a,,b" gives "a", "" and "b", and an empty s
// gives one empty piece.
std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

size_t Utf8SequenceLength(std::string_view s) {
  if (s.empty()) return 0;
  unsigned char c = static_cast<unsigned char>(s[0]);
  if (c < 0x80) return 1;
  size_t len;
  uint32_t cp;
  // The lead byte's high bits give the length and its low bits the first part of the code point; a
  // continuation byte in this place matches no case.
  if ((c & 0xE0) == 0xC0) { len = 2; cp = c & 0x1F; }
  else if ((c & 0xF0) == 0xE0) { len = 3; cp = c & 0x0F; }
  else if ((c & 0xF8) == 0xF0) { len = 4; cp = c & 0x07; }
  else return 0;
  if (len > s.size()) return 0;
  for (size_t k = 1; k < len; k++) {
    unsigned char cc = static_cast<unsigned char>(s[k]);
    if ((cc & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3F);
  }
  // Refuses overlong forms, surrogates and values past U+10FFFF. The bytes C0 80, for example,
  // decode to 0, which is below the two-byte minimum of 0x80.
  if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
      cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    return 0;
  }
  return len;
}

bool IsValidUtf8(std::string_view s) {
  while (!s.empty()) {
    size_t len = Utf8SequenceLength(s);
    if (len == 0) return false;
    s.remove_prefix(len);
  }
  return true;
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  auto append_valid = [&out](std::string_view run) {
    if (run.empty()) return;
    std::string quoted = fmt::format("{:?}", run);
    // Drops the quotes fmt puts around each run, since out carries a single pair for the whole
    // text.
    out.append(quoted, 1, quoted.size() - 2);
  };
  size_t run_start = 0;
  size_t i = 0;
  while (i < s.size()) {
    size_t len = Utf8SequenceLength(s.substr(i));
    if (len > 0) {
      i += len;
      continue;
    }
    append_valid(s.substr(run_start, i - run_start));
    // The doubled braces are fmt's escape for literal ones, so byte FF is written as \x{ff}. Only
    // this byte is skipped, and decoding resumes at the next one.
    out += fmt::format("\\x{{{:02x}}}", static_cast<unsigned char>(s[i]));
    i++;
    run_start = i;
  }
  append_valid(s.substr(run_start));
  out += '"';
  return out;
}

}  // namespace lorvane::util
