// The token parser. The input is tried as a token, and its part before the
// last "." is also signed with the harness's secret, so that the header and
// claims checks behind the signature are reached. Properties: an accepted
// token has three parts, each the one canonical base64url spelling of its
// bytes, an HMAC-SHA algorithm, and claims with an "exp" in the future.
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "util/crypto.h"
#include "util/jwt.h"

namespace {

constexpr std::string_view kSecret = "fuzz-secret";
constexpr int64_t kNow = 1'700'000'000;

void CheckAccepted(std::string_view token, const nlohmann::json& claims) {
  using lorvane::util::Base64UrlDecode;
  using lorvane::util::Base64UrlEncode;
  const size_t dot1 = token.find('.');
  const size_t dot2 = token.rfind('.');
  FUZZ_CHECK(dot1 != std::string_view::npos && dot2 != dot1);
  for (std::string_view part : {token.substr(0, dot1), token.substr(dot1 + 1, dot2 - dot1 - 1), token.substr(dot2 + 1)}) {
    std::string bytes;
    FUZZ_CHECK(Base64UrlDecode(part, &bytes));
    FUZZ_CHECK(Base64UrlEncode(bytes) == part);
  }
  std::string header_text;
  Base64UrlDecode(token.substr(0, dot1), &header_text);
  const auto header = nlohmann::json::parse(header_text, nullptr, false);
  FUZZ_CHECK(header.is_object());
  const std::string alg = header.value("alg", "");
  FUZZ_CHECK(alg == "HS256" || alg == "HS384" || alg == "HS512");
  FUZZ_CHECK(claims.is_object() && claims.contains("exp") && claims["exp"].is_number());
  FUZZ_CHECK(claims["exp"].get<double>() > static_cast<double>(kNow));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (auto claims = lorvane::util::VerifyJwt(input, kSecret, kNow)) CheckAccepted(input, *claims);

  const size_t last_dot = input.rfind('.');
  if (last_dot == std::string_view::npos) return 0;
  const std::string_view signing_input = input.substr(0, last_dot);
  for (auto algo : {lorvane::util::HmacAlgo::kSha256, lorvane::util::HmacAlgo::kSha384,
                    lorvane::util::HmacAlgo::kSha512}) {
    const std::string token = std::string(signing_input) + "." +
                              lorvane::util::Base64UrlEncode(lorvane::util::Hmac(algo, kSecret, signing_input));
    if (auto claims = lorvane::util::VerifyJwt(token, kSecret, kNow)) CheckAccepted(token, *claims);
  }
  return 0;
}
