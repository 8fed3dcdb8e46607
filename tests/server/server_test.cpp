// The operations server over real HTTP on 127.0.0.1: routing, CORS, tokens,
// login and refresh against a real record store, assets, the viewer and the
// record-store proxies.
#include "server/server.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>

#include <gtest/gtest.h>

#include <thread>

#include "http/server.h"
#include "recordbase/app.h"
#include "server/server_harness.h"
#include "support/free_port.h"
#include "util/jwt.h"

namespace lorvane::server {
namespace {

namespace fs = std::filesystem;

// Handed to each server of this suite, and used by the tests to sign and verify tokens of their
// own, so both sides have to use this same value.
constexpr char kSecret[] = "suite-secret";
constexpr char kAdminEmail[] = "admin@example.com";
constexpr char kAdminPassword[] = "right-password";

using lorvane::testing::FreePort;

// Exceptions are off: a body that is not JSON gives a discarded value instead of a throw, and the
// comparisons that follow then report the failure. The result is dereferenced unchecked, so it
// must hold an answer.
nlohmann::json Json(const lorvane::testing::TestResult& r) { return nlohmann::json::parse(r->body, nullptr, false); }

// One of our servers with this suite's secret, on a free port.
class RunningServer : public testing::RunningServer {
 public:
  // upstream is a plain host:port without a scheme. With cors left empty the server sends "*" as
  // the allowed origin, which the CORS tests rely on.
  RunningServer(store::Store& store, const std::string& raw_docs, const std::string& upstream,
                const std::string& cors = "")
      : testing::RunningServer(store, ServerConfig{"0", raw_docs, upstream, cors}, kSecret) {}
};

// The record store with its internal service and one superuser, shared by
// every test of this file.
struct World {
  fs::path base;
  fs::path raw_docs;
  // Held by pointer so that the destructor can close the store before it deletes the files beneath
  // it.
  std::unique_ptr<store::Store> store;
  std::string rb_addr;
  util::StopSignal rb_stop;
  std::thread rb_thread;

  World() {
    // The process id keeps test processes that run side by side apart. Clearing the folder first
    // drops leftovers from an earlier process that had the same id.
    base = fs::temp_directory_path() / ("lv_server_test_" + std::to_string(::getpid()));
    fs::remove_all(base);
    fs::create_directories(base / "rb_data");
    raw_docs = base / "raw_docs";
    fs::create_directories(raw_docs / "docs");
    std::ofstream(raw_docs / "docs" / "a.md") << "# A\n";
    // The upper-case ending lets the viewer test show that markdown is recognised in any case.
    std::ofstream(raw_docs / "docs" / "NOTE.MD") << "upper";
    std::ofstream(raw_docs / "docs" / "b.txt") << "plain <text>";
    // Lies next to raw_docs, not in it. It really exists, so a 403 for it comes from the path
    // check and not from a missing file.
    std::ofstream(base / "outside.txt") << "outside";
    // The link's own path is inside the library while its target is outside, so a check of the
    // path text alone would let it through.
    fs::create_symlink(base / "outside.txt", raw_docs / "docs" / "escape.md");

    auto app = recordbase::App::Open((base / "rb_data").string());
    // EXPECT and not ASSERT, because gtest's fatal assertions return from the function and cannot
    // be used in a constructor.
    EXPECT_TRUE(app) << app.error().text();
    store = std::make_unique<store::Store>(std::move(*app));
    // The account is created before serving begins, so the first login of the suite already finds
    // it.
    auto su = store->EnsureSuperuser(kAdminEmail, kAdminPassword);
    EXPECT_TRUE(su) << su.error().text();
    rb_addr = "127.0.0.1:" + std::to_string(FreePort());
    // Serving gets its own thread, and rb_stop is how the destructor tells it to end. The thread
    // uses members through this, so the World must stay in place until the join.
    rb_thread = std::thread([this] { (void)store->StartServe(rb_stop, rb_addr); });
    // Waits up to ten seconds for the service to answer; otherwise the first proxy test could hit
    // a port that nobody serves yet.
    auto ready = store::Store::WaitForReady(rb_addr, std::chrono::seconds(10));
    EXPECT_TRUE(ready) << ready.error().text();
  }
  ~World() {
    // The order matters: signal the stop, wait for the thread that still uses the store, close the
    // store, and only then remove its folder.
    rb_stop.Raise();
    rb_thread.join();
    store.reset();
    fs::remove_all(base);
  }
};

// One world and one server serve the whole suite, so a test that changes server state must put it
// back, and a test that needs another configuration or an extra route builds its own server.
class ServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The world comes first, since the server is built from its store, its library folder and the
    // address of its running service.
    world_ = new World();
    server_ = new RunningServer(*world_->store, world_->raw_docs.string(), world_->rb_addr);
  }
  static void TearDownTestSuite() {
    // Reverse order of the setup: the server was built on the world's store and has to go before
    // it.
    delete server_;
    delete world_;
  }

  lorvane::testing::TestClient Client() { return server_->Client(); }

  // Goes through the real login route. A failed login is recorded as a test failure and gives "",
  // so the caller runs on and fails at its own checks too.
  std::string Login(const std::string& email = kAdminEmail, const std::string& password = kAdminPassword) {
    nlohmann::json body = {{"email", email}, {"password", password}};
    auto r = Client().Post("/api/v1/auth/login", body.dump(), "application/json");
    EXPECT_TRUE(r && r->status == 200) << (r ? r->body : "no answer");
    return r && r->status == 200 ? Json(r)["data"]["token"].get<std::string>() : "";
  }

  static lorvane::testing::Headers Bearer(const std::string& token) {
    return {{"Authorization", "Bearer " + token}};
  }

  static World* world_;
  static RunningServer* server_;
};

World* ServerTest::world_ = nullptr;
RunningServer* ServerTest::server_ = nullptr;

TEST_F(ServerTest, LoginAnswersTheTokenResponse) {
  nlohmann::json body = {{"email", kAdminEmail}, {"password", kAdminPassword}};
  auto r = Client().Post("/api/v1/auth/login", body.dump(), "application/json");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  auto json = Json(r);
  EXPECT_EQ(json["code"], 200);
  EXPECT_EQ(json["message"], "success");
  EXPECT_EQ(json["data"]["email"], kAdminEmail);
  // One less than the 86400 seconds of a day. Login must report exactly this, while the refresh
  // test below also accepts 86398.
  EXPECT_EQ(json["data"]["expires_in"], 86399);
  // Checks the token independently of the server: it must carry a signature made with the suite's
  // secret and still be valid now.
  auto claims = util::VerifyJwt(json["data"]["token"].get<std::string>(), kSecret,
                                std::time(nullptr));
  ASSERT_TRUE(claims);
  auto account = world_->store->App().FindAuthRecordByEmail("_superusers", kAdminEmail);
  ASSERT_TRUE(account);
  // The subject is the id of the account's record, not its email address.
  EXPECT_EQ((*claims)["sub"], account->Id());
}

TEST_F(ServerTest, LoginRejectsBadInput) {
  struct Case {
    std::string body;
    int status;
    const char* message;
  };
  // A wrong password, an unknown account and a missing password share one status and text, so the
  // answer does not tell whether an account exists. Text that is not JSON, a JSON value that is
  // not an object, and a field of the wrong type are 400 instead.
  const Case cases[] = {
      {R"({"email":"admin@example.com","password":"wrong"})", 401, "邮箱或密码错误"},
      {R"({"email":"nobody@example.com","password":"right-password"})", 401, "邮箱或密码错误"},
      {R"({"email":"admin@example.com"})", 401, "邮箱或密码错误"},
      {"not json", 400, "请求参数错误"},
      {"[1,2]", 400, "请求参数错误"},
      {R"({"email":42,"password":"x"})", 400, "请求参数错误"},
  };
  for (const Case& c : cases) {
    auto r = Client().Post("/api/v1/auth/login", c.body, "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << c.body;
    auto json = Json(r);
    EXPECT_EQ(json["code"], c.status) << c.body;
    EXPECT_EQ(json["message"], c.message) << c.body;
    // On a non-const object operator[] gives null for an absent key as well, so this holds whether
    // data is null or left out.
    EXPECT_TRUE(json["data"].is_null()) << c.body;
  }
}

TEST_F(ServerTest, ApiRoutesNeedABearerToken) {
  std::string token = Login();
  struct Case {
    std::string authorization;  // "" sends none
    int status;
    const char* message;
  };
  // The prefix must be "Bearer " in exactly this case and with a single space. The last row adds
  // one character to a good token, which must be enough to have it refused.
  const Case cases[] = {
      {"", 401, "missing authorization token"},
      {"Bearer " + token, 200, nullptr},
      {token, 200, nullptr},  // a bare token is accepted
      {"bearer " + token, 401, "invalid authorization token"},
      {"Bearer  " + token, 401, "invalid authorization token"},
      {"Bearer " + token + "x", 401, "invalid authorization token"},
  };
  for (const Case& c : cases) {
    lorvane::testing::Headers headers;
    if (!c.authorization.empty()) headers.emplace_back("Authorization", c.authorization);
    // The document exists, so a 200 here depends on the authorization alone.
    for (const char* path : {"/api/v1/viewer/docs/a.md"}) {
      auto r = Client().Get(path, headers);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, c.status) << c.authorization;
      if (c.message) {
        EXPECT_EQ(Json(r)["message"], c.message) << c.authorization;
      }
    }
    // Refresh must judge the header just as the viewer does, so each case is sent to both routes.
    auto refresh = Client().Post("/api/v1/auth/refresh", headers, "", "application/json");
    ASSERT_TRUE(refresh);
    EXPECT_EQ(refresh->status, c.status) << c.authorization;
  }
}

TEST_F(ServerTest, ExpiredTokenFailsAndCannotBeRefreshed) {
  auto account = world_->store->App().FindAuthRecordByEmail("_superusers", kAdminEmail);
  ASSERT_TRUE(account);
  // The account is real and the secret is right; the expiry five seconds ago is the only thing
  // wrong with this token.
  nlohmann::ordered_json claims = {
      {"sub", account->Id()}, {"email", kAdminEmail}, {"exp", std::time(nullptr) - 5}};
  std::string expired = util::SignJwtHS256(claims, kSecret);
  auto view = Client().Get("/api/v1/viewer/docs/a.md", Bearer(expired));
  // A refresh must not revive an expired token. It gets the same 401 and message as a read.
  auto refresh = Client().Post("/api/v1/auth/refresh", Bearer(expired), "", "application/json");
  for (const lorvane::testing::TestResult* r : {&view, &refresh}) {
    ASSERT_TRUE(*r);
    EXPECT_EQ((*r)->status, 401);
    EXPECT_EQ(Json(*r)["message"], "invalid authorization token");
  }
}

TEST_F(ServerTest, RefreshIssuesAFreshTokenForTheAccount) {
  std::string token = Login();
  auto r = Client().Post("/api/v1/auth/refresh", Bearer(token), "", "application/json");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  auto data = Json(r)["data"];
  EXPECT_EQ(data["email"], kAdminEmail);
  // Whole seconds are counted, so a clock tick between issue and answer may take one off; the
  // bound leaves room for that.
  EXPECT_GE(data["expires_in"].get<int>(), 86398);
  // The new token must itself open a protected route, not merely be present in the answer.
  auto verify = Client().Get("/api/v1/viewer/docs/a.md", Bearer(data["token"]));
  EXPECT_EQ(verify->status, 200);
}

TEST_F(ServerTest, AcceptedTokenStillExpiresOnTime) {
  // Accepted once (and remembered), then refused once its expiry has passed.
  nlohmann::ordered_json claims = {{"sub", "x"}, {"email", kAdminEmail}, {"exp", std::time(nullptr) + 2}};
  // The subject "x" is not the admin's id and the token still passes below, so this route goes by
  // signature and expiry without needing that account.
  std::string token = util::SignJwtHS256(claims, kSecret);
  EXPECT_EQ(Client().Get("/api/v1/viewer/docs/a.md", Bearer(token))->status, 200);
  // Expiry is in whole seconds. A token made at 10.9 has expiry 12 and is tried at 14.0; one made
  // at 10.0 is tried at 13.1. Either way the clock reads past 12, so the result does not hang on
  // how the exact second of expiry is treated.
  std::this_thread::sleep_for(std::chrono::milliseconds(3100));
  EXPECT_EQ(Client().Get("/api/v1/viewer/docs/a.md", Bearer(token))->status, 401);
}

TEST_F(ServerTest, NewSecretInvalidatesEarlierTokensAndEmptyKeepsIt) {
  std::string token = Login();
  // An empty secret is ignored: the token signed with the earlier one must still pass.
  server_->server().SetJWTSecret("");
  EXPECT_EQ(Client().Get("/api/v1/viewer/docs/a.md", Bearer(token))->status, 200);
  // This token was accepted a moment ago, so a server that remembers accepted tokens has to forget
  // them when the secret changes.
  server_->server().SetJWTSecret("another-secret");
  EXPECT_EQ(Client().Get("/api/v1/viewer/docs/a.md", Bearer(token))->status, 401);
  // Restores the shared server for the tests that follow. The old token works again, so its
  // refusal under the other secret was not remembered either.
  server_->server().SetJWTSecret(kSecret);
  EXPECT_EQ(Client().Get("/api/v1/viewer/docs/a.md", Bearer(token))->status, 200);
}

TEST_F(ServerTest, OptionsAnswers204WithCorsHeadersOnAnyPath) {
  // A routed path and one that no route knows must answer alike, and without a token: browsers
  // send preflight requests without the Authorization header.
  for (const char* path : {"/api/v1/alerts", "/no/such/path", "/api/v1/auth/login"}) {
    auto r = Client().Options(path);
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->status, 204) << path;
    EXPECT_TRUE(r->body.empty()) << path;
    EXPECT_EQ(r->get_header_value("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(r->get_header_value("Access-Control-Allow-Methods"), "GET, POST, PUT, PATCH, DELETE, OPTIONS");
    EXPECT_EQ(r->get_header_value("Access-Control-Allow-Headers"), "Origin, Content-Type, Authorization");
    EXPECT_EQ(r->get_header_value("Access-Control-Max-Age"), "86400");
  }
  // CORS headers sit on ordinary answers too.
  EXPECT_EQ(Client().Get("/")->get_header_value("Access-Control-Allow-Origin"), "*");
}

TEST_F(ServerTest, ConfiguredCorsOriginIsSent) {
  // The origin is part of the configuration given at construction, so this needs a second server
  // on the same store.
  RunningServer other(*world_->store, world_->raw_docs.string(), world_->rb_addr,
                      "https://ops.example.com");
  // The path is unknown, which shows that the header is sent on error answers as well.
  auto r = other.Client().Get("/api/v1/nope");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->get_header_value("Access-Control-Allow-Origin"), "https://ops.example.com");
}

TEST_F(ServerTest, UnknownRoutesGetA404WithTheEnvelopeUnderApi) {
  // These only begin with the same letters as /rb or /api. The match has to be on a whole path
  // element, so they get the plain empty 404.
  for (const char* path : {"/nope", "/rbx", "/apix"}) {
    auto r = Client().Get(path);
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->status, 404) << path;
    EXPECT_TRUE(r->body.empty()) << path;
  }
  // No token is sent and the answer is still 404, not 401: under /api an unknown route is reported
  // before any demand for a token.
  for (const char* path : {"/api/v1/unknown", "/api/v1/dashboard/nope", "/api/v2/x", "/api"}) {
    auto r = Client().Get(path);
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->status, 404) << path;
    // Compared as text, so the order of the members is fixed too: code, data, message.
    EXPECT_EQ(r->body, R"({"code":404,"data":null,"message":"not found"})") << path;
  }
}

TEST_F(ServerTest, ConsolePageAndAssets) {
  auto page = Client().Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(page->body.find("/assets/app.js"), std::string::npos);

  struct Case {
    const char* path;
    int status;
    const char* type;
  };
  // The path is decoded and then cut to its last element: "..%2F..%2Fapp.css" becomes
  // "../../app.css" and then "app.css". Parent steps therefore lead nowhere, a name in another
  // case is not found, and a path with no last element is a 404.
  const Case cases[] = {
      {"/assets/app.js", 200, "application/javascript; charset=utf-8"},
      {"/assets/app.css", 200, "text/css; charset=utf-8"},
      {"/assets/marked.min.js", 200, "application/javascript; charset=utf-8"},
      {"/assets/purify.min.js", 200, "application/javascript; charset=utf-8"},
      {"/assets/index.html", 200, "text/html; charset=utf-8"},
      {"/assets/../../app.js", 200, "application/javascript; charset=utf-8"},  // last element only
      {"/assets/..%2F..%2Fapp.css", 200, "text/css; charset=utf-8"},
      {"/assets/APP.JS", 404, "text/plain; charset=utf-8"},
      {"/assets/missing.js", 404, "text/plain; charset=utf-8"},
      {"/assets/", 404, "text/plain; charset=utf-8"},
  };
  for (const Case& c : cases) {
    auto r = Client().Get(c.path);
    ASSERT_TRUE(r) << c.path;
    EXPECT_EQ(r->status, c.status) << c.path;
    EXPECT_EQ(r->get_header_value("Content-Type"), c.type) << c.path;
    // Assets lie outside /api, so a miss is plain text and not the JSON envelope.
    if (c.status == 404) {
      EXPECT_EQ(r->body, "not found") << c.path;
    }
  }
}

TEST_F(ServerTest, ViewerModesAndRefusals) {
  std::string token = Login();
  struct Case {
    const char* path;
    int status;
    const char* type;     // "type" of the JSON answer, or nullptr
    const char* message;  // error message, or nullptr
  };
  // "docs/..%2F..%2Foutside.txt" decodes to a path one level above the library and is refused
  // although the file exists. raw_docs_x shares the library's name as a prefix, which a plain text
  // comparison would accept; it was never created, yet the answer is 403, so the refusal does not
  // depend on existence. A folder counts as not found.
  const Case cases[] = {
      {"/api/v1/viewer/docs/a.md", 200, "markdown", nullptr},
      {"/api/v1/viewer/docs/NOTE.MD", 200, "markdown", nullptr},
      {"/api/v1/viewer/docs/b.txt", 200, "text", nullptr},
      {"/api/v1/viewer/docs/..%2F..%2Foutside.txt", 403, nullptr, "access denied"},
      {"/api/v1/viewer/../raw_docs_x/a.md", 403, nullptr, "access denied"},
      {"/api/v1/viewer/docs/escape.md", 403, nullptr, "access denied"},
      {"/api/v1/viewer/docs", 404, nullptr, "file not found"},
      {"/api/v1/viewer/docs/missing.md", 404, nullptr, "file not found"},
  };
  for (const Case& c : cases) {
    auto r = Client().Get(c.path, Bearer(token));
    ASSERT_TRUE(r) << c.path;
    EXPECT_EQ(r->status, c.status) << c.path << " " << r->body;
    auto json = Json(r);
    // The envelope repeats the HTTP status, for successes and refusals alike.
    EXPECT_EQ(json["code"], c.status) << c.path;
    if (c.type) {
      EXPECT_EQ(json["data"]["type"], c.type) << c.path;
    }
    if (c.message) {
      EXPECT_EQ(json["message"], c.message) << c.path;
    }
  }
  auto md = Json(Client().Get("/api/v1/viewer/docs/a.md", Bearer(token)));
  // The path comes back relative to the library, without the folder's place on disk.
  EXPECT_EQ(md["data"]["path"], "docs/a.md");
  EXPECT_EQ(md["data"]["content"], "# A\n");

  // The raw route sends the file's own bytes without an envelope. As text/plain the angle brackets
  // are shown and not taken as markup.
  auto raw = Client().Get("/api/v1/viewer/raw/docs/b.txt", Bearer(token));
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->status, 200);
  EXPECT_EQ(raw->get_header_value("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(raw->body, "plain <text>");
}

TEST_F(ServerTest, OversizeBodyIsRefusedWith413) {
  // One byte over the limit is the smallest body that must be refused. It is not JSON either, so
  // the size has to be judged before parsing, or the answer would be login's 400.
  std::string big(kMaxRequestBodyBytes + 1, 'x');
  auto r = Client().Post("/api/v1/auth/login", big, "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413);
  auto json = Json(r);
  EXPECT_EQ(json["code"], 413);
  EXPECT_EQ(json["message"], "request body too large");
  // The server keeps serving.
  EXPECT_EQ(Client().Get("/")->status, 200);
}

TEST_F(ServerTest, HandlerFailureIsRecoveredAsAnEmpty500) {
  // A server of its own, so that the failing route is not left behind in the one the suite shares.
  RunningServer other(*world_->store, world_->raw_docs.string(), world_->rb_addr);
  other.server().router().Handle("GET", "/boom", [](http::Request&, http::Response&) {
    // The exception must stay within its request: the client sees an empty 500 without the text
    // "boom", and the next request is answered as usual.
    throw std::runtime_error("boom");
  });
  auto r = other.Client().Get("/boom");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_TRUE(r->body.empty());
  EXPECT_EQ(other.Client().Get("/")->status, 200);
}

TEST_F(ServerTest, RedirectsAndProxiesToTheRecordStore) {
  // The client does not follow the redirect, so the 307 and its target can be checked directly.
  auto redirect = Client().Get("/rb");
  ASSERT_TRUE(redirect);
  EXPECT_EQ(redirect->status, 307);
  EXPECT_EQ(redirect->get_header_value("Location"), "/rb/_/");

  // Reaches the store's own health route through the proxy, with a query attached and without one
  // of our tokens.
  auto health = Client().Get("/api/rb/health?probe=1");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200) << health->body;
  EXPECT_EQ(Json(health)["message"], "API is healthy.");

  auto admin = Client().Get("/rb/_/");
  ASSERT_TRUE(admin);
  EXPECT_EQ(admin->status, 200);
  EXPECT_NE(admin->get_header_value("Content-Type").find("text/html"), std::string::npos);
  EXPECT_NE(admin->body.find("<html"), std::string::npos);

  // A HEAD request must come through with the status of the GET but no body.
  auto head = Client().Head("/rb/_/");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_TRUE(head->body.empty());

  // The record store's own API answers its own errors through the proxy.
  auto denied = Client().Get("/api/rb/collections");
  ASSERT_TRUE(denied);
  // Only the class of error is fixed, since the exact code is the store's choice. A failure of the
  // proxy itself would be a 502 and fall outside this range.
  EXPECT_GE(denied->status, 400);
  EXPECT_LT(denied->status, 500);
}

// An upstream that reports what reached it, to check the proxy's rewriting.
class EchoUpstream {
 public:
  // Started in the constructor, so addr() can give the port in use as soon as the object exists.
  EchoUpstream() : server_(Options(), Echo) { (void)server_.Start(); }
  std::string addr() const { return "127.0.0.1:" + std::to_string(server_.port()); }

 private:
  static http::ServerOptions Options() {
    http::ServerOptions o;
    o.host = "127.0.0.1";
    // 64 MiB, far above the 3 MiB body sent below, so this limit does not interfere with the proxy
    // tests.
    o.max_body = 64 << 20;
    return o;
  }
  static void Echo(http::Request& req, http::Response& res) {
    // What arrived is sent back as JSON so that the test can judge it on its own thread. The body
    // is reduced to its size and a check that it is all 'b', which saves sending megabytes back;
    // an empty body counts as ok.
    nlohmann::json out = {{"method", req.method},
                          {"target", req.target},
                          {"host", req.Header("Host")},
                          {"accept_encoding", req.Header("Accept-Encoding")},
                          {"forwarded_for", req.Header("X-Forwarded-For")},
                          {"body_size", req.body.size()},
                          {"body_ok", req.body == std::string(req.body.size(), 'b')}};
    res.SetHeader("X-Upstream", "yes");
    // A value the proxy must replace. If it were passed on, the upstream would decide which
    // origins may read our answers.
    res.SetHeader("Access-Control-Allow-Origin", "https://evil.example");
    res.SetContent(out.dump(), "application/json");
  }

  http::Server server_;
};

TEST_F(ServerTest, ProxyRewritesPathAndHostAndKeepsTheQuery) {
  EchoUpstream upstream;
  RunningServer proxy(*world_->store, world_->raw_docs.string(), upstream.addr());
  struct Case {
    const char* path;
    const char* target;
  };
  // "/rb" is cut off, and "/api/rb/" becomes "/api/". The rest must arrive byte for byte:
  // "/rb/_/x?a=1%202&b" reaches the upstream as "/_/x?a=1%202&b", with its escape neither decoded
  // nor encoded again and the bare "b" kept.
  const Case cases[] = {
      {"/rb/_/", "/_/"},
      {"/rb/", "/"},
      {"/rb/_/x?a=1%202&b", "/_/x?a=1%202&b"},
      {"/api/rb/collections/x?filter=(a%3D1)", "/api/collections/x?filter=(a%3D1)"},
      {"/api/rb/health", "/api/health"},
  };
  for (const Case& c : cases) {
    // The client offers gzip, yet the upstream must see no Accept-Encoding at all.
    auto r = proxy.Client().Get(c.path, {{"Accept-Encoding", "gzip"}});
    ASSERT_TRUE(r) << c.path;
    ASSERT_EQ(r->status, 200) << c.path;
    auto json = Json(r);
    EXPECT_EQ(json["target"], c.target) << c.path;
    // The upstream must see its own address as Host, not the one the client used for the proxy.
    EXPECT_EQ(json["host"], upstream.addr()) << c.path;
    EXPECT_EQ(json["accept_encoding"], "") << c.path;
    EXPECT_EQ(json["forwarded_for"], "127.0.0.1") << c.path;
    EXPECT_EQ(r->get_header_value("X-Upstream"), "yes");
    EXPECT_EQ(r->get_header_value("Access-Control-Allow-Origin"), "*");  // ours, not the upstream's
    // Exactly one value: adding ours beside the upstream's would leave two, and browsers reject
    // such an answer.
    EXPECT_EQ(r->get_header_value_count("Access-Control-Allow-Origin"), 1u);
  }
}

TEST_F(ServerTest, ProxyCarriesRequestBodies) {
  EchoUpstream upstream;
  RunningServer proxy(*world_->store, world_->raw_docs.string(), upstream.addr());
  // Covers no body, a small one and one of 3145728 bytes, which is unlikely to arrive in a single
  // read.
  for (size_t size : {size_t{0}, size_t{10}, size_t{3} << 20}) {
    auto r = proxy.Client().Post("/api/rb/collections/x/records", std::string(size, 'b'), "application/json");
    ASSERT_TRUE(r) << size;
    ASSERT_EQ(r->status, 200) << size;
    auto json = Json(r);
    EXPECT_EQ(json["method"], "POST");
    EXPECT_EQ(json["body_size"], size);
    EXPECT_EQ(json["body_ok"], true);
  }
  // A chunked body of unknown length passes as well.
  std::string chunked_request =
      "POST /api/rb/collections/x/records HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
      "Content-Type: application/octet-stream\r\nConnection: close\r\n\r\n";
  // Chunk sizes are hexadecimal: 10000 is 65536 bytes, the 64 KiB that follow. Sixteen of them
  // make 1048576 bytes, the 1 << 20 expected below.
  for (int i = 0; i < 16; i++) chunked_request += "10000\r\n" + std::string(64 * 1024, 'b') + "\r\n";
  // The chunk of size zero ends the body; without it the server would go on waiting for more.
  chunked_request += "0\r\n\r\n";
  // Sent raw because the request carries its own chunk framing, which must go out exactly as
  // written.
  auto chunked = proxy.Client().SendRaw(chunked_request);
  ASSERT_TRUE(chunked);
  ASSERT_EQ(chunked->status, 200);
  EXPECT_EQ(Json(chunked)["body_size"], 1u << 20);
  EXPECT_EQ(Json(chunked)["body_ok"], true);

  auto multipart = proxy.Client().Post(
      "/api/rb/collections/x/records",
      "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.txt\"\r\n\r\ndata\r\n--b--\r\n",
      "multipart/form-data; boundary=b");
  ASSERT_TRUE(multipart);
  // The echo upstream answers 200 to whatever it gets, so the 415 shows that the proxy turned the
  // upload away itself.
  EXPECT_EQ(multipart->status, 415);

  auto del = proxy.Client().Delete("/api/rb/collections/x/records/1");
  ASSERT_TRUE(del);
  EXPECT_EQ(Json(del)["method"], "DELETE");
}

TEST_F(ServerTest, UnreachableUpstreamGives502) {
  // The port was free a moment ago and nothing is started on it, so the connection is refused.
  RunningServer proxy(*world_->store, world_->raw_docs.string(), "127.0.0.1:" + std::to_string(FreePort()));
  auto r = proxy.Client().Get("/api/rb/health");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 502);
  EXPECT_EQ(Json(r)["code"], 502) << "the proxy's own failure carries the envelope";
}

}  // namespace
}  // namespace lorvane::server
