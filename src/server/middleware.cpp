#include "server/middleware.h"

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "logger/logger.h"
#include "server/api/response.h"
#include "server/auth_token.h"
#include "util/duration.h"
#include "util/strings.h"

namespace lorvane::server {

void ApplyCorsHeaders(http::Response& res, std::string_view origin) {
  res.SetHeader("Access-Control-Allow-Origin", origin.empty() ? "*" : std::string(origin));
  res.SetHeader("Access-Control-Allow-Methods", "GET, POST, PUT, PATCH, DELETE, OPTIONS");
  res.SetHeader("Access-Control-Allow-Headers", "Origin, Content-Type, Authorization");
  res.SetHeader("Access-Control-Max-Age", "86400");
}

bool ShouldSkipHTTPAccessLog(std::string_view method, std::string_view path, int status) {
  if (method == "OPTIONS") return true;
  if (status >= 400) return false;
  if (path == "/" || path == "/api/v1/health" || path == "/api/v1/dashboard/stats" ||
      path == "/api/v1/dashboard/trends") {
    return true;
  }
  return util::StartsWith(path, "/assets/") || util::StartsWith(path, "/rb/");
}

void LogHTTPAccess(std::string_view method, std::string_view path, int status,
                   std::chrono::nanoseconds elapsed) {
  if (ShouldSkipHTTPAccessLog(method, path, status)) return;
  std::string took = util::FormatDuration(elapsed);
  if (status >= 500) {
    logger::Error("[http] {} {} {} {}", method, path, status, took);
  } else if (status >= 400) {
    logger::Warn("[http] {} {} {} {}", method, path, status, took);
  } else {
    logger::Info("[http] {} {} {} {}", method, path, status, took);
  }
}

namespace {

// Tokens that passed the full check under the current secret, with their
// expiry: a console sends the same token with every call, and the signature
// check and claim parsing dominate the cost of an authenticated request.
// A new secret empties it; the expiry is still checked on every use, and an
// entry older than max_age is checked in full again (the account check).
class VerifiedTokens {
 public:
  bool Contains(const std::shared_ptr<const std::string>& secret, const std::string& token, int64_t now_unix,
                std::chrono::steady_clock::duration max_age) const {
    std::shared_lock lock(mu_);
    if (secret != secret_) return false;
    auto it = entries_.find(token);
    return it != entries_.end() && it->second.exp > now_unix &&
           std::chrono::steady_clock::now() - it->second.checked_at < max_age;
  }
  void Add(const std::shared_ptr<const std::string>& secret, const std::string& token, int64_t exp) {
    std::unique_lock lock(mu_);
    if (secret != secret_ || entries_.size() >= kMaxEntries) {
      entries_.clear();
      secret_ = secret;
    }
    entries_[token] = Entry{exp, std::chrono::steady_clock::now()};
  }
  void Remove(const std::string& token) {
    std::unique_lock lock(mu_);
    entries_.erase(token);
  }

 private:
  struct Entry {
    int64_t exp = 0;
    std::chrono::steady_clock::time_point checked_at;
  };
  static constexpr size_t kMaxEntries = 1024;
  mutable std::shared_mutex mu_;
  std::shared_ptr<const std::string> secret_;
  std::unordered_map<std::string, Entry> entries_;
};

VerifiedTokens& Verified() {
  static VerifiedTokens* cache = new VerifiedTokens();
  return *cache;
}

}  // namespace

namespace {

// How long a remembered token passes without the full check.
std::chrono::steady_clock::duration RememberFor(const TokenSecret& secret) {
  return secret.account_check() ? std::chrono::steady_clock::duration(kAccountRecheck)
                                : std::chrono::steady_clock::duration::max();
}

int64_t NowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

bool IsRememberedToken(const TokenSecret& secret, const http::Request& req) {
  std::string header = req.Header("Authorization");
  if (header.empty()) return false;
  return Verified().Contains(secret.Get(), BearerTokenFromHeader(header), NowUnix(), RememberFor(secret));
}

bool Authenticate(const TokenSecret& secret, const http::Request& req, http::Response& res) {
  std::string header = req.Header("Authorization");
  if (header.empty()) {
    api::Error(res, 401, "missing authorization token");
    return false;
  }
  const int64_t now = NowUnix();
  std::string token = BearerTokenFromHeader(header);
  std::shared_ptr<const std::string> current = secret.Get();
  std::shared_ptr<const TokenSecret::AccountCheck> check = secret.account_check();
  if (Verified().Contains(current, token, now, RememberFor(secret))) return true;
  auto claims = ParseAndValidateAdminToken(secret, token, now);
  if (!claims) {
    logger::Debug("[auth] Token 验证失败: {}", claims.error());
    api::Error(res, 401, "invalid authorization token");
    return false;
  }
  if (check) {
    auto email = claims->find("email");
    if (!(*check)(AdminIdFromClaims(*claims),
                  email != claims->end() && email->is_string() ? email->get<std::string>() : "")) {
      Verified().Remove(token);
      api::Error(res, 401, "invalid authorization token");
      return false;
    }
  }
  auto exp = claims->find("exp");
  if (exp != claims->end() && exp->is_number()) {
    Verified().Add(current, token, static_cast<int64_t>(exp->get<double>()));
  }
  return true;
}

http::Middleware AccessLogMiddleware() {
  return [](http::Request& req, http::Response& res, const http::Next& next) {
    auto started = std::chrono::steady_clock::now();
    next();
    LogHTTPAccess(req.method, req.path, res.status, std::chrono::steady_clock::now() - started);
  };
}

http::Middleware RecoveryMiddleware() {
  return [](http::Request& req, http::Response& res, const http::Next& next) {
    std::string what;
    try {
      next();
      return;
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
      what = "unknown failure";
    }
    logger::Error("[http] 请求处理异常 {} {}: {}", req.method, req.path, what);
    res.status = 500;
    res.body.clear();
    res.static_body = {};
    res.file.reset();
    res.RemoveHeader("Content-Type");
  };
}

http::Middleware CorsMiddleware(std::string origin) {
  return [origin = std::move(origin)](http::Request& req, http::Response& res, const http::Next& next) {
    ApplyCorsHeaders(res, origin);
    if (req.method == "OPTIONS") {
      res.status = 204;
      return;
    }
    next();
  };
}

http::Middleware RequireAdminMiddleware(const TokenSecret& secret) {
  const TokenSecret* s = &secret;
  return [s](http::Request& req, http::Response& res, const http::Next& next) {
    if (Authenticate(*s, req, res)) next();
  };
}

}  // namespace lorvane::server
