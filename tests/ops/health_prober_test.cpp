// The health prober against real listeners on 127.0.0.1 (tests/doubles
// stubs and dead ports): the evaluation rules, concurrent cycles that a
// hanging service does not stretch, one alert per run of failures, the
// 24-hour success ratio and test probes.
#include "support/tests_dir.h"
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "integration/process.h"
#include "ops/health_evaluate.h"
#include "store/settings_catalog.h"
#include "ops/health_prober.h"
#include "store/store_fixture.h"
#include "support/free_port.h"
#include "util/strings.h"

namespace lorvane::ops {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// Table test of the response rules. In these rows failed is true exactly where the status is
// "down" (404, 500, 503). "degraded" is a warning that does not count as a failure, so a 401 or a
// CSRF 403 reports a problem without adding to a run of failures.
TEST(EvaluateResponseTest, RulesByServiceAndCode) {
  // 300 characters is longer than the 160 that a message quotes from an unusable body, so the row
  // using it expects the first 160 characters followed by "...".
  const std::string long_body(300, 'x');
  struct Case {
    const char* service;
    int code;
    std::string body;
    const char* status;
    std::string message;
    bool failed;
  } cases[] = {
      {"owui", 200, "", "healthy", "", false},
      {"owui", 401, "", "degraded", "HTTP 401: authentication failed (check API key / token)", false},
      {"owui", 404, "", "down", "HTTP 404: endpoint not found or request invalid", true},
      {"owui", 302, "", "degraded", "HTTP 302 (expected 200)", false},
      {"owui", 429, "", "degraded", "HTTP 429", false},
      {"owui", 503, "", "down", "HTTP 503", true},
      {"reranker", 405, "", "degraded", "HTTP 405: method not allowed; use POST /v1/rerank", false},
      {"syncthing", 403, " CSRF Error\n", "degraded",
       "HTTP 403: CSRF protection active (usually means API key mismatch or reverse proxy issue)", false},
      {"lightrag", 200, R"({"status":"healthy","pipeline_busy":true,"auth_mode":""})", "healthy", "pipeline_busy",
       false},
      {"lightrag", 200, R"({"status":"Starting","auth_mode":"enabled"})", "degraded",
       "status=Starting; auth_mode=enabled", false},
      {"lightrag", 200, R"({"pipeline_busy":false})", "degraded", "health response missing status field", false},
      {"lightrag", 200, long_body, "degraded", "unexpected /health JSON: " + long_body.substr(0, 160) + "...",
       false},
      {"lightrag", 200, "  ", "degraded", "unexpected /health JSON: empty body", false},
      {"lightrag", 200, R"({"status":1})", "degraded", R"(unexpected /health JSON: {"status":1})", false},
      {"lightrag", 500, "", "down", "HTTP 500", true},
      {"asr_edge", 200, R"({"status":"ok","service":"asr","mode":"gpu","available_memory_mb":1024.4})",
       "degraded", "status=ok; service=asr; mode=gpu; mem=1024MB", false},
      {"asr_edge", 200, R"({"status":"healthy"})", "healthy", "", false},
  };
  for (const Case& c : cases) {
    // The rows also fix the message format: extra facts are joined with "; " and appear only when
    // they carry something. For lightrag, pipeline_busy true is named while an empty auth_mode is
    // left out, and for asr_edge 1024.4 becomes mem=1024MB.
    Evaluation e = EvaluateResponse(c.service, c.code, c.body);
    EXPECT_EQ(e.status, c.status) << c.service << " " << c.code << " " << c.body;
    EXPECT_EQ(e.message, c.message) << c.service << " " << c.code << " " << c.body;
    EXPECT_EQ(e.failed, c.failed) << c.service << " " << c.code << " " << c.body;
  }
}

TEST(ProbeURLTest, FormsEachServicesURL) {
  const std::pair<const char*, const char*> asr[] = {
      {"http://h:8025/v1/asr/", "http://h:8025/health"},
      {" http://h:8025/health/ ", "http://h:8025/health"},
      {"http://h:8025/v1/asr/health", "http://h:8025/v1/asr/health"},
      {"http://h:8025", "http://h:8025/health"},
  };
  for (auto [base, url] : asr) EXPECT_EQ(ProbeURL("asr_edge", base), url) << base;
  // An address that already ends in the probe path is not extended a second time; it only loses
  // its trailing slash.
  EXPECT_EQ(ProbeURL("ollama", "http://o:1/api/version/"), "http://o:1/api/version");
  EXPECT_EQ(ProbeURL("ollama", "http://o:1/"), "http://o:1/api/version");
  // Both trailing slashes of the base are removed before the path is joined, while the slash that
  // ends the probe path itself stays.
  EXPECT_EQ(ProbeURL("owui", "http://w:1//"), "http://w:1/api/v1/files/");
  EXPECT_EQ(ProbeURL("gitea", "http://g:1/api/v1/version"), "http://g:1/api/v1/version");
}

// Returns the first executable match in PATH order. An empty PATH entry stands for the current
// directory, as it does in a shell, and an unset PATH falls back to /usr/bin:/bin.
std::string FindOnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  for (const std::string& dir : util::Split(path ? path : "/usr/bin:/bin", ':')) {
    fs::path candidate = fs::path(dir.empty() ? "." : dir) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  // With no match the bare name goes back to the caller, so a missing interpreter shows up when
  // the process is started and not here.
  return name;
}

// One health_stub.py process serving the given routes.
class Stub {
 public:
  // Starts the script with its routes as one JSON argument and waits up to 10 s for "READY " in
  // its output. The port is the number after those six characters. If the text never comes, port_
  // stays 0, which is what the tests' ASSERT_GT(stub.port(), 0) detects.
  Stub(const json& routes, const std::string& log) {
    const fs::path script = lorvane::testing::DoubleScript("health_stub.py");
    proc_ = std::make_unique<lorvane::testing::ChildProcess>(
        std::vector<std::string>{FindOnPath("python3"), script.string(), "--routes", routes.dump()},
        std::map<std::string, std::string>{}, log);
    if (proc_->WaitForOutput("READY ", 10s)) {
      std::string out = proc_->Output();
      port_ = std::atoi(out.c_str() + out.find("READY ") + 6);
    }
  }
  ~Stub() { proc_->Stop(SIGTERM, 5s); }
  std::string URL(const std::string& path = "") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  int port() const { return port_; }

 private:
  std::unique_ptr<lorvane::testing::ChildProcess> proc_;
  int port_ = 0;
};

// Asks for a new free port on each call and starts nothing on it, so a connection is refused at
// once instead of running into the timeout. A test that needs the same dead address twice has to
// keep the returned string.
std::string DeadURL() { return "http://127.0.0.1:" + std::to_string(lorvane::testing::FreePort()); }

// One address setting for each of the eight probed services. A service left out of this list would
// keep its catalog default, and the tests would then contact whatever runs at that address.
const char* const kURLKeys[] = {"lightrag_api_url", "owui_api_url",   "syncthing_api_url", "recordbase_url",
                                "gitea_api_url",    "ollama_api_url", "reranker_api_url",  "asr_edge_api_url"};

class HealthProberTest : public ::testing::Test {
 protected:
  HealthProberTest() : store_(store::testing::OpenStore(dir_.str())) {
    // Every service starts on a port that refuses connections.
    for (const char* key : kURLKeys) EXPECT_TRUE(store_->Settings().SetSettingValue(key, DeadURL()));
  }

  HealthProberOptions Options() {
    HealthProberOptions o;
    o.timeout = 1s;
    // The clock is read at each call, so a test can move now_ after the prober is built. The
    // lambda holds this, so a prober made from these options must not outlive the fixture; the
    // tests keep theirs as locals.
    o.now = [this] { return now_.load(); };
    o.syncthing_well_known = {};
    return o;
  }

  // Takes a snapshot by name, to be fetched again after each cycle. Indexing the map with a name
  // that is not there yields a default ServiceStatus, so a missing service appears as a failed
  // comparison.
  std::map<std::string, ServiceStatus> ByName(const HealthProber& p) {
    std::map<std::string, ServiceStatus> m;
    for (const ServiceStatus& s : p.GetStatus()) m[s.name] = s;
    return m;
  }

  // The directory is declared before the store because the constructor opens the store inside it,
  // and because members are destroyed in reverse: the store goes first, then its directory.
  store::testing::TempDir dir_;
  std::unique_ptr<store::Store> store_;
  // Atomic because a cycle probes services concurrently, so the clock may be read from other
  // threads than the one that sets it. It stands still unless a test moves it.
  std::atomic<util::TimePoint> now_{util::Now()};
};

TEST_F(HealthProberTest, OneCycleReadsEveryServiceAndAHangCostsOneTimeout) {
  // Routes are keyed by method and path, so an expected answer also proves that the prober formed
  // the right request: the reranker is reached only by a POST. The delay on /api/version outlasts
  // the 1 s timeout, which makes ollama the hanging service.
  Stub stub(json{{"GET /health", {{"status", 200}, {"body", R"({"status":"healthy","pipeline_busy":true})"}}},
                 {"GET /api/v1/files/", {{"status", 401}}},
                 {"GET /rest/system/status", {{"status", 403}, {"body", "CSRF Error"}}},
                 {"GET /api/health", {{"status", 200}, {"body", "{}"}}},
                 {"GET /api/v1/version", {{"status", 200}, {"body", R"({"version":"1.21"})"}}},
                 {"GET /api/version", {{"status", 200}, {"body", "{}"}, {"delay", 30}}},
                 {"POST /v1/rerank", {{"status", 405}}},
                 {"GET /asr/health", {{"status", 200}, {"body", R"({"status":"healthy","mode":"cpu"})"}}}},
            dir_.str() + "/stub.log");
  ASSERT_GT(stub.port(), 0);
  // The addresses are given in different forms on purpose: with a slash, bare, or already carrying
  // the probe path. For asr_edge, "/asr/v1/asr/" loses its closing /v1/asr and gains /health,
  // which gives the stub's /asr/health.
  ASSERT_TRUE(store_->Settings().SetSettingValue("lightrag_api_url", stub.URL("/")));
  ASSERT_TRUE(store_->Settings().SetSettingValue("owui_api_url", stub.URL()));
  ASSERT_TRUE(store_->Settings().SetSettingValue("syncthing_api_url", stub.URL()));
  ASSERT_TRUE(store_->Settings().SetSettingValue("recordbase_url", stub.URL()));
  ASSERT_TRUE(store_->Settings().SetSettingValue("gitea_api_url", stub.URL("/api/v1/version")));
  ASSERT_TRUE(store_->Settings().SetSettingValue("ollama_api_url", stub.URL()));
  ASSERT_TRUE(store_->Settings().SetSettingValue("reranker_api_url", stub.URL("/v1/rerank")));
  ASSERT_TRUE(store_->Settings().SetSettingValue("asr_edge_api_url", stub.URL("/asr/v1/asr/")));

  HealthProber prober(*store_, Options());
  const auto start = std::chrono::steady_clock::now();
  prober.ProbeAll();
  const auto took = std::chrono::steady_clock::now() - start;
  // One timeout is 1 s, so the bound leaves 1.5 s for the quick answers and for scheduling. A
  // request that was not cut off at its timeout would run well past it.
  EXPECT_LT(took, 2500ms) << "a hanging service stalled the others";

  std::vector<std::string> order;
  for (const ServiceStatus& s : prober.GetStatus()) order.push_back(s.name);
  // The list has a fixed order of services and does not follow the order in which answers arrive:
  // ollama is still sixth although it is the one that times out.
  EXPECT_EQ(order, (std::vector<std::string>{"lightrag", "owui", "syncthing", "recordbase", "gitea", "ollama",
                                             "reranker", "asr_edge"}));
  auto m = ByName(prober);
  struct Want {
    const char* name;
    const char* status;
    std::string error;
  } wants[] = {
      {"lightrag", "healthy", "pipeline_busy"},
      {"owui", "degraded", "HTTP 401: authentication failed (check API key / token)"},
      {"syncthing", "degraded",
       "HTTP 403: CSRF protection active (usually means API key mismatch or reverse proxy issue)"},
      {"recordbase", "healthy", ""},
      {"gitea", "healthy", ""},
      {"reranker", "degraded", "HTTP 405: method not allowed; use POST /v1/rerank"},
      {"asr_edge", "healthy", "mode=cpu"},
  };
  for (const Want& w : wants) {
    EXPECT_EQ(m[w.name].status, w.status) << w.name;
    EXPECT_EQ(m[w.name].error, w.error) << w.name;
    // After a single probe the ratio can only be 100 or 0. The degraded services also show 100,
    // because only a failed evaluation counts against it.
    EXPECT_EQ(m[w.name].uptime_24h, 100) << w.name;
  }
  EXPECT_EQ(m["ollama"].status, "down");
  // Only "timed out" is looked for, as the rest of the transport's error text is not part of the
  // contract; that is why ollama is checked outside the table.
  EXPECT_NE(m["ollama"].error.find("timed out"), std::string::npos) << m["ollama"].error;
  EXPECT_EQ(m["ollama"].uptime_24h, 0);
  // An empty error is left out of the JSON altogether instead of being sent as an empty string.
  // The closing Z marks last_check as UTC.
  json view = ToJson(m["recordbase"]);
  EXPECT_FALSE(view.contains("error"));
  EXPECT_TRUE(view["last_check"].get<std::string>().ends_with("Z"));
}

TEST_F(HealthProberTest, TheRecordStoreIsProbedWhereItIsServedWhileItsURLIsAtTheDefault) {
  Stub stub(json{{"GET /api/health", {{"status", 200}, {"body", "{}"}}}}, dir_.str() + "/stub.log");
  ASSERT_GT(stub.port(), 0);
  const std::string dead = DeadURL();
  // The default is read from the catalog instead of being repeated here, so the cases follow when
  // the catalog value changes.
  const std::string fallback = store::FindCatalogEntry("recordbase_url")->value;
  // The served address replaces the stored one when that is blank or equals the default, with or
  // without a trailing slash. Any other stored address wins, and with nothing served the default
  // itself is used.
  struct Case {
    std::string stored;  // recordbase_url
    std::string served;
    std::string probed;
  } cases[] = {
      {fallback, stub.URL(), stub.URL("/api/health")},
      {fallback + "/", stub.URL(), stub.URL("/api/health")},
      {"", stub.URL(), stub.URL("/api/health")},
      // A chosen address is probed as given.
      {dead, stub.URL(), dead + "/api/health"},
      {fallback, "", fallback + "/api/health"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(store_->Settings().SetSettingValue("recordbase_url", c.stored));
    HealthProberOptions o = Options();
    o.served_recordbase_url = c.served;
    // The served address is fixed at construction, so each case builds its own prober. Only
    // probe_url is compared, so it does not matter whether anything answers at the default or the
    // dead address.
    HealthProber prober(*store_, o);
    EXPECT_EQ(prober.TestService("recordbase")["probe_url"], c.probed) << c.stored << " served " << c.served;
  }
  ASSERT_TRUE(store_->Settings().SetSettingValue("recordbase_url", fallback));
  HealthProberOptions o = Options();
  o.served_recordbase_url = stub.URL();
  HealthProber prober(*store_, o);
  // The table went through TestService alone; this checks that a regular cycle applies the same
  // replacement.
  prober.ProbeAll();
  EXPECT_EQ(ByName(prober)["recordbase"].status, "healthy");
}

TEST_F(HealthProberTest, OneAlertPerRunOfFailures) {
  Stub stub(json{{"GET /api/version", {{"status", 200}, {"body", "{}"}}}}, dir_.str() + "/stub.log");
  const std::string dead = DeadURL();
  ASSERT_TRUE(store_->Settings().SetSettingValue("ollama_api_url", dead));
  HealthProber prober(*store_, Options());
  // Counts only alerts whose text starts with the ollama message for three consecutive failures.
  // What follows the colon depends on the transport and is not checked.
  auto ollama_alerts = [&] {
    int n = 0;
    auto alerts = store_->Alerts().GetAlerts(true, 0, 0);
    for (const auto& a : *alerts) {
      if (a.GetString("error_detail").starts_with("服务 ollama 心跳连续失败 3 次: ")) {
        EXPECT_EQ(a.GetString("target_engine"), "system");
        EXPECT_EQ(a.GetString("alert_type"), "api_break");
        n++;
      }
    }
    return n;
  };
  // The third failure in a row raises the alert, and the fourth belongs to the same run and adds
  // none.
  for (int i = 0; i < 4; i++) prober.ProbeAll();
  EXPECT_EQ(ollama_alerts(), 1);
  // The running prober picks up the changed address at its next cycle. That one success ends the
  // run, so three new failures are needed for a second alert.
  ASSERT_TRUE(store_->Settings().SetSettingValue("ollama_api_url", stub.URL()));
  prober.ProbeAll();
  EXPECT_EQ(ByName(prober)["ollama"].status, "healthy");
  ASSERT_TRUE(store_->Settings().SetSettingValue("ollama_api_url", dead));
  for (int i = 0; i < 3; i++) prober.ProbeAll();
  EXPECT_EQ(ollama_alerts(), 2);
  // Open WebUI failed all seven cycles: one run, one alert, under its own engine.
  int owui = 0;
  auto alerts = store_->Alerts().GetAlerts(true, 0, 0);
  for (const auto& a : *alerts) owui += a.GetString("target_engine") == "owui";
  EXPECT_EQ(owui, 1);
}

// A blanked address is an unconfigured service: shown as such, never probed,
// never failing and never alerting; the catalog default applies only when the
// setting has no record at all.
TEST_F(HealthProberTest, BlankAddressIsUnconfiguredNotAFailure) {
  ASSERT_TRUE(store_->Settings().SetSettingValue("lightrag_api_url", ""));
  // A value made only of blanks counts as blank, the same as an empty one.
  ASSERT_TRUE(store_->Settings().SetSettingValue("owui_api_url", "  "));
  HealthProber prober(*store_, Options());
  // Four cycles are more than the three failures that raise an alert, so finding no alert for the
  // two blank services means something. ollama, still on its dead port, shows that the cycles
  // really ran.
  for (int i = 0; i < 4; i++) prober.ProbeAll();
  auto statuses = ByName(prober);
  for (const char* name : {"lightrag", "owui"}) {
    EXPECT_EQ(statuses[name].status, kUnconfigured) << name;
    EXPECT_EQ(statuses[name].error, "未配置") << name;
    EXPECT_EQ(statuses[name].uptime_24h, 100) << name;
  }
  EXPECT_EQ(statuses["ollama"].status, "down");
  auto alerts = store_->Alerts().GetAlerts(true, 0, 0);
  ASSERT_TRUE(alerts);
  for (const auto& a : *alerts) {
    EXPECT_NE(a.GetString("target_engine"), "lightrag");
    EXPECT_NE(a.GetString("target_engine"), "owui");
  }
  // A test probe of a blank service answers with its own text, not with the "未配置" of the status
  // list.
  EXPECT_EQ(prober.TestService("lightrag")["error"], "service not configured");
}

TEST_F(HealthProberTest, UptimeCoversTheLast24Hours) {
  Stub stub(json{{"GET /api/version", {{"status", 200}, {"body", "{}"}}}}, dir_.str() + "/stub.log");
  HealthProber prober(*store_, Options());
  ASSERT_TRUE(store_->Settings().SetSettingValue("ollama_api_url", stub.URL()));
  prober.ProbeAll();
  prober.ProbeAll();
  ASSERT_TRUE(store_->Settings().SetSettingValue("ollama_api_url", DeadURL()));
  prober.ProbeAll();
  // Two successes out of three probes give 66.67. All three carry the same time, since now_ has
  // not moved, and still count one by one.
  EXPECT_NEAR(ByName(prober)["ollama"].uptime_24h, 66.67, 0.01);
  now_ = now_.load() + std::chrono::hours(23);
  prober.ProbeAll();
  // 23 hours later the first three probes are still inside the window, and the new failure makes
  // it two of four.
  EXPECT_NEAR(ByName(prober)["ollama"].uptime_24h, 50, 0.01);
  // The first three probes leave the window.
  now_ = now_.load() + std::chrono::hours(2);
  ASSERT_TRUE(store_->Settings().SetSettingValue("ollama_api_url", stub.URL()));
  prober.ProbeAll();
  EXPECT_NEAR(ByName(prober)["ollama"].uptime_24h, 50, 0.01);  // one failure, one success
}

TEST_F(HealthProberTest, TestProbesReportDetailsAndChangeNothing) {
  Stub stub(json{{"GET /api/version", {{"status", 200}, {"body", R"({"version":"0.5"})"}}},
                 {"POST /v1/rerank", {{"status", 200}, {"body", "plain"}}}},
            dir_.str() + "/stub.log");
  ASSERT_TRUE(store_->Settings().SetSettingValue("ollama_api_url", stub.URL()));
  ASSERT_TRUE(store_->Settings().SetSettingValue("reranker_api_url", stub.URL("/v1/rerank")));
  ASSERT_TRUE(store_->Settings().SetSettingValue("lightrag_api_key", "lr-secret"));
  HealthProber prober(*store_, Options());

  json o = prober.TestService("ollama");
  EXPECT_EQ(o["method"], "GET");
  EXPECT_EQ(o["probe_url"], stub.URL("/api/version"));
  EXPECT_EQ(o["status_code"], 200);
  EXPECT_EQ(o["response"]["version"], "0.5");
  EXPECT_EQ(o["status"], "healthy");
  json r = prober.TestService("reranker");
  EXPECT_EQ(r["method"], "POST");
  // A body that is not JSON comes back as text under response_text, whereas the JSON body of
  // ollama was parsed into response.
  EXPECT_EQ(r["response_text"], "plain");
  json lr = prober.TestService("lightrag");
  EXPECT_EQ(lr["status"], "down");
  // lightrag still points at a dead port, so this is the failure path; the whole result is
  // searched, so the key may not appear in any field.
  EXPECT_EQ(lr.dump().find("lr-secret"), std::string::npos);
  EXPECT_EQ(prober.TestService("nope"),
            json({{"service", "nope"}, {"status", "unknown"}, {"error", "unknown service"}}));
  // Three probes were made, one of them failing, yet the status list is empty: only a cycle
  // records results.
  EXPECT_TRUE(prober.GetStatus().empty());
  EXPECT_EQ(*store_->Alerts().GetUnresolvedAlertsCount(), 0);
}

}  // namespace
}  // namespace lorvane::ops
