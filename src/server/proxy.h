// Reverse proxy to the record store's internal HTTP service. Only the path
// and the Host header are rewritten, the query string passes unchanged.
// Request and answer bodies are held whole, up to a bound. The proxy's own
// failures are answered with the API envelope. One Forward call per
// request; safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "http/client.h"
#include "http/request.h"
#include "http/response.h"

namespace lorvane::server {

// Largest request body passed to the record store (its own limit).
inline constexpr size_t kMaxProxiedBodyBytes = 16u << 20;
// Largest answer body taken from the record store.
inline constexpr size_t kMaxProxiedAnswerBytes = 64u << 20;

// "/rb/_/" -> "/_/": the first three characters of a path longer than two
// that begins with "/rb" are dropped; an empty result becomes "/".
std::string RewriteRBPath(std::string_view path);
// "/api/rb/collections/x" -> "/api/collections/x".
std::string RewriteRBAPIPath(std::string_view path);

class RecordBaseProxy {
 public:
  // internal_addr is "host:port" of the record store's service.
  explicit RecordBaseProxy(std::string internal_addr);

  // Forwards req to upstream_target (raw path and query) and writes the
  // answer into res. A malformed target gives 400, a multipart body 415, an
  // upstream that cannot be reached or answers too much 502, each with the
  // envelope.
  void Forward(const http::Request& req, http::Response& res, const std::string& upstream_target) const;

  const std::string& host_port() const { return host_port_; }

 private:
  std::string host_port_;
  http::Client client_;
};

}  // namespace lorvane::server
