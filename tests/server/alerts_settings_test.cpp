// The alert and settings routes over real HTTP on 127.0.0.1: retry counting
// against a recording worker, bulk retry de-duplication, resolve/ignore, and
// the settings update with its refusals and hot reload.
#include <atomic>
#include <map>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "server/alerts_routes.h"
#include "server/server_harness.h"
#include "server/settings_routes.h"
#include "store/store_fixture.h"
#include "support/free_port.h"

namespace lorvane::server {
namespace {

using json = nlohmann::ordered_json;
using testing::RunningServer;

// Records what the routes hand to the worker. Retry isn't overridden, so in the retry tests the
// owui work shows up here as Enqueue calls. One mutex covers both fields, because a request may be
// handled on another thread than the one that reads the results.
class RecordingWorker : public WorkerPort {
 public:
  void Enqueue(const worker::Task& task) override {
    std::lock_guard lock(mu_);
    tasks_.push_back(task);
  }
  void RefreshAPIClients() override {
    std::lock_guard lock(mu_);
    refreshes_++;
  }
  // Returns a copy made under the lock, so the caller can index into it without holding the mutex.
  std::vector<worker::Task> tasks() {
    std::lock_guard lock(mu_);
    return tasks_;
  }
  int refreshes() {
    std::lock_guard lock(mu_);
    return refreshes_;
  }

 private:
  std::mutex mu_;
  std::vector<worker::Task> tasks_;
  int refreshes_ = 0;
};

// Parses without exceptions: a body that isn't JSON gives a discarded value instead of a
// parse_error. r must hold a response. Objects of ordered_json compare as sequences, so an
// EXPECT_EQ on a whole object checks the order of its keys too.
json Json(const lorvane::testing::TestResult& r) { return json::parse(r->body, nullptr, false); }

class AlertsSettingsTest : public ::testing::Test {
 protected:
  // Members are built in declaration order, so dir_, store_ and worker_ exist before the callback
  // takes their addresses. server_ is declared last and so destroyed first, while everything its
  // handlers point to still stands. Keep that order when adding members.
  AlertsSettingsTest()
      : store_(store::testing::OpenStore(dir_.str())), server_(*store_, [this](Server& s) {
          auto api = s.RouteGroup();
          RegisterAlertRoutes(api, store_.get(), &worker_);
          // This hook carries a newly saved signing secret into the running server.
          // SavingTheSigningSecretEndsOldTokensAndListsMaskSecrets depends on it to see its old
          // token refused.
          RegisterSettingsRoutes(api, SettingsDeps{store_.get(), &worker_, [&s](std::string_view v) {
                                                     s.SetJWTSecret(v);
                                                   }});
        }) {}

  // Sends one request with a new client and the bearer header. Only GET and POST are recognised by
  // name; any other method string goes out as PUT.
  lorvane::testing::TestResult Send(const std::string& method, const std::string& path,
                                    const std::string& body = "") {
    auto c = server_.Client();
    if (method == "GET") return c.Get(path, RunningServer::Bearer());
    if (method == "POST") return c.Post(path, RunningServer::Bearer(), body, "application/json");
    return c.Put(path, RunningServer::Bearer(), body, "application/json");
  }

  // Uses EXPECT because gtest's fatal checks need a function that returns void. If the alert can't
  // be created, the test goes on with an empty id.
  std::string Alert(const std::string& path, const std::string& engine) {
    auto a = store_->Alerts().CreateAlert(path, engine, "api_break", "warning", "boom");
    EXPECT_TRUE(a) << a.error().text();
    return a ? a->Id() : "";
  }

  // Gives path a ledger entry, from which the retry test later reads lr_status. A failed ASSERT
  // leaves only this helper, not the test that called it.
  void Ledger(const std::string& path) {
    auto r = store_->Ledger().RegisterFileChange(path, std::string(64, 'a'), "md", 3, "DEV", "someone", "added",
                                        std::nullopt);
    ASSERT_TRUE(r) << r.error().text();
  }

  store::testing::TempDir dir_;
  std::unique_ptr<store::Store> store_;
  RecordingWorker worker_;
  RunningServer server_;
};

// Checks how a retry counts its work. The owui side is one task for the worker; the LightRAG side
// is a mark in the ledger, not a task, but counts as one too. So both gives 2, lightrag alone
// gives 1, and the alert without a path gives 0.
TEST_F(AlertsSettingsTest, RetryCountsWhatItRequeued) {
  Ledger("docs/a.md");
  const std::string lr = Alert("docs/a.md", "lightrag");
  const std::string nopath = Alert("", "owui");
  struct Case {
    std::string id;
    std::string body;
    std::string target;
    int enqueued;
  } cases[] = {
      {lr, "", "both", 2},                     // no body: both
      {lr, "{not json", "both", 2},            // unreadable body: both
      {lr, R"({"target":"owui"})", "owui", 2}, // engine lightrag adds the LightRAG mark
      {lr, R"({"target":"lightrag"})", "lightrag", 1},
      {nopath, R"({"target":"owui"})", "owui", 0},
  };
  // The rows share one worker, so tasks pile up: the first three add one owui task each, the
  // fourth only sets the mark and the fifth adds nothing. That makes the 3 expected after the
  // loop.
  for (const Case& c : cases) {
    auto r = Send("POST", "/api/v1/alerts/" + c.id + "/retry", c.body);
    ASSERT_TRUE(r && r->status == 200) << c.body;
    json data = Json(r)["data"];
    EXPECT_EQ(data["status"], "retrying") << c.body;
    EXPECT_EQ(data["target"], c.target) << c.body;
    EXPECT_EQ(data["enqueued"], c.enqueued) << c.body;
  }
  EXPECT_EQ(worker_.tasks().size(), 3u);
  EXPECT_EQ(worker_.tasks()[0].action, "modified");
  EXPECT_TRUE(worker_.tasks()[0].owui_only);
  EXPECT_EQ(store_->Ledger().GetSyncMapByPath("docs/a.md")->GetString("lr_status"), "pending");
  auto no_path = store_->App().FindRecordById(store::kAuditAlerts, nopath);
  // The attempt is counted even though nothing was enqueued, and the alert stays open: a retry
  // doesn't resolve it.
  EXPECT_EQ(no_path->GetInt("retry_count"), 1);
  EXPECT_FALSE(no_path->GetBool("is_resolved"));

  auto unknown = Send("POST", "/api/v1/alerts/nosuchid/retry");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 404);
  EXPECT_EQ(Json(unknown)["message"], "alert not found");
}

// Two owui alerts name the same file, one with blanks around the path. Trimmed, they are one path,
// so total and resolved are 2 but enqueued is 1. The system alert falls outside the selection and
// is the one still open at the end.
TEST_F(AlertsSettingsTest, BulkRetryRequeuesEachPathOnceAndResolvesAll) {
  Alert("docs/b.md", "owui");
  Alert(" docs/b.md ", "owui");
  Alert("docs/c.md", "system");  // not a sync failure
  auto r = Send("POST", "/api/v1/alerts/retry-sync-failures");
  ASSERT_TRUE(r && r->status == 200);
  json data = Json(r)["data"];
  EXPECT_EQ(data, json::parse(R"({"resolved":2,"enqueued":1,"total":2})"));
  ASSERT_EQ(worker_.tasks().size(), 1u);
  EXPECT_EQ(worker_.tasks()[0].rel_path, "docs/b.md");
  EXPECT_EQ(*store_->Alerts().GetUnresolvedAlertsCount(), 1);
}

// A worker with its own retry entries gets every retry there; the routes
// build no task of their own.
TEST(AlertRetryEntry, RoutesHandRetriesToTheWorkersEntries) {
  class EntryWorker : public WorkerPort {
   public:
    void Enqueue(const worker::Task&) override { ++enqueued; }
    void RefreshAPIClients() override {}
    // Reports one piece of work for owui and none for any other engine. The route adds up what the
    // entries return, so the response must say 1 + 0 = 1, although two calls were made.
    int Retry(store::Store&, std::string_view engine, const worker::RetryRequest& r) override {
      std::lock_guard lock(mu);
      calls.push_back(std::string(engine) + ":" + r.rel_path + ":" + r.action);
      return engine == "owui" ? 1 : 0;  // the LightRAG mark fails
    }
    std::mutex mu;
    std::vector<std::string> calls;
    std::atomic<int> enqueued{0};
  } worker;
  store::testing::TempDir dir;
  auto st = store::testing::OpenStore(dir.str());
  RunningServer server(*st, [&](Server& s) {
    auto api = s.RouteGroup();
    RegisterAlertRoutes(api, st.get(), &worker);
  });
  auto alert = st->Alerts().CreateAlert("docs/s.md", "system", "api_break", "warning", "boom");
  ASSERT_TRUE(alert);
  auto r = server.Client().Post("/api/v1/alerts/" + alert->Id() + "/retry", RunningServer::Bearer(), "", "application/json");
  ASSERT_TRUE(r && r->status == 200);
  EXPECT_EQ(Json(r)["data"]["enqueued"], 1);
  // calls has no locking accessor, so the test takes the worker's own mutex before reading it.
  std::lock_guard lock(worker.mu);
  // An empty request body means both targets, so both engines are called, owui first. Only the
  // owui call carries an action; the LightRAG one gets an empty string.
  EXPECT_EQ(worker.calls, (std::vector<std::string>{"owui:docs/s.md:added", "lightrag:docs/s.md:"}));
  EXPECT_EQ(worker.enqueued.load(), 0);
}

// Follows three open alerts down to none: resolving a leaves two, ignoring b leaves one, and
// ignore-all closes z.md. The totals further down depend on these steps running in this order.
TEST_F(AlertsSettingsTest, ListCountResolveIgnore) {
  const std::string a = Alert("x.md", "owui");
  const std::string b = Alert("y.md", "lightrag");
  Alert("z.md", "owui");

  auto count = Send("GET", "/api/v1/alerts/count");
  ASSERT_TRUE(count && count->status == 200);
  EXPECT_EQ(Json(count)["data"], json::parse(R"({"count":3})"));

  auto resolved = Send("PUT", "/api/v1/alerts/" + a + "/resolve");
  ASSERT_TRUE(resolved && resolved->status == 200);
  EXPECT_EQ(Json(resolved)["data"], json({{"id", a}, {"resolved", true}}));
  auto ignored = Send("PUT", "/api/v1/alerts/" + b + "/ignore");
  ASSERT_TRUE(ignored && ignored->status == 200);
  EXPECT_EQ(Json(ignored)["data"], json({{"id", b}, {"ignored", true}}));
  // An unknown id gets the same 404 envelope from both actions, with data present as null.
  for (const char* action : {"resolve", "ignore"}) {
    auto unknown = Send("PUT", std::string("/api/v1/alerts/nosuchid/") + action);
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->status, 404) << action;
    EXPECT_EQ(Json(unknown), json({{"code", 404}, {"data", nullptr}, {"message", "alert not found"}})) << action;
  }

  // With includeResolved the total covers the resolved and the ignored alert as well, hence 3,
  // while perPage=2 limits only the items returned.
  auto page = Send("GET", "/api/v1/alerts?page=1&perPage=2&includeResolved=true");
  ASSERT_TRUE(page && page->status == 200);
  json data = Json(page)["data"];
  EXPECT_EQ(data["totalItems"], 3);
  EXPECT_EQ(data["items"].size(), 2u);
  EXPECT_EQ(data["items"][0]["occurred_at"], data["items"][0]["alert_at"]);
  // Unreadable, negative, zero and overflowing numbers (the 20-digit one exceeds 64 bits) don't
  // fail the request. Without includeResolved only z.md is still open, so the total is 1.
  for (const char* q : {"?page=abc&perPage=-5", "?page=0&perPage=99999999999999999999", "?perPage=0"}) {
    auto odd = Send("GET", std::string("/api/v1/alerts") + q);
    ASSERT_TRUE(odd) << q;
    EXPECT_EQ(odd->status, 200) << q;
    EXPECT_EQ(Json(odd)["data"]["totalItems"], 1) << q;
  }

  auto detail = Send("GET", "/api/v1/alerts/" + a);
  ASSERT_TRUE(detail && detail->status == 200);
  EXPECT_EQ(Json(detail)["data"]["is_resolved"], true);
  auto missing = Send("GET", "/api/v1/alerts/nosuchid");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);

  auto all = Send("PUT", "/api/v1/alerts/ignore-all");
  ASSERT_TRUE(all && all->status == 200);
  EXPECT_EQ(Json(all)["data"], json::parse(R"({"ignored":1})"));
  EXPECT_EQ(*store_->Alerts().GetUnresolvedAlertsCount(), 0);
}

// An empty message in a row stands for the cron case, where only the start of the text is compared
// and the detail after it is left open.
TEST_F(AlertsSettingsTest, SettingsUpdateRefusesAndStoresAsTold) {
  struct Case {
    std::string key;
    std::string body;
    int status;
    std::string message;  // for errors, or data's "message"
  } cases[] = {
      {"_legacy_env_imported", R"({"config_value":"1"})", 400, "unknown setting key"},
      {"_anything", R"({"config_value":"1"})", 400, "unknown setting key"},
      {"git_debounce_sec", "{broken", 400, "invalid request"},
      {"git_debounce_sec", R"({"config_value":5})", 400, "invalid request"},
      {"owui_api_key", R"({"config_value":"  "})", 200, "空值已忽略，保留原配置"},
      // Values their key cannot take are refused before they are stored.
      {"git_debounce_sec", R"({"config_value":"abc"})", 400, "配置值必须是整数"},
      {"git_debounce_sec", R"({"config_value":"1.5"})", 400, "配置值必须是整数"},
      {"git_commit_cron", R"({"config_value":"every night"})", 400, ""},
  };
  // Known values are stored first, so the reads after the loop can show that neither the refused
  // values nor the ignored blank one replaced them.
  ASSERT_TRUE(store_->Settings().SetSettingValue("owui_api_key", "keep-me"));
  ASSERT_TRUE(store_->Settings().SetSettingValue("git_debounce_sec", "30"));
  for (const Case& c : cases) {
    auto r = Send("PUT", "/api/v1/settings/" + c.key, c.body);
    ASSERT_TRUE(r) << c.key;
    EXPECT_EQ(r->status, c.status) << c.key << " " << c.body;
    json j = Json(r);
    if (c.message.empty()) {
      EXPECT_TRUE(j["message"].get<std::string>().starts_with("Cron 表达式无效: ")) << j["message"];
    } else {
      // A 200 carries its notice inside data, while an error has it at the top level of the
      // envelope.
      EXPECT_EQ(c.status == 200 ? j["data"]["message"] : j["message"], c.message) << c.key;
    }
  }
  EXPECT_EQ(*store_->Settings().GetSetting("owui_api_key"), "keep-me");
  EXPECT_EQ(*store_->Settings().GetSetting("git_commit_cron"), "0 0 * * *");
  EXPECT_EQ(*store_->Settings().GetSetting("git_debounce_sec"), "30");
  // Passes if the key is absent or reads back empty; only a stored non-empty value fails.
  EXPECT_FALSE(store_->Settings().GetSetting("_anything").has_value() && !store_->Settings().GetSetting("_anything")->empty());

  // Outside the catalog without "_": stored. A plain empty value is stored.
  for (auto [key, value] : {std::pair{"my_extra", "v"}, std::pair{"git_debounce_sec", ""}}) {
    auto r = Send("PUT", std::string("/api/v1/settings/") + key, json({{"config_value", value}}).dump());
    ASSERT_TRUE(r && r->status == 200) << key;
    EXPECT_EQ(Json(r)["data"], json({{"key", key}, {"updated", true}, {"hot_reload", true}}));
    EXPECT_EQ(*store_->Settings().GetSetting(key), value);
  }

  // Engine keys rebuild the worker's clients; the library root waits for a restart.
  auto url = Send("PUT", "/api/v1/settings/owui_api_url", R"({"config_value":"http://127.0.0.1:1"})");
  ASSERT_TRUE(url && url->status == 200);
  // Exactly 1 also proves that the blank owui_api_key in the table, though answered with 200,
  // didn't rebuild the clients.
  EXPECT_EQ(worker_.refreshes(), 1);
  auto root = Send("PUT", "/api/v1/settings/raw_docs_path", R"({"config_value":"/elsewhere"})");
  ASSERT_TRUE(root && root->status == 200);
  EXPECT_EQ(Json(root)["data"]["hot_reload"], false);
  EXPECT_EQ(worker_.refreshes(), 1);
  EXPECT_EQ(*store_->Settings().GetSetting("raw_docs_path"), "/elsewhere");
}

// The value is stored first and the connection tried afterwards. A 502 here therefore doesn't mean
// the change was refused: the new URL is already in the store.
TEST_F(AlertsSettingsTest, SyncthingURLThatDoesNotAnswerIsStoredAnd502) {
  const std::string url = "http://127.0.0.1:" + std::to_string(lorvane::testing::FreePort());
  ASSERT_TRUE(store_->Settings().SetSettingValue("syncthing_api_key", "k"));
  auto r = Send("PUT", "/api/v1/settings/syncthing_api_url", json({{"config_value", url}}).dump());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 502);
  EXPECT_TRUE(Json(r)["message"].get<std::string>().starts_with("配置已保存，但 Syncthing 连通性验证失败: "));
  EXPECT_EQ(*store_->Settings().GetSetting("syncthing_api_url"), url);
}

TEST_F(AlertsSettingsTest, SavingTheSigningSecretEndsOldTokensAndListsMaskSecrets) {
  ASSERT_TRUE(store_->Settings().SetSettingValue("owui_api_key", "very-secret"));
  auto list = Send("GET", "/api/v1/settings?category=sync");
  ASSERT_TRUE(list && list->status == 200);
  // Searches the raw body instead of one field, so the secret is caught wherever it might appear.
  EXPECT_EQ(list->body.find("very-secret"), std::string::npos);
  // Named so that it outlives the loop: a range taken straight from Json(list)["data"] would refer
  // into a temporary that is already gone.
  const json views = Json(list)["data"];
  for (const auto& v : views) EXPECT_EQ(v["category"], "sync");
  // Each view carries its label, its kind of value and one truth on when a
  // saved value applies: the library root waits for a restart.
  auto all = Json(Send("GET", "/api/v1/settings"))["data"];
  // Looking up a key that the list lacks inserts null here, and the comparison with the expected
  // value then fails.
  std::map<std::string, json> by_key;
  for (const auto& v : all) by_key[v["config_key"]] = v;
  EXPECT_EQ(by_key["heartbeat_interval_sec"]["label"], "健康探测间隔（秒）");
  EXPECT_EQ(by_key["heartbeat_interval_sec"]["value_kind"], "integer");
  EXPECT_EQ(by_key["git_commit_cron"]["value_kind"], "cron");
  EXPECT_EQ(by_key["owui_api_url"]["value_kind"], "url");
  EXPECT_EQ(by_key["raw_docs_path"]["hot_reload"], false);
  EXPECT_EQ(by_key["owui_api_url"]["hot_reload"], true);
  for (const auto& [key, v] : by_key) EXPECT_NE(v["label"], "") << key << " has no label";
  auto cats = Send("GET", "/api/v1/settings/categories");
  ASSERT_TRUE(cats && cats->status == 200);
  EXPECT_EQ(Json(cats)["data"], json::parse(R"(["path","sync","cron","filter"])"));

  // This request still passes with the old token, because the token is checked before the handler
  // replaces the secret.
  auto r = Send("PUT", "/api/v1/settings/jwt_secret", R"({"config_value":"a-new-secret"})");
  ASSERT_TRUE(r && r->status == 200);
  auto after = Send("GET", "/api/v1/settings/categories");  // signed with the old secret
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 401);
}

}  // namespace
}  // namespace lorvane::server
