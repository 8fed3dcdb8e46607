#include "recordbase/service.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <exception>
#include <mutex>
#include <utility>
#include <vector>

#include <httplib.h>

#include "logger/logger.h"
#include "recordbase/rest_api.h"
#include "util/timefmt.h"

namespace lorvane::recordbase {
namespace {

using util::ErrorKind;

// httplib::Server with access to its listening socket, so that a stop which
// arrives between bind and listen still ends serving.
class HttpServer : public httplib::Server {
 public:
  void CloseListener() {
    socket_t sock = svr_sock_.exchange(INVALID_SOCKET);
    if (sock != INVALID_SOCKET) {
      ::shutdown(sock, SHUT_RDWR);
      ::close(sock);
    }
  }
};

// How much of an oversize body is read and dropped before giving up on it.
constexpr size_t kMaxDrainedBytes = 4 * kMaxRequestBodyBytes;

// How reading the request body ended.
enum class Body { kRead, kTooLarge, kUnreadable };

}  // namespace

struct Service::Impl : Router {
  explicit Impl(App& app) : app(app), api(app), middlewares(std::make_shared<MiddlewareList>()) {}

  using MiddlewareList = std::vector<std::pair<std::string, Middleware>>;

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

  void Install();
  util::Status Listen(const std::string& host, int port, const std::string& addr);
  void Handle(const httplib::Request& req, httplib::Response& res, const std::string& body, Body state);
  void WriteLog(const RequestEvent& event, util::TimePoint started_at, double duration_ms);
  void LogUnrouted(const httplib::Request& req, int status);

  App& app;
  RestApi api;
  HttpServer server;
  std::atomic<bool> stop_requested{false};

  std::mutex mu;
  std::shared_ptr<const MiddlewareList> middlewares;  // guarded by mu; replaced, never changed
};

void Service::Impl::Install() {
  server.set_payload_max_length(kMaxRequestBodyBytes);

  auto without_body = [this](const httplib::Request& req, httplib::Response& res) {
    Handle(req, res, std::string(), Body::kRead);
  };
  // Bodies are read here rather than by the server so that chunked bodies
  // are bounded too.
  auto with_body = [this](const httplib::Request& req, httplib::Response& res,
                          const httplib::ContentReader& reader) {
    if (req.is_multipart_form_data()) {
      res.set_header("Connection", "close");
      return Handle(req, res, std::string(), Body::kUnreadable);
    }
    // A request without Content-Length or chunked encoding has no body.
    if (!req.has_header("Content-Length") && !req.has_header("Transfer-Encoding")) {
      return Handle(req, res, std::string(), Body::kRead);
    }
    std::string body;
    size_t received = 0;
    bool too_large = false;
    bool ok = reader([&](const char* data, size_t n) {
      received += n;
      if (received <= kMaxRequestBodyBytes) {
        body.append(data, n);
        return true;
      }
      // Past the limit the rest is read and dropped, up to a bound, so the
      // 413 reaches the client and the connection stays in step.
      if (!too_large) std::string().swap(body);
      too_large = true;
      return received <= kMaxDrainedBytes;
    });
    Body state = too_large || res.status == 413 ? Body::kTooLarge : ok ? Body::kRead : Body::kUnreadable;
    if (state != Body::kRead) res.set_header("Connection", "close");
    Handle(req, res, body, state);
  };
  server.Get(".*", without_body);
  server.Options(".*", without_body);
  server.Post(".*", with_body);
  server.Put(".*", with_body);
  server.Patch(".*", with_body);
  server.Delete(".*", with_body);

  // Requests the routes never saw (malformed, unknown methods) still get a
  // JSON answer and a log entry.
  server.set_error_handler(httplib::Server::HandlerWithResponse(
      [this](const httplib::Request& req, httplib::Response& res) {
    if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
    SendError(res, res.status, DefaultErrorMessage(res.status));
    LogUnrouted(req, res.status);
    return httplib::Server::HandlerResponse::Handled;
  }));
  server.set_exception_handler([this](const httplib::Request& req, httplib::Response& res, std::exception_ptr) {
    res.headers.clear();
    SendError(res, 500, DefaultErrorMessage(500));
    LogUnrouted(req, 500);
  });
}

util::Status Service::Impl::Listen(const std::string& host, int port, const std::string& addr) {
  if (stop_requested) return util::Ok();
  if (!server.bind_to_port(host, port)) {
    return util::Fail(util::Errorf(ErrorKind::kIO, "listen on {}: cannot bind the address", addr));
  }
  // Stop() closes the listener itself; checking after bind covers a stop
  // that came before the socket existed.
  if (stop_requested) {
    server.CloseListener();
    return util::Ok();
  }
  logger::Debug("[recordbase] serving on {}", addr);
  if (!server.listen_after_bind() && !stop_requested) {
    return util::Fail(util::Errorf(ErrorKind::kIO, "serve on {}: accept failed", addr));
  }
  return util::Ok();
}

void Service::Impl::Handle(const httplib::Request& req, httplib::Response& res, const std::string& body,
                           Body state) {
  auto started = std::chrono::steady_clock::now();
  util::TimePoint started_at = util::Now();
  RequestEvent event(req, res);
  try {
    if (state == Body::kTooLarge) {
      SendError(res, 413, DefaultErrorMessage(413));
    } else if (state == Body::kUnreadable) {
      SendError(res, 400, "Failed to read the request body.");
    } else {
      auto chain = Middlewares();
      std::function<void(size_t)> step = [&](size_t i) {
        if (i == chain->size()) return api.Route(event, body);
        (*chain)[i].second(event, [&step, i] { step(i + 1); });
      };
      step(0);
    }
  } catch (const std::exception& e) {
    logger::Error("[recordbase] {} {} failed: {}", req.method, req.path, e.what());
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

void Service::Impl::LogUnrouted(const httplib::Request& req, int status) {
  RequestLog entry;
  entry.method = req.method;
  entry.url = req.target;
  entry.status = status;
  entry.remote_ip = ClientAddress(req);
  entry.created = util::FormatStoreTime(util::Now());
  app.LogRequest(entry);
}

namespace {

// Splits "host:port" ("[::1]:8090" for IPv6); an empty host means every
// interface.
util::Result<std::pair<std::string, int>> SplitAddress(const std::string& addr) {
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) {
    return util::Fail(util::Errorf(ErrorKind::kInvalid, "invalid address \"{}\": missing port", addr));
  }
  std::string host = addr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) host = "0.0.0.0";
  std::string_view port_text = std::string_view(addr).substr(colon + 1);
  int port = -1;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (port_text.empty() || ec != std::errc() || end != port_text.data() + port_text.size() || port < 0 ||
      port > 65535) {
    return util::Fail(util::Errorf(ErrorKind::kInvalid, "invalid address \"{}\": bad port", addr));
  }
  return std::pair{host, port};
}

}  // namespace

Service::Service(App& app) : impl_(std::make_unique<Impl>(app)) { impl_->Install(); }

Service::~Service() { Stop(); }

util::Status Service::Serve(const std::string& addr) {
  auto split = SplitAddress(addr);
  if (!split) return util::Fail(split.error());
  const auto& [host, port] = *split;

  ServeEvent event(impl_->app, *impl_, addr);
  std::vector<ServeHandler> handlers = impl_->app.serve_handlers();
  std::function<util::Status(size_t)> run = [&](size_t i) -> util::Status {
    if (i == handlers.size()) return impl_->Listen(host, port, addr);
    return handlers[i](event, [&run, i] { return run(i + 1); });
  };
  return run(0);
}

void Service::Stop() {
  impl_->stop_requested = true;
  impl_->server.CloseListener();
}

}  // namespace lorvane::recordbase
