#include "server/middleware.h"

#include <httplib.h>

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

bool Authenticate(const TokenSecret& secret, const httplib::Request& req, httplib::Response& res) {
  std::string header = req.get_header_value("Authorization");
  if (header.empty()) {
    api::Error(res, 401, "missing authorization token");
    return false;
  }
  auto now = std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  auto claims = ParseAndValidateAdminToken(secret, BearerTokenFromHeader(header), now);
  if (!claims) {
    logger::Debug("[auth] Token 验证失败: {}", claims.error());
    api::Error(res, 401, "invalid authorization token");
    return false;
  }
  return true;
}

}  // namespace lorvane::server
