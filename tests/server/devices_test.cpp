// The device routes over real HTTP on 127.0.0.1: validation and its
// messages, the registry round trip, and the peers of a Syncthing double.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "server/server_harness.h"
#include "store/audit.h"
#include "support/free_port.h"
#include "store/store_fixture.h"
#include "syncthing/fake_syncthing.h"

namespace lorvane::server {
namespace {

using json = nlohmann::ordered_json;
using testing::RunningServer;

json Json(const lorvane::testing::TestResult& r) { return json::parse(r->body, nullptr, false); }

std::vector<std::string> Keys(const json& object) {
  std::vector<std::string> keys;
  for (const auto& [k, _] : object.items()) keys.push_back(k);
  return keys;
}

class DevicesTest : public ::testing::Test {
 protected:
  DevicesTest() : store_(store::testing::OpenStore(dir_.str())), server_(*store_) {}

  lorvane::testing::TestResult Send(const std::string& method, const std::string& path, const std::string& body = "",
                       const lorvane::testing::Headers& headers = RunningServer::Bearer()) {
    auto c = server_.Client();
    if (method == "GET") return c.Get(path, headers);
    if (method == "POST") return c.Post(path, headers, body, "application/json");
    if (method == "PUT") return c.Put(path, headers, body, "application/json");
    return c.Patch(path, headers, body, "application/json");
  }

  std::string Create(const std::string& device_id, const std::string& name) {
    json body = {{"device_id", device_id}, {"user_name", name}, {"user_email", name + "@example.com"}};
    auto r = Send("POST", "/api/v1/devices", body.dump());
    EXPECT_TRUE(r && r->status == 200) << (r ? r->body : "no answer");
    return r && r->status == 200 ? Json(r)["data"]["id"].get<std::string>() : "";
  }

  store::testing::TempDir dir_;
  std::unique_ptr<store::Store> store_;
  RunningServer server_;
};

TEST_F(DevicesTest, EveryRouteNeedsAToken) {
  const std::pair<const char*, const char*> routes[] = {{"GET", "/api/v1/devices"},
                                                        {"GET", "/api/v1/devices/syncthing-peers"},
                                                        {"POST", "/api/v1/devices"},
                                                        {"PUT", "/api/v1/devices/abc"},
                                                        {"PATCH", "/api/v1/devices/abc/toggle"}};
  for (const auto& [method, path] : routes) {
    auto r = Send(method, path, R"({"device_id":"D","user_name":"A","user_email":"a@x"})", {});
    ASSERT_TRUE(r) << method << " " << path;
    EXPECT_EQ(r->status, 401) << method << " " << path;
    EXPECT_EQ(Json(r)["message"], "missing authorization token") << method << " " << path;
  }
  EXPECT_TRUE(store_->Devices().GetAllDevices()->empty());
}

constexpr char kKnownID[] = "KKKKKKK-KKKKKKC-KKKKKKK-KKKKKKC-KKKKKKK-KKKKKKC-KKKKKKK-KKKKKKC";

TEST_F(DevicesTest, RefusedRequestsAnswerTheirMessages) {
  const std::string id = Create(kKnownID, "known");
  struct Case {
    const char* method;
    std::string path;
    std::string body;
    int status;
    std::string message;
  };
  const std::string toggle = "/api/v1/devices/" + id + "/toggle";
  const std::string update = "/api/v1/devices/" + id;
  const Case cases[] = {
      // create: unreadable bodies
      {"POST", "/api/v1/devices", "", 400, "请求参数错误"},
      {"POST", "/api/v1/devices", "not json", 400, "请求参数错误"},
      {"POST", "/api/v1/devices", R"(["D","A","a@x"])", 400, "请求参数错误"},
      {"POST", "/api/v1/devices", R"({"device_id":42,"user_name":"A","user_email":"a@x"})", 400, "请求参数错误"},
      {"POST", "/api/v1/devices", R"({"device_id":"D","user_name":"A","user_email":"a@x.org","is_active":"yes"})",
       400, "请求参数错误"},
      // create: refused by the registry
      {"POST", "/api/v1/devices", R"({"device_id":"  ","user_name":"A","user_email":"a@x"})", 400,
       "device_id、user_name、user_email 不能为空"},
      {"POST", "/api/v1/devices", R"({"device_id":"D","user_name":"A"})", 400,
       "device_id、user_name、user_email 不能为空"},
      {"POST", "/api/v1/devices", R"({"device_id":" kkkkkkk-kkkkkkc-kkkkkkk-kkkkkkc-kkkkkkk-kkkkkkc-kkkkkkk-kkkkkkc ","user_name":"B","user_email":"b@x.org"})",
       409, std::string("该 Device ID 已登记: ") + kKnownID},
      // create and update: malformed device IDs and e-mails
      {"POST", "/api/v1/devices", R"({"device_id":"not-a-device-id","user_name":"A","user_email":"a@x.org"})", 400,
       "Device ID 格式无效：应为 Syncthing 显示的 8 组 7 位字符（含校验位）"},
      {"POST", "/api/v1/devices",
       R"({"device_id":"AAAAAAA-BBBBBBB-CCCCCCC-DDDDDDD-EEEEEEE-FFFFFFF-GGGGGGG-HHHHHHH","user_name":"A","user_email":"a@x.org"})",
       400, "Device ID 格式无效：应为 Syncthing 显示的 8 组 7 位字符（含校验位）"},
      {"POST", "/api/v1/devices",
       R"({"device_id":"PPPPPPP-PPPPPPD-PPPPPPP-PPPPPPD-PPPPPPP-PPPPPPD-PPPPPPP-PPPPPPD","user_name":"A","user_email":"not-an-email"})",
       400, "邮箱格式无效"},
      {"PUT", update, R"({"user_name":"A","user_email":"not-an-email"})", 400, "邮箱格式无效"},
      // update and toggle
      {"PUT", update, "not json", 400, "invalid request"},
      {"PUT", update, R"({"user_name":"A","user_email":"a@x","is_active":1})", 400, "invalid request"},
      {"PUT", "/api/v1/devices/nope", R"({"user_name":"A","user_email":"a@x.org"})", 404,
       "syncthing_devices record nope not found"},
      {"PATCH", toggle, "", 400, "invalid request"},
      {"PATCH", toggle, R"({"is_active":"false"})", 400, "invalid request"},
      {"PATCH", "/api/v1/devices/nope/toggle", R"({"is_active":true})", 404,
       "syncthing_devices record nope not found"},
  };
  for (const Case& c : cases) {
    auto r = Send(c.method, c.path, c.body);
    ASSERT_TRUE(r) << c.method << " " << c.body;
    EXPECT_EQ(r->status, c.status) << c.method << " " << c.body;
    auto body = Json(r);
    EXPECT_EQ(body["code"], c.status) << c.body;
    EXPECT_EQ(body["message"], c.message) << c.method << " " << c.body;
    EXPECT_TRUE(body["data"].is_null()) << c.body;
  }
  // Nothing refused was stored or changed.
  auto all = store_->Devices().GetAllDevices();
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0].GetString("user_name"), "known");
  EXPECT_TRUE((*all)[0].GetBool("is_active"));
}

TEST_F(DevicesTest, ListCreateUpdateToggleRoundTrip) {
  auto empty = Json(Send("GET", "/api/v1/devices"))["data"];
  EXPECT_EQ(empty, json::parse(R"({"items":[],"totalItems":0,"page":1,"perPage":1,"totalPages":0})"));

  auto created = Send("POST", "/api/v1/devices",
                      R"({"device_id":" zzzzzzz-zzzzzz7-zzzzzzz-zzzzzz7-zzzzzzz-zzzzzz7-zzzzzzz-zzzzzz7 ","user_name":" Zoe ","user_email":"zoe@example.com"})");
  ASSERT_EQ(created->status, 200) << created->body;
  json zed = Json(created)["data"];
  EXPECT_EQ(Keys(zed), (std::vector<std::string>{"id", "device_id", "user_name", "user_email", "is_active",
                                                  "created", "updated"}));
  EXPECT_EQ(zed["device_id"], "ZZZZZZZ-ZZZZZZ7-ZZZZZZZ-ZZZZZZ7-ZZZZZZZ-ZZZZZZ7-ZZZZZZZ-ZZZZZZ7");
  EXPECT_EQ(zed["user_name"], "Zoe");
  EXPECT_EQ(zed["is_active"], true) << "a missing is_active registers the device active";
  EXPECT_THAT(zed["created"].get<std::string>(),
              ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z"));

  auto off = Send("POST", "/api/v1/devices",
                  R"({"device_id":"AAAAAAA-AAAAAAA-AAAAAAA-AAAAAAA-AAAAAAA-AAAAAAA-AAAAAAA-AAAAAAA","user_name":"Al","user_email":"al@example.com","is_active":false})");
  ASSERT_EQ(off->status, 200) << off->body;
  const std::string alpha = Json(off)["data"]["id"];
  EXPECT_EQ(Json(off)["data"]["is_active"], false);

  auto list = Json(Send("GET", "/api/v1/devices"))["data"];
  EXPECT_EQ(list["totalItems"], 2);
  EXPECT_EQ(list["perPage"], 2);
  EXPECT_EQ(list["totalPages"], 1);
  ASSERT_EQ(list["items"].size(), 2u);
  EXPECT_EQ(list["items"][0]["device_id"], "AAAAAAA-AAAAAAA-AAAAAAA-AAAAAAA-AAAAAAA-AAAAAAA-AAAAAAA-AAAAAAA") << "sorted by device_id";
  EXPECT_EQ(list["items"][1], zed);

  // An update without is_active deactivates; texts are stored as given.
  const std::string zed_path = "/api/v1/devices/" + zed["id"].get<std::string>();
  auto updated = Send("PUT", zed_path, R"({"user_name":"Zoe Q","user_email":" zq@example.com","device_id":"X"})");
  ASSERT_EQ(updated->status, 200) << updated->body;
  json view = Json(updated)["data"];
  EXPECT_EQ(view["id"], zed["id"]);
  EXPECT_EQ(view["device_id"], "ZZZZZZZ-ZZZZZZ7-ZZZZZZZ-ZZZZZZ7-ZZZZZZZ-ZZZZZZ7-ZZZZZZZ-ZZZZZZ7") << "the device id cannot change";
  EXPECT_EQ(view["user_name"], "Zoe Q");
  EXPECT_EQ(view["user_email"], " zq@example.com");
  EXPECT_EQ(view["is_active"], false);

  auto toggled = Send("PATCH", "/api/v1/devices/" + alpha + "/toggle", R"({"is_active":true})");
  ASSERT_EQ(toggled->status, 200) << toggled->body;
  EXPECT_EQ(Json(toggled)["data"], (json{{"id", alpha}, {"is_active", true}}));
  EXPECT_EQ(Keys(Json(toggled)["data"]), (std::vector<std::string>{"id", "is_active"}));

  auto after = Json(Send("GET", "/api/v1/devices"))["data"]["items"];
  EXPECT_EQ(after[0]["is_active"], true);
  EXPECT_EQ(after[1]["is_active"], false);
  EXPECT_EQ(after[1]["user_name"], "Zoe Q");
}

// The list follows writes that do not pass the device routes (the store's
// own callers, the record store's service), each on the next call.
TEST_F(DevicesTest, ListFollowsWritesMadeOutsideTheRoutes) {
  auto count = [&] { return Json(Send("GET", "/api/v1/devices"))["data"]["totalItems"]; };
  EXPECT_EQ(count(), 0);
  EXPECT_EQ(count(), 0);
  auto created = store_->Devices().CreateDevice("AAAAAAA-AAAAAAA-AAAAAAA-AAAAAAA-AAAAAAA-AAAAAAA-AAAAAAA-AAAAAAA",
                                                "Al", "al@example.com", true);
  ASSERT_TRUE(created) << created.error().text();
  EXPECT_EQ(count(), 1);
  auto record = store_->App().FindRecordById(store::kSyncthingDevices, created->Id());
  ASSERT_TRUE(record);
  record->Set("user_name", "Alan");
  ASSERT_TRUE(store_->App().Save(*record));
  EXPECT_EQ(Json(Send("GET", "/api/v1/devices"))["data"]["items"][0]["user_name"], "Alan");
  ASSERT_TRUE(store_->App().Delete(*record));
  EXPECT_EQ(count(), 0);
}

class DevicePeersTest : public DevicesTest {
 protected:
  static constexpr char kKey[] = "peer-key-123";
  static constexpr char kMyID[] = "MYSELF1-AAAAAAA";

  DevicePeersTest() {
    syncthing_.SetAPIKey(kKey);
    syncthing_.SetStatus(kMyID, "2026-01-01T00:00:00Z");
    Configure("127.0.0.1:" + std::to_string(syncthing_.port()) + "/", kKey);
  }
  void Configure(const std::string& url, const std::string& key) {
    ASSERT_OK(store_->Settings().SetSettingValue("syncthing_api_url", url));
    ASSERT_OK(store_->Settings().SetSettingValue("syncthing_api_key", key));
  }

  lorvane::testing::FakeSyncthing syncthing_;
};

TEST_F(DevicePeersTest, PeersAreMatchedAgainstTheRegistry) {
  // Stored directly: the peers' ids here are short forms, which the API's
  // registration refuses.
  auto stored = store_->Devices().CreateDevice("LAPTOP1-BBBBBBB", "alice", "alice@example.com", true);
  ASSERT_TRUE(stored);
  const std::string laptop = stored->Id();
  syncthing_.SetRoute("/rest/config/devices", 200, R"([
      {"deviceID":"myself1-aaaaaaa","name":"library"},
      {"deviceID":" laptop1-bbbbbbb ","name":" Alice's laptop "},
      {"deviceID":"LAPTOP1BBBBBBB","name":"again"},
      {"deviceID":"PHONE22-CCCCCCC","name":""}])");

  auto r = Send("GET", "/api/v1/devices/syncthing-peers");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  json data = Json(r)["data"];
  EXPECT_EQ(Keys(data),
            (std::vector<std::string>{"peers", "total", "my_id", "source", "api_base", "unregistered"}));
  EXPECT_EQ(data["peers"], json::parse(R"([
      {"device_id":"laptop1-bbbbbbb","name":"Alice's laptop","registered":true,"rb_record_id":")" + laptop +
                                       R"("},
      {"device_id":"PHONE22-CCCCCCC","name":"","registered":false}])"));
  EXPECT_EQ(data["total"], 2);
  EXPECT_EQ(data["my_id"], kMyID);
  EXPECT_EQ(data["source"], "config/devices");
  EXPECT_EQ(data["api_base"], syncthing_.url());
  EXPECT_EQ(data["unregistered"], 1);
}

TEST_F(DevicePeersTest, PeersFallBackToConnectionsAndAnswerEmptyListsAsArrays) {
  syncthing_.SetRoute("/rest/config/devices", 500, "boom");
  syncthing_.SetRoute("/rest/config", 500, "boom");
  syncthing_.SetRoute("/rest/system/connections", 200, R"({"connections":{}})");
  auto r = Send("GET", "/api/v1/devices/syncthing-peers");
  ASSERT_EQ(r->status, 200) << r->body;
  json data = Json(r)["data"];
  EXPECT_EQ(data["source"], "system/connections");
  EXPECT_EQ(data["peers"], json::array());
  EXPECT_EQ(data["total"], 0);
  EXPECT_EQ(data["unregistered"], 0);
}

TEST_F(DevicePeersTest, SyncthingFailuresAnswer502WithoutTheKey) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    const char* message_start;
  };
  const Case cases[] = {
      {"wrong key", [&] { Configure(syncthing_.url(), "wrong-key-456"); }, "Syncthing 认证失败"},
      {"no key", [&] { Configure(syncthing_.url(), ""); }, "未配置 Syncthing API Key"},
      {"nothing listening",
       [&] { Configure("http://127.0.0.1:" + std::to_string(lorvane::testing::FreePort()), kKey); },
       "Syncthing 认证失败"},
      {"no device list",
       [&] {
         Configure(syncthing_.url(), kKey);
         for (const char* path : {"/rest/config/devices", "/rest/config", "/rest/system/connections"}) {
           syncthing_.SetRoute(path, 500, "boom");
         }
       },
       "Syncthing 已连通但未返回设备列表，请确认已在 Syncthing 中添加远程设备"},
  };
  for (const Case& c : cases) {
    c.arrange();
    auto r = Send("GET", "/api/v1/devices/syncthing-peers");
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, 502) << c.name;
    json body = Json(r);
    EXPECT_EQ(body["code"], 502) << c.name;
    EXPECT_TRUE(body["data"].is_null()) << c.name;
    const std::string message = body["message"];
    EXPECT_TRUE(message.starts_with(c.message_start)) << c.name << ": " << message;
    EXPECT_EQ(message.find("wrong-key-456"), std::string::npos) << c.name;
    EXPECT_EQ(message.find(kKey), std::string::npos) << c.name;
  }
}

}  // namespace
}  // namespace lorvane::server
