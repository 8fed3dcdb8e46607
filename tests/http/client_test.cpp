/*
 * Runs the HTTP client against small local servers and checks both what it sends and what it
 * returns. The plain HTTP tests script a RawServer, directly or through FixedReply, which stores
 * the request before it replies so that a test can read it as soon as Do has returned. Where the
 * way of failing matters, the tests check the error kind and parts of the error text, so a change
 * of wording in the client shows up here. The TLS tests share certificates and two server
 * processes that are made once for the suite, and they fail in SetUp when these could not be made.
 */
#include "support/tests_dir.h"
#include "http/client.h"

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "http/raw_server.h"
#include "integration/process.h"
#include "support/free_port.h"
#include "util/strings.h"

namespace lorvane::http {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::steady_clock;
using testing::RawServer;

// A temporary folder removed with the object.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "lv_http_XXXXXX").string();
    // mkdtemp writes the chosen name over the X's in place, so it needs the string's own buffer.
    // On failure path_ stays empty.
    path_ = ::mkdtemp(tmpl.data()) != nullptr ? tmpl : "";
  }
  ~TempDir() {
    // The overload with an error code does not throw on a failed removal, which matters in a
    // destructor. An empty path_ means no folder was made, so there is nothing to remove.
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  std::string File(const std::string& name) const { return (fs::path(path_) / name).string(); }

 private:
  std::string path_;
};

// Returns the first executable match in PATH order. An empty PATH entry stands for the current
// directory. When nothing matches, the bare name comes back, and starting it is left to fail in
// the caller.
std::string FindOnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  for (const std::string& dir : util::Split(path != nullptr ? path : "", ':')) {
    fs::path candidate = fs::path(dir.empty() ? "." : dir) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return name;
}

// Answers every request with a fixed reply after reading it; keeps the last
// request seen.
class FixedReply {
 public:
  explicit FixedReply(std::string reply)
      : reply_(std::move(reply)), server_([this](int fd, const RawServer& s) {
          std::string req = s.ReadRequest(fd);
          {
            // Stored before the reply goes out. Once the client has its answer, Last() is
            // therefore sure to return that request and not the one before.
            std::lock_guard<std::mutex> lock(mu_);
            last_ = std::move(req);
          }
          RawServer::Send(fd, reply_);
        }) {}
  std::string URL(const std::string& path) const { return server_.URL(path); }
  std::string Last() const {
    std::lock_guard<std::mutex> lock(mu_);
    return last_;
  }
  int Connections() const { return server_.connections(); }

 private:
  std::string reply_;
  mutable std::mutex mu_;
  std::string last_;
  // Declared last because its handler uses the members above: they exist before the server starts
  // taking connections, and they are destroyed only after it is gone.
  RawServer server_;
};

// A 404 is a successful call as far as the client goes; only a missing answer is an error. Header
// lookup ignores case, and an absent header reads as an empty string.
TEST(ClientTest, RequestArrivesAndAnyStatusIsReturnedWithItsHeadersAndBody) {
  FixedReply server(
      "HTTP/1.1 404 Not Found\r\nContent-Type: application/json\r\nX-Thing: a b\r\nContent-Length: 7\r\n"
      "Connection: close\r\n\r\n{\"a\":1}");
  Client client;
  ClientRequest req;
  req.method = "PATCH";
  req.url = server.URL("/items/7?x=1");
  req.headers = {{"X-Custom", "v"}};
  req.body = "hello";
  auto res = client.Do(req);
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(res->status, 404);
  EXPECT_EQ(res->body, "{\"a\":1}");
  EXPECT_EQ(res->Header("content-type"), "application/json");
  EXPECT_EQ(res->Header("X-THING"), "a b");
  EXPECT_EQ(res->Header("missing"), "");

  std::string seen = server.Last();
  EXPECT_TRUE(seen.starts_with("PATCH /items/7?x=1 HTTP/1.1\r\n")) << seen;
  EXPECT_NE(seen.find("\r\nX-Custom: v\r\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("\r\nContent-Length: 5\r\n"), std::string::npos) << seen;
  // With an Expect header the client could hold back the body until the server sends a 100 reply,
  // which this server never does.
  EXPECT_EQ(seen.find("Expect:"), std::string::npos) << seen;
  EXPECT_TRUE(seen.ends_with("\r\n\r\nhello")) << seen;
}

TEST(ClientTest, KeptAliveConnectionIsReusedUnlessReuseIsOff) {
  // Answers requests on a connection until the client closes it.
  RawServer server([](int fd, const RawServer& s) {
    while (!s.closing()) {
      if (s.ReadRequest(fd).empty()) return;
      RawServer::Send(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    }
  });
  for (bool reuse : {true, false}) {
    SCOPED_TRACE(reuse ? "reuse" : "no reuse");
    ClientOptions options;
    options.reuse_connections = reuse;
    Client client(options);
    ClientRequest req;
    req.url = server.URL("/x");
    // The server and its counter live across both rounds, so each round counts from its own
    // starting value. Three requests need one connection with reuse and three without.
    int before = server.connections();
    for (int i = 0; i < 3; ++i) {
      auto res = client.Do(req);
      ASSERT_TRUE(res) << res.error().text();
      EXPECT_EQ(res->body, "ok");
    }
    // Dropping the client at the end of the round closes a kept connection.
    EXPECT_EQ(server.connections() - before, reuse ? 1 : 3);
  }
}

// A connection that dies after a request was sent does not tell whether the server acted on it.
// Repeating a GET does no harm, but repeating a POST could carry it out twice, so the client must
// report the failure instead of trying again.
TEST(ClientTest, ACallNotSafeToRepeatIsSentOnceWhenItsAnswerIsLost) {
  // Answers GETs on a kept connection; reads a POST or PATCH, carries it out
  // (counts it) and closes the connection without an answer.
  std::atomic<int> carried_out{0};
  RawServer server([&](int fd, const RawServer& s) {
    while (!s.closing()) {
      std::string req = s.ReadRequest(fd);
      if (req.empty()) return;
      if (!req.starts_with("GET ")) {
        carried_out.fetch_add(1);
        // Leaving the handler closes the connection, so the client sees its reused connection end
        // without a single byte of answer.
        return;
      }
      RawServer::Send(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    }
  });
  for (std::string method : {"POST", "PATCH"}) {
    SCOPED_TRACE(method);
    carried_out = 0;
    Client client;
    ClientRequest get;
    get.url = server.URL("/warm");
    ASSERT_TRUE(client.Do(get));  // leaves a kept-alive connection to reuse
    ClientRequest call;
    call.method = method;
    call.url = server.URL("/api/v1/files/");
    call.body = "{}";
    auto res = client.Do(call);
    EXPECT_FALSE(res);
    // Gives a wrongly repeated request time to arrive and be counted; without the pause the count
    // could be read too early and still be 1.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(carried_out.load(), 1);
  }
}

// Data keeps arriving once a second, so a limit on idle time alone would not end the call. Only a
// limit on the whole call stops it, after 1.5 s instead of the 30 s the server is willing to drip.
TEST(ClientTest, DrippingServerEndsAtTheTotalLimit) {
  RawServer server([](int fd, const RawServer& s) {
    s.ReadRequest(fd);
    RawServer::Send(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n");
    // One byte a second, for longer than the limit.
    for (int i = 0; i < 30 && !s.closing(); ++i) {
      RawServer::Send(fd, "x");
      if (s.WaitReadable(fd, 1000)) break;  // the client went away
    }
  });
  ClientOptions options;
  options.total_timeout = milliseconds(1500);
  Client client(options);
  ClientRequest req;
  req.url = server.URL("/drip");
  auto start = steady_clock::now();
  auto res = client.Do(req);
  auto took = steady_clock::now() - start;
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().Is(util::ErrorKind::kTimeout)) << res.error().text();
  EXPECT_NE(res.error().text().find("no complete answer within 1.5s"), std::string::npos) << res.error().text();
  // The lower bound shows that the call did wait for its limit, with 100 ms of slack for timer
  // rounding. The upper bound leaves room for a slow machine and is still far below 30 s.
  EXPECT_GE(took, milliseconds(1400));
  EXPECT_LT(took, std::chrono::seconds(6));
}

TEST(ClientTest, PerRequestLimitOverridesTheClientsLimit) {
  RawServer server([](int fd, const RawServer& s) {
    s.ReadRequest(fd);
    s.WaitReadable(fd, 30000);  // never answers
  });
  Client client;  // 15 s
  ClientRequest req;
  req.url = server.URL("/silent");
  // The error text has to name 300ms, which shows that this limit ended the call and not the
  // client's 15 s.
  req.total_timeout = milliseconds(300);
  auto res = client.Do(req);
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().Is(util::ErrorKind::kTimeout)) << res.error().text();
  EXPECT_NE(res.error().text().find("300ms"), std::string::npos) << res.error().text();
}

TEST(ClientTest, StopSignalEndsALongCallAtOnce) {
  RawServer server([](int fd, const RawServer& s) {
    s.ReadRequest(fd);
    s.WaitReadable(fd, 60000);  // a long poll with nothing to report
  });
  ClientOptions options;
  // Longer than the 60 s the server holds the request, so neither the limit nor the server can end
  // the call near the 300 ms mark. Only the signal can.
  options.total_timeout = std::chrono::seconds(65);
  Client client(options);
  ClientRequest req;
  req.url = server.URL("/rest/events?since=0");

  util::StopSignal stop;
  std::atomic<int64_t> raised_at{0};
  std::thread raiser([&] {
    std::this_thread::sleep_for(milliseconds(300));
    // Stored before the signal is raised, so the delay measured below covers the whole path from
    // raising to return. The clock's raw tick count is kept because it fits an atomic integer; it
    // is turned back into a time point for the comparison.
    raised_at.store(steady_clock::now().time_since_epoch().count());
    stop.Raise();
  });
  auto res = client.Do(req, &stop);
  auto returned_at = steady_clock::now();
  // Joined before the first ASSERT, since an early return with a joinable thread would terminate
  // the program.
  raiser.join();
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().Is(util::ErrorKind::kCancelled)) << res.error().text();
  EXPECT_EQ(res.error().cause()->text(), "request cancelled");
  EXPECT_LT(returned_at - steady_clock::time_point(steady_clock::duration(raised_at.load())), milliseconds(1000));

  // Raised before the call: nothing is sent.
  int before = server.connections();
  auto again = client.Do(req, &stop);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(util::ErrorKind::kCancelled));
  EXPECT_EQ(server.connections(), before);
}

TEST(ClientTest, AnswerLargerThanTheCapFails) {
  struct Case {
    const char* name;
    std::string reply;
  };
  // Each body is 4096 bytes against a cap of 1024, and the chunk size 1000 is hexadecimal for the
  // same 4096. Only the first reply announces its size up front; for the other two the client has
  // to count while it reads.
  std::string big(4096, 'b');
  const std::vector<Case> cases = {
      {"announced by Content-Length", "HTTP/1.1 200 OK\r\nContent-Length: 4096\r\n\r\n" + big},
      {"chunked without a length", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1000\r\n" + big + "\r\n0\r\n\r\n"},
      {"until the connection closes", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + big},
  };
  ClientOptions options;
  options.max_response_bytes = 1024;
  Client client(options);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FixedReply server(c.reply);
    ClientRequest req;
    req.url = server.URL("/big");
    auto res = client.Do(req);
    ASSERT_FALSE(res);
    EXPECT_TRUE(res.error().Is(util::ErrorKind::kIO)) << res.error().text();
    EXPECT_NE(res.error().text().find("larger than 1024 bytes"), std::string::npos) << res.error().text();
  }
}

TEST(ClientTest, MalformedRequestsFailBeforeAnythingIsSent) {
  TempDir dir;
  fs::create_directory(dir.File("a_dir"));
  FixedReply server("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  struct Case {
    const char* name;
    ClientRequest req;
  };
  // Starts from a request that would succeed and applies one change, so each failure can come only
  // from that change.
  auto with = [&](auto change) {
    ClientRequest r;
    r.url = server.URL("/x");
    change(r);
    return r;
  };
  const std::vector<Case> cases = {
      {"scheme other than http", with([](ClientRequest& r) { r.url = "ftp://127.0.0.1/x"; })},
      {"no scheme", with([](ClientRequest& r) { r.url = "127.0.0.1/x"; })},
      {"white space in the URL", with([&](ClientRequest& r) { r.url = server.URL("/a b"); })},
      {"line break in the URL", with([&](ClientRequest& r) { r.url = server.URL("/a\r\nX-Evil: 1"); })},
      {"method with a blank", with([](ClientRequest& r) { r.method = "GET /evil"; })},
      {"empty method", with([](ClientRequest& r) { r.method = ""; })},
      {"line break in a header value", with([](ClientRequest& r) { r.headers = {{"X-A", "v\r\nX-Evil: 1"}}; })},
      {"colon in a header name", with([](ClientRequest& r) { r.headers = {{"X-A: b", "v"}}; })},
      {"missing upload file",
       with([&](ClientRequest& r) { r.multipart = {{"file", "", dir.File("missing.md"), "m.md", ""}}; })},
      {"upload path is a folder",
       with([&](ClientRequest& r) { r.multipart = {{"file", "", dir.File("a_dir"), "m.md", ""}}; })},
      {"line break in a part name", with([](ClientRequest& r) { r.multipart = {{"a\r\nb", "data", "", "", ""}}; })},
  };
  Client client;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = client.Do(c.req);
    ASSERT_FALSE(res);
    EXPECT_TRUE(res.error().Is(util::ErrorKind::kInvalid)) << res.error().text();
  }
  // An error alone would not show that the check came first. No connection at all means the bad
  // requests aimed at this server were turned down before the client even connected.
  EXPECT_EQ(server.Connections(), 0);
}

TEST(ClientTest, ConnectionRefusedIsAClearIOError) {
  Client client;
  ClientRequest req;
  // Nothing listens on this port, so the connection is refused at once and no server is needed.
  int port = testing::FreePort();
  req.url = "http://127.0.0.1:" + std::to_string(port) + "/rest/system/status";
  auto res = client.Do(req);
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().Is(util::ErrorKind::kIO));
  std::string text = res.error().text();
  EXPECT_TRUE(text.starts_with("GET http://127.0.0.1:" + std::to_string(port) + "/rest/system/status: "
                               "connection refused"))
      << text;
  // The outer text adds the method and URL in front; the cause holds the bare reason, without that
  // prefix.
  ASSERT_NE(res.error().cause(), nullptr);
  EXPECT_TRUE(res.error().cause()->text().starts_with("connection refused")) << res.error().cause()->text();
}

// The calls go to a port where nobody listens, so each one fails with a text that names the URL.
// That text must still show the host and the reason, or hiding everything would pass, but none of
// the strings in hidden.
TEST(ClientTest, ErrorTextsNeverShowSecrets) {
  struct Case {
    const char* name;
    std::string url_tail;  // after "127.0.0.1:<port>", or the whole URL with {} for the host and port
    HeaderList headers;
    // Handed to the request in plain form. The client must also find them percent-encoded: "a
    // b/c-GGG" is listed, while the URL spells it a%20b%2Fc-GGG.
    std::vector<std::string> secrets;
    std::vector<std::string> hidden;
  };
  const std::vector<Case> cases = {
      {"bearer token", "/x", {{"Authorization", "Bearer tok-AAA111"}}, {}, {"tok-AAA111"}},
      {"api key header in any case", "/x", {{"x-api-key", "key-BBB222"}}, {}, {"key-BBB222"}},
      {"cookie", "/x", {{"Cookie", "sid=ck-CCC333"}}, {}, {"sid=ck-CCC333"}},
      {"userinfo", "http://alice:pw-DDD444@{}/x", {}, {}, {"pw-DDD444", "alice"}},
      {"query values", "/x?token=q-EEE555&page=2", {}, {}, {"q-EEE555"}},
      {"listed secret in the path", "/files/sec-FFF666/raw", {}, {"sec-FFF666"}, {"sec-FFF666"}},
      {"listed secret percent-encoded", "/files/a%20b%2Fc-GGG", {}, {"a b/c-GGG"}, {"a%20b%2Fc-GGG"}},
      {"bearer credential quoted in the path", "/t/tok-HHH888", {{"Authorization", "Bearer tok-HHH888"}}, {},
       {"tok-HHH888"}},
      {"fragment", "/x#frag-III999", {}, {}, {"frag-III999"}},
  };
  Client client;
  const std::string host = "127.0.0.1:" + std::to_string(testing::FreePort());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClientRequest req;
    if (c.url_tail.starts_with("http")) {
      req.url = c.url_tail;
      // User info stands in front of the host, so that case supplies the whole URL and has its
      // two-character {} replaced.
      req.url.replace(req.url.find("{}"), 2, host);
    } else {
      req.url = "http://" + host + c.url_tail;
    }
    req.headers = c.headers;
    req.secrets = c.secrets;
    auto res = client.Do(req);
    ASSERT_FALSE(res);
    std::string text = res.error().text();
    EXPECT_NE(text.find("connection refused"), std::string::npos) << text;
    EXPECT_NE(text.find(host), std::string::npos) << text;
    for (const std::string& h : c.hidden) EXPECT_EQ(text.find(h), std::string::npos) << h << " in " << text;
  }
}

// The parts of a multipart/form-data body, each as (head, content).
std::vector<std::pair<std::string, std::string>> SplitMultipart(const std::string& request) {
  std::vector<std::pair<std::string, std::string>> parts;
  size_t head_end = request.find("\r\n\r\n");
  std::string head = request.substr(0, head_end);
  size_t b = head.find("boundary=");
  if (head_end == std::string::npos || b == std::string::npos) return parts;
  // The 9 is the length of "boundary=". The value ends at the line break, or at the end of the
  // head when this is the last header, as substr cuts an overlong count short. The body writes the
  // boundary with two extra dashes in front.
  std::string boundary = "--" + head.substr(b + 9, head.find("\r\n", b) - b - 9);
  std::string body = request.substr(head_end + 4);
  size_t pos = body.find(boundary);
  while (pos != std::string::npos) {
    size_t start = pos + boundary.size();
    // Two dashes right after the boundary mark the end of the body.
    if (body.compare(start, 2, "--") == 0) break;
    start += 2;  // CRLF
    // The line break before a boundary belongs to the delimiter and not to the content, so it is
    // part of the search and stays out of the part.
    size_t next = body.find("\r\n" + boundary, start);
    if (next == std::string::npos) break;
    std::string part = body.substr(start, next - start);
    size_t split = part.find("\r\n\r\n");
    parts.emplace_back(part.substr(0, split), part.substr(split + 4));
    // Steps over the line break so that pos is at a boundary again, as the top of the loop
    // expects.
    pos = next + 2;
  }
  return parts;
}

TEST(ClientTest, MultipartUploadFromAFileArrivesByteExact) {
  TempDir dir;
  std::string content;
  // A fixed seed gives the same 3 MiB (3145728 bytes) in each run, so a failure can be repeated.
  // Random bytes include zeros and line breaks, which a text-minded upload would damage.
  std::mt19937 rng(7);
  content.reserve(3 << 20);
  for (int i = 0; i < (3 << 20); ++i) content.push_back(static_cast<char>(rng() & 0xFF));
  content += "\r\n--not-the-boundary\r\n";  // look-alikes inside the file stay data
  std::string path = dir.File("doc.md");
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the upload opens it.
  std::ofstream(path, std::ios::binary) << content;

  FixedReply server("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  Client client;
  ClientRequest req;
  req.method = "POST";
  req.url = server.URL("/api/v1/files/");
  // A part is given as name, inline data, file path, file name and content type. The first part
  // carries its data inline; the second leaves that empty and names a file.
  req.multipart = {{"metadata", "{\"k\":1}", "", "", "application/json"},
                   {"file", "", path, "docs__doc.md", "text/markdown"}};
  auto res = client.Do(req);
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(res->status, 200);

  auto parts = SplitMultipart(server.Last());
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_NE(parts[0].first.find("name=\"metadata\""), std::string::npos) << parts[0].first;
  EXPECT_EQ(parts[0].second, "{\"k\":1}");
  EXPECT_NE(parts[1].first.find("name=\"file\"; filename=\"docs__doc.md\""), std::string::npos) << parts[1].first;
  EXPECT_NE(parts[1].first.find("Content-Type: text/markdown"), std::string::npos) << parts[1].first;
  EXPECT_EQ(parts[1].second.size(), content.size());
  // Compared as a plain bool, because EXPECT_EQ would print megabytes of binary data on a
  // mismatch.
  EXPECT_TRUE(parts[1].second == content);
}

// Two test CAs, an HTTPS server with a certificate for 127.0.0.1 from the
// first, and one whose certificate names another host, from the same CA.
class TLSTest : public ::testing::Test {
 protected:
  // Runs once for the suite, as making keys and starting servers is slow. A failure is only
  // recorded here, in certs_ok_ and the ports, and SetUp then reports it for each test.
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    auto sh = [](const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; };
    auto q = [](const std::string& name) { return "'" + dir_->File(name) + "'"; };
    // The -nodes option leaves the key unencrypted, so the server can load it without asking for a
    // passphrase.
    const std::string newkey = "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
    bool ok = sh(newkey + "-x509 -days 2 -subj '/CN=lorvane test CA' -keyout " + q("ca.key") + " -out " + q("ca.pem")) &&
              sh(newkey + "-x509 -days 2 -subj '/CN=other test CA' -keyout " + q("other.key") + " -out " +
                 q("other.pem"));
    for (const std::string name : {"server", "wronghost"}) {
      std::ofstream(dir_->File(name + ".ext"))
          << "basicConstraints=CA:FALSE\nsubjectAltName="
          << (name == "server" ? "IP:127.0.0.1" : "DNS:elsewhere.test") << "\n";
      ok = ok && sh(newkey + "-subj '/CN=" + name + "' -keyout " + q(name + ".key") + " -out " + q(name + ".csr")) &&
           sh("openssl x509 -req -days 2 -in " + q(name + ".csr") + " -CA " + q("ca.pem") + " -CAkey " +
              q("ca.key") + " -CAcreateserial -extfile " + q(name + ".ext") + " -out " + q(name + ".pem"));
    }
    certs_ok_ = ok;
    if (!ok) return;
    good_ = StartServer("server", &good_port_);
    wrong_host_ = StartServer("wronghost", &wrong_host_port_);
  }
  static void TearDownTestSuite() {
    // The pointers are null when the certificates could not be made, because no server was started
    // then.
    if (good_) good_->Stop(SIGTERM, std::chrono::seconds(5));
    if (wrong_host_) wrong_host_->Stop(SIGTERM, std::chrono::seconds(5));
    delete good_;
    delete wrong_host_;
    delete dir_;
    good_ = wrong_host_ = nullptr;
    dir_ = nullptr;
  }

  // The child prints "READY " and its port once it listens; the 6 skips that word and its blank,
  // so "READY 43210" gives 43210. If the line does not come within 10 s, port keeps its 0 and
  // SetUp fails on it. The caller owns the returned process.
  static testing::ChildProcess* StartServer(const std::string& name, int* port) {
    const fs::path script = lorvane::testing::DoubleScript("tls_server.py");
    auto* proc = new testing::ChildProcess({FindOnPath("python3"), script.string(), "--cert",
                                            dir_->File(name + ".pem"), "--key", dir_->File(name + ".key")},
                                           {}, dir_->File(name + ".log"));
    if (proc->WaitForOutput("READY ", std::chrono::seconds(10))) {
      std::string out = proc->Output();
      *port = std::atoi(out.c_str() + out.find("READY ") + 6);
    }
    return proc;
  }

  void SetUp() override {
    ASSERT_TRUE(certs_ok_) << "openssl could not make the test certificates";
    ASSERT_GT(good_port_, 0);
    ASSERT_GT(wrong_host_port_, 0);
  }

  static util::Result<ClientResponse> Get(const ClientOptions& options, int port) {
    ClientRequest req;
    req.url = "https://127.0.0.1:" + std::to_string(port) + "/hello";
    // A new client for each call, so that no connection kept from an earlier call can skip the
    // certificate check.
    return Client(options).Do(req);
  }

  static inline TempDir* dir_ = nullptr;
  static inline bool certs_ok_ = false;
  static inline testing::ChildProcess* good_ = nullptr;
  static inline testing::ChildProcess* wrong_host_ = nullptr;
  static inline int good_port_ = 0;
  static inline int wrong_host_port_ = 0;
};

// The control for the tests below: if the test CA were already known to the system, their
// successes would prove nothing.
TEST_F(TLSTest, SystemStoreAloneRefusesTheTestCertificate) {
  auto res = Get(ClientOptions{}, good_port_);
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().Is(util::ErrorKind::kIO)) << res.error().text();
  EXPECT_NE(res.error().text().find("TLS verification of the server failed"), std::string::npos)
      << res.error().text();
}

TEST_F(TLSTest, ExtraCAFileIsTrustedBesidesTheSystemStore) {
  struct Case {
    const char* name;
    std::string system;  // stands for the system's store; "" for the real one
    std::string extra;
    int port;
    bool works;
  };
  // The extra file must add to the store, not replace it. In the third row the signing CA is only
  // in the store and the extra file holds an unrelated one, so the call works only if both are
  // consulted. The last row has a known CA but the wrong host name.
  const std::vector<Case> cases = {
      {"extra file beside the real store", "", "ca.pem", good_port_, true},
      {"extra file beside another store", "other.pem", "ca.pem", good_port_, true},
      {"the store is kept when an extra file is added", "ca.pem", "other.pem", good_port_, true},
      {"neither knows the CA", "other.pem", "", good_port_, false},
      {"a trusted certificate for another host", "", "ca.pem", wrong_host_port_, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClientOptions options;
    // An empty name leaves the option untouched, so the client keeps its default.
    if (!c.system.empty()) options.system_ca_file = dir_->File(c.system);
    if (!c.extra.empty()) options.ca_file = dir_->File(c.extra);
    auto res = Get(options, c.port);
    if (c.works) {
      ASSERT_TRUE(res) << res.error().text();
      EXPECT_EQ(res->status, 200);
      EXPECT_EQ(res->body, "hello over tls");
    } else {
      ASSERT_FALSE(res);
      EXPECT_TRUE(res.error().Is(util::ErrorKind::kIO)) << res.error().text();
      EXPECT_NE(res.error().text().find("TLS verification of the server failed"), std::string::npos)
          << res.error().text();
    }
  }
}

// A CA file that cannot be used must not be skipped in silence, since calls would then fail later
// with a misleading verification error. One name does not exist; the other is a file without a
// certificate in it.
TEST_F(TLSTest, UnusableCAFileFailsEveryCall) {
  std::ofstream(dir_->File("empty.pem")) << "no certificate here\n";
  for (const std::string name : {"missing.pem", "empty.pem"}) {
    SCOPED_TRACE(name);
    ClientOptions options;
    options.ca_file = dir_->File(name);
    Client client(options);
    // The problem is already known when the client is built, before a call is made.
    ASSERT_FALSE(client.Ready());
    EXPECT_TRUE(client.Ready().error().Is(util::ErrorKind::kInvalid));
    auto res = Get(options, good_port_);
    ASSERT_FALSE(res);
    // kInvalid marks a bad setting, where a certificate that was checked and refused gives kIO.
    EXPECT_TRUE(res.error().Is(util::ErrorKind::kInvalid)) << res.error().text();
    EXPECT_NE(res.error().text().find(name), std::string::npos) << res.error().text();
  }
}

}  // namespace
}  // namespace lorvane::http
