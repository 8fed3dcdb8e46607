// AuthedRouter: registers API routes that pass the bearer-token check before
// their handler runs. Paths are written as in the routes table, relative to
// the group's prefix: ":name" takes one path segment, "/*name" the rest of
// the path including its leading "/". Handlers read the captured values in
// order with PathParam. Everything else a request meets (CORS, OPTIONS, the
// access log, recovery of a failing handler as an empty 500, the plain 404
// of unknown paths) is the server's own and applies to these routes too.
//
// Register every route before the server starts serving; the router is not
// safe to change while requests are handled. The handlers themselves run
// concurrently, one request each.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace lorvane::server {

class TokenSecret;

// The prefix of the JSON API.
inline constexpr std::string_view kAPIPrefix = "/api/v1";

using RouteHandler = std::function<void(const httplib::Request&, httplib::Response&)>;

class AuthedRouter {
 public:
  // engine and secret must outlive the router and every route it registers.
  AuthedRouter(httplib::Server& engine, const TokenSecret& secret, std::string prefix);

  // Routes are tried in registration order, so a literal path that a
  // parameter would also match ("/alerts/count" before "/alerts/:id") must
  // be registered first.
  AuthedRouter& Get(std::string_view path, RouteHandler handler);
  AuthedRouter& Post(std::string_view path, RouteHandler handler);
  AuthedRouter& Put(std::string_view path, RouteHandler handler);
  AuthedRouter& Patch(std::string_view path, RouteHandler handler);
  AuthedRouter& Delete(std::string_view path, RouteHandler handler);

  const std::string& prefix() const { return prefix_; }

 private:
  RouteHandler wrap(RouteHandler handler) const;

  httplib::Server& engine_;
  const TokenSecret& secret_;
  std::string prefix_;
};

// The router's pattern for prefix + path: literal text is matched as it
// stands, ":name" becomes one segment, "/*name" the rest of the path.
std::string RoutePattern(std::string_view prefix, std::string_view path);

// The index-th captured path value (1 for the first), or "" when the route
// has fewer.
std::string PathParam(const httplib::Request& req, size_t index);

}  // namespace lorvane::server
