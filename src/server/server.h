// The operations HTTP server: the JSON API under "/api/v1" with bearer-token
// authentication, the embedded web console, the record store's admin
// interface and API passed through under "/rb" and "/api/rb", and the
// dashboard refresh loop. Built once at start-up; Start blocks while
// serving. SetJWTSecret may be called from any thread while serving.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "http/router.h"
#include "http/server.h"
#include "http/sign_in_limiter.h"
#include "server/auth_token.h"
#include "server/authed_router.h"
#include "server/dashboard.h"
#include "server/proxy.h"
#include "store/store.h"
#include "util/error.h"
#include "util/stop_signal.h"
#include "util/timefmt.h"

namespace lorvane::server {

// Largest request body accepted; larger ones are answered 413.
inline constexpr size_t kMaxRequestBodyBytes = 8 * 1024 * 1024;
// Largest file the document viewer reads into a JSON answer.
inline constexpr uint64_t kMaxViewerFileBytes = 32ull * 1024 * 1024;
// Connections one client address may hold open at once.
inline constexpr size_t kMaxConnectionsPerAddress = 64;

// What start-up reads once and hands to the server; later changes of these
// settings take effect at the next start.
struct ServerConfig {
  std::string port = "8040";           // setting server_port
  std::string raw_docs_path;           // setting raw_docs_path: the library root
  std::string recordbase_internal_addr = "127.0.0.1:8090";
  std::string cors_origin;             // setting cors_allow_origin, trimmed; "" allows "*"
};

class Server {
 public:
  // Builds the router and the proxies and registers the routes. Nothing
  // listens yet. store must outlive the server.
  //
  // The statistics collector, the sync worker, the reconciler, the git
  // manager and the health prober join the constructor as those components
  // land, together with the routes that use them.
  Server(store::Store& store, ServerConfig config);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds all interfaces at the configured port and serves until Stop(). A
  // port that cannot be bound fails at once ("listen tcp :8040: bind:
  // address already in use").
  util::Status Start();

  // Start split in two, for callers that need the port before serving
  // ("0" binds a free port): Bind then Serve. Connections queue from Bind.
  util::Status Bind();
  int bound_port() const { return bound_port_; }
  util::Status Serve();
  // Ends Serve/Start. Safe from any thread.
  void Stop();

  // Runs the automatic audit (ops::AutoAudit), which refreshes the
  // dashboard statistics every 10 s, until stop is raised. Blocks the
  // calling thread; the composition root runs it as one of its services.
  void RunAutoAudit(const util::StopSignal& stop);

  // Where the dashboard statistics read the git manager's and the sync
  // worker's queues. Call before serving and before RunAutoAudit starts.
  void SetDashboardQueues(DashboardQueues queues);

  // The last auto-audit tick (time, cost, error).
  AutoAuditState LastAutoAudit();

  // Replaces the token-signing secret; an empty text leaves it unchanged.
  void SetJWTSecret(std::string_view secret);

  // From now on a token is accepted only while the superuser it names
  // exists with the same e-mail; a deleted or changed account's tokens stop
  // working within kAccountRecheck.
  void RequireLiveAccounts();

  // A group of routes under prefix that need the administrator token; later
  // components register their API routes through it before serving.
  AuthedRouter RouteGroup(std::string prefix = std::string(kAPIPrefix));

  // The router, for registering further routes before serving.
  http::Router& router() { return router_; }
  const TokenSecret& token_secret() const { return jwt_secret_; }

 private:
  void setupMiddleware();
  void setupRoutes();

  void handlePage(const http::Request& req, http::Response& res);
  void handleAssetFile(const http::Request& req, http::Response& res);
  void handleRBRedirect(const http::Request& req, http::Response& res);
  void handleRBProxy(const http::Request& req, http::Response& res);
  void handleRBAPIProxy(const http::Request& req, http::Response& res);
  void handleLogin(const http::Request& req, http::Response& res);
  void handleAuthRefresh(const http::Request& req, http::Response& res);
  void handleViewer(const http::Request& req, http::Response& res);
  void handleDashboardStats(const http::Request& req, http::Response& res);
  // Checks password against a throw-away hash, so an unknown e-mail costs
  // the same time as a wrong password.
  void spendPasswordCheck(std::string_view password);

  http::Router router_;
  std::mutex http_mu_;  // guards http_
  std::unique_ptr<http::Server> http_;
  util::StopSignal stop_;  // raised by Stop(), also before serving began
  http::SignInLimiter login_limiter_;
  std::once_flag decoy_once_;
  std::optional<recordbase::Record> decoy_;  // a superuser-shaped record with a random password
  store::Store& store_;
  std::string port_;
  std::string raw_docs_path_;
  std::string cors_origin_;
  RecordBaseProxy rb_proxy_;
  TokenSecret jwt_secret_;
  int bound_port_ = 0;

  DashboardQueues dashboard_queues_;
  // The dashboard statistics of one tick.
  std::function<util::Result<nlohmann::ordered_json>()> compute_dashboard_stats_;
  // The automatic audit that caches them.
  ops::AutoAudit auto_audit_;
};

}  // namespace lorvane::server
