#include "server/middleware.h"

#include <httplib.h>

#include <memory>
#include <shared_mutex>
#include <unordered_map>

#include "logger/logger.h"
#include "server/api/response.h"
#include "server/auth_token.h"
#include "util/duration.h"
#include "util/strings.h"

namespace lorvane::server {

void ApplyCorsHeaders(httplib::Response& res, std::string_view origin) {
  res.set_header("Access-Control-Allow-Origin", origin.empty() ? "*" : std::string(origin));
  res.set_header("Access-Control-Allow-Methods", "GET, POST, PUT, PATCH, DELETE, OPTIONS");
  res.set_header("Access-Control-Allow-Headers", "Origin, Content-Type, Authorization");
  res.set_header("Access-Control-Max-Age", "86400");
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
// A new secret empties it; the expiry is still checked on every use.
class VerifiedTokens {
 public:
  bool Contains(const std::shared_ptr<const std::string>& secret, const std::string& token,
                int64_t now_unix) const {
    std::shared_lock lock(mu_);
    if (secret != secret_) return false;
    auto it = expiry_.find(token);
    return it != expiry_.end() && it->second > now_unix;
  }
  void Add(const std::shared_ptr<const std::string>& secret, const std::string& token, int64_t exp) {
    std::unique_lock lock(mu_);
    if (secret != secret_ || expiry_.size() >= kMaxEntries) {
      expiry_.clear();
      secret_ = secret;
    }
    expiry_[token] = exp;
  }

 private:
  static constexpr size_t kMaxEntries = 1024;
  mutable std::shared_mutex mu_;
  std::shared_ptr<const std::string> secret_;
  std::unordered_map<std::string, int64_t> expiry_;
};

VerifiedTokens& Verified() {
  static VerifiedTokens* cache = new VerifiedTokens();
  return *cache;
}

}  // namespace

bool Authenticate(const TokenSecret& secret, const httplib::Request& req, httplib::Response& res) {
  std::string header = req.get_header_value("Authorization");
  if (header.empty()) {
    api::Error(res, 401, "missing authorization token");
    return false;
  }
  auto now = std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  std::string token = BearerTokenFromHeader(header);
  std::shared_ptr<const std::string> current = secret.Get();
  if (Verified().Contains(current, token, now)) return true;
  auto claims = ParseAndValidateAdminToken(secret, token, now);
  if (!claims) {
    logger::Debug("[auth] Token 验证失败: {}", claims.error());
    api::Error(res, 401, "invalid authorization token");
    return false;
  }
  auto exp = claims->find("exp");
  if (exp != claims->end() && exp->is_number()) {
    Verified().Add(current, token, static_cast<int64_t>(exp->get<double>()));
  }
  return true;
}

}  // namespace lorvane::server
