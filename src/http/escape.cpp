/*
 * Percent-encodes text byte by byte, so one multi-byte UTF-8 character becomes several escapes.
 */
#include <cstdio>

#include "http/client.h"

namespace lorvane::http {

std::string EscapeComponent(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // Unsigned, so a byte from 0x80 up prints as two hex digits, not sign-extended.
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

}  // namespace lorvane::http
