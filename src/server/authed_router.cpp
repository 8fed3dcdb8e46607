/*
 * Registers routes behind the administrator check and reads their parameters. The constructor puts
 * RequireAdminMiddleware on the whole group, and the five verb methods all go through add, so no
 * route registered here can miss the check. The free functions turn captured path values and query
 * texts into bounded values for handlers.
 */
#include "server/authed_router.h"

#include <algorithm>
#include <charconv>
#include <climits>

#include "server/middleware.h"
#include "util/strings.h"

namespace lorvane::server {

std::string PathParam(const http::Request& req, size_t index) {
  // Indexes count from 1; a 0 is caught because 0 - 1 would wrap to a huge unsigned index.
  return index == 0 ? std::string() : req.ParamAt(index - 1);
}

int64_t QueryCount(const http::Request& req, std::string_view name, int64_t absent) {
  if (!req.HasQuery(name)) return absent;
  const std::string text = util::TrimSpaceCopy(req.Query(name));
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  (void)ptr;
  // A number too long even for int64_t takes the nearer int limit by its sign; 3000000000 still
  // parses and is clamped below to 2147483647. "12abc" gives 12, while "abc" and "+5" give 0.
  if (ec == std::errc::result_out_of_range) return text.starts_with('-') ? INT_MIN : INT_MAX;
  if (ec != std::errc()) return 0;
  return std::clamp<int64_t>(v, INT_MIN, INT_MAX);
}

bool IsPlainPathId(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

AuthedRouter::AuthedRouter(http::Router& router, const TokenSecret& secret, std::string prefix)
    : group_(router.Group(std::move(prefix), {RequireAdminMiddleware(secret)})) {}

AuthedRouter& AuthedRouter::add(std::string_view method, std::string_view path, RouteHandler handler,
                                http::RouteOptions options) {
  // The wrapper hands the request on as const, so handlers cannot change it. It owns the moved
  // handler, which therefore lives as long as the route.
  group_.Handle(method, path,
                [handler = std::move(handler)](http::Request& req, http::Response& res) { handler(req, res); },
                options);
  return *this;
}

AuthedRouter& AuthedRouter::Get(std::string_view path, RouteHandler h, http::RouteOptions o) {
  return add("GET", path, std::move(h), o);
}
AuthedRouter& AuthedRouter::Post(std::string_view path, RouteHandler h, http::RouteOptions o) {
  return add("POST", path, std::move(h), o);
}
AuthedRouter& AuthedRouter::Put(std::string_view path, RouteHandler h, http::RouteOptions o) {
  return add("PUT", path, std::move(h), o);
}
AuthedRouter& AuthedRouter::Patch(std::string_view path, RouteHandler h, http::RouteOptions o) {
  return add("PATCH", path, std::move(h), o);
}
AuthedRouter& AuthedRouter::Delete(std::string_view path, RouteHandler h, http::RouteOptions o) {
  return add("DELETE", path, std::move(h), o);
}

}  // namespace lorvane::server
