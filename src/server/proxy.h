// Reverse proxy to the record store's internal HTTP service. Bodies stream
// both ways through small bounded buffers; only the path and the Host header
// are rewritten, the query string passes unchanged. One Forward call per
// request; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace httplib {
struct Request;
struct Response;
class ContentReader;
}  // namespace httplib

namespace lorvane::server {

// "/rb/_/" -> "/_/": the first three characters of a path longer than two
// that begins with "/rb" are dropped; an empty result becomes "/".
std::string RewriteRBPath(std::string_view path);
// "/api/rb/collections/x" -> "/api/collections/x".
std::string RewriteRBAPIPath(std::string_view path);

class RecordBaseProxy {
 public:
  // internal_addr is "host:port" of the record store's service.
  explicit RecordBaseProxy(std::string internal_addr);

  // Forwards req to upstream_target (path and query) and streams the answer
  // into res. reader, when given, supplies the request body. An upstream
  // that cannot be reached gives 502.
  void Forward(const httplib::Request& req, httplib::Response& res,
               const httplib::ContentReader* reader, const std::string& upstream_target) const;

  const std::string& host_port() const { return host_port_; }

 private:
  std::string host_port_;
  std::string host_;
  int port_ = 80;
};

// The raw request target split into its path and its "?query" part (kept
// with the "?", "" when absent).
struct RawTarget {
  std::string path;
  std::string query;
};
RawTarget SplitRawTarget(const httplib::Request& req);

}  // namespace lorvane::server
