// The router: pattern matching and captures, registration order, groups
// and the order their middlewares run in, and per-route body limits.
#include "http/router.h"

#include <gtest/gtest.h>

namespace lorvane::http {
namespace {

// The body lists the captures in the order of req.params, so one string comparison checks the
// chosen route, the names, the values and their order. The name is copied into the handler, which
// outlives this call.
Handler Named(std::string name) {
  return [name](Request& req, Response& res) {
    std::string text = name;
    for (const auto& [k, v] : req.params) text += " " + k + "=" + v;
    res.body = text;
  };
}

TEST(RouterTest, MatchesPatternsAndCapturesInOrder) {
  Router r;
  // This path also fits /alerts/:id, registered next; the table expects the earlier route to
  // answer.
  r.Handle("GET", "/alerts/count", Named("count"));
  r.Handle("GET", "/alerts/:id", Named("alert"));
  r.Handle("DELETE", "/ops/:module/queue/*id", Named("cancel"));
  r.Handle("GET", "/assets/*path", Named("asset"));
  r.Handle("GET", "/files/a.b", Named("dotted"));
  r.Handle("POST", "/x", Named("post"));
  struct Case {
    const char* method;
    const char* path;
    int status;
    const char* body;
  };
  // HEAD is answered by the GET route, and a known path with another method gives 404. A ':'
  // capture needs exactly one non-empty segment, so /alerts/ and /alerts/a1/x miss. A '*' capture
  // keeps its leading slash: /ops/git/queue/ yields id=/, while the same path without the slash
  // does not match. The dot in a.b is literal.
  const Case cases[] = {
      {"GET", "/alerts/count", 200, "count"},
      {"GET", "/alerts/a1", 200, "alert id=a1"},
      {"HEAD", "/alerts/a1", 200, "alert id=a1"},
      {"GET", "/alerts/", 404, ""},
      {"GET", "/alerts/a1/x", 404, ""},
      {"DELETE", "/ops/git/queue/git:docs/a.md", 200, "cancel module=git id=/git:docs/a.md"},
      {"DELETE", "/ops/git/queue/", 200, "cancel module=git id=/"},
      {"DELETE", "/ops/git/queue", 404, ""},
      {"GET", "/assets/app.js", 200, "asset path=/app.js"},
      {"GET", "/files/a.b", 200, "dotted"},
      {"GET", "/files/aXb", 404, ""},
      {"GET", "/x", 404, ""},
      {"POST", "/x", 200, "post"},
  };
  for (const Case& c : cases) {
    Request req;
    req.method = c.method;
    req.path = c.path;
    Response res;
    r.Serve(req, res);
    EXPECT_EQ(res.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(res.body, c.body) << c.method << " " << c.path;
  }
}

TEST(RouterTest, GlobalThenGroupMiddlewaresRunInOrderAndMayAnswer) {
  Router r;
  std::vector<std::string> trace;
  auto mark = [&](std::string what) {
    // The text is copied because mark's parameter is gone by the time the middleware runs; trace
    // is shared by reference so that all steps write to one list.
    return [&trace, what](Request&, Response&, const Next& next) {
      trace.push_back(what);
      next();
    };
  };
  r.Use(mark("global"));
  r.SetNotFound([&](Request&, Response& res) {
    trace.push_back("not found");
    res.status = 404;
  });
  RouteGroup api = r.Group("/api", {mark("api")});
  RouteGroup admin = api.Group("/admin", {[&](Request& req, Response& res, const Next& next) {
    trace.push_back("gate");
    // The test sends the name as "authorization", so this lookup has to ignore case for the first
    // request to get through.
    if (req.Header("Authorization").empty()) {
      res.status = 401;
      // Returning without next() ends the chain: the handler is never reached and the 401 set here
      // is the answer.
      return;
    }
    next();
  }});
  admin.Get("/x", [&](Request&, Response&) { trace.push_back("handler"); });

  auto serve = [&](const char* path, HeaderList headers) {
    // Each request starts with an empty trace, so the comparisons below see the steps of one
    // request only.
    trace.clear();
    Request req;
    req.method = "GET";
    req.path = path;
    req.headers = std::move(headers);
    Response res;
    r.Serve(req, res);
    return res.status;
  };
  EXPECT_EQ(serve("/api/admin/x", {{"authorization", "t"}}), 200);
  EXPECT_EQ(trace, (std::vector<std::string>{"global", "api", "gate", "handler"}));
  EXPECT_EQ(serve("/api/admin/x", {}), 401);
  EXPECT_EQ(trace, (std::vector<std::string>{"global", "api", "gate"}));
  EXPECT_EQ(serve("/nowhere", {}), 404);
  // The global middleware runs even when no route matches, but those of the /api group do not.
  EXPECT_EQ(trace, (std::vector<std::string>{"global", "not found"}));
}

TEST(RouterTest, BodyLimitIsTheMatchingRoutesOrTheFallback) {
  Router r;
  r.Handle("POST", "/login", Named("login"), RouteOptions{4096});
  r.Handle("POST", "/upload/*rest", Named("upload"));
  EXPECT_EQ(r.BodyLimit("POST", "/login", 1 << 20), 4096u);
  // A route without a limit of its own takes the fallback, 1 << 20 or 1048576 bytes. PUT /login
  // below gets it too, as the limit of 4096 belongs to the POST route.
  EXPECT_EQ(r.BodyLimit("POST", "/upload/a", 1 << 20), 1u << 20);
  EXPECT_EQ(r.BodyLimit("PUT", "/login", 1 << 20), 1u << 20);
}

// The server asks about a request before serving it; the route found then
// is served, unless a middleware changed the path meanwhile.
TEST(RouterTest, OneRequestsLookupsAgreeUntilItsPathChanges) {
  Router r;
  r.Handle("POST", "/login", Named("login"), RouteOptions{.max_body = 4096, .answer_inline = true});
  r.Handle("POST", "/upload/*rest", Named("upload"));
  // Both passes ask the same questions about /login; only the second has a middleware that moves
  // the request to /upload/b.
  for (const bool rewrite : {false, true}) {
    Router served;
    served.Use([rewrite](Request& req, Response&, const Next& next) {
      if (rewrite) req.path = "/upload/b";
      next();
    });
    served.Handle("POST", "/login", Named("login"), RouteOptions{.max_body = 4096, .answer_inline = true});
    served.Handle("POST", "/upload/*rest", Named("upload"));
    Request req;
    req.method = "POST";
    req.path = "/login";
    // The lookups use the same Request that Serve gets. A route found here may be reused only
    // while the path is unchanged; otherwise the second pass would answer "login" and not "upload
    // rest=/b".
    EXPECT_EQ(served.BodyLimit(req, 1 << 20), 4096u);
    EXPECT_TRUE(served.AnswersInline(req));
    Response res;
    served.Serve(req, res);
    EXPECT_EQ(res.body, rewrite ? "upload rest=/b" : "login") << rewrite;
  }
  Request upload;
  upload.method = "POST";
  upload.path = "/upload/a";
  EXPECT_EQ(r.BodyLimit(upload, 1 << 20), 1u << 20);
  EXPECT_FALSE(r.AnswersInline(upload));
}

TEST(RequestTest, PathAndQueryDecoding) {
  // Hex digits count in either case, so %2e%2E becomes "..", while the malformed %zz and the
  // cut-off %4 stay as they are.
  EXPECT_EQ(PercentDecode("/a%20b/%2e%2E/%zz%4", false), "/a b/../%zz%4");
  // With true, '+' becomes a blank but %2B becomes a real '+', so the result must not be decoded a
  // second time.
  EXPECT_EQ(PercentDecode("a+b%2B", true), "a b+");
  EXPECT_EQ(PercentDecode("%00", false), std::string("\0", 1));
  // Pairs are split before decoding: the %3D in filter's value turns into '=' without ending the
  // name. The leading '?' is skipped, the empty piece between && gives no entry, and flag without
  // '=' gets an empty value.
  auto q = ParseQuery("?filter=(a%3D1)&sort=-x&&flag&sp=a+b");
  ASSERT_EQ(q.size(), 4u);
  EXPECT_EQ(q[0], (std::pair<std::string, std::string>{"filter", "(a=1)"}));
  EXPECT_EQ(q[1], (std::pair<std::string, std::string>{"sort", "-x"}));
  EXPECT_EQ(q[2], (std::pair<std::string, std::string>{"flag", ""}));
  EXPECT_EQ(q[3], (std::pair<std::string, std::string>{"sp", "a b"}));
}

}  // namespace
}  // namespace lorvane::http
