#include "server/middleware.h"

#include <gtest/gtest.h>

namespace lorvane::server {
namespace {

TEST(AccessLogTest, SkipRules) {
  struct Case {
    const char* method;
    const char* path;
    int status;
    bool skip;
  };
  const Case cases[] = {
      {"OPTIONS", "/api/v1/alerts", 204, true},
      {"OPTIONS", "/nope", 500, true},  // OPTIONS is skipped whatever the status
      {"GET", "/", 200, true},
      {"GET", "/api/v1/health", 200, true},
      {"GET", "/api/v1/dashboard/stats", 200, true},
      {"GET", "/api/v1/dashboard/trends", 200, true},
      {"GET", "/api/v1/dashboard/stats", 404, false},  // errors are always logged
      {"GET", "/assets/app.js", 200, true},
      {"GET", "/assets/missing.js", 404, false},
      {"GET", "/rb/_/", 200, true},
      {"GET", "/rb", 307, false},  // only paths below /rb/
      {"GET", "/api/rb/health", 200, false},
      {"GET", "/api/v1/health/probe", 200, false},  // exact paths only
      {"POST", "/api/v1/auth/login", 200, false},
      {"POST", "/api/v1/auth/login", 401, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ShouldSkipHTTPAccessLog(c.method, c.path, c.status), c.skip)
        << c.method << " " << c.path << " " << c.status;
  }
}

}  // namespace
}  // namespace lorvane::server
