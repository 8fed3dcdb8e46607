// The request chain of the operations server: recovery of a failing
// handler, CORS headers with the OPTIONS short-cut, the access log and its
// skip rules, and the bearer-token check of the API routes. Stateless
// helpers; safe from any thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "http/router.h"

namespace lorvane::server {

class TokenSecret;

// Sets the four Access-Control-* headers; an empty origin allows "*".
void ApplyCorsHeaders(http::Response& res, std::string_view origin);

// True when the access log leaves this request out: every OPTIONS; never a
// status of 400 or more; "/", "/api/v1/health", "/api/v1/dashboard/stats",
// "/api/v1/dashboard/trends" and paths under "/assets/" or "/rb/".
bool ShouldSkipHTTPAccessLog(std::string_view method, std::string_view path, int status);

// Writes "[http] METHOD PATH STATUS ELAPSED" at error (5xx), warning (4xx)
// or info level, unless the skip rules leave it out. Control characters of
// the path are escaped by the logger.
void LogHTTPAccess(std::string_view method, std::string_view path, int status,
                   std::chrono::nanoseconds elapsed);

// How long a remembered token is trusted before its account is checked
// again (when the secret has an account check).
inline constexpr std::chrono::seconds kAccountRecheck{3};

// Checks the request's bearer token. On failure answers 401 ("missing
// authorization token" or "invalid authorization token") and returns false.
bool Authenticate(const TokenSecret& secret, const http::Request& req, http::Response& res);

// True when Authenticate would let req's token pass from its memory of
// tokens already checked, without the full check (which may read the
// store). False for a request without a token.
bool IsRememberedToken(const TokenSecret& secret, const http::Request& req);

// Logs the request once the rest of the chain has answered.
http::Middleware AccessLogMiddleware();
// An exception from the rest of the chain becomes an empty 500 and a log line.
http::Middleware RecoveryMiddleware();
// CORS headers on every answer; OPTIONS is answered 204 at once.
http::Middleware CorsMiddleware(std::string origin);
// Lets the request on only with a valid administrator token. secret must
// outlive the middleware.
http::Middleware RequireAdminMiddleware(const TokenSecret& secret);

}  // namespace lorvane::server
