/*
 * Runs the HTTP service against a real store in a temporary directory and checks it from outside,
 * over loopback. The fixture creates the store with a "notes" collection and one superuser; a test
 * then adds hooks or records, calls Start to serve on a background thread, and sends requests with
 * a token obtained by signing in. Some checks go around HTTP and read or change the store
 * directly, to see what was logged or saved, or how the running service reacts. Hooks must be
 * registered before Start, because they run as serving begins. TearDown stops the service and
 * joins its thread before the store is closed.
 */
#include "recordbase/service.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "recordbase/app.h"
#include "support/free_port.h"
#include "support/http_test_client.h"
#include "util/crypto.h"
#include "util/jwt.h"

namespace lorvane::recordbase {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// SetUp stores a superuser with this address and password, and AdminToken signs in with them.
constexpr char kAdminEmail[] = "admin@example.com";
constexpr char kAdminPassword[] = "correct horse battery";

using lorvane::testing::FreePort;

// Tells whether something is listening on the loopback port. It only connects and closes again, so
// no request is sent; a socket that could not be created also ends as false, because connect fails
// on it.
bool Accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// Sends first on a fresh connection, reads its whole answer, then sends
// second on the same connection; returns everything the server answered
// until it closed the connection (each step gives up after a few seconds).
std::string Exchange(int port, std::string_view first, std::string_view second) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The five seconds apply to each send or receive call, not to the whole exchange. A receive that
  // times out returns -1, which ends the read loops below.
  timeval timeout{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  // send may accept only part of the data, which is likely with a body of many megabytes, so the
  // loop continues from the bytes already taken. MSG_NOSIGNAL turns a write to a closed connection
  // into an error return; otherwise SIGPIPE would end the test process.
  auto send_all = [&](std::string_view data) {
    for (size_t sent = 0; sent < data.size();) {
      ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<size_t>(n);
    }
  };
  // Decides whether the first answer has arrived whole: the headers must have ended and the
  // announced body must have followed. With the blank line found at 100 and a length of 40, at
  // least 100 + 4 + 40 = 144 bytes are needed.
  auto first_answered = [](const std::string& answer) {
    size_t end = answer.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    // A missing header gives npos, which is not below end, so the length counts as 0. The same
    // comparison ignores a match that lies in the body.
    size_t at = answer.find("Content-Length: ");
    // 16 is the length of "Content-Length: "; stoul stops by itself at the line end after the
    // digits.
    size_t length = at < end ? std::stoul(answer.substr(at + 16)) : 0;
    return answer.size() >= end + 4 + length;
  };
  std::string answer;
  char buf[4096];
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    send_all(first);
    // Completeness is tested before each receive. In the other order, a finished answer on a
    // connection kept open would make recv wait until its timeout.
    for (ssize_t n; !first_answered(answer) && (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) {
      answer.append(buf, static_cast<size_t>(n));
    }
    // Sent only once the first answer is complete or has failed, so the two requests never overlap
    // on the connection.
    send_all(second);
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return answer;
}

// The store's quiet-health hook: successful GETs of the health route carry
// the skip flag.
void BindQuietHealth(App& app) {
  // The hook runs when Serve starts, so this function must be called earlier. It binds the
  // middleware and then returns the result of next, which lets later hooks run and passes their
  // errors on.
  app.OnServe([](ServeEvent& e, const std::function<util::Status()>& next) {
    e.router().BindMiddleware("rbSkipSuccessActivityLog", [](RequestEvent& ev, const Next& next) {
      const std::string& path = ev.request.path;
      // The exact path or the path followed by a slash is matched, so a route such as /api/healthy
      // would not be flagged. HEAD is left out as well.
      if (ev.request.method == "GET" && (path == "/api/health" || path.starts_with("/api/health/"))) {
        // The flag is set before the outcome is known. It silences successes only: the log test
        // below still finds the 401 of /api/health/deep.
        ev.SetFlag(kSkipSuccessActivityLogger, true);
      }
      // Passes the request on; a middleware that returns without this call ends the chain there,
      // and the route does not run.
      next();
    });
    return next();
  });
}

// With exceptions turned off, a body that is not JSON becomes a discarded value instead of
// throwing. The result must hold a response, since it is dereferenced unchecked.
json Body(const lorvane::testing::TestResult& r) { return json::parse(r->body, nullptr, false); }

// Re-encodes a token's claims, optionally re-signing them.
std::string ClaimsOf(const std::string& token) {
  // Returns the decoded middle part of the token as JSON text, without checking the signature. In
  // "aa.bbbb.cc" the dots are at 2 and 7, so the part starts at 3 and is 7 - 2 - 1 = 4 characters
  // long.
  std::string payload;
  size_t a = token.find('.'), b = token.rfind('.');
  util::Base64UrlDecode(token.substr(a + 1, b - a - 1), &payload);
  return payload;
}

// Shortens schema definitions: members not named here keep the defaults of Field, and values
// matters for select fields.
Field MakeField(std::string name, FieldType type, bool required = false, std::vector<std::string> values = {}) {
  Field f;
  f.name = std::move(name);
  f.type = type;
  f.required = required;
  f.values = std::move(values);
  return f;
}

// Owns one store, and one service once Start is called, per test. Start is separate from SetUp so
// that a test can first add hooks and records, or drive a Service of its own without a background
// thread.
class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random suffix gives each test its own directory, so tests running side by side do not
    // share a store.
    dir_ = fs::temp_directory_path() / ("rbsvc-" + util::RandomHex(6));
    fs::create_directories(dir_);
    auto app = App::Open(dir_.string());
    ASSERT_TRUE(app) << app.error().text();
    app_ = std::move(*app);

    Collection notes;
    notes.name = "notes";
    notes.fields = {
        MakeField("title", FieldType::kText, true),
        MakeField("size", FieldType::kNumber),
        MakeField("status", FieldType::kSelect, false, {"new", "done"}),
        MakeField("meta", FieldType::kJson),
    };
    // The third value makes the index unique, so a second note with the same title is refused; the
    // create test expects 409 for it.
    notes.indexes = {Index{"idx_title", {"title"}, true}};
    auto saved = app_->SaveCollection(notes);
    ASSERT_TRUE(saved) << saved.error().text();

    // The first superuser is saved through the store, because creating one over HTTP already needs
    // a superuser's token.
    auto admin = app_->NewRecord("_superusers");
    ASSERT_TRUE(admin);
    admin->Set("email", kAdminEmail);
    admin->SetPassword(kAdminPassword);
    admin->SetBool("verified", true);
    auto ok = app_->Save(*admin);
    ASSERT_TRUE(ok) << ok.error().text();
    // The id is kept for comparison with the sign-in answer and for the attempt to delete the only
    // superuser.
    admin_id_ = admin->Id();

    BindQuietHealth(*app_);
  }

  void TearDown() override {
    // Stop must come before the join, because Serve runs until it is told to stop and the join
    // would wait without end. Tests that never called Start have neither a service nor a thread
    // here.
    if (service_) service_->Stop();
    if (thread_.joinable()) {
      thread_.join();
      // The serving thread writes this result, so it is read only after the join.
      EXPECT_TRUE(serve_result_) << serve_result_.error().text();
    }
    // The service was built on a reference to the store, so it goes first; the store is closed
    // before its directory is deleted.
    service_.reset();
    app_.reset();
    fs::remove_all(dir_);
  }

  void Start() {
    port_ = FreePort();
    service_ = std::make_unique<Service>(*app_);
    // Serve blocks while it is serving, so it runs on its own thread and leaves its outcome for
    // TearDown to check.
    thread_ = std::thread([this] { serve_result_ = service_->Serve("127.0.0.1:" + std::to_string(port_)); });
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // The thread needs a moment to open the port. Polling every 10 ms returns as soon as it
    // listens, and the deadline keeps a failed start from hanging the test.
    while (!Accepts(port_) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(Accepts(port_)) << "service did not start";
    client_ = std::make_unique<lorvane::testing::TestClient>("127.0.0.1", port_);
    client_->set_read_timeout(10);
  }

  static lorvane::testing::Headers Auth(const std::string& token) { return {{"Authorization", "Bearer " + token}}; }

  // The extra headers let a test pose as a client behind a proxy. The answer is returned
  // unchecked, since refused sign-ins are tested through here too.
  lorvane::testing::TestResult SignIn(const std::string& identity, const std::string& password,
                         const lorvane::testing::Headers& headers = {}) {
    json body = {{"identity", identity}, {"password", password}};
    return client_->Post("/api/collections/_superusers/auth-with-password", headers, body.dump(),
                         "application/json");
  }

  std::string AdminToken() {
    auto r = SignIn(kAdminEmail, kAdminPassword);
    EXPECT_TRUE(r && r->status == 200);
    // A failed sign-in is reported above and gives an empty token, so later requests fail with a
    // status instead of an exception from parsing.
    return r && r->status == 200 ? Body(r)["token"].get<std::string>() : std::string();
  }

  // A method other than GET, POST or PATCH is sent as DELETE, so a misspelt name would delete. The
  // body is used by POST and PATCH only.
  lorvane::testing::TestResult Send(const std::string& method, const std::string& path, const std::string& token,
                       const json& body = nullptr) {
    lorvane::testing::Headers h = Auth(token);
    if (method == "GET") return client_->Get(path, h);
    if (method == "POST") return client_->Post(path, h, body.dump(), "application/json");
    if (method == "PATCH") return client_->Patch(path, h, body.dump(), "application/json");
    return client_->Delete(path, h);
  }

  // Reads the log from the store and not over HTTP, so looking at it adds no entry of its own.
  std::vector<RequestLog> Logs() {
    auto logs = app_->ListRequestLogs(1000, 0);
    EXPECT_TRUE(logs);
    return logs ? *logs : std::vector<RequestLog>{};
  }

  fs::path dir_;
  // Declared before the service, so it is destroyed after it even without the resets in TearDown.
  std::unique_ptr<App> app_;
  std::string admin_id_;
  int port_ = 0;
  std::unique_ptr<Service> service_;
  // Must be joined before the fixture is destroyed: destroying a std::thread that is still
  // joinable terminates the process.
  std::thread thread_;
  util::Status serve_result_;
  std::unique_ptr<lorvane::testing::TestClient> client_;
};

// The pointer leads into the vector passed in, so that vector must outlive it and stay unchanged;
// null means no entry matched. The URL is compared whole, with its query string, and the first
// match wins.
const RequestLog* FindLog(const std::vector<RequestLog>& logs, std::string_view method, std::string_view url) {
  for (const RequestLog& l : logs) {
    if (l.method == method && l.url == url) return &l;
  }
  return nullptr;
}

TEST_F(ServiceTest, RequestLogSkipsOnlyFlaggedSuccesses) {
  Start();
  auto health = client_->Get("/api/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  EXPECT_EQ(health->body, R"({"code":200,"message":"API is healthy.","data":{}})");

  EXPECT_EQ(client_->Head("/api/health")->status, 200);             // not flagged: logged
  EXPECT_EQ(client_->Get("/api/health/deep")->status, 401);         // flagged but failed: logged
  EXPECT_EQ(client_->Get("/api/collections?x=1&y=2")->status, 401);  // URL keeps its query

  std::vector<RequestLog> logs = Logs();
  // The plain GET succeeded with the flag set, so it left no entry, while the three requests after
  // it did.
  EXPECT_EQ(FindLog(logs, "GET", "/api/health"), nullptr);
  EXPECT_NE(FindLog(logs, "HEAD", "/api/health"), nullptr);
  const RequestLog* deep = FindLog(logs, "GET", "/api/health/deep");
  ASSERT_NE(deep, nullptr);
  EXPECT_EQ(deep->status, 401);
  const RequestLog* listed = FindLog(logs, "GET", "/api/collections?x=1&y=2");
  ASSERT_NE(listed, nullptr);
  EXPECT_EQ(listed->remote_ip, "127.0.0.1");
  EXPECT_GE(listed->duration_ms, 0);
  EXPECT_FALSE(listed->created.empty());

  std::string token = AdminToken();
  // At least four entries exist by now: the HEAD, the two refused requests and the sign-in. Two
  // per page therefore make more than one page.
  auto page = Send("GET", "/api/logs?perPage=2", token);
  ASSERT_EQ(page->status, 200);
  json body = Body(page);
  EXPECT_EQ(body["perPage"], 2);
  EXPECT_EQ(body["items"].size(), 2u);
  EXPECT_GT(body["totalPages"].get<int>(), 1);
  // Newest first; the listing request itself is logged after it answers.
  EXPECT_EQ(body["items"][0]["url"], "/api/collections/_superusers/auth-with-password");
  EXPECT_EQ(body["items"][0]["status"], 200);
}

TEST_F(ServiceTest, MiddlewaresRunInOrderCanAnswerAndSameIdReplaces) {
  // The middlewares run on the service's threads, so appending to the trace is guarded.
  std::mutex mu;
  std::vector<std::string> trace;
  auto mark = [&](std::string what) {
    std::lock_guard lock(mu);
    trace.push_back(std::move(what));
  };
  app_->OnServe([&](ServeEvent& e, const std::function<util::Status()>& next) {
    // Bound first and replaced further down under the same id. The expected trace has "first"
    // ahead of "gate", so a replacement takes over the old position instead of moving to the end.
    e.router().BindMiddleware("first", [&](RequestEvent&, const Next& n) { mark("old first"); n(); });
    // Covers the three ways a middleware can end: answer by itself and return, throw, or pass the
    // request on.
    e.router().BindMiddleware("gate", [&](RequestEvent& ev, const Next& n) {
      mark("gate");
      if (ev.request.path == "/api/closed") {
        ev.response.status = 403;
        ev.response.SetContent(R"({"status":403})", "application/json");
        return;
      }
      if (ev.request.path == "/api/boom") throw std::runtime_error("boom");
      n();
    });
    e.router().BindMiddleware("first", [&](RequestEvent&, const Next& n) { mark("first"); n(); });
    return next();
  });
  Start();

  EXPECT_EQ(client_->Get("/api/health")->status, 200);
  // Checked before further requests add to the trace. "old first" is absent, so the replaced
  // function did not run.
  EXPECT_EQ(trace, (std::vector<std::string>{"first", "gate"}));

  auto closed = client_->Get("/api/closed");
  EXPECT_EQ(closed->status, 403);
  EXPECT_EQ(closed->body, R"({"status":403})") << "the route never ran";

  auto boom = client_->Get("/api/boom");
  // The exception becomes a JSON answer with status 500 and does not end the service; the request
  // is still logged with that status.
  EXPECT_EQ(boom->status, 500);
  EXPECT_EQ(Body(boom)["status"], 500);
  auto logs = Logs();
  const RequestLog* logged = FindLog(logs, "GET", "/api/boom");
  ASSERT_NE(logged, nullptr);
  EXPECT_EQ(logged->status, 500);
}

TEST_F(ServiceTest, ServeEndsEarlyOnHookErrorBadAddressOrStop) {
  {
    // The first address has no port, and the second has one above 65535, the highest possible.
    Service service(*app_);
    EXPECT_FALSE(service.Serve("127.0.0.1"));
    EXPECT_FALSE(service.Serve("127.0.0.1:99999"));
  }
  {
    Service service(*app_);
    // A stop that arrives before serving begins is remembered, so Serve must return at once, and
    // with success. If it were lost, this call would block the test.
    service.Stop();
    EXPECT_TRUE(service.Serve("127.0.0.1:" + std::to_string(FreePort()))) << "returns at once after Stop";
  }
  // Registered last because hooks belong to the store and would also affect the services above. It
  // returns its error without calling next, and Serve must hand back that same error.
  app_->OnServe([](ServeEvent&, const std::function<util::Status()>&) -> util::Status {
    return util::Fail("hook failed");
  });
  Service service(*app_);
  auto result = service.Serve("127.0.0.1:" + std::to_string(FreePort()));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "hook failed");
}

TEST_F(ServiceTest, SignInChecksCredentials) {
  Start();
  auto ok = SignIn(kAdminEmail, kAdminPassword);
  ASSERT_EQ(ok->status, 200);
  json body = Body(ok);
  EXPECT_FALSE(body["token"].get<std::string>().empty());
  EXPECT_EQ(body["record"]["id"], admin_id_);
  EXPECT_EQ(body["record"]["email"], kAdminEmail);
  // The password and the token key are hidden fields, so the record in the answer must not carry
  // them.
  EXPECT_FALSE(body["record"].contains("password"));
  EXPECT_FALSE(body["record"].contains("tokenKey"));

  struct Case {
    const char* name;
    std::string body;
  };
  // Every refusal has the same status and message, whether the address, the password or the JSON
  // was wrong, so the answer does not tell which. Five failures also stay below the ten after
  // which the next test gets 429.
  const Case cases[] = {
      {"wrong password", json{{"identity", kAdminEmail}, {"password", "wrong"}}.dump()},
      {"unknown e-mail", json{{"identity", "nobody@example.com"}, {"password", kAdminPassword}}.dump()},
      {"empty password", json{{"identity", kAdminEmail}, {"password", ""}}.dump()},
      {"password not text", json{{"identity", kAdminEmail}, {"password", 1}}.dump()},
      {"not JSON", "{identity"},
  };
  for (const Case& c : cases) {
    auto r = client_->Post("/api/collections/_superusers/auth-with-password", c.body, "application/json");
    EXPECT_EQ(r->status, 400) << c.name;
    EXPECT_EQ(Body(r)["message"], "Failed to authenticate.") << c.name;
    EXPECT_FALSE(Body(r).contains("token")) << c.name;
  }
}

TEST_F(ServiceTest, RepeatedSignInFailuresAreRefusedPerClient) {
  Start();
  // Ten wrong guesses are each answered with 400; the attempt after them gets 429 before a correct
  // password can help.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(SignIn(kAdminEmail, "guess")->status, 400);
  EXPECT_EQ(SignIn(kAdminEmail, kAdminPassword)->status, 429) << "even the right password";
  // Behind the proxy on loopback the forwarded client is counted on its own.
  EXPECT_EQ(SignIn(kAdminEmail, kAdminPassword, {{"X-Forwarded-For", "203.0.113.7"}})->status, 200);
}

TEST_F(ServiceTest, ProtectedRoutesNeedAValidSuperuserToken) {
  Start();
  std::string token = AdminToken();
  ASSERT_FALSE(token.empty());
  json claims = json::parse(ClaimsOf(token));
  const std::string& secret = app_->token_secret();
  // Signs changed claims with the service's real secret, so such a token can be refused only for
  // its claims and not for its signature.
  auto resign = [&](json c) { return util::SignJwtHS256(nlohmann::ordered_json(c), secret); };
  std::string header_and_claims = token.substr(0, token.rfind('.'));

  // Moves the expiry an hour ahead but keeps the original signature, which no longer fits the
  // changed claims.
  json later = claims;
  later["exp"] = claims["exp"].get<int64_t>() + 3600;
  std::string forged = token.substr(0, token.find('.')) + "." + util::Base64UrlEncode(later.dump()) +
                       token.substr(token.rfind('.'));
  json expired = claims;
  // Seconds since 1970, so this expiry is long past.
  expired["exp"] = 1000;
  json not_auth = claims;
  not_auth["type"] = "refresh";
  json no_key = claims;
  no_key.erase("tokenKey");
  json other_id = claims;
  // Has the fifteen characters of a record id but belongs to no superuser, so the lookup is what
  // fails.
  other_id["id"] = "zzzzzzzzzzzzzzz";

  struct Case {
    const char* name;
    lorvane::testing::Headers headers;
    int status;
  };
  // The last two cases show that a valid token passes with or without the "Bearer " prefix; the
  // others must all end in 401.
  const Case cases[] = {
      {"no header", {}, 401},
      {"Bearer x", {{"Authorization", "Bearer x"}}, 401},
      {"claims changed", Auth(forged), 401},
      {"signature cut", Auth(header_and_claims + ".AAAA"), 401},
      {"other secret", Auth(util::SignJwtHS256(nlohmann::ordered_json(claims), "other secret")), 401},
      {"expired", Auth(resign(expired)), 401},
      {"not an auth token", Auth(resign(not_auth)), 401},
      {"no token key", Auth(resign(no_key)), 401},
      {"unknown superuser", Auth(resign(other_id)), 401},
      {"bearer", Auth(token), 200},
      {"raw", {{"Authorization", token}}, 200},
  };
  for (const Case& c : cases) {
    auto r = client_->Get("/api/collections", c.headers);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name;
    if (c.status == 401) {
      EXPECT_EQ(Body(r)["status"], 401) << c.name;
    }
  }
  // Without a token an unknown path gives 401 like a known one; only a signed-in caller learns
  // that it does not exist.
  EXPECT_EQ(client_->Get("/api/nothing-here")->status, 401) << "unknown routes are not revealed";
  EXPECT_EQ(Send("GET", "/api/nothing-here", token)->status, 404);
}

// A token that already passed is refused as soon as its superuser changes
// password or is gone, on the record view (answered from the remembered
// check) as on every other route; an expired token never passes.
TEST_F(ServiceTest, RememberedTokensAreRevokedByTheirSuperusersChanges) {
  auto note = app_->NewRecord("notes");
  note->Set("title", "kept");
  ASSERT_TRUE(app_->Save(*note));
  Start();
  const std::string view = "/api/collections/notes/records/" + note->Id();
  std::string token = AdminToken();
  // Repeated so that the later requests can be answered from a remembered check, the state that
  // the change below has to undo.
  for (int i = 0; i < 3; i++) ASSERT_EQ(Send("GET", view, token)->status, 200);

  // The password is changed directly in the store, so the running service has to notice it without
  // a request that announces it.
  auto admin = app_->FindAuthRecordByEmail("_superusers", kAdminEmail);
  ASSERT_TRUE(admin);
  admin->SetPassword("a-new-password-1");
  ASSERT_TRUE(app_->Save(*admin));
  EXPECT_EQ(Send("GET", view, token)->status, 401) << "the password change revokes the token";
  EXPECT_EQ(Send("GET", "/api/collections", token)->status, 401);

  auto second = client_->Post("/api/collections/_superusers/auth-with-password",
                              json{{"identity", kAdminEmail}, {"password", "a-new-password-1"}}.dump(),
                              "application/json");
  ASSERT_EQ(second->status, 200);
  token = Body(second)["token"];
  // The new token passes once before the deletion, so this part also starts from a token that was
  // already accepted.
  ASSERT_EQ(Send("GET", view, token)->status, 200);
  // The store itself deletes the last superuser; the refusal to do so, tested further down,
  // belongs to the HTTP route.
  ASSERT_TRUE(app_->Delete(*app_->FindAuthRecordByEmail("_superusers", kAdminEmail)));
  EXPECT_EQ(Send("GET", view, token)->status, 401) << "a deleted superuser's token is refused";

  json expired = json::parse(ClaimsOf(token));
  expired["exp"] = 1000;
  EXPECT_EQ(Send("GET", view, util::SignJwtHS256(nlohmann::ordered_json(expired), app_->token_secret()))->status,
            401);
}

TEST_F(ServiceTest, ListsCollectionsAndRecordsWithFilterSortAndPaging) {
  // Gives n1 to n5 with sizes 1 to 5; odd ones are "new" and even ones "done".
  for (int i = 1; i <= 5; ++i) {
    auto r = app_->NewRecord("notes");
    r->Set("title", "n" + std::to_string(i));
    r->SetInt("size", i);
    r->Set("status", i % 2 ? "new" : "done");
    ASSERT_TRUE(app_->Save(*r));
  }
  Start();
  std::string token = AdminToken();

  json collections = Body(Send("GET", "/api/collections", token));
  bool saw_notes = false, saw_hidden_password = false;
  for (const json& c : collections["items"]) {
    if (c["name"] == "notes") {
      saw_notes = true;
      EXPECT_EQ(c["fields"][0]["name"], "title");
      EXPECT_EQ(c["fields"][0]["required"], true);
      EXPECT_EQ(c["fields"][2]["values"], json::array({"new", "done"}));
      EXPECT_EQ(c["indexes"][0]["unique"], true);
    }
    if (c["name"] == "_superusers") {
      // The result is collected over all fields, so the password field may stand anywhere in the
      // list; it must be listed, but marked hidden.
      for (const json& f : c["fields"]) saw_hidden_password |= f["name"] == "password" && f["hidden"] == true;
    }
  }
  EXPECT_TRUE(saw_notes);
  EXPECT_TRUE(saw_hidden_password);
  EXPECT_EQ(collections["totalItems"], collections["items"].size());

  // Sizes 2 to 5 match, so there are 4 items on 2 pages. In falling order they are 5, 4, 3, 2, and
  // the second page holds 3 and 2, that is n3 and n2.
  auto list = client_->Get("/api/collections/notes/records",
                           {{"filter", "size >= 2"}, {"sort", "-size"}, {"page", "2"}, {"perPage", "2"}},
                           Auth(token));
  ASSERT_EQ(list->status, 200) << list->body;
  json page = Body(list);
  EXPECT_EQ(page["page"], 2);
  EXPECT_EQ(page["perPage"], 2);
  EXPECT_EQ(page["totalItems"], 4);
  EXPECT_EQ(page["totalPages"], 2);
  ASSERT_EQ(page["items"].size(), 2u);
  EXPECT_EQ(page["items"][0]["title"], "n3");
  EXPECT_EQ(page["items"][1]["title"], "n2");

  // A page size above the maximum is lowered to 500 instead of being refused.
  json all = Body(client_->Get("/api/collections/notes/records", {{"perPage", "9999"}}, Auth(token)));
  EXPECT_EQ(all["perPage"], 500);
  EXPECT_EQ(all["items"].size(), 5u);

  json superusers = Body(Send("GET", "/api/collections/_superusers/records", token));
  ASSERT_EQ(superusers["items"].size(), 1u);
  EXPECT_FALSE(superusers["items"][0].contains("password"));

  struct Case {
    const char* collection;
    const char* param;
    const char* value;
    const char* message_start;
  };
  // Only the start of each message is compared, since details such as the position follow it.
  // Filtering or sorting by the hidden password is refused too, because matches and order would
  // give away something about its value.
  const Case bad[] = {
      {"notes", "filter", "size >", "invalid filter at "},
      {"notes", "filter", "nope = 1", "invalid filter at "},
      {"notes", "filter", "title = 'x' OR 1=1 --", "invalid filter at "},
      {"notes", "filter", "title = \"unclosed", "invalid filter at "},
      {"notes", "sort", "nope", "invalid sort"},
      {"_superusers", "filter", "password ~ '$2'", "filter: "},
      {"_superusers", "sort", "-password", "sort: "},
  };
  for (const Case& c : bad) {
    auto r = client_->Get(std::string("/api/collections/") + c.collection + "/records", {{c.param, c.value}},
                          Auth(token));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400) << c.value;
    EXPECT_TRUE(Body(r)["message"].get<std::string>().starts_with(c.message_start)) << r->body;
  }
  EXPECT_EQ(Send("GET", "/api/collections/missing/records", token)->status, 404);
}

TEST_F(ServiceTest, CreatesUpdatesAndDeletesRecords) {
  Start();
  std::string token = AdminToken();

  // The nested braces build {"k": [1, 2]}, so the JSON field is checked with an object that
  // contains an array.
  auto created = Send("POST", "/api/collections/notes/records", token,
                      {{"title", "a"}, {"size", 3}, {"status", "new"}, {"meta", {{"k", {1, 2}}}}});
  ASSERT_EQ(created->status, 200) << created->body;
  json record = Body(created);
  std::string id = record["id"];
  EXPECT_EQ(id.size(), 15u);
  EXPECT_EQ(record["collectionName"], "notes");
  EXPECT_EQ(record["meta"], (json{{"k", {1, 2}}}));

  auto minimal = Send("POST", "/api/collections/notes/records", token, {{"title", "only the required field"}});
  EXPECT_EQ(minimal->status, 200) << minimal->body;

  std::string path = "/api/collections/notes/records/" + id;
  EXPECT_EQ(Body(Send("GET", path, token))["title"], "a");

  // A PATCH changes only the fields it names: size becomes 4 and the title stays "a".
  auto patched = Send("PATCH", path, token, {{"size", 4}});
  ASSERT_EQ(patched->status, 200) << patched->body;
  EXPECT_EQ(Body(patched)["size"], 4);
  EXPECT_EQ(Body(patched)["title"], "a");

  struct Case {
    const char* name;
    std::string body;
    int status;
    const char* message_part;
  };
  // Each body has one defect, and the message must name the field or the problem. The unique case
  // needs the note titled "a" from above, so these cases run before it is deleted; it gives 409,
  // the others 400.
  const Case bad[] = {
      {"unique title", json{{"title", "a"}, {"status", "new"}}.dump(), 409, "title"},
      {"missing title", json{{"size", 1}}.dump(), 400, "title"},
      {"select value", json{{"title", "b"}, {"status", "bogus"}}.dump(), 400, "status"},
      {"unknown field", json{{"title", "b"}, {"nope", 1}}.dump(), 400, "nope: unknown field"},
      {"object for text", json{{"title", {{"x", 1}}}}.dump(), 400, "title"},
      {"bad id", json{{"id", "../x"}, {"title", "b"}}.dump(), 400, "id:"},
      {"not an object", "[1]", 400, "JSON object"},
  };
  for (const Case& c : bad) {
    auto r = client_->Post("/api/collections/notes/records", Auth(token), c.body, "application/json");
    EXPECT_EQ(r->status, c.status) << c.name << ": " << r->body;
    EXPECT_NE(Body(r)["message"].get<std::string>().find(c.message_part), std::string::npos) << r->body;
  }
  // The id is fixed once a record exists, even when the new one has the right length.
  EXPECT_EQ(Send("PATCH", path, token, {{"id", "otherid00000000"}})->status, 400);

  auto deleted = Send("DELETE", path, token);
  EXPECT_EQ(deleted->status, 204);
  // After the deletion, reading, changing and deleting again must each report the record as
  // missing.
  EXPECT_EQ(Send("GET", path, token)->status, 404);
  EXPECT_EQ(Send("PATCH", path, token, {{"size", 1}})->status, 404);
  EXPECT_EQ(Send("DELETE", path, token)->status, 404);
}

TEST_F(ServiceTest, SuperuserPasswordsAreSetOnlyThroughPasswordAndRevokeTokens) {
  Start();
  std::string admin = AdminToken();

  // The address is the same in all three create requests. The last one succeeds, which shows that
  // the two refused ones stored nothing under it.
  EXPECT_EQ(Send("POST", "/api/collections/_superusers/records", admin, {{"email", "b@example.com"}})->status,
            400)
      << "a superuser needs a password";
  EXPECT_EQ(Send("POST", "/api/collections/_superusers/records", admin,
                 {{"email", "b@example.com"}, {"password", "pw-b"}, {"tokenKey", "chosen"}})
                ->status,
            400)
      << "hidden fields are not writable";

  auto created =
      Send("POST", "/api/collections/_superusers/records", admin, {{"email", "b@example.com"}, {"password", "pw-b"}});
  ASSERT_EQ(created->status, 200) << created->body;
  EXPECT_FALSE(Body(created).contains("password"));
  std::string b_path = "/api/collections/_superusers/records/" + Body(created)["id"].get<std::string>();

  auto b_signin = SignIn("b@example.com", "pw-b");
  ASSERT_EQ(b_signin->status, 200);
  std::string b_token = Body(b_signin)["token"];
  EXPECT_EQ(Send("GET", "/api/collections", b_token)->status, 200);

  // The change is made by another superuser, so only b's token is affected and admin's goes on
  // working.
  ASSERT_EQ(Send("PATCH", b_path, admin, {{"password", "pw-b-2"}})->status, 200);
  EXPECT_EQ(Send("GET", "/api/collections", b_token)->status, 401) << "old token revoked";
  EXPECT_EQ(SignIn("b@example.com", "pw-b")->status, 400);
  // A fresh token is needed here: the old one is already revoked, and its 401 after the deletion
  // would prove nothing.
  auto again = SignIn("b@example.com", "pw-b-2");
  ASSERT_EQ(again->status, 200);
  b_token = Body(again)["token"];

  ASSERT_EQ(Send("DELETE", b_path, admin)->status, 204);
  EXPECT_EQ(Send("GET", "/api/collections", b_token)->status, 401) << "deleted superuser";
  // With b gone this is the last superuser, and the route refuses to delete it even with its own
  // valid token.
  EXPECT_EQ(Send("DELETE", "/api/collections/_superusers/records/" + admin_id_, admin)->status, 400)
      << "the only superuser stays";
}

TEST_F(ServiceTest, RefusesOversizeBodiesWithOrWithoutLength) {
  Start();
  std::string token = AdminToken();
  // Well over the limit, so that stopping at the limit would leave bytes behind.
  const std::string body = "{\"title\":\"" + std::string(17u << 20, 'x') + "\"}";
  std::string chunked;
  // Each chunk is its size in hexadecimal, a line end, the data and a line end. Full pieces of
  // 65,536 bytes are announced as "10000"; there are 272 of them, and the last piece of 12 bytes
  // is announced as "c".
  for (size_t at = 0; at < body.size(); at += 64 << 10) {
    std::string_view piece = std::string_view(body).substr(at, 64 << 10);
    chunked += fmt::format("{:x}\r\n{}\r\n", piece.size(), piece);
  }
  // A chunk of size zero followed by an empty line ends a chunked body.
  chunked += "0\r\n\r\n";
  // Stops before the empty line that ends the headers, so each case can add its own way of
  // announcing the body.
  const std::string head = "POST /api/collections/notes/records HTTP/1.1\r\nHost: x\r\nAuthorization: " + token +
                           "\r\nContent-Type: application/json\r\n";
  // The next request on the same connection shows that the oversize body
  // was consumed whole and none of it was read as a request.
  const std::string next = "GET /api/health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";

  struct Case {
    const char* name;
    std::string request;
  };
  const Case cases[] = {
      {"with length", head + fmt::format("Content-Length: {}\r\n\r\n", body.size()) + body},
      {"chunked", head + "Transfer-Encoding: chunked\r\n\r\n" + chunked},
  };
  for (const Case& c : cases) {
    // The second request asks the server to close the connection, so the exchange ends with its
    // answer instead of waiting for the timeout.
    std::string answer = Exchange(port_, c.request, next);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 413")) << c.name << ": " << answer.substr(0, 200);
    EXPECT_NE(answer.find("\"status\":413"), std::string::npos) << c.name;
    // Starts at 1 to step over the status line of the first answer. If leftover body bytes had
    // been taken for a request, the second answer would not be the 200 of the health route.
    size_t second = answer.find("HTTP/1.1", 1);
    ASSERT_NE(second, std::string::npos) << c.name << ": " << answer;
    EXPECT_TRUE(answer.substr(second).starts_with("HTTP/1.1 200")) << c.name << ": " << answer.substr(second, 200);
  }
  std::vector<RequestLog> logs = Logs();
  // Both refusals must be in the log, and no note may have been stored. The -1 keeps a failed
  // count from passing as zero.
  EXPECT_EQ(std::count_if(logs.begin(), logs.end(), [](const RequestLog& l) { return l.status == 413; }), 2);
  EXPECT_EQ(app_->CountRecords("notes", "").value_or(-1), 0);
}

TEST_F(ServiceTest, ServesTheAdminPage) {
  Start();
  auto redirect = client_->Get("/_");
  EXPECT_EQ(redirect->status, 307);
  EXPECT_EQ(redirect->get_header_value("Location"), "_/") << "relative, so it works under a prefix";

  auto page = client_->Get("/_/");
  ASSERT_EQ(page->status, 200);
  EXPECT_TRUE(page->get_header_value("Content-Type").starts_with("text/html"));
  std::string csp = page->get_header_value("Content-Security-Policy");
  size_t at = csp.find("'nonce-");
  ASSERT_NE(at, std::string::npos);
  // "'nonce-" has 7 characters, so the value starts at at + 7 and runs to the closing quote. With
  // at = 10 and that quote at 33, the nonce is 33 - 10 - 7 = 16 characters long.
  std::string nonce = csp.substr(at + 7, csp.find('\'', at + 7) - at - 7);
  // The page's script tag must carry the nonce from the header, or the browser would refuse to run
  // the script.
  EXPECT_NE(page->body.find("<script nonce=\"" + nonce + "\">"), std::string::npos);
  EXPECT_NE(page->body.find("auth-with-password"), std::string::npos);
  // Absolute API paths would bypass the proxy prefix; data must never be
  // rendered as HTML.
  EXPECT_EQ(page->body.find("'/api/"), std::string::npos);
  EXPECT_EQ(page->body.find("\"/api/"), std::string::npos);
  EXPECT_EQ(page->body.find("innerHTML"), std::string::npos);
  // A second request must get a different header, so the nonce is made per answer and not once per
  // service.
  EXPECT_NE(client_->Get("/_/")->get_header_value("Content-Security-Policy"), csp) << "fresh nonce";
}

}  // namespace
}  // namespace lorvane::recordbase
