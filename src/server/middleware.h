// The request chain of the operations server: CORS headers with the
// OPTIONS short-cut, the access log and its skip rules, and the bearer-token
// check of the API routes. Stateless helpers; safe from any thread.
#pragma once

#include <chrono>
#include <string_view>

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace lorvane::server {

class TokenSecret;

// Sets the four Access-Control-* headers; an empty origin allows "*".
void ApplyCorsHeaders(httplib::Response& res, std::string_view origin);

// True when the access log leaves this request out: every OPTIONS; never a
// status of 400 or more; "/", "/api/v1/health", "/api/v1/dashboard/stats",
// "/api/v1/dashboard/trends" and paths under "/assets/" or "/rb/".
bool ShouldSkipHTTPAccessLog(std::string_view method, std::string_view path, int status);

// Writes "[http] METHOD PATH STATUS ELAPSED" at error (5xx), warning (4xx)
// or info level, unless the skip rules leave it out.
void LogHTTPAccess(std::string_view method, std::string_view path, int status,
                   std::chrono::nanoseconds elapsed);

// Checks the request's bearer token. On failure answers 401 ("missing
// authorization token" or "invalid authorization token") and returns false.
bool Authenticate(const TokenSecret& secret, const httplib::Request& req, httplib::Response& res);

}  // namespace lorvane::server
