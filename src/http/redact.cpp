/*
 * Hides secrets in two independent ways. RedactURL goes by structure: it cuts a URL into scheme,
 * authority, path and query and copies only the parts fit to show. RedactSecrets goes by content:
 * it searches a text for given values and their escaped forms.
 */
#include "http/redact.h"

#include <algorithm>

#include "http/client.h"

namespace lorvane::http {
namespace {

constexpr std::string_view kMask = "***";

// "a=1&b=2" -> "a=&b=".
std::string EmptyQueryValues(std::string_view query) {
  std::string out;
  size_t start = 0;
  while (start <= query.size()) {
    size_t amp = query.find('&', start);
    std::string_view pair = query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    size_t eq = pair.find('=');
    // Without '=' the whole pair counts as a name: "a=1&flag" gives "a=&flag".
    out += pair.substr(0, eq);
    if (eq != std::string_view::npos) out += '=';
    if (amp == std::string_view::npos) break;
    out += '&';
    start = amp + 1;
  }
  return out;
}

void ReplaceAll(std::string& text, std::string_view needle) {
  if (needle.empty()) return;
  size_t pos = 0;
  while ((pos = text.find(needle, pos)) != std::string::npos) {
    text.replace(pos, needle.size(), kMask);
    // Goes on behind the mask; otherwise a needle such as "*" would match inside it forever.
    pos += kMask.size();
  }
}

}  // namespace

std::string RedactURL(std::string_view url) {
  size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url.substr(0, url.find_first_of("?#")));
  std::string out(url.substr(0, scheme_end + 3));
  std::string_view rest = url.substr(scheme_end + 3);
  size_t authority_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authority_end);
  // The last '@' counts, so "u:p@q@host" leaves "host".
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  out += authority;
  if (authority_end == std::string_view::npos) return out;
  rest.remove_prefix(authority_end);
  // Cut before the query is looked for, so a '?' behind '#' starts no query.
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  size_t q = rest.find('?');
  out += rest.substr(0, q);
  if (q != std::string_view::npos) {
    out += '?';
    out += EmptyQueryValues(rest.substr(q + 1));
  }
  return out;
}

std::string RedactSecrets(std::string_view text, std::vector<std::string> secrets) {
  // Fixed before the loop, which appends to secrets; appended forms are not escaped again.
  size_t n = secrets.size();
  for (size_t i = 0; i < n; ++i) {
    std::string escaped = EscapeComponent(secrets[i]);
    if (escaped != secrets[i]) secrets.push_back(std::move(escaped));
  }
  // Were "abc" replaced before "abcdef", "***def" would remain.
  std::sort(secrets.begin(), secrets.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  std::string out(text);
  for (const std::string& s : secrets) ReplaceAll(out, s);
  return out;
}

}  // namespace lorvane::http
