/*
 * Runs the HTTP service from the serve hooks to the request log. Serve() passes a ServeEvent
 * through the hooks, which may bind middleware, and the last step binds the listener and blocks in
 * it. Each request then goes through the middleware chain to RestApi::Route and is logged
 * afterwards. The server pointer and stop flag share one mutex and the middleware list has
 * another; no method here locks both.
 */
#include "recordbase/service.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <mutex>
#include <utility>
#include <vector>

#include "http/json_body.h"
#include "http/server.h"
#include "logger/logger.h"
#include "recordbase/rest_api.h"
#include "util/timefmt.h"

namespace lorvane::recordbase {
namespace {

constexpr char kSignInPath[] = "/api/collections/_superusers/auth-with-password";

}  // namespace

struct Service::Impl : Router {
  explicit Impl(App& app) : app(app), api(app), middlewares(std::make_shared<MiddlewareList>()) {}

  using MiddlewareList = std::vector<std::pair<std::string, Middleware>>;

  // Edits a copy and swaps the pointer, so requests already running keep the chain they started
  // with. Copying under mu stops two concurrent binds from losing one of them. A replaced id keeps
  // its place: binding a, b, then a again gives the new a, then b.
  void BindMiddleware(std::string id, Middleware middleware) override {
    std::lock_guard lock(mu);
    auto next = std::make_shared<MiddlewareList>(*middlewares);
    auto it = std::find_if(next->begin(), next->end(), [&](const auto& m) { return m.first == id; });
    if (it != next->end()) {
      it->second = std::move(middleware);
    } else {
      next->emplace_back(std::move(id), std::move(middleware));
    }
    middlewares = std::move(next);
  }

  std::shared_ptr<const MiddlewareList> Middlewares() {
    std::lock_guard lock(mu);
    return middlewares;
  }

  util::Status Listen(const std::string& host, int port, const std::string& addr,
                      const std::function<void()>& on_listening);
  void Handle(const http::Request& req, http::Response& res);
  void WriteLog(const RequestEvent& event, util::TimePoint started_at, double duration_ms);
  void LogUnrouted(const http::Request& req, int status);

  App& app;
  RestApi api;

  std::mutex server_mu;  // guards server and stop_requested
  std::unique_ptr<http::Server> server;
  bool stop_requested = false;

  std::mutex mu;
  std::shared_ptr<const MiddlewareList> middlewares;  // guarded by mu; replaced, never changed
};

util::Status Service::Impl::Listen(const std::string& host, int port, const std::string& addr,
                                   const std::function<void()>& on_listening) {
  // Lets Serve() run after server_mu is released; holding the lock there would block Stop() for as
  // long as the service runs.
  http::Server* running = nullptr;
  {
    std::lock_guard lock(server_mu);
    // Stop() came first, so nothing is bound. The flag is not cleared again, so a stopped Service
    // does not listen a second time.
    if (stop_requested) return util::Ok();
    http::ServerOptions options;
    options.host = host;
    options.port = port;
    options.max_body = kMaxRequestBodyBytes;
    options.body_limit = [](const http::Request& req) {
      return req.method == "POST" && req.path == kSignInPath ? http::kSmallJsonBytes : kMaxRequestBodyBytes;
    };
    // Errors answered through this callback are logged here, since WriteLog runs only at the end
    // of Handle.
    options.error_response = [this](const http::Request& req, int status, http::Response& res) {
      SendError(res, status, DefaultErrorMessage(status));
      LogUnrouted(req, status);
    };
    options.answer_inline = [this](const http::Request& req) { return api.AnswersInline(req); };
    options.name = "recordbase";
    server = std::make_unique<http::Server>(std::move(options),
                                            [this](http::Request& req, http::Response& res) { Handle(req, res); });
    if (auto bound = server->Bind(); !bound) {
      server.reset();
      return util::Fail(bound.error());
    }
    running = server.get();
  }
  logger::Debug("[recordbase] serving on {}", addr);
  // Called without server_mu held, so the callback may itself call Stop().
  if (on_listening) on_listening();
  return running->Serve();
}

void Service::Impl::Handle(const http::Request& req, http::Response& res) {
  // The steady clock measures the duration, as the wall clock may be set back meanwhile; the wall
  // time is kept for the log entry.
  auto started = std::chrono::steady_clock::now();
  util::TimePoint started_at = util::Now();
  RequestEvent event(req, res);
  try {
    // Refused before the chain, so no middleware sees the request, but it is still logged below.
    if (req.Header("Content-Type").starts_with("multipart/form-data")) {
      res.SetHeader("Connection", "close");
      SendError(res, 400, "Failed to read the request body.");
    } else {
      auto chain = Middlewares();
      // step(i) runs middleware i and hands it a next that calls step(i + 1). With two
      // middlewares, step(2) reaches the route; one that does not call next ends the chain. next
      // refers to this local function, so it must not be kept beyond the request.
      std::function<void(size_t)> step = [&](size_t i) {
        if (i == chain->size()) return api.Route(event, req.body);
        (*chain)[i].second(event, [&step, i] { step(i + 1); });
      };
      step(0);
    }
  } catch (const std::exception& e) {
    logger::Error("[recordbase] {} {} failed: {}", req.method, req.path, e.what());
    // Headers set before the exception must not go out with the error answer.
    res.headers.clear();
    SendError(res, 500, DefaultErrorMessage(500));
  } catch (...) {
    logger::Error("[recordbase] {} {} failed with an unknown exception", req.method, req.path);
    res.headers.clear();
    SendError(res, 500, DefaultErrorMessage(500));
  }
  double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  WriteLog(event, started_at, ms);
}

void Service::Impl::WriteLog(const RequestEvent& event, util::TimePoint started_at, double duration_ms) {
  // A negative status counts as 200. The skip flag works below 400 only, so a flagged request that
  // ends in 400 is still logged.
  int status = event.response.status < 0 ? 200 : event.response.status;
  if (status < 400 && event.Flag(kSkipSuccessActivityLogger)) return;
  RequestLog entry;
  entry.method = event.request.method;
  entry.url = event.request.target;
  entry.status = status;
  entry.duration_ms = duration_ms;
  entry.remote_ip = ClientAddress(event.request);
  entry.created = util::FormatStoreTime(started_at);
  app.LogRequest(entry);
}

void Service::Impl::LogUnrouted(const http::Request& req, int status) {
  RequestLog entry;
  entry.method = req.method;
  entry.url = req.target;
  entry.status = status;
  entry.remote_ip = ClientAddress(req);
  entry.created = util::FormatStoreTime(util::Now());
  app.LogRequest(entry);
}

Service::Service(App& app) : impl_(std::make_unique<Impl>(app)) {}

// Nothing here joins the thread inside Serve(); that call must have returned before impl_ is
// freed.
Service::~Service() { Stop(); }

util::Status Service::Serve(const std::string& addr, const std::function<void()>& on_listening) {
  // A malformed address fails before any hook has run.
  auto split = http::SplitHostPort(addr);
  if (!split) return util::Fail(split.error());
  const auto& [host, port] = *split;

  ServeEvent event(impl_->app, *impl_, addr);
  std::vector<ServeHandler> handlers = impl_->app.serve_handlers();
  // With one hook, run(0) calls it and its next calls run(1), which listens. That call blocks, so
  // whatever a hook does after next happens once serving has ended, and a hook that skips next
  // prevents listening.
  std::function<util::Status(size_t)> run = [&](size_t i) -> util::Status {
    if (i == handlers.size()) return impl_->Listen(host, port, addr, on_listening);
    return handlers[i](event, [&run, i] { return run(i + 1); });
  };
  return run(0);
}

void Service::Stop() {
  std::lock_guard lock(impl_->server_mu);
  // Listen tests the flag under the same lock, so either it sees the flag and binds nothing, or
  // the server exists and is stopped here.
  impl_->stop_requested = true;
  if (impl_->server) impl_->server->Stop();
}

}  // namespace lorvane::recordbase
