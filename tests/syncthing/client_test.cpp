#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/captured_log.h"
#include "logger/logger.h"
#include "syncthing/fake_syncthing.h"
#include "store/store_fixture.h"
#include "syncthing/client.h"
#include "syncthing/config_xml.h"
#include "syncthing/credentials.h"
#include "syncthing/http_transport.h"

namespace lorvane::syncthing {
namespace {

using lorvane::testing::FakeSyncthing;
using store::testing::OpenStore;
using store::testing::TempDir;

TEST(Cleaning, BaseURLAndKeyAreCleaned) {
  struct Case {
    std::string raw, url;
  } urls[] = {
      {"  \"127.0.0.1:8384/\" ", "http://127.0.0.1:8384"},
      {"'http://syncthing:8384///'", "http://syncthing:8384"},
      {"\xEF\xBB\xBFhttps://st.example:8443/", "https://st.example:8443"},
      {"  ", ""},
      {"\"\"", ""},
  };
  for (const auto& c : urls) EXPECT_EQ(NormalizeBaseURL(c.raw), c.url) << c.raw;

  struct KeyCase {
    std::string raw, key;
  } keys[] = {
      {" \"abc DEF\r\n123\" ", "abcDEF123"},
      {"\xEF\xBB\xBF key\twith  blanks ", "keywithblanks"},
      {"'only'", "only"},
  };
  for (const auto& c : keys) EXPECT_EQ(NormalizeAPIKey(c.raw), c.key) << c.raw;
}

TEST(Cleaning, EndpointKeepsPathPrefixAndHidesUserInfo) {
  Endpoint e = ParseEndpoint("http://user:pw@proxy:8080/st/");
  EXPECT_TRUE(e.valid);
  EXPECT_EQ(e.origin, "http://proxy:8080");
  EXPECT_EQ(e.prefix, "/st");
  EXPECT_EQ(e.host, "proxy:8080");
  EXPECT_FALSE(ParseEndpoint("ftp://x").valid);
  EXPECT_EQ(ParseEndpoint("not a url").host, "not a url");
}

TEST(ConfigXML, KeyIsReadAsText) {
  struct Case {
    std::string text, key;
  } cases[] = {
      {"<gui>\n  <apikey>k3y-Abc</apikey>\n</gui>", "k3y-Abc"},
      {"<GUI><APIKEY>\n   spaced   \n</ApiKey></GUI>", "spaced"},
      {"<apikey></apikey><apikey>second</apikey>", "second"},
      {"<!-- broken <xml --><apikey>still</apikey>", "still"},
  };
  for (const auto& c : cases) {
    auto key = FindAPIKeyInConfigText(c.text);
    ASSERT_TRUE(key) << c.text;
    EXPECT_EQ(*key, c.key);
  }
  for (std::string bad : {"<apikey>two words</apikey>", "<gui></gui>", "<apikey>open"}) {
    auto key = FindAPIKeyInConfigText(bad);
    ASSERT_FALSE(key) << bad;
    EXPECT_EQ(key.error().text(), "config.xml 中未找到 <apikey>");
  }
  EXPECT_FALSE(ReadAPIKeyFromConfigXML("/nonexistent/config.xml"));
}

TEST(Client, SendsKeyInBothHeadersAndAddsLeadingSlash) {
  FakeSyncthing st;
  Client c(st.url() + "/", " the-key ");
  auto reply = c.Get("rest/system/status");
  ASSERT_TRUE(reply) << reply.error().text();
  EXPECT_EQ(reply->status, 200);
  auto reqs = st.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/rest/system/status");
  EXPECT_EQ(reqs[0].api_key, "the-key");
  EXPECT_EQ(reqs[0].authorization, "Bearer the-key");
}

TEST(Client, NotConfiguredAndTransportErrors) {
  for (auto [url, key] : {std::pair{"", "k"}, std::pair{"http://127.0.0.1:1", ""}}) {
    auto ping = Client(url, key).Ping();
    ASSERT_FALSE(ping);
    EXPECT_EQ(ping.error().text(), kNotConfiguredText);
  }
  int port = 0;
  {
    FakeSyncthing gone;
    port = gone.port();
  }
  Client c("127.0.0.1:" + std::to_string(port), "secret-key");
  auto ping = c.Ping();
  ASSERT_FALSE(ping);
  std::string text = ping.error().text();
  EXPECT_TRUE(text.starts_with("请求 Syncthing 失败 (http://127.0.0.1:" + std::to_string(port) +
                               "/rest/system/status): "))
      << text;
  EXPECT_EQ(text.find("secret-key"), std::string::npos);

  // A password in the address and the query's values stay out of the text.
  Client with_userinfo("http://admin:pw-zz9@127.0.0.1:" + std::to_string(port), "secret-key");
  auto failed = with_userinfo.Get("/rest/db/file?folder=f&file=private-name.md");
  ASSERT_FALSE(failed);
  text = failed.error().text();
  EXPECT_TRUE(text.starts_with("请求 Syncthing 失败 (http://127.0.0.1:" + std::to_string(port) +
                               "/rest/db/file?folder=&file=): connection refused"))
      << text;
  EXPECT_EQ(text.find("pw-zz9"), std::string::npos) << text;
  EXPECT_EQ(text.find("private-name"), std::string::npos) << text;
  EXPECT_TRUE(failed.error().Is(util::ErrorKind::kIO));
}

TEST(Client, StatusErrorsExplainWithoutTheKey) {
  FakeSyncthing st;
  std::string key = "k-1234567";
  std::string hint = "（当前使用地址 127.0.0.1:" + std::to_string(st.port()) + "，API Key 长度 9）";
  std::string long_body(500, 'x');
  struct Case {
    int status;
    std::string body;
    std::string expected_prefix;
  } cases[] = {
      {403, "CSRF Error\n",
       "Syncthing 认证未通过" + hint + "：/rest/a 返回 403 CSRF。通常表示 API Key 与当前地址的 Syncthing 实例不匹配"},
      {403, "forbidden", "Syncthing /rest/a 返回 403: forbidden" + hint},
      {401, "nope", "Syncthing 认证失败" + hint + "：/rest/a 返回 401"},
      {500, long_body, "Syncthing /rest/a 返回 500: " + std::string(200, 'x') + "..." + hint},
  };
  for (const auto& c : cases) {
    st.SetRoute("/rest/a", c.status, c.body);
    auto body = Client(st.url(), key).GetOK("/rest/a");
    ASSERT_FALSE(body) << c.status;
    std::string text = body.error().text();
    EXPECT_TRUE(text.starts_with(c.expected_prefix)) << text;
    EXPECT_EQ(text.find(key), std::string::npos) << text;
  }
  st.SetRoute("/rest/a", 403, "CSRF Error");
  std::string csrf = Client(st.url(), key).GetOK("/rest/a").error().text();
  EXPECT_TRUE(csrf.ends_with("（如 http://syncthing:8384），网页 syncthing_api_url 勿填需登录的外网入口")) << csrf;
}

TEST(Client, FetchDevicesFallsBackInOrder) {
  const std::string devices = R"([{"deviceID":"AAA-1","name":"lib"},{"deviceID":"BBB-2","name":"laptop"}])";
  struct Case {
    const char* name;
    int devices_status;
    int config_status;
    int connections_status;
    std::string source;  // empty: fails
    std::vector<std::string> ids;
  } cases[] = {
      {"config/devices", 200, 200, 200, "config/devices", {"AAA-1", "BBB-2"}},
      {"config", 404, 200, 200, "config", {"CCC-3"}},
      {"connections", 404, 500, 200, "system/connections", {"DDD-4"}},
      {"none", 404, 500, 403, "", {}},
  };
  for (const auto& c : cases) {
    FakeSyncthing st;
    st.SetStatus("MY-ID", "t0");
    st.SetRoute("/rest/config/devices", c.devices_status, devices);
    st.SetRoute("/rest/config", c.config_status, R"({"devices":[{"deviceID":"CCC-3","name":"x"}]})");
    st.SetRoute("/rest/system/connections", c.connections_status, R"({"connections":{" DDD-4 ":{}, " ":{}}})");
    auto got = Client(st.url(), "k").FetchDevices();
    if (c.source.empty()) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().text(), "Syncthing 已连通但未返回设备列表，请确认已在 Syncthing 中添加远程设备");
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().text();
    EXPECT_EQ(got->source, c.source) << c.name;
    EXPECT_EQ(got->my_id, "MY-ID") << c.name;
    std::vector<std::string> ids;
    for (const auto& d : got->devices) ids.push_back(d.device_id);
    EXPECT_EQ(ids, c.ids) << c.name;
  }
}

TEST(Client, FetchDevicesReturnsThePingError) {
  FakeSyncthing st;
  st.SetAPIKey("right");
  auto got = Client(st.url(), "wrong").FetchDevices();
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().text().find("返回 403 CSRF"), std::string::npos);
  EXPECT_EQ(st.CountRequests("/rest/config/devices"), 0u);
}

class ResolveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = OpenStore(dir_.str());
    ASSERT_TRUE(store_);
    xml_path_ = (dir_.path() / "st-config" / "config.xml").string();
    std::filesystem::create_directories(dir_.path() / "st-config");
  }
  void Set(const std::string& key, const std::string& value) {
    ASSERT_TRUE(store_->Settings().SetSettingValue(key, value));
  }
  void WriteConfigXML(const std::string& key) {
    std::ofstream(xml_path_) << "<configuration>\n  <gui>\n    <apikey>" << key << "</apikey>\n  </gui>\n</configuration>\n";
  }
  util::Result<Client> Resolve() { return ResolveClient(*store_, {}); }

  TempDir dir_;
  std::unique_ptr<store::Store> store_;
  std::string xml_path_;
  FakeSyncthing st_;
};

TEST_F(ResolveTest, MissingAddressOrKey) {
  Set("syncthing_api_key", "k");
  // An empty stored address falls back to the catalog default; one that
  // cleans to nothing is missing.
  Set("syncthing_api_url", "");
  EXPECT_EQ(ResolveBaseURL(*store_), "http://syncthing:8384");
  Set("syncthing_api_url", "\"\"");
  auto none = Resolve();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "未配置 Syncthing 地址：请在网页「系统配置」填写 syncthing_api_url");

  Set("syncthing_api_url", st_.url());
  Set("syncthing_api_key", " \n ");
  auto c = Resolve();
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().text(), "未配置 Syncthing API Key：请在网页填写 syncthing_api_key，或配置 syncthing_config_xml 自动读取");
}

TEST_F(ResolveTest, QuotedAddressAndBrokenKeyAreUsedCleaned) {
  st_.SetAPIKey("abc123");
  Set("syncthing_api_url", "\"127.0.0.1:" + std::to_string(st_.port()) + "/\"");
  Set("syncthing_api_key", "abc\n123 ");
  auto c = Resolve();
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(c->BaseURL(), st_.url());
  EXPECT_EQ(c->APIKey(), "abc123");
}

TEST_F(ResolveTest, ProvedConfigXMLKeyReplacesTheStoredOne) {
  st_.SetAPIKey("file-key");
  Set("syncthing_api_url", st_.url());
  Set("syncthing_api_key", "stale");
  Set("syncthing_config_dir", (dir_.path() / "st-config").string() + "/");
  WriteConfigXML("file-key");

  auto candidates = CollectAPIKeyCandidates(*store_, {});
  ASSERT_EQ(candidates.size(), 2u);
  EXPECT_EQ(candidates[0].source, "system_settings:syncthing_api_key");
  EXPECT_EQ(candidates[1].source, "config.xml:" + xml_path_);

  auto c = Resolve();
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(c->APIKey(), "file-key");
  EXPECT_EQ(*store_->Settings().GetSetting("syncthing_api_key"), "file-key");
  auto settings = store_->Settings().GetSettingsByCategory("path");
  ASSERT_TRUE(settings);
  bool found = false;
  for (const auto& r : *settings) found |= r.GetString("config_key") == "syncthing_api_key";
  EXPECT_TRUE(found);
  // The stored key was tried first, then the file's.
  EXPECT_EQ(st_.CountRequests("/rest/system/status"), 2u);
}

TEST_F(ResolveTest, SameKeyInSettingsAndFileIsTriedOnce) {
  st_.SetAPIKey("other");
  Set("syncthing_api_url", st_.url());
  Set("syncthing_api_key", "same");
  Set("syncthing_config_xml", xml_path_);
  WriteConfigXML("same");
  auto c = Resolve();
  ASSERT_FALSE(c);
  EXPECT_EQ(st_.CountRequests("/rest/system/status"), 1u);
}

TEST_F(ResolveTest, AllCandidatesFailingListsSourcesAndLengthsOnly) {
  st_.SetAPIKey("the-real-key");
  Set("syncthing_api_url", st_.url());
  Set("syncthing_api_key", "wrong");
  Set("syncthing_config_xml", xml_path_);
  WriteConfigXML("alsowrong");
  auto c = Resolve();
  ASSERT_FALSE(c);
  std::string text = c.error().text();
  std::string expected = "Syncthing 认证失败（地址 " + st_.url() +
                         "，已尝试 2 个 Key 来源: system_settings:syncthing_api_key(len=5), config.xml:" + xml_path_ +
                         "(len=9)）；最后错误: Syncthing 认证未通过";
  EXPECT_TRUE(text.starts_with(expected)) << text;
  EXPECT_EQ(text.find("wrong"), std::string::npos);
  EXPECT_EQ(*store_->Settings().GetSetting("syncthing_api_key"), "wrong");

  Credentials creds = ResolveCredentials(*store_, {});
  EXPECT_EQ(creds.base_url, st_.url());
  EXPECT_EQ(creds.api_key, "wrong");
}

// Every poll resolves the client again: the success line is an info line
// only when the proved key, its source or the address changes.
TEST_F(ResolveTest, SuccessIsLoggedAtInfoOnlyWhenKeyOrSourceChanges) {
  logger::Init("debug");
  st_.SetAPIKey("key-one");
  Set("syncthing_api_url", st_.url());
  Set("syncthing_api_key", "key-one");
  auto resolve_logged = [&] {
    lorvane::testing::StartCapturingLog();
    EXPECT_TRUE(Resolve());
    return lorvane::testing::CapturedLog();
  };
  auto level_of_success = [](const std::string& log) -> std::string {
    size_t at = log.find("[syncthing] 认证成功，Key 来源: ");
    if (at == std::string::npos) return "none";
    size_t line = log.rfind('\n', at);
    std::string head = log.substr(line == std::string::npos ? 0 : line + 1, at);
    for (const char* level : {"INFO", "DEBUG"}) {
      if (head.find(level) != std::string::npos) return level;
    }
    return head;
  };
  EXPECT_EQ(level_of_success(resolve_logged()), "INFO");
  EXPECT_EQ(level_of_success(resolve_logged()), "DEBUG");
  EXPECT_EQ(level_of_success(resolve_logged()), "DEBUG");

  // A new key from the same source.
  st_.SetAPIKey("key-two");
  Set("syncthing_api_key", "key-two");
  EXPECT_EQ(level_of_success(resolve_logged()), "INFO");
  EXPECT_EQ(level_of_success(resolve_logged()), "DEBUG");

  // The same key, now proved from a config.xml.
  Set("syncthing_api_key", "stale");
  Set("syncthing_config_xml", xml_path_);
  WriteConfigXML("key-two");
  std::string from_file = resolve_logged();
  EXPECT_EQ(level_of_success(from_file), "INFO") << from_file;
  EXPECT_NE(from_file.find("Key 来源: config.xml:" + xml_path_), std::string::npos) << from_file;
  EXPECT_EQ(from_file.find("key-two"), std::string::npos) << from_file;
  logger::Init("info");
}

TEST_F(ResolveTest, ConfigPathsAreCleanedDeduplicatedAndMustBeFiles) {
  WriteConfigXML("k");
  Set("syncthing_config_xml", " " + (dir_.path() / "st-config" / "." / "config.xml").string() + " ");
  Set("syncthing_config_dir", (dir_.path() / "st-config").string());
  std::vector<std::string> well_known = {dir_.str(), (dir_.path() / "missing.xml").string(), xml_path_};
  EXPECT_EQ(ConfigXMLPaths(*store_, well_known), std::vector<std::string>{xml_path_});
}

}  // namespace
}  // namespace lorvane::syncthing
