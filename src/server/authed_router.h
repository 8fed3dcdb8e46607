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

#include "http/router.h"

namespace lorvane::server {

class TokenSecret;

// The prefix of the JSON API.
inline constexpr std::string_view kAPIPrefix = "/api/v1";

// The largest body of the API's small JSON routes (login, devices and the
// like); larger ones are answered 413 before they are read.
inline constexpr size_t kSmallBodyBytes = 16 * 1024;

using RouteHandler = std::function<void(const http::Request&, http::Response&)>;

class AuthedRouter {
 public:
  // router and secret must outlive the router and every route it registers.
  AuthedRouter(http::Router& router, const TokenSecret& secret, std::string prefix);

  // Routes are tried in registration order, so a literal path that a
  // parameter would also match ("/alerts/count" before "/alerts/:id") must
  // be registered first. options.max_body of 0 keeps the server's limit.
  AuthedRouter& Get(std::string_view path, RouteHandler handler, http::RouteOptions options = {});
  AuthedRouter& Post(std::string_view path, RouteHandler handler, http::RouteOptions options = {});
  AuthedRouter& Put(std::string_view path, RouteHandler handler, http::RouteOptions options = {});
  AuthedRouter& Patch(std::string_view path, RouteHandler handler, http::RouteOptions options = {});
  AuthedRouter& Delete(std::string_view path, RouteHandler handler, http::RouteOptions options = {});

  const std::string& prefix() const { return group_.prefix(); }

 private:
  AuthedRouter& add(std::string_view method, std::string_view path, RouteHandler handler,
                    http::RouteOptions options);

  http::RouteGroup group_;
};

// True for an id that a path parameter may carry: 1 to 64 ASCII letters,
// digits, "_" or "-". Handlers answer anything else 400 before using it.
bool IsPlainPathId(std::string_view id);

// The index-th captured path value (1 for the first), or "" when the route
// has fewer.
std::string PathParam(const http::Request& req, size_t index);

// A count from the query ("page", "perPage"): absent when the query lacks
// name, else its leading integer, 0 when it has none, saturated to the int
// range so that a huge value cannot overflow an offset.
int64_t QueryCount(const http::Request& req, std::string_view name, int64_t absent);

}  // namespace lorvane::server
