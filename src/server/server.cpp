#include "server/server.h"

#include <httplib.h>

#include <charconv>

#include "logger/logger.h"
#include "server/api/response.h"
#include "server/devices_handlers.h"
#include "server/middleware.h"

namespace lorvane::server {
namespace {

constexpr auto kAutoAuditPeriod = std::chrono::seconds(10);

// Start of the request being handled on this thread; the access log reads it
// once the answer is written.
thread_local std::chrono::steady_clock::time_point request_started{};

int64_t MillisSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start)
      .count();
}

}  // namespace

Server::Server(store::Store& store, ServerConfig config)
    : engine_(std::make_unique<httplib::Server>()),
      store_(store),
      port_(std::move(config.port)),
      raw_docs_path_(std::move(config.raw_docs_path)),
      cors_origin_(std::move(config.cors_origin)),
      rb_proxy_(std::move(config.recordbase_internal_addr)) {
  setupMiddleware();
  setupRoutes();
}

Server::~Server() { Stop(); }

void Server::setupMiddleware() {
  engine_->set_payload_max_length(kMaxRequestBodyBytes);
  // Headers and body go out in separate writes; without this, Nagle's
  // algorithm and delayed ACKs hold small answers back by tens of ms.
  engine_->set_tcp_nodelay(true);

  // Recovery: a handler failure is logged and answered with an empty 500.
  engine_->set_exception_handler(
      [](const httplib::Request& req, httplib::Response& res, std::exception_ptr ep) {
        std::string what = "unknown failure";
        try {
          if (ep) std::rethrow_exception(ep);
        } catch (const std::exception& e) {
          what = e.what();
        } catch (...) {
        }
        logger::Error("[http] 请求处理异常 {} {}: {}", req.method, req.path, what);
        res.status = 500;
        res.body.clear();
        res.headers.erase("Content-Type");
      });

  engine_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    request_started = std::chrono::steady_clock::now();
    ApplyCorsHeaders(res, cors_origin_);
    if (req.method == "OPTIONS") {
      res.status = 204;
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });

  // The router answers an oversize body with a bare 413; give it the API's
  // envelope so clients see why.
  engine_->set_error_handler(httplib::Server::HandlerWithResponse(
      [](const httplib::Request&, httplib::Response& res) {
        if (res.status == 413 && res.body.empty()) {
          api::Error(res, 413, "request body too large");
          return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
      }));

  engine_->set_logger([](const httplib::Request& req, const httplib::Response& res) {
    std::chrono::nanoseconds elapsed{0};
    if (request_started != std::chrono::steady_clock::time_point{}) {
      elapsed = std::chrono::steady_clock::now() - request_started;
    }
    request_started = {};
    LogHTTPAccess(req.method, req.path, res.status, elapsed);
  });
}

AuthedRouter Server::RouteGroup(std::string prefix) {
  return AuthedRouter(*engine_, jwt_secret_, std::move(prefix));
}

void Server::setupRoutes() {
  using Req = const httplib::Request&;
  using Res = httplib::Response&;
  using Reader = const httplib::ContentReader&;
  httplib::Server& r = *engine_;

  r.Get("/", [this](Req req, Res res) { handlePage(req, res); });
  r.Get("/assets/(.*)", [this](Req req, Res res) { handleAssetFile(req, res); });
  r.Get("/rb", [this](Req req, Res res) { handleRBRedirect(req, res); });

  // The record store's admin interface and API, for every method (GET also
  // takes HEAD; OPTIONS never gets here).
  for (const auto& [pattern, proxy] :
       {std::pair{"/rb/.*", &Server::handleRBProxy}, std::pair{"/api/rb/.*", &Server::handleRBAPIProxy}}) {
    auto plain = [this, proxy](Req req, Res res) { (this->*proxy)(req, res, nullptr); };
    auto with_body = [this, proxy](Req req, Res res, Reader reader) { (this->*proxy)(req, res, &reader); };
    r.Get(pattern, plain);
    r.Post(pattern, with_body);
    r.Put(pattern, with_body);
    r.Patch(pattern, with_body);
    r.Delete(pattern, with_body);
  }

  // API routes under /api/v1; all but the login need a token.
  r.Post("/api/v1/auth/login", [this](Req req, Res res) { handleLogin(req, res); });
  AuthedRouter api = RouteGroup();
  api.Post("/auth/refresh", [this](Req req, Res res) { handleAuthRefresh(req, res); });
  api.Get("/viewer/*path", [this](Req req, Res res) { handleViewer(req, res); });
  RegisterDeviceRoutes(api, store_);
}

util::Status Server::Bind() {
  int port = 0;
  auto [ptr, ec] = std::from_chars(port_.data(), port_.data() + port_.size(), port);
  if (ec != std::errc() || ptr != port_.data() + port_.size() || port < 0 || port > 65535) {
    return util::Fail(util::Errorf(util::ErrorKind::kInvalid, "invalid server port {:?}", port_));
  }
  if (port == 0) {
    bound_port_ = engine_->bind_to_any_port("0.0.0.0");
    if (bound_port_ <= 0) return util::Fail(util::Errorf(util::ErrorKind::kIO, "listen tcp :0: bind failed"));
  } else {
    if (!engine_->bind_to_port("0.0.0.0", port)) {
      return util::Fail(util::Errorf(util::ErrorKind::kIO, "listen tcp :{}: bind failed", port_));
    }
    bound_port_ = port;
  }
  return util::Ok();
}

util::Status Server::Serve() {
  if (!engine_->listen_after_bind()) {
    return util::Fail(util::Errorf(util::ErrorKind::kIO, "serve tcp :{}: listener failed", bound_port_));
  }
  return util::Ok();
}

util::Status Server::Start() {
  // The health prober's loop starts here once it exists.
  if (auto bound = Bind(); !bound) return bound;
  return Serve();
}

void Server::Stop() { engine_->stop(); }

void Server::SetJWTSecret(std::string_view secret) { jwt_secret_.Set(secret); }

void Server::RunAutoAudit(const util::StopSignal& stop) {
  while (!stop.WaitFor(kAutoAuditPeriod)) autoAuditTick();
}

void Server::autoAuditTick() {
  if (!compute_dashboard_stats_) return;
  auto started = std::chrono::steady_clock::now();
  auto stats = compute_dashboard_stats_();
  std::string err = stats ? "" : stats.error().text();
  {
    std::unique_lock lock(dashboard_stats_mu_);
    if (stats) {
      dashboard_stats_ = std::make_shared<const nlohmann::ordered_json>(std::move(*stats));
      dashboard_stats_at_ = util::Now();
      dashboard_stats_err_.clear();
    } else {
      dashboard_stats_err_ = err;
    }
    dashboard_stats_cost_ = MillisSince(started);
  }
  std::unique_lock lock(auto_audit_mu_);
  last_auto_audit_at_ = util::Now();
  last_auto_audit_cost_ = MillisSince(started);
  last_auto_audit_err_ = err;
}

}  // namespace lorvane::server
