#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "support/captured_log.h"
#include "store/settings_catalog.h"
#include "store/settings_seed.h"
#include "store_fixture.h"

namespace lorvane::store {
namespace {

using testing::OpenStore;
using testing::TempDir;

TEST(SettingsCatalog, HasFiftyThreeEntriesAndTheDocumentedSets) {
  EXPECT_EQ(DefaultSettings().size(), 53u);
  EXPECT_EQ(SensitiveSettingKeys().size(), 8u);
  int hot = 0;
  for (const auto& e : DefaultSettings()) hot += IsHotReloadSetting(e.key) ? 1 : 0;
  EXPECT_EQ(hot, 32);
  EXPECT_EQ(EnvToSetting().size(), 35u);
  EXPECT_EQ(SettingKeyForEnv("EMBEDDING_BINDING_HOST"), "ollama_api_url");
  EXPECT_EQ(FindCatalogEntry("file_filter_regex")->value, R"(\.(tmp|bak|swp|sync-conflict-.*)$)");
}

TEST(Settings, CatalogSeedsFiftyThreeThenNone) {
  TempDir dir;
  auto st = OpenStore(dir.str());
  ASSERT_TRUE(st);
  auto all = st->Settings().GetAllSettings();
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->size(), 53u + 3u);  // the catalog and the three backfill markers
  for (const Record& r : *all) ASSERT_OK(st->DeleteRecord(r));
  EXPECT_EQ(st->Settings().EnsureSettingsCatalog(), 53);
  EXPECT_EQ(st->Settings().EnsureSettingsCatalog(), 0);
}

TEST(Settings, ReadersApplyTheirDefaultRules) {
  TempDir dir;
  auto st = OpenStore(dir.str());
  ASSERT_TRUE(st);
  ASSERT_OK(st->Settings().SetSettingValue("raw_docs_path", ""));
  EXPECT_EQ(st->Settings().GetSettingWithDefault("raw_docs_path", ""), FindCatalogEntry("raw_docs_path")->value);
  EXPECT_EQ(st->Settings().GetSettingWithDefault("raw_docs_path", "/mine"), "/mine");
  EXPECT_EQ(st->Settings().GetSettingWithDefault("not_in_catalog", ""), "");
  EXPECT_FALSE(st->Settings().GetSetting("not_in_catalog").has_value());

  struct IntCase {
    const char* stored;
    int want;
  } ints[] = {{"15abc", 15}, {"abc", 7}, {"0", 7}, {"-3", -3}, {"+4", 4}, {"", 7}, {" 5", 7},
              {"99999999999", 7}};
  for (const auto& c : ints) {
    ASSERT_OK(st->Settings().SetSettingValue("git_push_interval_min", c.stored));
    EXPECT_EQ(st->Settings().GetSettingInt("git_push_interval_min", 7), c.want) << c.stored;
  }
  EXPECT_EQ(st->Settings().GetSettingInt("missing_key", 9), 9);

  ASSERT_OK(st->Settings().SetSettingValue("reranker_api_url", "http://stored"));
  setenv("RERANK_BINDING_HOST", "  http://env:1  ", 1);
  EXPECT_EQ(st->Settings().GetSettingEnvFirst("reranker_api_url", ""), "http://env:1");
  unsetenv("RERANK_BINDING_HOST");
  EXPECT_EQ(st->Settings().GetSettingEnvFirst("reranker_api_url", ""), "http://stored");
  ASSERT_OK(st->Settings().SetSettingValue("reranker_api_url", "   "));
  EXPECT_EQ(st->Settings().GetSettingEnvFirst("reranker_api_url", ""), "http://reranker:8022/v1/rerank");
}

TEST(Settings, CatalogRefillsBlankDescriptionsButKeepsValues) {
  TempDir dir;
  auto st = OpenStore(dir.str());
  ASSERT_TRUE(st);
  auto rec = st->App().FindFirstRecordByFilter("system_settings", "config_key = {:k}", {{"k", "server_port"}});
  ASSERT_TRUE(rec.has_value());
  rec->Set("description", " ");
  rec->Set("config_value", "9100");
  ASSERT_OK(st->App().Save(*rec));
  EXPECT_EQ(st->Settings().EnsureSettingsCatalog(), 0);
  auto again = st->App().FindFirstRecordByFilter("system_settings", "config_key = {:k}", {{"k", "server_port"}});
  EXPECT_EQ(again->GetString("description"), FindCatalogEntry("server_port")->desc);
  EXPECT_EQ(again->GetString("config_value"), "9100");
}

TEST(Settings, SettingsPageMasksSecretsAndHidesMarkers) {
  TempDir dir;
  auto st = OpenStore(dir.str());
  ASSERT_TRUE(st);
  ASSERT_OK(st->Settings().SetSettingValue("owui_api_key", "sk-secret"));
  ASSERT_OK(st->Settings().UpsertSetting("foo", "bar", "", ""));
  auto views = st->Settings().ListSettingsForUI();
  ASSERT_TRUE(views.has_value());
  ASSERT_EQ(views->size(), 54u);
  const SettingView* key = nullptr;
  for (const auto& v : *views) {
    EXPECT_FALSE(v.config_key.starts_with("_"));
    if (v.config_key == "owui_api_key") key = &v;
  }
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(key->config_value, "");
  EXPECT_TRUE(key->is_configured);
  EXPECT_TRUE(key->is_sensitive);
  EXPECT_EQ(views->back().config_key, "foo");
  EXPECT_EQ(views->front().config_key, "server_port");
}

TEST(Settings, SeedOverridesApplyOnlyToNewRecords) {
  TempDir dir;
  {
    auto st = OpenStore(dir.str(), /*schema=*/false);
    st->Settings().SetSeedOverrides({{"raw_docs_path", "/srv/library"}});
    st->EnsureSchema();
    EXPECT_EQ(st->Settings().GetSettingWithDefault("raw_docs_path", ""), "/srv/library");
  }
  auto st = OpenStore(dir.str(), /*schema=*/false);
  st->Settings().SetSeedOverrides({{"raw_docs_path", "/elsewhere"}});
  st->EnsureSchema();
  EXPECT_EQ(st->Settings().GetSettingWithDefault("raw_docs_path", ""), "/srv/library");
}

class EnvImportTest : public ::testing::Test {
 protected:
  std::string WriteEnv(const std::string& text) {
    std::string p = (dir_.path() / "lorvane.env").string();
    std::ofstream(p) << text;
    return p;
  }
  TempDir dir_;
};

TEST_F(EnvImportTest, ImportsOnlyEmptySettingsOnceAndSyncKeepsFilling) {
  auto st = OpenStore((dir_.path() / "data").string());
  ASSERT_TRUE(st);
  std::string env = WriteEnv(
      "# legacy\n"
      "export OWUI_API_KEY = \"sk-1\"\n"
      "SERVER_PORT=9000\n"
      "OLLAMA_API_URL=http://first\n"
      "EMBEDDING_BINDING_HOST=http://second\n"
      "CORS_ALLOW_ORIGIN=http://a\n"
      "NOT_MAPPED=x\n");
  ASSERT_OK(st->Settings().SetSettingValue("ollama_api_url", ""));
  auto n = st->Settings().ImportLegacyEnvFile(env);
  ASSERT_TRUE(n.has_value()) << n.error().text();
  EXPECT_EQ(*n, 3);
  EXPECT_EQ(*st->Settings().GetSetting("owui_api_key"), "sk-1");
  EXPECT_EQ(*st->Settings().GetSetting("server_port"), FindCatalogEntry("server_port")->value);
  EXPECT_EQ(*st->Settings().GetSetting("ollama_api_url"), "http://first");
  EXPECT_EQ(*st->Settings().GetSetting("_legacy_env_imported"), "done");

  // A second import does not read the file again; the per-start sync refills
  // what an operator blanked.
  ASSERT_OK(st->Settings().SetSettingValue("owui_api_key", ""));
  EXPECT_EQ(*st->Settings().ImportLegacyEnvFile(env), 0);
  EXPECT_EQ(*st->Settings().GetSetting("owui_api_key"), "");
  EXPECT_EQ(*st->Settings().SyncEmptySettingsFromEnvFile(env), 1);
  EXPECT_EQ(*st->Settings().GetSetting("owui_api_key"), "sk-1");
}

TEST_F(EnvImportTest, MissingFileWritesTheMarkerAndOverlongLineDoesNot) {
  auto st = OpenStore((dir_.path() / "data").string());
  ASSERT_TRUE(st);
  EXPECT_EQ(*st->Settings().SyncEmptySettingsFromEnvFile((dir_.path() / "nope.env").string()), 0);
  std::string env = WriteEnv("OWUI_API_KEY=k\nLOG_LEVEL=" + std::string(70000, 'x') + "\n");
  auto n = st->Settings().ImportLegacyEnvFile(env);
  ASSERT_FALSE(n.has_value());
  EXPECT_FALSE(st->Settings().GetSetting("_legacy_env_imported").has_value());
  EXPECT_EQ(*st->Settings().GetSetting("owui_api_key"), "k");  // what was read is kept

  std::filesystem::remove(env);
  EXPECT_EQ(*st->Settings().ImportLegacyEnvFile(env), 0);
  EXPECT_EQ(*st->Settings().GetSetting("_legacy_env_imported"), "done");
}

// The first-run seed is the operator's own file: a line that is too long
// and a key the catalog does not know are named in a warning, and every
// other line is still read.
TEST_F(EnvImportTest, SettingsSeedWarnsAboutOverlongLinesAndUnknownKeysAndReadsTheRest) {
  std::string seed = WriteEnv("server_port=9001\n"
                              "owui_api_url=" + std::string(70000, 'x') + "\n"
                              "log_levle=debug\n"
                              "# a comment\n"
                              "_legacy_env_imported=done\n"
                              "raw_docs_path=/srv/docs\n");
  lorvane::testing::StartCapturingLog();
  auto read = LoadSettingsSeed(seed);
  std::string log = lorvane::testing::CapturedLog();
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(*read, (std::map<std::string, std::string>{{"server_port", "9001"}, {"raw_docs_path", "/srv/docs"}}));
  EXPECT_NE(log.find("[store] 初始配置文件 " + seed + " 第 2 行超过 64 KiB，已跳过"), std::string::npos) << log;
  EXPECT_NE(log.find("[store] 初始配置文件 " + seed + " 第 3 行的配置项 log_levle 不在配置目录中，已忽略"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("第 5 行的配置项 _legacy_env_imported 不在配置目录中"), std::string::npos) << log;
  EXPECT_EQ(log.find(std::string(100, 'x')), std::string::npos);

  auto missing = LoadSettingsSeed((dir_.path() / "none.seed").string());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(util::ErrorKind::kNotFound));
}

}  // namespace
}  // namespace lorvane::store
