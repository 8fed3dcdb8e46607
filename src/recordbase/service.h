// The record store's internal HTTP service: a REST API over the collections,
// superuser sign-in, the request log and a small admin page at "/_/".
// Everything except GET "/api/health" and the superuser sign-in requires a
// superuser token (raw or after "Bearer "). Serve() blocks; Stop() may be
// called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "http/request.h"
#include "http/response.h"
#include "recordbase/app.h"
#include "util/error.h"

namespace lorvane::recordbase {

// Request flag that keeps a successful request out of the request log.
inline constexpr char kSkipSuccessActivityLogger[] = "__skipSuccessActivityLogger";

// One request passing through the service's middleware chain.
class RequestEvent {
 public:
  RequestEvent(const http::Request& request, http::Response& response)
      : request(request), response(response) {}
  const http::Request& request;
  http::Response& response;

  void SetFlag(std::string_view key, bool value) { flags_[std::string(key)] = value; }
  bool Flag(std::string_view key) const {
    auto it = flags_.find(std::string(key));
    return it != flags_.end() && it->second;
  }

 private:
  std::map<std::string, bool> flags_;
};

using Next = std::function<void()>;
// A middleware calls next() to continue the chain, or answers itself.
using Middleware = std::function<void(RequestEvent&, const Next& next)>;

// The service's router as seen by serve hooks.
class Router {
 public:
  virtual ~Router() = default;
  // Adds a middleware run before every route, in binding order. Binding the
  // same id twice replaces the earlier one.
  virtual void BindMiddleware(std::string id, Middleware middleware) = 0;
};

class ServeEvent {
 public:
  ServeEvent(App& app, Router& router, std::string address)
      : app_(app), router_(router), address_(std::move(address)) {}
  App& app() { return app_; }
  Router& router() { return router_; }
  const std::string& address() const { return address_; }

 private:
  App& app_;
  Router& router_;
  std::string address_;
};

class Service {
 public:
  explicit Service(App& app);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Runs the app's serve hooks, then listens on addr ("host:port") until
  // Stop(). on_listening, when given, runs once the listener is bound (it
  // accepts connections from then on). Returns an error when a hook fails
  // or the address cannot be bound ("listen tcp 127.0.0.1:8090: bind:
  // address already in use").
  util::Status Serve(const std::string& addr, const std::function<void()>& on_listening = {});
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace lorvane::recordbase
