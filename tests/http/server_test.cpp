// The server over real sockets on loopback: bodies without a length, the
// exclusive bind and readiness of the listener, the request-head deadline,
// the handler pool, connection caps and the memory a hostile request costs.
#include "http/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "http/json_body.h"
#include "http/router.h"
#include "support/http_test_client.h"

namespace lorvane::http {
namespace {

using lorvane::testing::TestClient;

// Resident memory of this process in KiB, or -1 when the line is not found. substr(6) drops
// "VmRSS:", and stol skips the blanks before the number and stops at the unit after it. Client and
// server share the process, so both are counted.
long RssKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

// A socket connected to port from the local address source.
int Connect(int port, const char* source = "127.0.0.1") {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, source, &local.sin_addr);
  ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// True when the peer closes fd within timeout (data before the end is read
// and dropped).
bool ClosedWithin(int fd, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[4096];
  while (std::chrono::steady_clock::now() < deadline) {
    // Short polls of 50 ms let the loop look at the deadline again, so it may overrun by about
    // that much.
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) == 1) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      // 0 is an orderly close and -1 an error such as a reset; both count as closed.
      if (n <= 0) return true;
    }
  }
  return false;
}

// The port keeps its default, and tests read the real one from port(). The 16 MiB body limit
// matches the one Echo gives the parser, so an 8 MiB JSON body gets as far as the depth check.
ServerOptions Loopback() {
  ServerOptions o;
  o.host = "127.0.0.1";
  o.max_body = 16 << 20;
  return o;
}

// Answers "<method> <path> len=<body size>"; "/json" parses the body.
void Echo(Request& req, Response& res) {
  if (req.path == "/json") {
    auto doc = ParseJsonBody(req.body, 16 << 20);
    res.status = doc ? 200 : 400;
    res.SetContent(doc ? "ok" : doc.error().text(), "text/plain");
    return;
  }
  res.SetContent(req.method + " " + req.path + " len=" + std::to_string(req.body.size()), "text/plain");
}

TEST(HttpServerTest, RequestWithoutLengthOrChunkingHasAnEmptyBody) {
  Server server(Loopback(), Echo);
  ASSERT_TRUE(server.Start());
  for (const char* method : {"POST", "PUT", "PATCH"}) {
    TestClient c("127.0.0.1", server.port());
    // With neither Content-Length nor chunked coding, the request ends at the blank line. A server
    // that read on until the peer closed would wait here while the client waits for its answer.
    auto r = c.SendRaw(std::string(method) + " /hook HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(r) << method;
    EXPECT_EQ(r->status, 200) << method;
    EXPECT_EQ(r->body, std::string(method) + " /hook len=0");
  }
}

TEST(HttpServerTest, BindIsExclusiveAndTheListenerIsReadyBeforeServing) {
  Server first(Loopback(), Echo);
  // Bind alone must leave the socket listening: the client below connects before Start is called,
  // and its request stays in the kernel's queue.
  ASSERT_TRUE(first.Bind());
  ASSERT_GT(first.port(), 0);
  // Sent before serving starts: the listener holds it until then.
  auto early = std::async(std::launch::async, [port = first.port()] {
    TestClient c("127.0.0.1", port);
    return c.Get("/early");
  });
  // Gives the early client time to connect before serving starts. On a slow machine the test still
  // passes, it merely proves less.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(first.Start());
  auto r = early.get();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "GET /early len=0");

  ServerOptions same = Loopback();
  // The first server still holds this port, so the second bind has to fail with the address in its
  // message rather than share the port.
  same.port = first.port();
  Server second(same, Echo);
  auto bound = second.Bind();
  ASSERT_FALSE(bound);
  EXPECT_EQ(bound.error().text(),
            "listen tcp 127.0.0.1:" + std::to_string(first.port()) + ": bind: address already in use");
  // After a failed Bind, Serve must return false and not block.
  EXPECT_FALSE(second.Serve());
}

TEST(HttpServerTest, SlowRequestHeadIsCutAtItsDeadlineWhileOthersAreServed) {
  ServerOptions o = Loopback();
  o.head_deadline = std::chrono::milliseconds(400);
  Server server(o, Echo);
  ASSERT_TRUE(server.Start());
  int fd = Connect(server.port());
  ASSERT_GE(fd, 0);
  // The 16 bytes are the request line with its CRLF; no blank line follows, so the head stays
  // unfinished.
  ASSERT_GT(::send(fd, "GET / HTTP/1.1\r\n", 16, MSG_NOSIGNAL), 0);
  // The drip ends when this flag is cleared or when send fails after the server has closed.
  // MSG_NOSIGNAL makes that failure a return value, where SIGPIPE would kill the test.
  std::atomic<bool> dripping{true};
  std::thread drip([&] {
    // One byte of a header every 100 ms: never idle, never complete.
    while (dripping && ::send(fd, "X", 1, MSG_NOSIGNAL) == 1) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  TestClient c("127.0.0.1", server.port());
  auto r = c.Get("/other");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // An idle timeout would never fire, since a byte comes every 100 ms; only a deadline for the
  // whole head, 400 ms here, can close this connection. Five seconds is slack for a loaded
  // machine.
  EXPECT_TRUE(ClosedWithin(fd, std::chrono::seconds(5)));
  dripping = false;
  // The thread is joined before fd is closed, so it cannot write to a descriptor number that has
  // been given out again.
  drip.join();
  ::close(fd);
}

TEST(HttpServerTest, ALongHandlerDoesNotHoldUpOtherRequests) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  ServerOptions o = Loopback();
  // One thread is held by /slow and the other has to serve all five /fast requests.
  o.handler_threads = 2;
  Server server(o, [&](Request& req, Response& res) {
    if (req.path == "/slow") released.wait();
    Echo(req, res);
  });
  ASSERT_TRUE(server.Start());
  auto slow = std::async(std::launch::async, [&] {
    TestClient c("127.0.0.1", server.port());
    return c.Get("/slow");
  });
  for (int i = 0; i < 5; i++) {
    TestClient c("127.0.0.1", server.port());
    auto r = c.Get("/fast");
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->body, "GET /fast len=0");
  }
  // A wait of zero only asks for the state: timeout means /slow was still unanswered while the
  // others were served.
  EXPECT_EQ(slow.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  // Has to come before slow.get(), which would otherwise wait for a handler that waits for this.
  release.set_value();
  auto r = slow.get();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "GET /slow len=0");
}

TEST(HttpServerTest, RoutesMarkedInlineAreAnsweredWhileThePoolIsBusy) {
  std::promise<void> started, release;
  std::shared_future<void> released = release.get_future().share();
  Router router;
  router.Handle("GET", "/slow", [&](Request& req, Response& res) {
    // A promise can be set only once, so this test may request /slow a single time.
    started.set_value();
    released.wait();
    Echo(req, res);
  });
  router.Handle("GET", "/inline", Echo, RouteOptions{.answer_inline = true});
  router.Handle("GET", "/pooled", Echo);
  // Inline only while its condition holds.
  std::atomic<bool> may_inline{true};
  router.Handle("GET", "/inline-now", Echo,
                RouteOptions{.answer_inline = true, .inline_if = [&] { return may_inline.load(); }});
  router.Handle("GET", "/inline-later", Echo,
                RouteOptions{.answer_inline = true, .inline_if = [&] { return !may_inline.load(); }});
  ServerOptions o = Loopback();
  o.handler_threads = 1;
  // The server asks this to decide where a request runs, and the router answers from the options
  // of the matching route.
  o.answer_inline = [&](Request& req) { return router.AnswersInline(req); };
  Server server(o, [&](Request& req, Response& res) { router.Serve(req, res); });
  ASSERT_TRUE(server.Start());
  auto get = [&](const char* path) {
    // path is copied because get's parameter is gone once it returns, while the task still runs;
    // the server is taken by reference and outlives it.
    return std::async(std::launch::async, [&, path] {
      TestClient c("127.0.0.1", server.port());
      return c.Get(path);
    });
  };
  auto slow = get("/slow");
  // Waits until /slow is inside its handler. Without this, /pooled could reach the single thread
  // first and be answered.
  started.get_future().wait();
  // The only handler thread is taken: a pooled route waits, an inline one not.
  auto pooled = get("/pooled");
  auto r = get("/inline").get();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "GET /inline len=0");
  auto now = get("/inline-now").get();
  ASSERT_TRUE(now);
  EXPECT_EQ(now->body, "GET /inline-now len=0");
  auto later = get("/inline-later");
  // The 200 ms spent here also count for /inline-later, which was sent earlier, so a wait of zero
  // is enough for it.
  EXPECT_EQ(pooled.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  EXPECT_EQ(later.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout)
      << "a route whose condition is false waits for the pool";
  release.set_value();
  EXPECT_EQ(slow.get()->body, "GET /slow len=0");
  EXPECT_EQ(pooled.get()->body, "GET /pooled len=0");
  EXPECT_EQ(later.get()->body, "GET /inline-later len=0");
}

TEST(HttpServerTest, PerAddressCapLeavesOtherAddressesServed) {
  ServerOptions o = Loopback();
  o.per_address_connections = 4;
  Server server(o, Echo);
  ASSERT_TRUE(server.Start());
  std::vector<int> held;
  for (int i = 0; i < 4; i++) held.push_back(Connect(server.port(), "127.0.0.2"));
  // Lets the server accept and count the four held connections before the fifth arrives.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // The connect itself succeeds, because the kernel completes it before the server decides; the
  // refusal shows as a close.
  int over = Connect(server.port(), "127.0.0.2");
  ASSERT_GE(over, 0);
  EXPECT_TRUE(ClosedWithin(over, std::chrono::seconds(2))) << "the fifth from one address is dropped";
  ::close(over);
  TestClient c("127.0.0.1", server.port());
  c.set_source_address("127.0.0.3");
  auto r = c.Get("/x");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  for (int fd : held) ::close(fd);
}

TEST(HttpServerTest, HeaderFloodAndNestedJsonAreRefusedWithoutGrowingMemory) {
  // One thread of each kind, so that memory kept by the allocator per thread
  // is there after the first request and any further growth is per request.
  ServerOptions o = Loopback();
  o.poll_threads = 1;
  o.handler_threads = 1;
  Server server(o, Echo);
  ASSERT_TRUE(server.Start());
  const std::string nested(8 << 20, '[');
  // One of each first, so the allocator has its arenas and the client its
  // buffers; after that the memory must stay where it is.
  TestClient("127.0.0.1", server.port()).Post("/json", nested, "application/json");

  std::string flood = "GET / HTTP/1.1\r\nHost: x\r\n";
  // The 200000 lines come to about 2.7 MB of head, from "X-H0: v" to "X-H199999: v".
  for (int i = 0; i < 200000; i++) flood += "X-H" + std::to_string(i) + ": v\r\n";
  flood += "\r\n";
  TestClient("127.0.0.1", server.port()).SendRaw(flood);
  // Taken after one request of each kind, so first-time allocations are not counted as growth.
  const long before = RssKiB();
  for (int i = 0; i < 3; i++) {
    TestClient c("127.0.0.1", server.port());
    auto r = c.SendRaw(flood);
    // The server may close while the client is still sending, and then there is no answer to read;
    // if one arrives it must be 431.
    if (r) {
      EXPECT_EQ(r->status, 431);
    }
  }
  for (int i = 0; i < 5; i++) {
    auto r = TestClient("127.0.0.1", server.port()).Post("/json", nested, "application/json");
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(r->body, "JSON nested too deeply");
  }
  const long after = RssKiB();
#ifndef __SANITIZE_ADDRESS__  // the sanitizer holds freed memory in quarantine
  // The bound is 16 MiB. The five JSON bodies alone are 40 MiB, so keeping them would exceed it.
  EXPECT_LT(after - before, 16 * 1024) << "RSS grew from " << before << " KiB to " << after << " KiB";
#else
  (void)before;
  (void)after;
#endif
  auto r = TestClient("127.0.0.1", server.port()).Get("/still-up");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

}  // namespace
}  // namespace lorvane::http
