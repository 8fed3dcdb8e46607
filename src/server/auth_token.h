// Administrator tokens: HS256 JSON Web Tokens with the claims "sub" (the
// superuser's record id), "email" and "exp" (24 hours after issue), and the
// secret that signs and verifies them.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/error.h"
#include "util/timefmt.h"

namespace lorvane::server {

inline constexpr std::chrono::seconds kAdminTokenLifetime{86400};

// The signing secret. Starts as 32 random bytes; Set replaces it in one
// atomic step, so a verification sees either the old or the new secret.
// Safe from any thread.
class TokenSecret {
 public:
  TokenSecret();
  // Replaces the secret with the bytes of secret; an empty text changes
  // nothing.
  void Set(std::string_view secret);
  std::shared_ptr<const std::string> Get() const;
  // A number that changes whenever Set replaces the secret; read before
  // Get, it names a secret no newer than the one Get then returns.
  uint64_t version() const { return version_.load(std::memory_order_acquire); }

  // Whether the superuser a token names ("sub", "email") still exists
  // unchanged. Without one, every validly signed token is accepted.
  using AccountCheck = std::function<bool(std::string_view id, std::string_view email)>;
  void SetAccountCheck(AccountCheck check);
  // The installed check, or null.
  std::shared_ptr<const AccountCheck> account_check() const;
  // Whether a check is installed, without taking it.
  bool has_account_check() const { return has_account_check_.load(std::memory_order_acquire); }

 private:
  std::atomic<std::shared_ptr<const std::string>> secret_;
  std::atomic<uint64_t> version_{0};
  std::atomic<std::shared_ptr<const AccountCheck>> account_check_;
  std::atomic<bool> has_account_check_{false};
};

struct IssuedToken {
  std::string token;
  util::TimePoint expires_at;
};

// Signs a token for the account that expires kAdminTokenLifetime after now.
util::Result<IssuedToken> IssueAdminToken(const TokenSecret& secret, std::string_view account_id,
                                          std::string_view email, util::TimePoint now);

// The "data" of a login or refresh answer: {"token", "email", "expires_at"
// (RFC 3339, UTC), "expires_in" (whole seconds left)}.
util::Result<nlohmann::ordered_json> BuildAuthTokenResponse(const TokenSecret& secret,
                                                            std::string_view account_id,
                                                            std::string_view email);

// The token of an Authorization header value: the text after "Bearer "
// (exact case, one blank) of the trimmed value, or the whole trimmed value.
std::string BearerTokenFromHeader(std::string_view header_value);

// Verifies the token under the current secret (HMAC-SHA algorithms only,
// "exp" required and in the future) and returns its claims. Errors read
// "invalid token: <cause>" or "invalid claims".
util::Result<nlohmann::json> ParseAndValidateAdminToken(const TokenSecret& secret,
                                                        std::string_view token, int64_t now_unix);

// The "sub" claim when it is a non-empty text, else "".
std::string AdminIdFromClaims(const nlohmann::json& claims);

}  // namespace lorvane::server
