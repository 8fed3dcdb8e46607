// The health routes over a prober whose services all refuse connections.
#include <gtest/gtest.h>

#include <chrono>

#include "ops/health_prober.h"
#include "server/health_routes.h"
#include "server/server_harness.h"
#include "store/store_fixture.h"
#include "support/free_port.h"

namespace lorvane::server {
namespace {

using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// One URL setting for each service probed; the probe answer below must list 8 services, as many as
// there are keys here.
const char* const kURLKeys[] = {"lightrag_api_url", "owui_api_url",   "syncthing_api_url", "recordbase_url",
                                "gitea_api_url",    "ollama_api_url", "reranker_api_url",  "asr_edge_api_url"};

class HealthProberTest : public ::testing::Test {
 protected:
  HealthProberTest() : store_(store::testing::OpenStore(dir_.str())) {
    for (const char* key : kURLKeys) {
      // Each key gets a free port on which the test starts no listener, so a probe cannot reach a
      // service that really runs on this machine.
      EXPECT_TRUE(store_->Settings().SetSettingValue(key, "http://127.0.0.1:" + std::to_string(lorvane::testing::FreePort())));
    }
  }

  ops::HealthProberOptions Options() {
    ops::HealthProberOptions o;
    o.timeout = 1s;
    o.syncthing_well_known = {};
    return o;
  }

  // dir_ must stay declared before store_: the constructor opens the store from its path, and
  // destruction runs in reverse, closing the store first.
  store::testing::TempDir dir_;
  std::unique_ptr<store::Store> store_;
};

TEST_F(HealthProberTest, HealthRoutesServeTheProber) {
  // Declared before the server so that it is destroyed after it, since the routes are registered
  // on this prober.
  ops::HealthProber prober(*store_, Options());
  testing::RunningServer server(*store_, [&](Server& s) {
    auto api = s.RouteGroup();
    RegisterHealthRoutes(api, prober);
  });
  auto c = server.Client();
  auto empty = c.Get("/api/v1/health", testing::RunningServer::Bearer());
  ASSERT_TRUE(empty && empty->status == 200);
  // Before the first probe the list is empty, not filled with unprobed services.
  EXPECT_EQ(json::parse(empty->body)["data"], json::parse(R"({"services":[]})"));
  auto probed = c.Post("/api/v1/health/probe", testing::RunningServer::Bearer(), "", "application/json");
  ASSERT_TRUE(probed && probed->status == 200);
  EXPECT_EQ(json::parse(probed->body)["data"]["services"].size(), 8u);
  // An unknown name still answers 200; the error stands in data, so a caller must read the body.
  auto unknown = c.Post("/api/v1/health/test/nope", testing::RunningServer::Bearer(), "", "application/json");
  ASSERT_TRUE(unknown && unknown->status == 200);
  EXPECT_EQ(json::parse(unknown->body)["data"]["error"], "unknown service");
  auto no_token = c.Get("/api/v1/health", {});
  ASSERT_TRUE(no_token);
  EXPECT_EQ(no_token->status, 401);
}

}  // namespace
}  // namespace lorvane::server
