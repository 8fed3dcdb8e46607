#include "server/server.h"

#include <charconv>

#include "logger/logger.h"
#include "server/api/response.h"
#include "server/devices_handlers.h"
#include "server/file_flow.h"
#include "server/ledger_routes.h"
#include "http/json_body.h"
#include "server/middleware.h"
#include "util/strings.h"

namespace lorvane::server {
namespace {

// Errors the network edge answers itself: an oversize body gets the API's
// envelope so clients see why; a failure stays an empty 500.
void EdgeError(const http::Request&, int status, http::Response& res) {
  if (status == 413) {
    api::Error(res, 413, "request body too large");
  } else if (status == 503) {
    api::Error(res, 503, "server is shutting down");
  }
}

}  // namespace

Server::Server(store::Store& store, ServerConfig config)
    : store_(store),
      port_(std::move(config.port)),
      raw_docs_path_(std::move(config.raw_docs_path)),
      cors_origin_(std::move(config.cors_origin)),
      rb_proxy_(std::move(config.recordbase_internal_addr)) {
  compute_dashboard_stats_ = [this] {
    const util::TimePoint now = util::Now();
    return ComputeDashboardStats(store_, dashboard_queues_, LastAutoAudit(), LocalDayStart(now), now);
  };
  auto_audit_.SetCompute(compute_dashboard_stats_);
  setupMiddleware();
  setupRoutes();
}

Server::~Server() { Stop(); }

void Server::setupMiddleware() {
  router_.Use(AccessLogMiddleware());
  router_.Use(RecoveryMiddleware());
  router_.Use(CorsMiddleware(cors_origin_));
}

AuthedRouter Server::RouteGroup(std::string prefix) {
  return AuthedRouter(router_, jwt_secret_, std::move(prefix));
}

void Server::setupRoutes() {
  using Req = const http::Request&;
  using Res = http::Response&;
  http::Router& r = router_;

  r.Handle("GET", "/", [this](Req req, Res res) { handlePage(req, res); });
  r.Handle("GET", "/assets/*path", [this](Req req, Res res) { handleAssetFile(req, res); });
  r.Handle("GET", "/rb", [this](Req req, Res res) { handleRBRedirect(req, res); });

  // The record store's admin interface and API, for every method (GET also
  // takes HEAD; OPTIONS never gets here). Bodies up to the record store's
  // own limit pass.
  const http::RouteOptions proxied{kMaxProxiedBodyBytes};
  for (const char* method : {"GET", "POST", "PUT", "PATCH", "DELETE"}) {
    r.Handle(method, "/rb/*rest", [this](Req req, Res res) { handleRBProxy(req, res); }, proxied);
    r.Handle(method, "/api/rb/*rest", [this](Req req, Res res) { handleRBAPIProxy(req, res); }, proxied);
  }

  // API routes under /api/v1; all but the login need a token.
  r.Handle("POST", "/api/v1/auth/login", [this](Req req, Res res) { handleLogin(req, res); },
           http::RouteOptions{http::kSmallJsonBytes});
  AuthedRouter api = RouteGroup();
  api.Post("/auth/refresh", [this](Req req, Res res) { handleAuthRefresh(req, res); },
           http::RouteOptions{http::kSmallJsonBytes});
  api.Get("/viewer/*path", [this](Req req, Res res) { handleViewer(req, res); });
  RegisterDeviceRoutes(api, store_);
  api.Get("/dashboard/stats", [this](Req req, Res res) { handleDashboardStats(req, res); });
  RegisterDashboardRoutes(api, store_);
  RegisterLedgerRoutes(api, store_, raw_docs_path_);
  RegisterFileFlowRoutes(api, store_);

  // Unmatched API paths answer with the envelope; others with an empty 404.
  r.SetNotFound([](Req req, Res res) {
    if (req.path == "/api" || req.path.starts_with("/api/")) {
      api::Error(res, 404, "not found");
    } else {
      res.status = 404;
    }
  });
}

util::Status Server::Bind() {
  std::lock_guard lock(http_mu_);
  if (http_) return util::Ok();
  if (stop_.Raised()) return util::Ok();
  int port = 0;
  auto [ptr, ec] = std::from_chars(port_.data(), port_.data() + port_.size(), port);
  if (ec != std::errc() || ptr != port_.data() + port_.size() || port < 0 || port > 65535) {
    return util::Fail(util::Errorf(util::ErrorKind::kInvalid, "invalid server port {}", util::Quote(port_)));
  }
  http::ServerOptions options;
  options.host = "";  // every interface
  options.port = port;
  options.per_address_connections = kMaxConnectionsPerAddress;
  options.max_body = kMaxRequestBodyBytes;
  options.body_limit = [this](http::Request& req) { return router_.BodyLimit(req, kMaxRequestBodyBytes); };
  options.error_response = EdgeError;
  // The console page, its embedded files and the CORS short-cut read no
  // store and never block; nor do routes marked inline once their token is
  // remembered (a token seen first may need the account lookup).
  options.answer_inline = [this](http::Request& req) {
    if (req.method == "OPTIONS") return true;
    if ((req.method == "GET" || req.method == "HEAD") && (req.path == "/" || req.path.starts_with("/assets/"))) {
      return true;
    }
    return router_.AnswersInline(req) && IsRememberedToken(jwt_secret_, req);
  };
  options.name = "http";
  auto server = std::make_unique<http::Server>(
      std::move(options), [this](http::Request& req, http::Response& res) { router_.Serve(req, res); });
  if (auto bound = server->Bind(); !bound) return bound;
  bound_port_ = server->port();
  http_ = std::move(server);
  return util::Ok();
}

util::Status Server::Serve() {
  if (auto bound = Bind(); !bound) return bound;
  http::Server* server = nullptr;
  {
    std::lock_guard lock(http_mu_);
    server = http_.get();
  }
  if (server == nullptr) return util::Ok();  // stopped before serving
  return server->Serve();
}

util::Status Server::Start() {
  // The health prober's loop starts here once it exists.
  return Serve();
}

void Server::Stop() {
  stop_.Raise();
  std::lock_guard lock(http_mu_);
  if (http_) http_->Stop();
}

void Server::SetJWTSecret(std::string_view secret) { jwt_secret_.Set(secret); }

void Server::RunAutoAudit(const util::StopSignal& stop) { auto_audit_.Run(stop); }

void Server::SetDashboardQueues(DashboardQueues queues) { dashboard_queues_ = std::move(queues); }

AutoAuditState Server::LastAutoAudit() { return auto_audit_.LastTick(); }

void Server::handleDashboardStats(const http::Request&, http::Response& res) {
  const ops::AuditedStats audited = auto_audit_.Stats();
  const std::shared_ptr<const nlohmann::ordered_json>& cached = audited.stats;
  const util::TimePoint at = audited.at;
  const std::string& err = audited.err;
  const int64_t cost = audited.cost_ms;
  if (cached && at != util::TimePoint{}) {
    nlohmann::ordered_json data = *cached;
    data["stats_refreshed_at"] = util::FormatRFC3339(at);
    data["stats_refresh_cost"] = cost;
    if (!err.empty()) data["stats_refresh_error"] = err;
    api::Success(res, std::move(data));
    return;
  }
  // Before the first good tick: computed now, not cached.
  auto fresh = compute_dashboard_stats_();
  if (!fresh) {
    api::Error(res, 500, fresh.error().text());
    return;
  }
  api::Success(res, std::move(*fresh));
}

}  // namespace lorvane::server
