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

// Hashes and compares tokens as text views, so a lookup copies nothing.
struct TokenHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
};

// Tokens that passed the full check under the current secret, with their
// expiry: a console sends the same token with every call, and the signature
// check and claim parsing dominate the cost of an authenticated request.
// Entries belong to one version of the secret: a new secret makes every
// entry fail its lookup (and the next Add empties the set). The expiry is
// still checked on every use, and an entry older than max_age is checked in
// full again (the account check).
class VerifiedTokens {
 public:
  bool Contains(uint64_t secret_version, std::string_view token, int64_t now_unix,
                std::chrono::steady_clock::duration max_age) const {
    std::shared_lock lock(mu_);
    if (secret_version != version_) return false;
    auto it = entries_.find(token);
    return it != entries_.end() && it->second.exp > now_unix &&
           std::chrono::steady_clock::now() - it->second.checked_at < max_age;
  }
  void Add(uint64_t secret_version, const std::string& token, int64_t exp) {
    std::unique_lock lock(mu_);
    // A check that began before the secret changed adds nothing.
    if (secret_version < version_) return;
    if (secret_version > version_ || entries_.size() >= kMaxEntries) {
      entries_.clear();
      version_ = secret_version;
    }
    entries_[token] = Entry{exp, std::chrono::steady_clock::now()};
  }
  void Remove(std::string_view token) {
    std::unique_lock lock(mu_);
    if (auto it = entries_.find(token); it != entries_.end()) entries_.erase(it);
  }

 private:
  struct Entry {
    int64_t exp = 0;
    std::chrono::steady_clock::time_point checked_at;
  };
  static constexpr size_t kMaxEntries = 1024;
  mutable std::shared_mutex mu_;
  uint64_t version_ = 0;
  std::unordered_map<std::string, Entry, TokenHash, std::equal_to<>> entries_;
};

VerifiedTokens& Verified() {
  static VerifiedTokens* cache = new VerifiedTokens();
  return *cache;
}

// How long a remembered token passes without the full check.
std::chrono::steady_clock::duration RememberFor(const TokenSecret& secret) {
  return secret.has_account_check() ? std::chrono::steady_clock::duration(kAccountRecheck)
                                    : std::chrono::steady_clock::duration::max();
}

int64_t NowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The token of the request's Authorization header, or "" without one
// (BearerTokenFromHeader's rule, as a view into the request).
std::string_view RequestToken(const http::Request& req, bool* has_header) {
  *has_header = false;
  for (const auto& [name, value] : req.headers) {
    if (!http::EqualsIgnoreCase(name, "Authorization")) continue;
    *has_header = !value.empty();
    std::string_view v = util::TrimSpace(value);
    if (v.size() > 6 && util::StartsWith(v, "Bearer ")) return v.substr(7);
    return v;
  }
  return {};
}

}  // namespace

bool IsRememberedToken(const TokenSecret& secret, const http::Request& req) {
  bool has_header = false;
  std::string_view token = RequestToken(req, &has_header);
  if (!has_header) return false;
  return Verified().Contains(secret.version(), token, NowUnix(), RememberFor(secret));
}

bool Authenticate(const TokenSecret& secret, const http::Request& req, http::Response& res) {
  bool has_header = false;
  const std::string_view token = RequestToken(req, &has_header);
  if (!has_header) {
    api::Error(res, 401, "missing authorization token");
    return false;
  }
  const int64_t now = NowUnix();
  // The version is read before the secret, so an entry added below is
  // never filed under a newer secret than the one that verified it.
  const uint64_t version = secret.version();
  if (Verified().Contains(version, token, now, RememberFor(secret))) return true;
  std::shared_ptr<const TokenSecret::AccountCheck> check = secret.account_check();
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
    Verified().Add(version, std::string(token), static_cast<int64_t>(exp->get<double>()));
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
