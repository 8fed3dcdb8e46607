/*
 * Maps console paths to record store paths and relays one request at a time to that store. Forward
 * refuses multipart bodies and malformed targets before any upstream traffic, builds a fresh
 * request with filtered headers, sends it through client_ and copies status, headers and body
 * back. Header filtering runs in both directions, because each side of the proxy is its own HTTP
 * connection.
 */
#include "server/proxy.h"

#include <chrono>

#include "logger/logger.h"
#include "server/api/response.h"
#include "util/strings.h"

namespace lorvane::server {
namespace {

// Bounds the whole exchange, so a slow answer may take five minutes, while a store that does not
// accept the connection is given up after ten seconds.
constexpr auto kProxyTimeout = std::chrono::seconds(300);
constexpr auto kProxyConnectTimeout = std::chrono::seconds(10);

// These headers describe a single connection, not the message, so both UpstreamHeaders and the
// answer loop in Forward leave them out.
bool IsHopByHop(std::string_view name) {
  static constexpr std::string_view kNames[] = {
      "Connection", "Keep-Alive",       "Proxy-Authenticate", "Proxy-Authorization",
      "Proxy-Connection", "TE",         "Trailer",            "Transfer-Encoding",
      "Upgrade"};
  for (std::string_view n : kNames) {
    if (http::EqualsIgnoreCase(name, n)) return true;
  }
  return false;
}

// Request headers for the upstream. The upstream is asked for an
// uncompressed answer: the front server compresses on its own, and a body
// compressed twice would reach the browser unreadable.
http::HeaderList UpstreamHeaders(const http::Request& req, const std::string& host_port) {
  // Host and X-Forwarded-For are dropped here because they are added again below; copying them too
  // would send each twice.
  static constexpr std::string_view kDropped[] = {"Host", "Content-Length", "Accept-Encoding", "Expect",
                                                  "X-Forwarded-For"};
  http::HeaderList out;
  for (const auto& [name, value] : req.headers) {
    if (IsHopByHop(name)) continue;
    bool drop = false;
    for (std::string_view d : kDropped) drop = drop || http::EqualsIgnoreCase(name, d);
    if (!drop) out.emplace_back(name, value);
  }
  out.emplace_back("Host", host_port);
  // The peer is appended to the chain the client sent: "a" from peer "b" becomes "a, b". With no
  // known peer the header is left out, even if the client sent one.
  if (!req.remote_addr.empty()) {
    std::string forwarded = req.Header("X-Forwarded-For");
    out.emplace_back("X-Forwarded-For", forwarded.empty() ? req.remote_addr : forwarded + ", " + req.remote_addr);
  }
  return out;
}

// A target the upstream request line can carry as it stands.
bool IsSafeTarget(std::string_view target) {
  if (target.empty() || target.front() != '/') return false;
  // The unsigned type matters: as signed char, bytes from 0x80 up would be negative and refused as
  // control characters. A space would end the target early in the request line, and a CR or LF
  // would end the line itself.
  for (unsigned char c : target) {
    if (c <= 0x20 || c == 0x7f) return false;
  }
  return true;
}

http::ClientOptions ProxyClientOptions() {
  http::ClientOptions o;
  o.total_timeout = kProxyTimeout;
  o.connect_timeout = kProxyConnectTimeout;
  o.max_response_bytes = kMaxProxiedAnswerBytes;
  return o;
}

}  // namespace

std::string RewriteRBPath(std::string_view path) {
  if (path.size() > 2 && util::StartsWith(path, "/rb")) path.remove_prefix(3);
  if (path.empty()) return "/";
  return std::string(path);
}

// "/api" is put in front in either case: "/api/rb" alone becomes "/api", and a path without the
// prefix, such as "/x", becomes "/api/x".
std::string RewriteRBAPIPath(std::string_view path) {
  if (util::StartsWith(path, "/api/rb")) path.remove_prefix(7);
  return "/api" + std::string(path);
}

RecordBaseProxy::RecordBaseProxy(std::string internal_addr)
    : host_port_(std::move(internal_addr)), client_(ProxyClientOptions()) {}

void RecordBaseProxy::Forward(const http::Request& req, http::Response& res,
                              const std::string& upstream_target) const {
  // The record store takes no multipart bodies.
  if (util::ToLowerAscii(req.Header("Content-Type")).starts_with("multipart/form-data")) {
    api::Error(res, 415, "multipart bodies are not supported");
    return;
  }
  if (!IsSafeTarget(upstream_target)) {
    api::Error(res, 400, "invalid request");
    return;
  }
  // An address such as ":8090" names no host to connect to, so the URL gets the loopback address.
  std::string host = host_port_;
  if (host.starts_with(":")) host = "127.0.0.1" + host;

  http::ClientRequest up;
  up.method = req.method;
  up.url = "http://" + host + upstream_target;
  up.headers = UpstreamHeaders(req, host_port_);
  up.body = req.body;
  auto answer = client_.Do(up);
  if (!answer) {
    logger::Warn("[http] 代理到 RecordBase 失败 {} {}: {}", req.method, req.path, answer.error());
    // Only an error of kind kInvalid is blamed on the request; every other failure, timeouts
    // included, is reported as 502.
    if (answer.error().Is(util::ErrorKind::kInvalid)) {
      api::Error(res, 400, "invalid request");
    } else {
      api::Error(res, 502, "record store unavailable");
    }
    return;
  }

  // An upstream error status is an answer like any other and passes through unchanged, without the
  // API envelope.
  res.status = answer->status;
  for (const auto& [name, value] : answer->headers) {
    if (IsHopByHop(name) || http::EqualsIgnoreCase(name, "Content-Length")) continue;
    // The server's own CORS middleware sets these headers; a second Access-Control-Allow-Origin
    // would make browsers reject the answer.
    if (util::StartsWith(util::ToLowerAscii(name), "access-control-")) continue;
    res.AddHeader(name, value);
  }
  res.body = std::move(answer->body);
}

}  // namespace lorvane::server
