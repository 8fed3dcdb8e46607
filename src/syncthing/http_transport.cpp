#include "syncthing/http_transport.h"

#include "util/strings.h"

namespace lorvane::syncthing {
namespace {

constexpr std::string_view kBOM = "\xEF\xBB\xBF";

bool IsQuote(char c) { return c == '"' || c == '\''; }
bool IsAsciiSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string_view StripQuotes(std::string_view s) {
  while (!s.empty() && IsQuote(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsQuote(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view StripBOM(std::string_view s) {
  if (s.starts_with(kBOM)) s.remove_prefix(kBOM.size());
  return s;
}

}  // namespace

std::string NormalizeBaseURL(std::string_view raw) {
  std::string_view s = StripBOM(StripQuotes(util::TrimSpace(raw)));
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  if (s.empty()) return "";
  std::string out(s);
  if (out.find("://") == std::string::npos) out = "http://" + out;
  return out;
}

std::string NormalizeAPIKey(std::string_view raw) {
  std::string_view s = StripBOM(StripQuotes(util::TrimSpace(raw)));
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (!IsAsciiSpace(c)) out += c;
  }
  return out;
}

Endpoint ParseEndpoint(std::string_view base_url) {
  Endpoint e;
  e.host = std::string(base_url);
  size_t scheme_end = base_url.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0) return e;
  std::string scheme = util::ToLowerAscii(base_url.substr(0, scheme_end));
  std::string_view rest = base_url.substr(scheme_end + 3);
  size_t slash = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  // user:password@ never reaches the connection target or a message.
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.empty()) return e;
  size_t cut = path.find_first_of("?#");
  if (cut != std::string_view::npos) path = path.substr(0, cut);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  e.origin = scheme + "://" + std::string(authority);
  e.prefix = std::string(path);
  e.host = std::string(authority);
  e.valid = scheme == "http" || scheme == "https";
  return e;
}

std::string QueryEscape(std::string_view s) { return http::EscapeComponent(s); }

http::ClientRequest RouteRequest(const Endpoint& endpoint, std::string_view route, const std::string& api_key) {
  http::ClientRequest req;
  req.url = endpoint.origin + endpoint.prefix + std::string(route);
  req.headers = {{"X-API-Key", api_key}, {"Authorization", "Bearer " + api_key}};
  req.secrets = {api_key};
  return req;
}

util::Error TransportCause(const util::Error& call_error) {
  return call_error.cause() != nullptr ? *call_error.cause() : call_error;
}

}  // namespace lorvane::syncthing
