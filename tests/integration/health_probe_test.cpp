// The health prober against real listeners: a real Syncthing instance's
// REST API, the Open WebUI and LightRAG doubles with their keys, the git
// remote's version route, the record store's own service, and stubs for
// the embedding service (hanging), the reranker and the ASR gateway
// (answering 403 "CSRF Error"). One cycle costs about one time-out, and a
// wrong Syncthing key meets Syncthing's own CSRF refusal.
#include "support/tests_dir.h"
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "process.h"
#include "ops/health_prober.h"
#include "store/store_fixture.h"
#include "support/lightrag_double.h"
#include "support/owui_double.h"
#include "syncthing_pair.h"

namespace lorvane::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::ordered_json;

constexpr char kOWUIKey[] = "sk-probe-owui";
constexpr char kLightRAGKey[] = "lr-probe-key";

fs::path Doubles() { return TestsDir() / "doubles"; }

// A python3 double that prints "READY <port>" once listening.
class Listener {
 public:
  Listener(std::vector<std::string> args, const fs::path& log) {
    args.insert(args.begin(), FindOnPath("python3"));
    proc_ = std::make_unique<ChildProcess>(args, std::map<std::string, std::string>{}, log.string());
    if (proc_->WaitForOutput("READY ", 10s)) {
      const std::string out = proc_->Output();
      port_ = std::atoi(out.c_str() + out.find("READY ") + 6);
    }
  }
  ~Listener() { proc_->Stop(SIGTERM, 5s); }
  std::string URL(const std::string& path = "") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  int port() const { return port_; }

 private:
  std::unique_ptr<ChildProcess> proc_;
  int port_ = 0;
};

TEST(HealthProbeIntegration, ProbesRealListenersAndAHangCostsOneTimeout) {
  store::testing::TempDir dir;
  const fs::path root = dir.path();

  // Syncthing: one real instance; its peer only needs a device ID.
  const std::string binary = FindOnPath("syncthing");
  if (binary.empty()) GTEST_SKIP() << "syncthing is not installed (Debian package syncthing)";
  SyncthingInstance syncthing("library", root);
  SyncthingInstance peer("member", root);
  ASSERT_EQ(syncthing.Generate(binary), "");
  ASSERT_EQ(peer.Generate(binary), "");
  syncthing.WriteConfig(peer, false);
  ASSERT_TRUE(syncthing.Start()) << syncthing.Log();

  OWUIDouble owui(kOWUIKey, root);
  LightRAGDouble lightrag((root / "lightrag.log").string(), kLightRAGKey);
  fs::create_directories(root / "git");
  Listener git({(Doubles() / "git_http_server.py").string(), "--root", (root / "git").string(), "--user", "u",
                "--password", "p"},
               root / "git.log");
  const json stub_routes = {
      {"GET /api/version", {{"status", 200}, {"body", "{}"}, {"delay", 12}}},
      {"POST /v1/rerank", {{"status", 200}, {"body", R"({"results":[]})"}}},
      {"GET /health", {{"status", 403}, {"body", "CSRF Error"}}},
  };
  Listener stub({(Doubles() / "health_stub.py").string(), "--routes", stub_routes.dump()}, root / "stub.log");
  ASSERT_TRUE(owui.Ready());
  ASSERT_GT(lightrag.port(), 0);
  ASSERT_GT(git.port(), 0);
  ASSERT_GT(stub.port(), 0);

  // The record store serving its own API, as the service runs it.
  auto st = store::testing::OpenStore((root / "data").string());
  const std::string rb_addr = "127.0.0.1:" + std::to_string(FreePort());
  util::StopSignal rb_stop;
  std::thread rb([&] { (void)st->StartServe(rb_stop, rb_addr); });
  struct Join {
    util::StopSignal& stop;
    std::thread& t;
    ~Join() {
      stop.Raise();
      t.join();
    }
  } join{rb_stop, rb};
  ASSERT_TRUE(store::Store::WaitForReady(rb_addr, 10s));

  const std::map<std::string, std::string> settings = {
      {"lightrag_api_url", lightrag.URL() + "/"},
      {"lightrag_api_key", kLightRAGKey},
      {"owui_api_url", owui.URL()},
      {"owui_api_key", kOWUIKey},
      {"syncthing_api_url", syncthing.url()},
      {"syncthing_api_key", syncthing.api_key()},
      {"recordbase_url", "http://" + rb_addr},
      {"gitea_api_url", git.URL("/api/v1/version")},
      {"ollama_api_url", stub.URL()},
      {"reranker_api_url", stub.URL("/v1/rerank")},
      {"asr_edge_api_url", stub.URL("/v1/asr/")},
  };
  for (const auto& [key, value] : settings) ASSERT_TRUE(st->Settings().SetSettingValue(key, value)) << key;

  ops::HealthProberOptions options;
  options.timeout = 2s;  // the embedding stub hangs 12 s, past the service's 10 s too
  options.syncthing_well_known = {};
  ops::HealthProber prober(*st, options);
  const auto start = std::chrono::steady_clock::now();
  prober.ProbeAll();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3500ms) << "the hanging service stalled the cycle";

  std::map<std::string, ops::ServiceStatus> by_name;
  for (const auto& s : prober.GetStatus()) by_name[s.name] = s;
  ASSERT_EQ(by_name.size(), 8u);
  const std::pair<const char*, const char*> healthy[] = {
      {"lightrag", ""}, {"owui", ""}, {"syncthing", ""}, {"recordbase", ""}, {"gitea", ""}, {"reranker", ""}};
  for (const auto& [name, error] : healthy) {
    EXPECT_EQ(by_name[name].status, "healthy") << name << ": " << by_name[name].error;
    EXPECT_EQ(by_name[name].error, error) << name;
  }
  EXPECT_EQ(by_name["ollama"].status, "down");
  EXPECT_NE(by_name["ollama"].error.find("timed out"), std::string::npos) << by_name["ollama"].error;
  // The CSRF note belongs to Syncthing only; elsewhere 403 is a key problem.
  EXPECT_EQ(by_name["asr_edge"].status, "degraded");
  EXPECT_EQ(by_name["asr_edge"].error, "HTTP 403: authentication failed (check API key / token)");

  // Syncthing itself refuses a wrong key with its CSRF error.
  ASSERT_TRUE(st->Settings().SetSettingValue("syncthing_api_key", "not-the-key"));
  json test = prober.TestService("syncthing");
  EXPECT_EQ(test["status_code"], 403) << test.dump();
  EXPECT_EQ(test["status"], "degraded");
  EXPECT_EQ(test["note"], "HTTP 403: CSRF protection active (usually means API key mismatch or reverse proxy issue)");
  EXPECT_EQ(test.dump().find("not-the-key"), std::string::npos);
  // A wrong Open WebUI key is the double's 401.
  ASSERT_TRUE(st->Settings().SetSettingValue("owui_api_key", "sk-wrong"));
  json owui_test = prober.TestService("owui");
  EXPECT_EQ(owui_test["status_code"], 401);
  EXPECT_EQ(owui_test["status"], "degraded");
}

}  // namespace
}  // namespace lorvane::testing
