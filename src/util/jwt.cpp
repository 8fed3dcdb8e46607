/*
 * Signs claims as compact HS256 tokens and verifies tokens signed with HS256, HS384 or HS512.
 * Verification splits the token at its two dots, decodes the three parts, picks the HMAC from the
 * header, compares signatures and only then parses the claims and checks the expiry. Each refusal
 * is a kUnauthorized error.
 */
#include "util/jwt.h"

#include "util/crypto.h"

namespace lorvane::util {
namespace {

Error Unauthorized(std::string message) { return Error(std::move(message), ErrorKind::kUnauthorized); }

}  // namespace

std::string SignJwtHS256(const nlohmann::ordered_json& claims, std::string_view secret) {
  std::string signing_input = Base64UrlEncode(R"({"alg":"HS256","typ":"JWT"})") + "." +
                              Base64UrlEncode(claims.dump());
  return signing_input + "." + Base64UrlEncode(Hmac(HmacAlgo::kSha256, secret, signing_input));
}

Result<nlohmann::json> VerifyJwt(std::string_view token, std::string_view secret, int64_t now_unix) {
  size_t dot1 = token.find('.');
  // Without a first dot, npos is passed on, because npos + 1 would wrap to 0 and search from the
  // start.
  size_t dot2 = dot1 == std::string_view::npos ? dot1 : token.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos || token.find('.', dot2 + 1) != std::string_view::npos) {
    return Fail(Unauthorized("malformed token"));
  }
  std::string header_text, payload_text, signature;
  if (!Base64UrlDecode(token.substr(0, dot1), &header_text) ||
      !Base64UrlDecode(token.substr(dot1 + 1, dot2 - dot1 - 1), &payload_text) ||
      !Base64UrlDecode(token.substr(dot2 + 1), &signature)) {
    return Fail(Unauthorized("malformed token"));
  }
  // The JSON parser stops at a NUL byte, which is never valid JSON.
  if (header_text.find('\0') != std::string::npos || payload_text.find('\0') != std::string::npos) {
    return Fail(Unauthorized("malformed token"));
  }
  // With exceptions off, bad JSON gives a discarded value, which fails the is_object test.
  nlohmann::json header = nlohmann::json::parse(header_text, nullptr, false);
  if (!header.is_object() || !header.contains("alg") || !header["alg"].is_string()) {
    return Fail(Unauthorized("malformed token header"));
  }
  std::string alg = header["alg"].get<std::string>();
  HmacAlgo algo;
  if (alg == "HS256") algo = HmacAlgo::kSha256;
  else if (alg == "HS384") algo = HmacAlgo::kSha384;
  else if (alg == "HS512") algo = HmacAlgo::kSha512;
  else return Fail(Unauthorized("unexpected signing method: " + alg));

  // The signature covers the encoded text as received, header and first dot included, so nothing
  // is serialised again.
  std::string_view signing_input = token.substr(0, dot2);
  if (!ConstantTimeEquals(Hmac(algo, secret, signing_input), signature)) {
    return Fail(Unauthorized("invalid signature"));
  }
  nlohmann::json claims = nlohmann::json::parse(payload_text, nullptr, false);
  if (!claims.is_object()) return Fail(Unauthorized("malformed token claims"));
  if (!claims.contains("exp") || !claims["exp"].is_number()) {
    return Fail(Unauthorized("token has no expiry"));
  }
  // The expiry second itself is already too late: exp 1000 fails when now_unix is 1000. Reading a
  // double also admits fractional values.
  if (claims["exp"].get<double>() <= static_cast<double>(now_unix)) {
    return Fail(Unauthorized("token expired"));
  }
  return claims;
}

}  // namespace lorvane::util
