// Limits on what a request may make the service do: JSON nesting and size,
// and the sign-in limiter.
#include <gtest/gtest.h>

#include <thread>

#include "http/json_body.h"
#include "http/sign_in_limiter.h"

namespace lorvane::http {
namespace {

// Depth is bounded between 64 and 65 open brackets, and the check must answer before a parser
// recurses: 8 MiB of '[' is reported as too deep, not as malformed.
TEST(JsonBodyTest, DepthAndSizeAreCheckedBeforeParsing) {
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  struct Case {
    std::string body;
    bool ok;
    const char* error;
    // 16 << 20 is 16 MiB, above every body in the table, so only the last case fails on size: it
    // sets 50 against a body of 100 blanks and two braces, 102 bytes.
    size_t max_bytes = 16 << 20;
  };
  // The two texts with 200 brackets pass because brackets inside a JSON string add no depth, also
  // after \" which does not end the string. The cases with a NUL give their length, since a plain
  // literal would be cut at it.
  const Case cases[] = {
      {nested(64), true, ""},
      {nested(65), false, "JSON nested too deeply"},
      {std::string(8 << 20, '['), false, "JSON nested too deeply"},
      {R"({"a":")" + std::string(200, '[') + R"("})", true, ""},            // brackets in a text
      {R"({"a":"\")" + std::string(200, '{') + R"("})", true, ""},          // after an escaped quote
      {R"({"a":)" + std::string(40, '{') + "}", false, "invalid JSON"},     // shallow but malformed
      {"", false, "invalid JSON"},
      {std::string("{\"a\":1}\0garbage", 16), false, "invalid JSON"},  // NUL ended the parse
      {std::string("{\"a\":\"x\0y\"}", 12), false, "invalid JSON"},   // raw NUL in a text
      {std::string("\0", 1), false, "invalid JSON"},
      {std::string(100, ' ') + "{}", false, "request body too large", 50},
  };
  for (const Case& c : cases) {
    auto doc = ParseJsonBody(c.body, c.max_bytes);
    EXPECT_EQ(doc.has_value(), c.ok) << c.body.substr(0, 40);
    // EXPECT_EQ does not stop the test, so error() is read only when there is no value.
    if (!c.ok && !doc) {
      EXPECT_EQ(doc.error().text(), c.error) << c.body.substr(0, 40);
    }
  }
  EXPECT_FALSE(ParseJsonObject("[1]", 100));
  EXPECT_TRUE(ParseJsonObject(R"({"a":1})", 100));
}

TEST(SignInLimiterTest, BlocksAnAddressAfterItsFailuresOnly) {
  SignInLimiter limiter;
  // Allowed is asked before each failure is recorded, so the tenth try still passes and the
  // eleventh is refused.
  for (int i = 0; i < 10; i++) {
    EXPECT_TRUE(limiter.Allowed("10.0.0.1")) << i;
    limiter.Failed("10.0.0.1");
  }
  EXPECT_FALSE(limiter.Allowed("10.0.0.1"));
  EXPECT_TRUE(limiter.Allowed("10.0.0.2"));
  limiter.Succeeded("10.0.0.1");
  EXPECT_TRUE(limiter.Allowed("10.0.0.1"));
}

TEST(SignInLimiterTest, SpentOverallBudgetStillLetsAFreshAddressIn) {
  SignInLimiter limiter(SignInLimiter::Options{10, std::chrono::minutes(10), 20, 1000});
  // Twenty addresses fail once each: far from the 10 allowed to one address, but together the
  // overall 20. The refusals below can therefore come only from the overall budget.
  for (int i = 0; i < 20; i++) limiter.Failed("10.0.1." + std::to_string(i));
  EXPECT_TRUE(limiter.Allowed("10.0.2.1")) << "no failure of its own: a rate limit, not a lockout";
  EXPECT_FALSE(limiter.Allowed("10.0.1.3")) << "failed before: waits for the window";
  limiter.Failed("10.0.2.1");
  EXPECT_FALSE(limiter.Allowed("10.0.2.1")) << "one try per address once the budget is spent";
}

TEST(SignInLimiterTest, WindowEndsTheBlock) {
  SignInLimiter limiter(SignInLimiter::Options{2, std::chrono::milliseconds(50), 100, 1000});
  limiter.Failed("a");
  limiter.Failed("a");
  EXPECT_FALSE(limiter.Allowed("a"));
  // 80 ms outlasts the 50 ms window by a margin, while the check before it runs right after the
  // failures.
  std::this_thread::sleep_for(std::chrono::milliseconds(80));
  EXPECT_TRUE(limiter.Allowed("a"));
}

}  // namespace
}  // namespace lorvane::http
