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

std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size() * 3);
  for (unsigned char c : s) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_' || c == '.' || c == '~';
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

std::string DescribeTransportError(httplib::Error error) {
  switch (error) {
    case httplib::Error::Connection: return "connection failed";
    case httplib::Error::ConnectionTimeout: return "connection timed out";
    case httplib::Error::Read: return "read failed or timed out";
    case httplib::Error::Write: return "write failed";
    case httplib::Error::Canceled: return "request canceled";
    case httplib::Error::BindIPAddress: return "cannot bind local address";
    case httplib::Error::SSLConnection: return "TLS connection failed";
    case httplib::Error::SSLServerVerification: return "TLS server verification failed";
    default: return "request failed (" + httplib::to_string(error) + ")";
  }
}

std::unique_ptr<httplib::Client> NewHTTPClient(const Endpoint& endpoint,
                                               std::chrono::milliseconds timeout) {
  if (!endpoint.valid) return nullptr;
  auto client = std::make_unique<httplib::Client>(endpoint.origin);
  if (!client->is_valid()) return nullptr;
  auto sec = std::chrono::duration_cast<std::chrono::seconds>(timeout);
  auto usec = std::chrono::duration_cast<std::chrono::microseconds>(timeout - sec);
  client->set_connection_timeout(sec.count(), usec.count());
  client->set_read_timeout(sec.count(), usec.count());
  client->set_write_timeout(sec.count(), usec.count());
  return client;
}

}  // namespace lorvane::syncthing
