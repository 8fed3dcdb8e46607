// Route groups registered by later components: token check, path values,
// literal matching and the server's recovery, over real HTTP on 127.0.0.1.
#include "server/authed_router.h"

#include <gtest/gtest.h>

#include "server/api/response.h"
#include "server/server_harness.h"
#include "store/store_fixture.h"

namespace lorvane::server {
namespace {

using json = nlohmann::json;
using testing::RunningServer;

// Answers the method and the captured path values.
RouteHandler Echo(const char* name) {
  // Keeps only the pointer to name, so pass string literals, which live as long as the program.
  // Path values are numbered from 1, hence the loop bounds.
  return [name](const http::Request& req, http::Response& res) {
    nlohmann::ordered_json params = nlohmann::ordered_json::array();
    for (size_t i = 1; i <= req.params.size(); i++) params.push_back(PathParam(req, i));
    api::Success(res, {{"route", name}, {"params", params}});
  };
}

class AuthedRouterTest : public ::testing::Test {
 protected:
  AuthedRouterTest()
      : store_(store::testing::OpenStore(dir_.str(), /*schema=*/false)),
        server_(*store_, [](Server& s) {
          // Without an argument the group sits under /api/v1. /alerts/count also fits /alerts/:id,
          // and the table below expects the literal route to answer it.
          s.RouteGroup()
              .Get("/alerts/count", Echo("count"))
              .Get("/alerts/:id", Echo("alert"))
              .Delete("/ops/:module/queue/*id", Echo("cancel"))
              .Get("/files/a.b", Echo("dotted"))
              .Get("/boom", [](const http::Request&, http::Response&) {
                throw std::runtime_error("boom");
              });
          // A prefix given here replaces /api/v1 instead of extending it: /hooks/deploy matches
          // and /api/v1/hooks/deploy doesn't.
          s.RouteGroup("/hooks").Post("/:name", Echo("hook"));
        }) {}

  store::testing::TempDir dir_;
  std::unique_ptr<store::Store> store_;
  RunningServer server_;
};

TEST_F(AuthedRouterTest, RoutesMatchAsWrittenAndCaptureTheirValues) {
  struct Case {
    const char* method;
    const char* path;
    int status;
    const char* route;  // nullptr for a plain 404
    std::vector<std::string> params;
  };
  // A :name takes one segment, so a1/x finds no route. A *name takes the rest with its leading
  // slash, even across further slashes: queue/ captures "/", but queue without the slash doesn't
  // match. The dot in a.b is a plain character, so aXb fails. A known path with the wrong method
  // gets 404 as well.
  const Case cases[] = {
      {"GET", "/api/v1/alerts/count", 200, "count", {}},
      {"GET", "/api/v1/alerts/a1", 200, "alert", {"a1"}},
      {"GET", "/api/v1/alerts/a1/x", 404, nullptr, {}},
      {"DELETE", "/api/v1/ops/git/queue/git:docs/a.md", 200, "cancel", {"git", "/git:docs/a.md"}},
      {"DELETE", "/api/v1/ops/git/queue/", 200, "cancel", {"git", "/"}},
      {"DELETE", "/api/v1/ops/git/queue", 404, nullptr, {}},
      {"GET", "/api/v1/files/a.b", 200, "dotted", {}},
      {"GET", "/api/v1/files/aXb", 404, nullptr, {}},
      {"POST", "/api/v1/alerts/a1", 404, nullptr, {}},
      {"POST", "/hooks/deploy", 200, "hook", {"deploy"}},
      {"POST", "/api/v1/hooks/deploy", 404, nullptr, {}},
  };
  for (const Case& c : cases) {
    auto client = server_.Client();
    auto headers = RunningServer::Bearer();
    // Methods other than GET and DELETE are sent as POST, so a row with a new method needs its own
    // branch.
    auto r = std::string(c.method) == "GET"      ? client.Get(c.path, headers)
             : std::string(c.method) == "DELETE" ? client.Delete(c.path, headers)
                                                 : client.Post(c.path, headers, "", "application/json");
    ASSERT_TRUE(r) << c.method << " " << c.path;
    EXPECT_EQ(r->status, c.status) << c.method << " " << c.path;
    if (!c.route) {
      // Unmatched: the envelope under /api/, an empty body elsewhere.
      if (std::string_view(c.path).starts_with("/api/")) {
        EXPECT_EQ(r->body, R"({"code":404,"data":null,"message":"not found"})") << c.path;
      } else {
        EXPECT_TRUE(r->body.empty()) << c.path;
      }
      // An unmatched path has no route or params to compare.
      continue;
    }
    json data = json::parse(r->body)["data"];
    EXPECT_EQ(data["route"], c.route) << c.path;
    EXPECT_EQ(data["params"], json(c.params)) << c.path;
  }
}

TEST_F(AuthedRouterTest, RoutesNeedAValidTokenBeforeTheHandlerRuns) {
  const std::pair<lorvane::testing::Headers, const char*> cases[] = {
      {{}, "missing authorization token"},
      {{{"Authorization", "Bearer not-a-token"}}, "invalid authorization token"},
  };
  for (const auto& [headers, message] : cases) {
    // /boom would answer 500 if its handler ran, so a 401 there shows that the token is checked
    // first.
    for (const char* path : {"/api/v1/alerts/count", "/api/v1/boom"}) {
      auto r = server_.Client().Get(path, headers);
      ASSERT_TRUE(r) << path;
      EXPECT_EQ(r->status, 401) << path;
      EXPECT_EQ(json::parse(r->body)["message"], message) << path;
    }
    auto hook = server_.Client().Post("/hooks/deploy", headers, "", "application/json");
    ASSERT_TRUE(hook);
    EXPECT_EQ(hook->status, 401);
  }
}

// The exception ends only its own request. The second call shows that the server still answers
// afterwards.
TEST_F(AuthedRouterTest, FailingHandlerGetsTheServersEmpty500) {
  auto r = server_.Client().Get("/api/v1/boom", RunningServer::Bearer());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_TRUE(r->body.empty());
  auto after = server_.Client().Get("/api/v1/alerts/count", RunningServer::Bearer());
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200);
}

}  // namespace
}  // namespace lorvane::server
