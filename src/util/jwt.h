// JSON Web Tokens signed with HMAC-SHA. Only HS256, HS384 and HS512 are
// accepted when verifying; "none" and asymmetric algorithms are rejected, and
// an "exp" claim is required. Stateless and safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/error.h"

namespace lorvane::util {

// Returns header.payload.signature with the header {"alg":"HS256","typ":"JWT"}
// and the claims serialised in their own key order.
std::string SignJwtHS256(const nlohmann::ordered_json& claims, std::string_view secret);

// Checks the token's form, algorithm, signature and expiry (exp > now_unix)
// and returns its claims. Errors are of kind kUnauthorized and say which check
// failed ("token expired", "invalid signature", ...).
Result<nlohmann::json> VerifyJwt(std::string_view token, std::string_view secret, int64_t now_unix);

}  // namespace lorvane::util
