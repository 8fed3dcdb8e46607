/*
 * Decodes and looks up the pieces of an HTTP request. ParseQuery turns a raw query string into
 * decoded pairs, while RawQuery and RawPath return undecoded views cut from target. The lookups by
 * name scan in stored order and take the first match. A missing entry reads as an empty string, so
 * HasHeader and HasQuery are what tells it from an empty value.
 */
#include "http/request.h"

namespace lorvane::http {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // Marks a non-digit, since 0 is a valid result.
  return -1;
}

// Handles ASCII alone and, unlike std::tolower, ignores the locale.
char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}

std::string PercentDecode(std::string_view s, bool plus_as_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    // Both digits must lie inside s; a cut-off "%4" or a malformed "%zz" is copied as it stands.
    if (c == '%' && i + 2 < s.size()) {
      int hi = HexValue(s[i + 1]);
      int lo = HexValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        // For "%2F", 2 * 16 + 15 gives 47, which is '/'.
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(plus_as_space && c == '+' ? ' ' : c);
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view raw) {
  std::vector<std::pair<std::string, std::string>> out;
  if (!raw.empty() && raw.front() == '?') raw.remove_prefix(1);
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    // "a=1&&b" thus gives two pairs, the second with an empty value.
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    // Decoded only after the split, so an escaped %26 or %3D stays inside its name or value.
    std::string key = PercentDecode(pair.substr(0, eq), true);
    std::string value = eq == std::string_view::npos ? "" : PercentDecode(pair.substr(eq + 1), true);
    out.emplace_back(std::move(key), std::move(value));
  }
  return out;
}

std::string Request::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualsIgnoreCase(k, name)) return v;
  }
  return "";
}

bool Request::HasHeader(std::string_view name) const {
  for (const auto& h : headers) {
    if (EqualsIgnoreCase(h.first, name)) return true;
  }
  return false;
}

std::string Request::Query(std::string_view name) const {
  for (const auto& [k, v] : query) {
    if (k == name) return v;
  }
  return "";
}

bool Request::HasQuery(std::string_view name) const {
  for (const auto& q : query) {
    if (q.first == name) return true;
  }
  return false;
}

std::string Request::Param(std::string_view name) const {
  for (const auto& [k, v] : params) {
    if (k == name) return v;
  }
  return "";
}

std::string Request::ParamAt(size_t index) const {
  return index < params.size() ? params[index].second : std::string();
}

std::string_view Request::RawQuery() const {
  // The returned view refers to target's characters and must not outlive them.
  std::string_view t = target;
  size_t q = t.find('?');
  // Keeps the '?', which ParseQuery strips: "/a?b=1" gives "?b=1".
  return q == std::string_view::npos ? std::string_view() : t.substr(q);
}

std::string_view Request::RawPath() const {
  std::string_view t = target;
  // Without a '?', find returns npos and substr takes the whole target.
  return t.substr(0, t.find('?'));
}

}  // namespace lorvane::http
