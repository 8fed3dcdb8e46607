// The router of our servers: routes by method and path pattern, route
// groups under a prefix with their own middlewares, and a chain of global
// middlewares that every request passes, routed or not. Patterns are
// literal text with ":name" for one path segment and "/*name" for the rest
// of the path including its leading "/". Register everything before
// serving; afterwards Serve and BodyLimit may run on many threads at once.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/request.h"
#include "http/response.h"

namespace lorvane::http {

using Handler = std::function<void(Request&, Response&)>;
using Next = std::function<void()>;
// A middleware calls next() to go on down the chain, or answers itself.
using Middleware = std::function<void(Request&, Response&, const Next& next)>;

struct RouteOptions {
  // Largest body this route takes; 0 keeps the server's limit.
  size_t max_body = 0;
  // The handler never waits long: no network, no disk but a few short
  // reads of the store, no lock held for long. The server may then run it
  // on its polling thread, without the hop to the handler pool.
  bool answer_inline = false;
  // When set, answer_inline holds only while this answers true; asked for
  // each request on the polling thread, so it must be quick.
  std::function<bool()> inline_if;
};

class Router;

// A set of routes under one prefix that share middlewares (run after the
// global ones, in order). Cheap to copy; refers to its router.
class RouteGroup {
 public:
  RouteGroup(Router& router, std::string prefix, std::vector<Middleware> middlewares);

  RouteGroup& Handle(std::string_view method, std::string_view path, Handler handler,
                     RouteOptions options = {});
  RouteGroup& Get(std::string_view path, Handler h, RouteOptions o = {}) { return Handle("GET", path, std::move(h), o); }
  RouteGroup& Post(std::string_view path, Handler h, RouteOptions o = {}) { return Handle("POST", path, std::move(h), o); }
  RouteGroup& Put(std::string_view path, Handler h, RouteOptions o = {}) { return Handle("PUT", path, std::move(h), o); }
  RouteGroup& Patch(std::string_view path, Handler h, RouteOptions o = {}) { return Handle("PATCH", path, std::move(h), o); }
  RouteGroup& Delete(std::string_view path, Handler h, RouteOptions o = {}) { return Handle("DELETE", path, std::move(h), o); }
  // A nested group: prefix appended, middlewares added after these.
  RouteGroup Group(std::string_view prefix, std::vector<Middleware> middlewares = {}) const;

  const std::string& prefix() const { return prefix_; }

 private:
  Router* router_;
  std::string prefix_;
  std::vector<Middleware> middlewares_;
};

class Router {
 public:
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Adds a middleware that every request passes, before routing.
  void Use(Middleware middleware);
  // Answers requests that no route matches; the default is an empty 404.
  void SetNotFound(Handler handler);

  // Routes are tried in registration order, so a literal path that a
  // parameter would also match must be registered first. GET routes also
  // answer HEAD.
  void Handle(std::string_view method, std::string_view pattern, Handler handler,
              RouteOptions options = {}, std::vector<Middleware> middlewares = {});
  RouteGroup Group(std::string prefix, std::vector<Middleware> middlewares = {});

  // Runs the global chain, then the matching route (with its captures in
  // req.params) or the not-found handler.
  void Serve(Request& req, Response& res) const;

  // The body limit of the route that would answer, or fallback.
  size_t BodyLimit(std::string_view method, std::string_view path, size_t fallback) const;
  // The same for a request, and whether the route that would answer it is
  // marked answer_inline (and its inline_if, when set, answers true). The
  // lookup is kept in req (route_memo and params), so the server's
  // questions and Serve find the route once.
  size_t BodyLimit(Request& req, size_t fallback) const;
  bool AnswersInline(Request& req) const;

 // One registered route; defined in router.cpp.
  struct Route;

 private:
  const Route* Find(std::string_view method, std::string_view path,
                    std::vector<std::pair<std::string, std::string>>* params) const;
  // Find for req, through req.route_memo.
  const Route* Lookup(Request& req) const;

  std::vector<Middleware> global_;
  std::vector<std::unique_ptr<Route>> routes_;
  Handler not_found_;
};

// Runs middlewares in order and then last.
void RunChain(const std::vector<Middleware>& chain, Request& req, Response& res, const Handler& last);

}  // namespace lorvane::http
