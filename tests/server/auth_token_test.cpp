/*
 * Tests the way of an admin token from the Authorization header through issue and validation to
 * the admin id. TokenSecret holds the signing key that issuing and validating share, so replacing
 * it ends the tokens signed before. Validation takes the current time as an argument, which lets
 * most checks run at the fixed kNow. Tokens that the issuer wouldn't produce are put together by
 * hand from the base64url and HMAC helpers.
 */
#include "server/auth_token.h"

#include <gtest/gtest.h>

#include "util/crypto.h"
#include "util/jwt.h"

namespace lorvane::server {
namespace {

constexpr int64_t kNow = 1'750'000'000;

util::TimePoint At(int64_t unix_seconds) {
  return util::TimePoint(std::chrono::seconds(unix_seconds));
}

// A token with any header, signed with HMAC-SHA256 under secret.
std::string TokenWithHeader(std::string_view header, std::string_view payload, std::string_view secret) {
  // The signature covers the encoded header and payload with the dot between them, not the decoded
  // JSON.
  std::string input = util::Base64UrlEncode(header) + "." + util::Base64UrlEncode(payload);
  return input + "." + util::Base64UrlEncode(util::Hmac(util::HmacAlgo::kSha256, secret, input));
}

TEST(BearerTokenTest, ParsesTheHeaderExactly) {
  struct Case {
    const char* header;
    const char* token;
  };
  // Outer blanks are trimmed before the prefix is looked for. That is why "Bearer " comes back as
  // "Bearer": once its blank is gone, the prefix no longer matches and the whole text counts as a
  // bare token.
  const Case cases[] = {
      {"Bearer abc.def", "abc.def"},
      {"  Bearer abc.def \t", "abc.def"},
      {"Bearer  abc", " abc"},          // a second blank stays in the token
      {"bearer abc", "bearer abc"},     // lower case is not the prefix
      {"abc.def", "abc.def"},           // bare token
      {"Bearer", "Bearer"},
      {"Bearer ", "Bearer"},
  };
  for (const Case& c : cases) EXPECT_EQ(BearerTokenFromHeader(c.header), c.token) << c.header;
}

TEST(AdminTokenTest, IssuedTokenCarriesClaimsAnd24HourExpiry) {
  TokenSecret secret;
  secret.Set("test-secret");
  auto issued = IssueAdminToken(secret, "rec123", "admin@example.com", At(kNow));
  ASSERT_TRUE(issued) << issued.error().text();
  EXPECT_EQ(issued->expires_at, At(kNow + 86400));

  std::string header_b64 = issued->token.substr(0, issued->token.find('.'));
  std::string header;
  ASSERT_TRUE(util::Base64UrlDecode(header_b64, &header));
  auto header_json = nlohmann::json::parse(header);
  EXPECT_EQ(header_json["alg"], "HS256");
  EXPECT_EQ(header_json["typ"], "JWT");

  auto claims = ParseAndValidateAdminToken(secret, issued->token, kNow);
  ASSERT_TRUE(claims) << claims.error().text();
  EXPECT_EQ((*claims)["sub"], "rec123");
  EXPECT_EQ((*claims)["email"], "admin@example.com");
  EXPECT_EQ((*claims)["exp"], kNow + 86400);
  EXPECT_EQ(AdminIdFromClaims(*claims), "rec123");
}

// No secret is set, so the token is signed with the random one that TokenSecret starts with.
TEST(AdminTokenTest, TokenResponseReportsExpiry) {
  TokenSecret secret;
  auto response = BuildAuthTokenResponse(secret, "rec123", "admin@example.com");
  ASSERT_TRUE(response);
  EXPECT_EQ(response->begin().key(), "token");
  EXPECT_EQ((*response)["email"], "admin@example.com");
  // Expiry is 86400 seconds after issue, and a little time has passed when the rest is computed.
  // Cutting off the fraction gives 86399, or 86398 if a second boundary is crossed.
  int64_t left = (*response)["expires_in"];
  EXPECT_GE(left, 86398);
  EXPECT_LE(left, 86399);  // whole seconds, cut off
  std::string at = (*response)["expires_at"];
  // 20 characters fit YYYY-MM-DDTHH:MM:SSZ, with no fraction of a second and no numeric offset.
  ASSERT_EQ(at.size(), 20u) << at;
  EXPECT_EQ(at.back(), 'Z');
  EXPECT_TRUE(ParseAndValidateAdminToken(secret, (*response)["token"].get<std::string>(),
                                         kNow));
}

TEST(AdminTokenTest, RejectsWhatMustNotVerify) {
  TokenSecret secret;
  secret.Set("right-secret");
  std::string payload = R"({"sub":"rec123","email":"a@b.c","exp":)" + std::to_string(kNow + 60) + "}";
  std::string good = TokenWithHeader(R"({"alg":"HS256","typ":"JWT"})", payload, "right-secret");
  // Shows first that a handmade token can pass, so each refusal below comes from what its row
  // changes.
  ASSERT_TRUE(ParseAndValidateAdminToken(secret, good, kNow));

  std::string tampered = good;
  std::string other_payload = util::Base64UrlEncode(R"({"sub":"someone-else","exp":9999999999})");
  size_t dot1 = good.find('.'), dot2 = good.rfind('.');
  // Swaps only the middle segment and keeps the old signature. The new exp lies far ahead, so
  // expiry can't be the reason for the refusal.
  tampered.replace(dot1 + 1, dot2 - dot1 - 1, other_payload);

  std::string none_alg = util::Base64UrlEncode(R"({"alg":"none","typ":"JWT"})") + "." +
                         util::Base64UrlEncode(payload) + ".";
  struct Case {
    const char* name;
    std::string token;
  };
  const Case cases[] = {
      {"wrong secret", TokenWithHeader(R"({"alg":"HS256","typ":"JWT"})", payload, "other-secret")},
      {"expired", TokenWithHeader(R"({"alg":"HS256"})",
                                  R"({"sub":"rec123","exp":)" + std::to_string(kNow - 1) + "}",
                                  "right-secret")},
      {"no exp", TokenWithHeader(R"({"alg":"HS256"})", R"({"sub":"rec123"})", "right-secret")},
      {"tampered payload", tampered},
      {"alg none", none_alg},
      {"asymmetric alg", TokenWithHeader(R"({"alg":"RS256","typ":"JWT"})", payload, "right-secret")},
      {"not a token", "garbage"},
      {"empty", ""},
  };
  for (const Case& c : cases) {
    auto claims = ParseAndValidateAdminToken(secret, c.token, kNow);
    ASSERT_FALSE(claims) << c.name;
    EXPECT_TRUE(claims.error().text().starts_with("invalid token: ")) << c.name << ": " << claims.error().text();
  }
}

// The header's alg picks the hash among the HMAC family: HS512 needs a SHA-512 signature over the
// same kind of input.
TEST(AdminTokenTest, OtherHmacAlgorithmsVerify) {
  TokenSecret secret;
  secret.Set("right-secret");
  std::string input = util::Base64UrlEncode(R"({"alg":"HS512","typ":"JWT"})") + "." +
                      util::Base64UrlEncode(R"({"sub":"x","exp":)" + std::to_string(kNow + 60) + "}");
  std::string token =
      input + "." + util::Base64UrlEncode(util::Hmac(util::HmacAlgo::kSha512, "right-secret", input));
  EXPECT_TRUE(ParseAndValidateAdminToken(secret, token, kNow));
}

TEST(TokenSecretTest, ReplacingTheSecretInvalidatesEarlierTokensAndEmptyKeepsIt) {
  TokenSecret secret;
  auto random_secret = secret.Get();
  EXPECT_GE(random_secret->size(), 32u);
  auto before = IssueAdminToken(secret, "id", "e@x", util::Now());
  ASSERT_TRUE(before);

  secret.Set("");
  EXPECT_EQ(*secret.Get(), *random_secret);
  // An empty Set was ignored, so the token still verifies. The same call at the same time fails
  // after the next Set, which leaves the secret as the only cause.
  EXPECT_TRUE(ParseAndValidateAdminToken(secret, before->token, kNow));

  secret.Set("new-secret");
  EXPECT_FALSE(ParseAndValidateAdminToken(secret, before->token, kNow));
  EXPECT_NE(*TokenSecret().Get(), *random_secret);  // drawn afresh each time
}

TEST(AdminIdFromClaimsTest, OnlyANonEmptyTextCounts) {
  EXPECT_EQ(AdminIdFromClaims({{"sub", "abc"}}), "abc");
  EXPECT_EQ(AdminIdFromClaims({{"sub", ""}}), "");
  // A sub that isn't text gives an empty id, like a missing one, and doesn't throw.
  EXPECT_EQ(AdminIdFromClaims({{"sub", 42}}), "");
  EXPECT_EQ(AdminIdFromClaims(nlohmann::json::object()), "");
}

}  // namespace
}  // namespace lorvane::server
