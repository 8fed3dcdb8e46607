/*
 * Issues and checks administrator tokens and holds the secret behind them. A login answer goes
 * from BuildAuthTokenResponse through IssueAdminToken, which signs the claims; a request's header
 * goes through BearerTokenFromHeader, and ParseAndValidateAdminToken then yields the claims that
 * AdminIdFromClaims reads. Both directions take the secret from one TokenSecret, so replacing it
 * makes tokens signed with the old one fail verification.
 */
#include "server/auth_token.h"

#include <chrono>

#include "util/crypto.h"
#include "util/jwt.h"
#include "util/strings.h"

namespace lorvane::server {

TokenSecret::TokenSecret()
    : secret_(std::make_shared<const std::string>(util::RandomBytes(32))) {}

void TokenSecret::Set(std::string_view secret) {
  if (secret.empty()) return;
  // The secret is stored before the version rises. In the reverse order a reader could pair the
  // new version number with the old secret.
  secret_.store(std::make_shared<const std::string>(secret));
  version_.fetch_add(1, std::memory_order_acq_rel);
}

std::shared_ptr<const std::string> TokenSecret::Get() const { return secret_.load(); }

void TokenSecret::SetAccountCheck(AccountCheck check) {
  // Read before the move empties check. The flag is stored after the pointer, so whoever sees a
  // first installation's true finds the check in place; while a check is being removed, the flag
  // can still say true when account_check() is already null.
  const bool has = static_cast<bool>(check);
  account_check_.store(has ? std::make_shared<const AccountCheck>(std::move(check)) : nullptr);
  has_account_check_.store(has, std::memory_order_release);
}

std::shared_ptr<const TokenSecret::AccountCheck> TokenSecret::account_check() const {
  return account_check_.load();
}

util::Result<IssuedToken> IssueAdminToken(const TokenSecret& secret, std::string_view account_id,
                                          std::string_view email, util::TimePoint now) {
  util::TimePoint expires = now + kAdminTokenLifetime;
  int64_t exp_unix =
      std::chrono::duration_cast<std::chrono::seconds>(expires.time_since_epoch()).count();
  nlohmann::ordered_json claims = nlohmann::ordered_json::object();
  claims["sub"] = std::string(account_id);
  claims["email"] = std::string(email);
  claims["exp"] = exp_unix;
  std::string token;
  try {
    // The temporary pointer from Get lives until the call ends, so a concurrent Set cannot free
    // the bytes being signed with.
    token = util::SignJwtHS256(claims, *secret.Get());
  } catch (const std::exception& e) {  // e-mail text that is not UTF-8
    return util::Fail(util::Errorf("sign token: {}", e.what()));
  }
  return IssuedToken{std::move(token), expires};
}

util::Result<nlohmann::ordered_json> BuildAuthTokenResponse(const TokenSecret& secret,
                                                            std::string_view account_id,
                                                            std::string_view email) {
  auto issued = IssueAdminToken(secret, account_id, email, util::Now());
  if (!issued) return util::Fail(issued.error());
  // The clock is read again and the rest is cut to whole seconds: if signing took 5 ms, 86399.995
  // seconds are reported as 86399.
  auto left = std::chrono::duration_cast<std::chrono::seconds>(issued->expires_at - util::Now());
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["token"] = issued->token;
  out["email"] = std::string(email);
  out["expires_at"] = util::FormatRFC3339(issued->expires_at);
  out["expires_in"] = static_cast<int64_t>(left.count());
  return out;
}

std::string BearerTokenFromHeader(std::string_view header_value) {
  std::string_view v = util::TrimSpace(header_value);
  // Trimming comes first, so a bare "Bearer " shrinks to "Bearer" and is returned as the token
  // itself. A second blank after the scheme stays in the result.
  if (v.size() > 6 && util::StartsWith(v, "Bearer ")) return std::string(v.substr(7));
  return std::string(v);
}

util::Result<nlohmann::json> ParseAndValidateAdminToken(const TokenSecret& secret,
                                                        std::string_view token, int64_t now_unix) {
  auto claims = util::VerifyJwt(token, *secret.Get(), now_unix);
  if (!claims) return util::Fail(util::Error::Wrap("invalid token", claims.error()));
  if (!claims->is_object()) return util::Fail("invalid claims", util::ErrorKind::kUnauthorized);
  return claims;
}

std::string AdminIdFromClaims(const nlohmann::json& claims) {
  auto it = claims.find("sub");
  // A "sub" that is a number, say, gives "" here, where get would throw.
  if (it == claims.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

}  // namespace lorvane::server
