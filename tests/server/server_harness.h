// A Server on a fresh store, serving on a free loopback port in a
// background thread, and a signed administrator token for it. Routes may be
// added before serving starts.
#pragma once

#include <chrono>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "server/server.h"
#include "support/http_test_client.h"
#include "util/jwt.h"

namespace lorvane::server::testing {

inline constexpr char kHarnessSecret[] = "harness-secret";

class RunningServer {
 public:
  explicit RunningServer(store::Store& store,
                         const std::function<void(Server&)>& before_serving = nullptr)
      : RunningServer(store, ServerConfig{"0", "", "127.0.0.1:1", ""}, kHarnessSecret, before_serving) {}

  // config.port is replaced by a free one.
  RunningServer(store::Store& store, ServerConfig config, const std::string& secret,
                const std::function<void(Server&)>& before_serving = nullptr) {
    config.port = "0";
    server_ = std::make_unique<Server>(store, std::move(config));
    server_->SetJWTSecret(secret);
    if (before_serving) before_serving(*server_);
    auto bound = server_->Bind();
    EXPECT_TRUE(bound) << bound.error().text();
    // The listener accepts from Bind on; requests wait until serving starts.
    thread_ = std::thread([this] { (void)server_->Serve(); });
  }
  ~RunningServer() {
    server_->Stop();
    thread_.join();
  }
  RunningServer(const RunningServer&) = delete;
  RunningServer& operator=(const RunningServer&) = delete;

  lorvane::testing::TestClient Client() const {
    lorvane::testing::TestClient c("127.0.0.1", server_->bound_port());
    c.set_read_timeout(20);
    return c;
  }

  // "Authorization: Bearer <token>" with a token valid for an hour.
  Server& server() { return *server_; }

  static lorvane::testing::Headers Bearer() {
    nlohmann::ordered_json claims = {
        {"sub", "admin-id"}, {"email", "admin@example.com"}, {"exp", std::time(nullptr) + 3600}};
    return {{"Authorization", "Bearer " + util::SignJwtHS256(claims, kHarnessSecret)}};
  }

 private:
  std::unique_ptr<Server> server_;
  std::thread thread_;
};

}  // namespace lorvane::server::testing
