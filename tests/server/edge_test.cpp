// The operations server at its network edge: slow and idle connections from
// other addresses, hostile path parameters and bodies against every route,
// login brute force, the console's browser hardening and the viewer's size
// limit. Over real HTTP on loopback, with the record store's service behind
// the pass-through.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "server/ops_git.h"
#include "server/server_harness.h"
#include "store/store_fixture.h"
#include "support/free_port.h"

namespace lorvane::server {
namespace {

namespace fs = std::filesystem;
using lorvane::testing::TestClient;
using lorvane::testing::TestResult;
using testing::RunningServer;

constexpr char kEmail[] = "admin@example.com";
constexpr char kPassword[] = "right-password";

int ConnectFrom(int port, uint32_t source) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(source);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

class EdgeTest : public ::testing::Test {
 protected:
  EdgeTest() : store_(store::testing::OpenStore(dir_.str() + "/rb")) {
    EXPECT_TRUE(store_->EnsureSuperuser(kEmail, kPassword));
    docs_ = fs::path(dir_.str()) / "docs";
    fs::create_directories(docs_);
    std::ofstream(docs_ / "a.md") << "# A\n";
    rb_addr_ = "127.0.0.1:" + std::to_string(lorvane::testing::FreePort());
    auto listening = std::make_shared<std::promise<void>>();
    auto ready = listening->get_future();
    rb_thread_ = std::thread([this, listening] {
      (void)store_->StartServe(rb_stop_, rb_addr_, [&] { listening->set_value(); });
    });
    EXPECT_EQ(ready.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    server_ = std::make_unique<RunningServer>(
        *store_, ServerConfig{"0", docs_.string(), rb_addr_, ""}, testing::kHarnessSecret, [this](Server& s) {
          AuthedRouter api = s.RouteGroup();
          GitOpsDeps deps;
          deps.store = store_.get();
          deps.raw_docs_path = docs_.string();
          RegisterGitOpsRoutes(api, std::move(deps));
        });
  }
  ~EdgeTest() override {
    server_.reset();
    rb_stop_.Raise();
    rb_thread_.join();
  }

  TestResult Login(const std::string& password, const char* source = "127.0.0.1") {
    TestClient c = server_->Client();
    c.set_source_address(source);
    nlohmann::json body = {{"email", kEmail}, {"password", password}};
    return c.Post("/api/v1/auth/login", body.dump(), "application/json");
  }

  store::testing::TempDir dir_;
  std::unique_ptr<store::Store> store_;
  fs::path docs_;
  std::string rb_addr_;
  util::StopSignal rb_stop_;
  std::thread rb_thread_;
  std::unique_ptr<RunningServer> server_;
};

TEST_F(EdgeTest, SlowAndIdleConnectionsFromOtherAddressesDoNotStopService) {
  const int port = server_->server().bound_port();
  std::vector<int> idle, dripping;
  // 20 connections from each of 50 addresses, 127.0.0.2 and up.
  for (int i = 0; i < 1000; i++) {
    int fd = ConnectFrom(port, 0x7f000002u + static_cast<uint32_t>(i / 20));
    ASSERT_GE(fd, 0) << i;
    (i % 2 == 0 ? idle : dripping).push_back(fd);
  }
  for (int fd : dripping) ::send(fd, "GET / HTTP/1.1\r\n", 16, MSG_NOSIGNAL);
  std::atomic<bool> stop{false};
  std::thread drip([&] {
    while (!stop) {
      for (int fd : dripping) ::send(fd, "X", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      for (int i = 0; i < 10 && !stop; i++) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  auto login = Login(kPassword);
  ASSERT_TRUE(login);
  ASSERT_EQ(login->status, 200) << login->body;
  std::string token = nlohmann::json::parse(login->body)["data"]["token"];
  auto authed = server_->Client().Get("/api/v1/devices", {{"Authorization", "Bearer " + token}});
  ASSERT_TRUE(authed);
  EXPECT_EQ(authed->status, 200) << authed->body;

  stop = true;
  drip.join();
  for (int fd : idle) ::close(fd);
  for (int fd : dripping) ::close(fd);
}

TEST_F(EdgeTest, HostileParametersAndBodiesAnswer4xxWithTheEnvelope) {
  const auto auth = RunningServer::Bearer();
  const std::string nested(100000, '[');
  struct Case {
    const char* method;
    std::string path;
    std::string body;
    bool routed = true;  // false: no route matches (404; the envelope only under /api/)
  };
  const std::string long_id(300, 'a');
  const Case cases[] = {
      {"PUT", "/api/v1/devices/..", R"({"user_name":"a"})"},
      {"PUT", "/api/v1/devices/%2e%2e", R"({"user_name":"a"})"},
      {"PUT", "/api/v1/devices/a%00b", R"({"user_name":"a"})"},
      {"PUT", "/api/v1/devices/a%22b'", R"({"user_name":"a"})"},
      {"PUT", "/api/v1/devices/" + long_id, R"({"user_name":"a"})"},
      {"PUT", "/api/v1/devices/a%0d%0aX:%20y", R"({"user_name":"a"})"},
      {"PATCH", "/api/v1/devices/../toggle", R"({"is_active":true})"},
      {"PATCH", "/api/v1/devices/%00/toggle", R"({"is_active":true})"},
      {"PUT", "/api/v1/devices/abc", nested},
      {"POST", "/api/v1/devices", nested},
      {"POST", "/api/v1/devices", std::string(1 << 20, 'x')},
      {"POST", "/api/v1/auth/login", nested},
      {"POST", "/api/v1/auth/login", std::string("{\"email\":\"a\0b\"}", 15)},
      {"POST", "/api/v1/auth/login", std::string(1 << 20, '{')},
      {"POST", "/api/v1/auth/refresh", nested},
      {"GET", "/api/v1/viewer/a%00.md", ""},
      {"GET", "/api/v1/viewer/raw/..%2f..%2f..%2fetc%2fpasswd", ""},
      {"GET", "/api/v1/viewer/%2e%2e/%2e%2e/etc/passwd", ""},
      {"GET", "/api/v1/viewer/" + long_id, ""},
      {"GET", "/api/v1/ops/%22/queue", ""},
      {"GET", "/api/v1/ops/" + long_id + "/queue", ""},
      {"DELETE", "/api/v1/ops/git/queue/%00", ""},
      {"DELETE", "/api/v1/ops/..%2f../queue/x", "", false},
      {"GET", "/api/rb/collections/..%2f..%2fx/records", ""},
      {"GET", "/api/rb/collections/a%00/records/%22", ""},
      {"POST", "/api/rb/collections/_superusers/auth-with-password", nested},
      {"PATCH", "/api/rb/collections/x/records/" + long_id, nested},
  };
  for (const Case& c : cases) {
    TestClient client = server_->Client();
    auto r = c.body.empty() ? client.Send(c.method, c.path, auth, std::nullopt, "")
                            : client.Send(c.method, c.path, auth, c.body, "application/json");
    ASSERT_TRUE(r) << c.method << " " << c.path;
    EXPECT_GE(r->status, 400) << c.method << " " << c.path << " " << r->body;
    EXPECT_LT(r->status, 500) << c.method << " " << c.path << " " << r->body;
    if (!c.routed && !c.path.starts_with("/api/")) {
      EXPECT_EQ(r->status, 404) << c.path;
      EXPECT_TRUE(r->body.empty()) << c.path;
      continue;
    }
    auto json = nlohmann::json::parse(r->body, nullptr, false);
    ASSERT_TRUE(json.is_object()) << c.method << " " << c.path << " " << r->body;
    if (c.path.starts_with("/api/v1/")) {
      EXPECT_EQ(json["code"], r->status) << c.method << " " << c.path;
      EXPECT_TRUE(json["message"].is_string()) << c.path;
    } else {
      EXPECT_EQ(json["status"], r->status) << c.method << " " << c.path;
    }
  }
  auto page = server_->Client().Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
}

TEST_F(EdgeTest, LoginFailuresBlockTheirAddressOnly) {
  for (int i = 0; i < 10; i++) {
    auto r = Login("wrong", "127.0.0.4");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 401) << i;
  }
  auto blocked = Login(kPassword, "127.0.0.4");
  ASSERT_TRUE(blocked);
  EXPECT_EQ(blocked->status, 429);
  EXPECT_EQ(nlohmann::json::parse(blocked->body)["code"], 429);
  auto fresh = Login(kPassword, "127.0.0.5");
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->status, 200) << fresh->body;
}

TEST_F(EdgeTest, ConsolePageCarriesBrowserHardening) {
  auto page = server_->Client().Get("/");
  ASSERT_TRUE(page);
  ASSERT_EQ(page->status, 200);
  const std::string csp = page->get_header_value("Content-Security-Policy");
  EXPECT_NE(csp.find("script-src 'self'"), std::string::npos) << csp;
  EXPECT_NE(csp.find("frame-ancestors 'none'"), std::string::npos) << csp;
  EXPECT_EQ(page->get_header_value("X-Frame-Options"), "DENY");
  EXPECT_EQ(page->get_header_value("X-Content-Type-Options"), "nosniff");
}

TEST_F(EdgeTest, ViewerRefusesLargeFilesAsJsonAndSendsThemRaw) {
  const uint64_t size = kMaxViewerFileBytes + 1024;
  {
    std::ofstream big(docs_ / "big.txt", std::ios::binary);
    std::string block(1 << 20, 'z');
    for (uint64_t done = 0; done < size; done += block.size()) {
      big.write(block.data(), static_cast<std::streamsize>(std::min<uint64_t>(block.size(), size - done)));
    }
  }
  auto json = server_->Client().Get("/api/v1/viewer/big.txt", RunningServer::Bearer());
  ASSERT_TRUE(json);
  EXPECT_EQ(json->status, 413);
  EXPECT_NE(nlohmann::json::parse(json->body)["message"].get<std::string>().find("32 MiB"), std::string::npos);
  auto raw = server_->Client().Get("/api/v1/viewer/raw/big.txt", RunningServer::Bearer());
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->status, 200);
  EXPECT_EQ(raw->body.size(), size);
}

}  // namespace
}  // namespace lorvane::server
