/*
 * Pins the exact output, and the accept or reject decision, of the helpers for durations,
 * timestamps, errors, tokens, digests, strings and paths. The tests share no fixture, and larger
 * input sets sit in local tables walked by one loop. The token tests build their forged input with
 * the same Base64UrlEncode and Hmac helpers that are under test here, so a break in those shows up
 * in the token tests too.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "util/clean_path.h"
#include "util/crypto.h"
#include "util/duration.h"
#include "util/error.h"
#include "util/jwt.h"
#include "util/strings.h"
#include "util/timefmt.h"

namespace lorvane::util {
namespace {

using namespace std::chrono_literals;

TEST(FormatDuration, MatchesGoTextForms) {
  // The largest non-zero unit comes first and smaller units stay even when zero, so 1h gives
  // "1h0m0s". Below one second a single unit with a fraction is used: 1503us gives "1.503ms". The
  // bytes C2 B5 are the UTF-8 micro sign.
  struct Case {
    std::chrono::nanoseconds d;
    const char* want;
  } cases[] = {
      {0ns, "0s"},           {10s, "10s"},           {1503us, "1.503ms"},
      {5min, "5m0s"},        {1h, "1h0m0s"},         {90s, "1m30s"},
      {1500ms, "1.5s"},      {250ns, "250ns"},       {1200ns, "1.2\xC2\xB5s"},
      {-2s, "-2s"},          {26h + 3min + 4s + 5ms, "26h3m4.005s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count();
}

TEST(StoreTime, RoundTripsAndRejectsGarbage) {
  auto t = ParseStoreTime("2025-03-01 00:05:09.123Z");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(FormatStoreTime(*t), "2025-03-01 00:05:09.123Z");
  // The RFC 3339 form drops the .123 fraction, while the store form keeps three digits.
  EXPECT_EQ(FormatRFC3339(*t), "2025-03-01T00:05:09Z");
  EXPECT_EQ(FormatStoreTime(TruncateToHour(*t)), "2025-03-01 00:00:00.000Z");
  EXPECT_TRUE(ParseStoreTime("2025-03-01T00:05:09Z").has_value());
  // In turn: nothing at all, a date without a time, month 13, a non-digit in the year, a dot
  // without digits, and text after the zone.
  for (const char* bad : {"", "2025-03-01", "2025-13-01 00:00:00.000Z", "x025-03-01 00:00:00Z",
                          "2025-03-01 00:00:00.Z", "2025-03-01 00:00:00.000Zjunk"}) {
    EXPECT_FALSE(ParseStoreTime(bad).has_value()) << bad;
  }
  EXPECT_EQ(FormatRFC3339(std::optional<TimePoint>()), "");
}

TEST(LogTime, HasMillisecondsAndNumericOffset) {
  // TZ belongs to the whole process and takes effect through tzset, so both are undone before a
  // check or the skip can leave the test.
  setenv("TZ", "Asia/Shanghai", 1);
  tzset();
  auto t = ParseStoreTime("2025-03-01 00:05:09.123Z");
  std::string s = FormatLogTime(*t);
  unsetenv("TZ");
  tzset();
  // Without zone data the C library falls back to UTC, so 00:05:09 would not become 08:05:09 and
  // the expected text could not match.
  if (s.ends_with("+0000")) GTEST_SKIP() << "no tzdata";
  EXPECT_EQ(s, "2025-03-01T08:05:09.123+0800");
}

TEST(Error, WrapsLikeGoAndKeepsKind) {
  Error root("no such record", ErrorKind::kNotFound);
  // The outermost context is printed first and the root text last; the kind comes from the root
  // through both wraps.
  Error wrapped = Wrapf(Wrapf(root, "find {}", "x"), "save file_sync_map");
  EXPECT_EQ(wrapped.text(), "save file_sync_map: find x: no such record");
  EXPECT_TRUE(wrapped.Is(ErrorKind::kNotFound));
  EXPECT_FALSE(wrapped.Is(ErrorKind::kIO));
  EXPECT_EQ(fmt::format("{}", wrapped), wrapped.text());
}

TEST(Jwt, SignsAndVerifiesAndRejectsForgeries) {
  nlohmann::ordered_json claims = {{"id", "abc"}, {"exp", 2000}};
  std::string token = SignJwtHS256(claims, "secret");
  auto ok = VerifyJwt(token, "secret", 1000);
  ASSERT_TRUE(ok.has_value()) << ok.error().text();
  EXPECT_EQ((*ok)["id"], "abc");

  EXPECT_FALSE(VerifyJwt(token, "other", 1000).has_value());
  // Expiry is exclusive: a token with exp 2000 already fails when now is 2000.
  EXPECT_FALSE(VerifyJwt(token, "secret", 2000).has_value());  // expired

  auto forge = [](std::string header, std::string payload, std::string sig) {
    return Base64UrlEncode(header) + "." + Base64UrlEncode(payload) + "." + sig;
  };
  // The exp of 9999 lies well after now, so expiry cannot be what rejects these two; the algorithm
  // and signature have to.
  std::string none = forge(R"({"alg":"none"})", R"({"id":"abc","exp":9999})", "");
  EXPECT_FALSE(VerifyJwt(none, "secret", 1000).has_value());
  std::string rs = forge(R"({"alg":"RS256"})", R"({"id":"abc","exp":9999})", "AAAA");
  EXPECT_FALSE(VerifyJwt(rs, "secret", 1000).has_value());
  // Payload swapped under the original signature.
  std::string sig = token.substr(token.rfind('.') + 1);
  std::string tampered = forge(R"({"alg":"HS256","typ":"JWT"})", R"({"id":"root","exp":2000})", sig);
  EXPECT_FALSE(VerifyJwt(tampered, "secret", 1000).has_value());
  // No expiry.
  nlohmann::ordered_json no_exp = {{"id", "abc"}};
  EXPECT_FALSE(VerifyJwt(SignJwtHS256(no_exp, "secret"), "secret", 1000).has_value());
  EXPECT_FALSE(VerifyJwt("a.b", "secret", 1000).has_value());
}

TEST(Jwt, RejectsTokensThatVerifyOnlyThroughLenientBase64) {
  // The header and claims are signed as text, so only the signature's own
  // spelling could vary; each variant decodes to the signed bytes under a
  // lenient decoder. Pick a token whose signature holds "-" or "_".
  std::string token;
  // The empty() test must come first: on an empty token rfind gives npos and substr would throw.
  // Raising exp changes the signed text and so yields a new signature on each pass.
  for (int exp = 2000; token.empty() || token.substr(token.rfind('.')).find_first_of("-_") == std::string::npos; exp++) {
    token = SignJwtHS256(nlohmann::ordered_json{{"sub", "abc"}, {"exp", exp}}, "secret");
  }
  ASSERT_TRUE(VerifyJwt(token, "secret", 1000).has_value());
  const size_t dot2 = token.rfind('.');
  const std::string signed_part = token.substr(0, dot2 + 1);
  const std::string signature = token.substr(dot2 + 1);
  ASSERT_EQ(signature.size(), 43u);  // 32 bytes: the last character has 2 unused bits

  std::string swapped = signature;
  for (char& c : swapped) c = c == '-' ? '+' : c == '_' ? '/' : c;
  const std::string table = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string spare_bits = signature;
  // 43 characters carry 258 bits for a 256-bit digest, so the last character's index has its two
  // low bits clear. Setting the lowest one changes the spelling but not the decoded bytes.
  spare_bits.back() = table[table.find(spare_bits.back()) | 1];
  for (const std::string& sig : {signature + "=", signature + "==", swapped, spare_bits}) {
    EXPECT_FALSE(VerifyJwt(signed_part + sig, "secret", 1000).has_value()) << sig;
  }
  std::string decoded;
  // "Zh" fails because h is 33, binary 100001, which leaves set bits beyond the one byte; "A" and
  // "Zm9vY" have lengths that no whole number of bytes encodes to.
  for (const char* bad : {"Zg=", "Zg==", "Zm9v+A", "Zm9v/A", "Zh", "A", "Zm9vY", "Zm 9v"}) {
    EXPECT_FALSE(Base64UrlDecode(bad, &decoded)) << bad;
  }
  EXPECT_TRUE(Base64UrlDecode("Zm9v-A", &decoded));
  EXPECT_EQ(decoded, "foo\xf8");
}

TEST(Jwt, RejectsClaimsCutShortByANulByte) {
  const std::string header = Base64UrlEncode(R"({"alg":"HS256","typ":"JWT"})");
  // The claims take 22 bytes, the NUL one and "junk" four, hence 27. Without the explicit length
  // the view would end at the NUL and the tail would be lost.
  const std::string payload = Base64UrlEncode(std::string_view("{\"sub\":\"a\",\"exp\":2000}\0junk", 27));
  const std::string input = header + "." + payload;
  const std::string token = input + "." + Base64UrlEncode(Hmac(HmacAlgo::kSha256, "secret", input));
  EXPECT_FALSE(VerifyJwt(token, "secret", 1000).has_value());
}

TEST(Crypto, RandomIdsAndDigests) {
  std::string id = RandomAlnum(15);
  EXPECT_EQ(id.size(), 15u);
  EXPECT_EQ(id.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789"), std::string::npos);
  EXPECT_NE(RandomAlnum(15), id);
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  std::string decoded;
  // Lengths 0 to 4 cover every remainder modulo three, and FF FE encodes to "__4", which exercises
  // the URL alphabet.
  for (std::string s : {"", "f", "fo", "foo", "foob", "\xff\xfe"}) {
    ASSERT_TRUE(Base64UrlDecode(Base64UrlEncode(s), &decoded));
    EXPECT_EQ(decoded, s);
  }
}

TEST(Strings, Utf8AndTrim) {
  EXPECT_TRUE(IsValidUtf8("docs/中文.md"));
  EXPECT_FALSE(IsValidUtf8("\xff\xfe"));
  EXPECT_FALSE(IsValidUtf8("\xC0\xAF"));  // overlong "/"
  EXPECT_EQ(TrimSpace(" \t x y \r\n"), "x y");
  EXPECT_EQ(Split("a,,b", ',').size(), 3u);
}

TEST(Strings, QuoteEscapesAnyBytes) {
  struct Case {
    std::string in;
    const char* want;
  } cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c\n", "\"a\\\"b\\\\c\\n\""},
      {"中文", "\"中文\""},
      {"a\xff\x80z", "\"a\\x{ff}\\x{80}z\""},
      {"\xe4\xb8", "\"\\x{e4}\\x{b8}\""},  // a cut sequence
      {"\xC0\xAF", "\"\\x{c0}\\x{af}\""},  // overlong "/"
      {std::string("x\0y", 3), "\"x\\x00y\""},  // fmt's own form for control characters
      {"", "\"\""},
  };
  for (const Case& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(CleanPath, ResolvesLexically) {
  // A ".." above the root is dropped, so "/../a" gives "/a", but a relative path keeps what it
  // cannot cancel: in "a/../.." the first ".." removes a and the second remains.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"", "."},           {"/", "/"},          {"/a//b/./c/", "/a/b/c"}, {"/a/b/../c", "/a/c"},
      {"/../a", "/a"},     {"a/../..", ".."},   {"/a/b/../../..", "/"},   {"a/./b", "a/b"},
      {"../x", "../x"},    {"/..", "/"},        {"/a/b/../c//d/", "/a/c/d"},
  };
  for (const Case& c : cases) EXPECT_EQ(CleanPath(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace lorvane::util
